#pragma once
// Single-use link tokens: invites, password resets and first-login password
// setup. Stored as digests; a newer token of a member supersedes older unused
// ones of the same kind.

#include <cstdint>
#include <optional>
#include <string>

#include "clock.h"
#include "database.h"

namespace vms {

enum class LinkKind { invite, reset, first_login };

inline constexpr int64_t kInviteLifetimeMs = 7LL * 24 * 3600 * 1000;
inline constexpr int64_t kResetLifetimeMs = 60LL * 60 * 1000;
inline constexpr int64_t kFirstLoginLifetimeMs = 30LL * 60 * 1000;

struct LinkToken {
  std::string token_hash, team_id, member_id;
  int64_t expires_ms = 0;
  std::optional<int64_t> used_ms, superseded_ms;
};

// Returns the token itself (only its digest is stored). In a write.
std::string issue_link_token(Connection& db, const Clock& clock, LinkKind kind, const std::string& team_id,
                             const std::string& member_id, const std::string& email);
std::optional<LinkToken> find_invite(Connection& db, const std::string& token);
// Reset and first-login tokens.
std::optional<LinkToken> find_password_token(Connection& db, const std::string& token);
void consume_link(Connection& db, bool invite, const std::string& token_hash, int64_t now);
// Supersedes every open link of a member (revocation, deletion). In a write.
void supersede_member_links(Connection& db, const std::string& member_id, int64_t now);

std::string invite_link(const std::string& token);
std::string reset_link(const std::string& token);

std::string normalise_email(const std::string& email);
// No white space, one "@" with text before it, and after it text, a dot, text.
bool valid_email(const std::string& email);

}  // namespace vms
