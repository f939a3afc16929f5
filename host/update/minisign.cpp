/*
 * Reads and writes minisign keys and signatures with libsodium, and signs and verifies files and
 * byte strings. Each text form has an untrusted comment line and then a Base64 record that starts
 * with a two-byte algorithm tag and an 8-byte key id. Signature files add a trusted comment and a
 * global signature, which covers the file signature followed by that comment. Parsers accept
 * either the file text or the Base64 of the whole file. Public entry points call `ensure_sodium`
 * before using the library. Signing always prehashes the file with BLAKE2b-512, while verifying
 * handles both prehashed and plain signatures.
 */
#include "minisign.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "base/text.h"

namespace vm::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// parse_signature rejects longer trusted comments, which caps what a signature file can make this
// code hold.
constexpr size_t kMaxTrustedComment = 8192;

// Secret key record: algorithm words, key derivation (unused: the key is stored
// unencrypted and protected by the file's owner-only mode), then the key itself.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

bool ensure_sodium() {
  // The function-local static runs sodium_init once; every later call returns the cached outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The buffer holds 3/4 of the input plus slack, which is enough for the decoded bytes. Characters
// in `ignore`, such as line breaks, are skipped inside the text.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text, const char* ignore = nullptr) {
  std::vector<unsigned char> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Decoding stops at the first character it cannot use. Requiring it to reach the end refuses
  // text with trailing garbage instead of silently truncating.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  // ENCODED_LEN counts the terminating NUL, so the string is cut back to the encoded characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Splits into lines, dropping a trailing carriage return from each.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A trailing newline adds no empty last line: "a\nb\n" gives "a" and "b". Empty text gives no
  // lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A file's text given either as is or as the Base64 of the whole file.
std::optional<std::string> file_text_of(std::string_view text) {
  // Text already starting with the untrusted prefix is returned unchanged. Otherwise the trimmed
  // text must decode as Base64, with whitespace ignored, to a file that itself starts with that
  // prefix.
  std::string_view t = trim_ascii_space(text);
  if (starts_with(t, kUntrustedPrefix)) return std::string(text);
  auto decoded = base64_decode(t, " \t\r\n");
  if (!decoded) return std::nullopt;
  std::string s(decoded->begin(), decoded->end());
  if (!starts_with(s, kUntrustedPrefix)) return std::nullopt;
  return s;
}

std::optional<PublicKey> public_key_from_line(std::string_view line) {
  auto bytes = base64_decode(line);
  // The 42 bytes are "Ed", an 8-byte key id and a 32-byte Ed25519 public key.
  if (!bytes || bytes->size() != 2 + 8 + 32) return std::nullopt;
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// BLAKE2b-256 over "Ed", the key id and the 64-byte secret key. It is stored in the secret key
// file and checked on parse, so damaged or mislaid bytes are refused.
std::array<unsigned char, 32> secret_key_checksum(const KeyId& id, const std::array<unsigned char, 64>& sk) {
  std::array<unsigned char, 32> chk{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, chk.size());
  const unsigned char alg[2] = {'E', 'd'};
  crypto_generichash_update(&st, alg, 2);
  crypto_generichash_update(&st, id.data(), id.size());
  crypto_generichash_update(&st, sk.data(), sk.size());
  crypto_generichash_final(&st, chk.data(), chk.size());
  return chk;
}

// The comment signature covers the file's signature followed by the trusted comment.
std::vector<unsigned char> global_message(const Signature& sig) {
  std::vector<unsigned char> out(sig.signature.size() + sig.trusted_comment.size());
  std::memcpy(out.data(), sig.signature.data(), sig.signature.size());
  // The copy is skipped for an empty comment, leaving just the 64 signature bytes.
  if (!sig.trusted_comment.empty())
    std::memcpy(out.data() + sig.signature.size(), sig.trusted_comment.data(), sig.trusted_comment.size());
  return out;
}

Status verify_message(const PublicKey& key, const Signature& sig, const unsigned char* message, size_t len) {
  // The key id is checked first, so a signature made with another key gets its own message. Both
  // signatures must then verify.
  if (sig.key_id != key.key_id) return fail(kSignatureOtherKey);
  if (crypto_sign_verify_detached(sig.signature.data(), message, len, key.key.data()) != 0)
    return fail(kSignatureMismatch);
  std::vector<unsigned char> global = global_message(sig);
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail(kSignatureMismatch);
  return ok_status();
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  uint64_t n = 0;
  // Byte 0 is the least significant byte, so bytes 01 00 00 00 00 00 00 00 print as
  // "0000000000000001".
  for (size_t i = 0; i < id.size(); ++i) n |= static_cast<uint64_t>(id[i]) << (8 * i);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, n);
  return buf;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!ensure_sodium()) return fail(kPublicKeyMalformed);
  std::string_view t = trim_ascii_space(text);
  // A bare Base64 key line is tried first. Otherwise the key is on the second line of the file
  // text, either given directly or decoded from Base64 of the whole file.
  if (auto bare = public_key_from_line(t)) return *bare;
  auto file = file_text_of(t);
  if (!file) return fail(kPublicKeyMalformed);
  auto lines = split_lines(*file);
  if (lines.size() < 2) return fail(kPublicKeyMalformed);
  auto key = public_key_from_line(trim_ascii_space(lines[1]));
  if (!key) return fail(kPublicKeyMalformed);
  return *key;
}

