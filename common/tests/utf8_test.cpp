/*
 * Table-driven tests of the utf8 decoder and the helpers built on it. decode and is_valid must
 * agree row by row. sanitize, length and prefix must treat each rejected byte as one character.
 * append must round-trip through decode on both sides of every encoded-length boundary.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace vm::utf8 {
namespace {

// What each reader of text relies on: one decision per byte sequence.
TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code_point;
    size_t length;
    bool valid;
  } cases[] = {
      {"ascii", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x8E\xAD", 0x1F3AD, 4, true},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"stray continuation", "\x80", kReplacement, 1, false},
      {"cut short", "\xE2\x82", kReplacement, 1, false},
      {"continuation missing", "\xE2(\xAC", kReplacement, 1, false},
      {"overlong two bytes", "\xC0\xAF", kReplacement, 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacement, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kReplacement, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, false},
      {"past the last plane", "\xF4\x90\x80\x80", kReplacement, 1, false},
      {"no such lead", "\xFF", kReplacement, 1, false},
  };
  // Each row is one sequence, so decode at offset 0 and is_valid on the whole string must reach
  // the same verdict.
  for (const auto& c : cases) {
    Decoded d = decode(c.text, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.name;
    EXPECT_EQ(d.length, c.length) << c.name;
    EXPECT_EQ(d.valid, c.valid) << c.name;
    EXPECT_EQ(is_valid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, SanitizeLengthAndPrefixTreatABrokenByteAsOneCharacter) {
  // r is the UTF-8 form of kReplacement, which sanitize writes for each rejected byte.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text, sanitized;
    size_t length;
  } cases[] = {
      {"plain", "plain", 5},
      {"caf\xC3\xA9", "caf\xC3\xA9", 4},
      {"bad\xFFtail", "bad" + r + "tail", 8},
      {"cut\xE2\x82", "cut" + r + r, 5},
      {"\xED\xA0\x80", r + r + r, 3},
      {"", "", 0},
  };
  // A rejected byte is replaced alone and the scan resumes at the next byte. A cut-off two-byte
  // remnant therefore becomes two replacements and counts as two characters: 3 + 2 = 5.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.text), c.sanitized) << c.text;
    EXPECT_EQ(length(c.text), c.length) << c.text;
    // Sanitizing must not change the count, since each bad byte becomes exactly one replacement
    // character.
    EXPECT_EQ(length(sanitize(c.text)), c.length) << c.text;
  }
  // A count of 4 takes the two-byte character whole. A count of 3 stops before it, never splitting
  // it.
  EXPECT_EQ(prefix("caf\xC3\xA9!", 4), "caf\xC3\xA9");
  EXPECT_EQ(prefix("caf\xC3\xA9!", 3), "caf");
  // A count past the end returns the whole text.
  EXPECT_EQ(prefix("ab", 10), "ab");
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  // Values sit either side of 0x80 and 0x800, then the first and last four-byte values, so every
  // branch of append is covered.
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    append(out, cp);
    Decoded d = decode(out, 0);
    EXPECT_TRUE(d.valid) << static_cast<uint32_t>(cp);
    EXPECT_EQ(d.code_point, cp);
    // The output holds a single sequence, so decode must consume all of it.
    EXPECT_EQ(d.length, out.size());
  }
}

}  // namespace
}  // namespace vm::utf8
