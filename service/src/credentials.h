#pragma once
// Secrets: random tokens and ids, token digests, password hashes. Only digests
// and hashes are ever stored.

#include <string>
#include <string_view>

namespace vms {

// n random bytes as 2n lowercase hex characters.
std::string random_hex(size_t bytes);
// Access and link tokens: 32 random bytes as hex (only characters links allow).
std::string new_token();
// SHA-256 of the token, as hex: the only form in which tokens are stored.
std::string token_digest(std::string_view token);
// Argon2id (interactive limits), salt and parameters inside the encoded text.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& encoded, std::string_view password);

}  // namespace vms