std::string public_key_file_text(const PublicKey& key) {
  std::vector<unsigned char> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  return std::string(kUntrustedPrefix) + "minisign public key " + key_id_text(key.key_id) + "\n" +
         base64_encode(bytes.data(), bytes.size()) + "\n";
}

std::string public_key_setting(const PublicKey& key) {
  std::string file = public_key_file_text(key);
  // The Base64 of the whole public key file, which parse_public_key accepts through file_text_of.
  return base64_encode(reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

Result<SecretKey> parse_secret_key(std::string_view file_text) {
  const char* bad = "The secret key file is not a valid unencrypted signing key.";
  if (!ensure_sodium()) return fail(bad);
  auto lines = split_lines(file_text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix)) return fail(bad);
  auto bytes = base64_decode(trim_ascii_space(lines[1]));
  // The record is "Ed", a 2-byte key derivation tag, "B2", a 32-byte salt and two 8-byte limits,
  // then the key id, the 64-byte key and the 32-byte checksum, 158 bytes in all.
  if (!bytes || bytes->size() != kSecretKeyBytes) return fail(bad);
  const unsigned char* p = bytes->data();
  if (p[0] != 'E' || p[1] != 'd' || p[4] != 'B' || p[5] != '2') return fail(bad);
  // A nonzero derivation tag means the key is encrypted.
  if (p[2] != 0 || p[3] != 0)
    return fail(
        "The secret key file is protected by a password; this tool signs with unencrypted keys only.");
  // Skips the three 2-byte tags, the 32-byte salt and the two 8-byte limits, 54 bytes in all.
  const unsigned char* keynum_sk = p + 2 + 2 + 2 + 32 + 8 + 8;
  SecretKey key;
  std::memcpy(key.key_id.data(), keynum_sk, 8);
  std::memcpy(key.key.data(), keynum_sk + 8, 64);
  auto chk = secret_key_checksum(key.key_id, key.key);
  if (std::memcmp(chk.data(), keynum_sk + 8 + 64, 32) != 0) return fail(bad);
  return key;
}

std::string secret_key_file_text(const SecretKey& key) {
  std::vector<unsigned char> bytes(kSecretKeyBytes, 0);
  unsigned char* p = bytes.data();
  p[0] = 'E';
  p[1] = 'd';
  // p[2..3] stay zero: no key derivation, the key is not encrypted.
  p[4] = 'B';
  p[5] = '2';
  randombytes_buf(p + 6, 32);  // salt, unused while the key is unencrypted
  unsigned char* keynum_sk = p + 2 + 2 + 2 + 32 + 8 + 8;
  std::memcpy(keynum_sk, key.key_id.data(), 8);
  std::memcpy(keynum_sk + 8, key.key.data(), 64);
  auto chk = secret_key_checksum(key.key_id, key.key);
  std::memcpy(keynum_sk + 8 + 64, chk.data(), 32);
  std::string text =
      std::string(kUntrustedPrefix) + "minisign secret key\n" + base64_encode(p, bytes.size()) + "\n";
  // Only the binary buffer is wiped; the returned text still holds the key in Base64.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

Result<Signature> parse_signature(std::string_view text) {
  if (!ensure_sodium()) return fail(kSignatureMalformed);
  auto file = file_text_of(text);
  if (!file) return fail(kSignatureMalformed);
  auto lines = split_lines(*file);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix))
    return fail(kSignatureMalformed);
  auto sig_bytes = base64_decode(trim_ascii_space(lines[1]));
  if (!sig_bytes || sig_bytes->size() != 2 + 8 + 64) return fail(kSignatureMalformed);
  Signature sig;
  const unsigned char* p = sig_bytes->data();
  // "ED" marks a signature over the BLAKE2b-512 digest of the file; "Ed" marks one over the raw
  // bytes.
  if (p[0] == 'E' && p[1] == 'D')
    sig.prehashed = true;
  else if (p[0] == 'E' && p[1] == 'd')
    sig.prehashed = false;
  else
    return fail(kSignatureMalformed);
  std::memcpy(sig.key_id.data(), p + 2, 8);
  std::memcpy(sig.signature.data(), p + 10, 64);
  // The rest of the line after the prefix; split_lines has already removed any trailing carriage
  // return.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (sig.trusted_comment.size() > kMaxTrustedComment) return fail(kSignatureMalformed);
  auto global = base64_decode(trim_ascii_space(lines[3]));
  if (!global || global->size() != 64) return fail(kSignatureMalformed);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::string signature_file_text(const Signature& sig, std::string_view untrusted_comment) {
  // Writes the same four lines that parse_signature reads back.
  std::vector<unsigned char> bytes = {'E', static_cast<unsigned char>(sig.prehashed ? 'D' : 'd')};
  bytes.insert(bytes.end(), sig.key_id.begin(), sig.key_id.end());
  bytes.insert(bytes.end(), sig.signature.begin(), sig.signature.end());
  return std::string(kUntrustedPrefix) + std::string(untrusted_comment) + "\n" +
         base64_encode(bytes.data(), bytes.size()) + "\n" + std::string(kTrustedPrefix) +
         sig.trusted_comment + "\n" +
         base64_encode(sig.global_signature.data(), sig.global_signature.size()) + "\n";
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  // The 8-byte key id is random and is shared by both halves, so signatures made with the secret
  // key can be matched to the public key.
  randombytes_buf(pair.public_key.key_id.data(), pair.public_key.key_id.size());
  pair.secret_key.key_id = pair.public_key.key_id;
  return pair;
}

namespace {
// BLAKE2b-512 of the file, read in pieces so a large archive never sits in memory.
Result<std::array<unsigned char, 64>> file_digest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("Could not read " + file.string() + ".");
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<char> buf(1 << 16);
  // The final partial chunk is still hashed through gcount. Reaching the end of the file sets the
  // fail state and ends the loop; only bad() counts as a read error.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0)
      crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n));
  }
  if (in.bad()) return fail("Could not read " + file.string() + ".");
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&st, digest.data(), digest.size());
  return digest;
}
}  // namespace

