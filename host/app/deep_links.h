#pragma once
// Invite and password-reset links (vellumark://invite/TOKEN and the like): the token
// is pulled out of the link, kept until the front end collects it, and announced to
// the page at once, so a link is handled whether the page already listens or is
// still starting.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.h"

namespace vm {

enum class DeepLinkKind { Invite, PasswordReset };

// The kind's word in a link ("invite", "password-reset") and the event that
// announces its tokens to the page.
std::string_view deep_link_word(DeepLinkKind kind);
std::string_view deep_link_event(DeepLinkKind kind);

// The token of a link of kind `kind_word`, or nothing for any other link.
std::optional<std::string> token_from_deep_link(std::string_view url, std::string_view kind_word);
std::optional<std::string> invite_token_from_deep_link(std::string_view url);
std::optional<std::string> password_reset_token_from_deep_link(std::string_view url);
// A token candidate cut at its query or fragment and trimmed; nothing when empty or
// when any character is outside letters, digits, "-", "." and "_" (percent-encoded
// text is refused, not decoded).
std::optional<std::string> clean_token(std::string_view text);

// The tokens that arrived by link and were not yet collected, one list per kind,
// each behind its own lock. A list keeps at most kMaxPendingTokens: when links keep
// arriving faster than the page collects them, the oldest go first (the page opens
// the newest of a kind anyway).
class DeepLinkState {
 public:
  static constexpr size_t kMaxPendingTokens = 32;

  void add(DeepLinkKind kind, std::string token);
  // All tokens of the kind in arrival order; the list is left empty.
  std::vector<std::string> take(DeepLinkKind kind);

 private:
  struct PendingList {
    std::mutex mutex;  // guards tokens
    std::deque<std::string> tokens;
  };
  PendingList& list(DeepLinkKind kind) { return kind == DeepLinkKind::Invite ? invite_ : reset_; }
  PendingList invite_, reset_;
};

// Extracts a token of `kind` from `url`; when there is one, keeps it in `pending`
// (when given) and sends the kind's event {token, url} through `services`. Reports
// whether the link carried a token of that kind.
bool emit_token_link(const std::string& url, DeepLinkKind kind, HostServices& services);

// Handles the links the system asked the application to open, in the order given:
// each is tried as an invite, then as a password reset. When any carried a token
// the main window is brought forward; links without one are dropped with one log
// line that does not repeat the link (it may hold a token of another kind).
void handle_deep_link_urls(const std::vector<std::string>& urls, HostServices& services);

// take_pending_invite_tokens, take_pending_password_reset_tokens.
void register_deep_link_commands(CommandTable& table);

}  // namespace vm
