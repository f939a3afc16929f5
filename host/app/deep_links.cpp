#include "deep_links.h"

#include <iostream>

#include "base/text.h"
#include "platform/platform.h"

namespace vm {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

constexpr std::string_view kSchemes[] = {"vellumark:", "tallowbook:"};

}  // namespace

std::string_view deep_link_word(DeepLinkKind kind) {
  return kind == DeepLinkKind::Invite ? "invite" : "password-reset";
}

std::string_view deep_link_event(DeepLinkKind kind) {
  return kind == DeepLinkKind::Invite ? "vellumark-invite-link" : "vellumark-password-reset-link";
}

std::optional<std::string> clean_token(std::string_view text) {
  // Cutting comes before trimming and slash removal, so "abc-1/?x=1" becomes "abc-1/" and then
  // "abc-1".
  if (auto cut = text.find_first_of("?#"); cut != std::string_view::npos) text = text.substr(0, cut);
  text = trim_ascii_space(text);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Characters are checked, not decoded: a "%" or a space inside the token refuses the whole
  // candidate.
  for (char c : text)
    if (!is_token_char(c)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> token_from_deep_link(std::string_view url, std::string_view kind_word) {
  std::string_view rest = trim_ascii_space(url);
  bool scheme_found = false;
  for (auto scheme : kSchemes) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      scheme_found = true;
      break;
    }
  }
  // Schemes are matched case-sensitively at the start of the trimmed text. An empty kind word is
  // refused because every rest would begin with it.
  if (!scheme_found || kind_word.empty()) return std::nullopt;
  if (rest.starts_with("//")) rest.remove_prefix(2);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  // The word is matched as a prefix only, but the next character must be "/" or "?", so
  // "invitex/abc" is refused.
  if (!rest.starts_with(kind_word)) return std::nullopt;
  rest.remove_prefix(kind_word.size());
  if (rest.starts_with("/")) return clean_token(rest.substr(1));
  if (!rest.starts_with("?")) return std::nullopt;
  rest.remove_prefix(1);
  // Walks "a=1&token=xyz" one parameter at a time. The first parameter named token decides the
  // result, even when its value is empty or fails clean_token; a name without "=" gets an empty
  // value.
  while (true) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name == "token") return clean_token(value);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> invite_token_from_deep_link(std::string_view url) {
  return token_from_deep_link(url, deep_link_word(DeepLinkKind::Invite));
}

std::optional<std::string> password_reset_token_from_deep_link(std::string_view url) {
  return token_from_deep_link(url, deep_link_word(DeepLinkKind::PasswordReset));
}

void DeepLinkState::add(DeepLinkKind kind, std::string token) {
  PendingList& pending = list(kind);
  std::lock_guard lock(pending.mutex);
  // Caps the queue: with 32 tokens waiting, a 33rd pushes out the oldest.
  if (pending.tokens.size() >= kMaxPendingTokens) pending.tokens.pop_front();
  pending.tokens.push_back(std::move(token));
}

std::vector<std::string> DeepLinkState::take(DeepLinkKind kind) {
  PendingList& pending = list(kind);
  std::lock_guard lock(pending.mutex);
  // Tokens are moved out and the deque is cleared under one lock, so two concurrent takes never
  // return the same token.
  std::vector<std::string> out(std::make_move_iterator(pending.tokens.begin()),
                               std::make_move_iterator(pending.tokens.end()));
  pending.tokens.clear();
  return out;
}

bool emit_token_link(const std::string& url, DeepLinkKind kind, HostServices& services) {
  auto token = token_from_deep_link(url, deep_link_word(kind));
  if (!token) return false;
  // The token is queued before the event fires, so a page that misses the event still finds it
  // through take_pending_*.
  if (services.deep_links) services.deep_links->add(kind, *token);
  if (services.emit_event) {
    nlohmann::json payload = nlohmann::json::object();
    payload["token"] = *token;
    payload["url"] = url;
    services.emit_event(std::string(deep_link_event(kind)), payload);
  }
  return true;
}

void handle_deep_link_urls(const std::vector<std::string>& urls, HostServices& services) {
  bool any = false;
  for (const auto& url : urls) {
    if (emit_token_link(url, DeepLinkKind::Invite, services) ||
        emit_token_link(url, DeepLinkKind::PasswordReset, services)) {
      any = true;
      continue;
    }
    std::cerr << "vellumark: ignored a link that carries no invite or password-reset token" << std::endl;
  }
  // Focus is requested once per batch, and only when at least one link carried a token.
  if (any && services.platform) services.platform->focus_main_window();
}

void register_deep_link_commands(CommandTable& table) {
  auto add = [&table](const char* name, DeepLinkKind kind) {
    table.add(name, CommandThread::Main, [kind](const Json&, CommandContext& ctx) -> CommandResult {
      if (!ctx.services.deep_links) return fail("Deep link state lock failed.");
      Json tokens = Json::array();
      for (auto& token : ctx.services.deep_links->take(kind)) tokens.push_back(std::move(token));
      return tokens;
    });
  };
  add("take_pending_invite_tokens", DeepLinkKind::Invite);
  add("take_pending_password_reset_tokens", DeepLinkKind::PasswordReset);
}

}  // namespace vm
