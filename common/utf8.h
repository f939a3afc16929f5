#pragma once
// UTF-8 for the host and the team service: one decoder that every reader of text
// uses, so they agree on what is a character and what is a broken byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace vm::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point = kReplacement;
  size_t length = 1;   // bytes taken; 1 for an invalid byte
  bool valid = false;  // false: the byte at `at` starts no well-formed sequence
};

// The character that starts at byte `at` (which must be inside `text`). A byte that
// starts no well-formed sequence (a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate, a value past U+10FFFF) decodes as U+FFFD, one byte long.
Decoded decode(std::string_view text, size_t at);

// Whether every byte belongs to a well-formed sequence.
bool is_valid(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Characters in the text, an invalid byte counting as one.
size_t length(std::string_view text);

// The first `count` characters (whole characters only).
std::string_view prefix(std::string_view text, size_t count);

// Appends a code point (at most U+10FFFF, not a surrogate) in UTF-8.
void append(std::string& out, char32_t code_point);

}  // namespace vm::utf8
