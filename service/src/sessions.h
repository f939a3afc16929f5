#pragma once
// Access tokens: issued at sign-in and activation, looked up on every team
// call, kept alive by use (sliding) up to an absolute limit.

#include <cstdint>
#include <string>

#include "context.h"
#include "server.h"

namespace vms {

inline constexpr int64_t kTokenIdleMs = 12LL * 3600 * 1000;
inline constexpr int64_t kTokenLifetimeMs = 7LL * 24 * 3600 * 1000;
// Use is recorded at most this often, so polling does not write every call.
inline constexpr int64_t kTokenTouchIntervalMs = 60 * 1000;

struct IssuedToken {
  std::string token;
  std::string device_id;
  int64_t expires_ms;
};

// Inside a write transaction.
IssuedToken issue_access_token(Connection& db, const Clock& clock, const std::string& team_id,
                               const std::string& member_id, std::string device_id,
                               const std::string& device_label);

// The caller of a team call, or ApiError 401 "session_expired".
Caller authenticate(Context& context, const std::string& authorization, const std::string& client,
                    const std::string& client_version);

// Removes every access token of a member (revocation, deletion). In a write.
void revoke_member_tokens(Connection& db, const std::string& member_id);

}  // namespace vms