Result<Signature> sign_file(const SecretKey& key, const std::filesystem::path& file, int64_t unix_seconds) {
  if (!ensure_sodium()) return fail("The signing library could not start.");
  VM_TRY(digest, file_digest(file));
  Signature sig;
  // Always prehashed, so the file is streamed and never held in memory whole.
  sig.prehashed = true;
  sig.key_id = key.key_id;
  crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
  sig.trusted_comment =
      "timestamp:" + std::to_string(unix_seconds) + "\tfile:" + file.filename().string() + "\thashed";
  // The global signature must come after the trusted comment is set, because it covers that
  // comment.
  std::vector<unsigned char> global = global_message(sig);
  crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(), key.key.data());
  return sig;
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!ensure_sodium()) return fail(kSignatureMismatch);
  if (sig.prehashed) {
    VM_TRY(digest, file_digest(file));
    return verify_message(key, sig, digest.data(), digest.size());
  }
  // A plain signature covers the raw bytes, so the whole file is read into memory.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("Could not read " + file.string() + ".");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return verify_message(key, sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  if (!ensure_sodium()) return fail(kSignatureMismatch);
  // The bytes are hashed the same way as file_digest, so a prehashed signature verifies against
  // the same content held in memory.
  if (sig.prehashed) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return verify_message(key, sig, digest.data(), digest.size());
  }
  return verify_message(key, sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace vm::update
