/*
 * Trims whitespace from both ends of text, returning views into the input; one variant strips only
 * ASCII spaces, the other decodes UTF-8 and strips a fixed set of Unicode whitespace code points.
 */
#include "base/text.h"

#include "common/utf8.h"

namespace vm {

namespace {
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    utf8::Decoded d = utf8::decode(text, begin);
    // Trimming stops at the first invalid sequence, so malformed bytes are never removed.
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8::Decoded d = utf8::decode(text, start);
    // Stepping back over continuation bytes can land on a sequence that does not end exactly at
    // `end`; requiring start + length == end stops there instead of trimming a broken tail.
    if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vm
