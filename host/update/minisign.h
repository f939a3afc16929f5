#pragma once
// Detached Ed25519 signatures in the minisign file formats: the update archives are
// signed with them and the host verifies them against the key compiled into the build.
//
// Public key file:  "untrusted comment: ..." line, then Base64 of "Ed" + key id (8) + key (32).
// Secret key file:  comment line, then Base64 of the algorithm words, the key-derivation
//                   parameters and the key id, secret key and checksum (unencrypted here).
// Signature file:   comment line, Base64 of "ED" (BLAKE2b-512 of the file is signed) or "Ed"
//                   (the file itself is signed) + key id + signature, the trusted comment line,
//                   and Base64 of the signature over that signature and the trusted comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/support.h"

namespace vm::update {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct SecretKey {
  KeyId key_id{};
  std::array<unsigned char, 64> key{};  // libsodium's form: seed followed by the public key
};

struct Signature {
  bool prehashed = true;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Error sentences the updater reports (and the tests compare against).
inline constexpr const char* kSignatureMismatch = "The signature verification failed";
inline constexpr const char* kSignatureMalformed = "The update signature is not a valid signature file.";
inline constexpr const char* kSignatureOtherKey = "The update was signed with a key this app does not trust.";
inline constexpr const char* kPublicKeyMalformed = "The update public key of this build is not valid.";

// Upper-case hexadecimal key id as the reference tool prints it (little-endian number).
std::string key_id_text(const KeyId& id);

// Accepts the public-key file text, the Base64 text of that whole file (the build
// setting's form) or the bare key line.
Result<PublicKey> parse_public_key(std::string_view text);
std::string public_key_file_text(const PublicKey& key);
// The build setting's form: Base64 of the whole public-key file.
std::string public_key_setting(const PublicKey& key);

Result<SecretKey> parse_secret_key(std::string_view file_text);
std::string secret_key_file_text(const SecretKey& key);

// Accepts the signature file text or the Base64 text of that whole file (the form a
// release description carries).
Result<Signature> parse_signature(std::string_view text);
std::string signature_file_text(const Signature& signature, std::string_view untrusted_comment);

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};
KeyPair generate_key_pair();

// Signs the file's BLAKE2b-512 digest; the trusted comment names the file and the time.
Result<Signature> sign_file(const SecretKey& key, const std::filesystem::path& file, int64_t unix_seconds);

// Verifies the file and the trusted comment; the key id must match the public key's.
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);
Status verify_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes);

}  // namespace vm::update
