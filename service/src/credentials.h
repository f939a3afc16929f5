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
// Each hash or check takes 64 MiB for its duration, so only a few run at once
// (kPasswordWorkAtOnce); the rest wait their turn.
std::string hash_password(std::string_view password);
// An empty `encoded` (no account, no password set) is checked against a
// stand-in hash, so the answer takes as long as for a wrong password.
bool verify_password(const std::string& encoded, std::string_view password);

inline constexpr int kPasswordWorkAtOnce = 4;
// The most password hashes that have run at the same time since start.
int password_work_peak();

}  // namespace vms
