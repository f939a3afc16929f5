/*
 * Reads typed fields out of request bodies and throws a 400 naming the field when a present value
 * has the wrong type. It also holds small text helpers for trimming, spacing and case. Every field
 * reader goes through member(), so a missing key and an explicit JSON null are both treated as
 * absent and give the fallback.
 */
#include "json.h"

#include "api_error.h"
#include "clock.h"

namespace vms {
namespace {

// The message is built from the field name: field "title" gives "Invalid title." with "title" as
// the named field.
ApiError wrong_type(const char* field) { return bad_request(std::string("Invalid ") + field + ".", field); }

// Returns null for a non-object body, a missing key or a JSON null, so a body that is not an
// object gives every field its fallback rather than an error.
const Json* member(const Json& body, const char* field) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string json_string(const Json& body, const char* field, const std::string& fallback) {
  const Json* v = member(body, field);
  if (!v) return fallback;
  if (!v->is_string()) throw wrong_type(field);
  return v->get<std::string>();
}

std::optional<std::string> json_optional_string(const Json& body, const char* field) {
  const Json* v = member(body, field);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw wrong_type(field);
  return v->get<std::string>();
}

bool json_bool(const Json& body, const char* field, bool fallback) {
  const Json* v = member(body, field);
  if (!v) return fallback;
  if (!v->is_boolean()) throw wrong_type(field);
  return v->get<bool>();
}

std::optional<int64_t> json_optional_int(const Json& body, const char* field) {
  const Json* v = member(body, field);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  // A float is accepted only when it has no fractional part and lies strictly within ±9e15, which
  // keeps the double-to-int64 cast in range: 3.0 becomes 3, while 3.5 or 1e16 falls through to the
  // 400.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e15 && d < 9e15)
      return static_cast<int64_t>(d);
  }
  throw wrong_type(field);
}

std::vector<std::string> json_string_list(const Json& body, const char* field) {
  const Json* v = member(body, field);
  if (!v) return {};
  if (!v->is_array()) throw wrong_type(field);
  std::vector<std::string> out;
  // One non-text element rejects the whole list, so no partial list is ever returned.
  for (const Json& item : *v) {
    if (!item.is_string()) throw wrong_type(field);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json json_from_text(const std::string& text, Json fallback) {
  if (text.empty()) return fallback;
  // With exceptions turned off, bad text parses to a discarded value, which is then swapped for
  // the fallback.
  Json v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? fallback : v;
}

std::string json_text(const Json& value) {
  // Invalid UTF-8 inside strings is replaced instead of thrown on, and non-ASCII text is written
  // as is.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  // pending marks a skipped white-space run, and a single space is written only once another
  // character follows; because the text is trimmed first, no run sits at either end, so "  a \t b
  // " gives "a b".
  bool pending = false;
  for (char c : trim(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending = true;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Having no time gives JSON null rather than an empty string.
Json iso_or_null(const std::optional<int64_t>& ms) { return ms ? Json(iso_from_ms(*ms)) : Json(nullptr); }

}  // namespace vms
