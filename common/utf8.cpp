/*
 * Decodes one UTF-8 sequence at a time and builds validation, replacement, counting and truncation
 * on that single decoder, so they agree byte for byte. Each loop advances by Decoded::length,
 * which is at least 1, so progress is made even on bad bytes. append is the inverse encoder,
 * choosing one to four bytes by the value's range.
 */
#include "common/utf8.h"

namespace vm::utf8 {

Decoded decode(std::string_view text, size_t at) {
  // text[at] is read unchecked, so at must be below text.size().
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t code_point = 0;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms. That is why
  // length 2 needs no range check after the loop.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is rejected as one bad byte, and the next call
  // starts at the following byte.
  if (at + length > text.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    // Each continuation must look like 10xxxxxx. On a mismatch only the lead is rejected, so the
    // offending byte is judged afresh by the next call.
    if ((next & 0xC0) != 0x80) return {};
    // Worked: for E2 82 AC the value goes 0x2, then 0x82, then 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates and values past the last plane.
  if ((length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) ||
      (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)))
    return {};
  return {code_point, length, true};
}

bool is_valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    // ASCII bytes skip the decode call. The verdict is the same either way.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    Decoded d = decode(text, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    Decoded d = decode(text, at);
    if (d.valid)
      out.append(text.substr(at, d.length));
    else
      append(out, kReplacement);
    at += d.length;
  }
  return out;
}

size_t length(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++count) at += decode(text, at).length;
  return count;
}

std::string_view prefix(std::string_view text, size_t count) {
  size_t at = 0;
  // Advancing by whole decoded lengths means a multi-byte character is never split.
  for (size_t taken = 0; at < text.size() && taken < count; ++taken) at += decode(text, at).length;
  return text.substr(0, at);
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For 0xE9: 0xC0|0x03 gives 0xC3, and 0x80|0x29 gives 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vm::utf8
