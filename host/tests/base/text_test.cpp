#include "base/text.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Text, TrimsUnicodeWhitespaceFromTypedNames) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {" \t\n Hamlet \r", "Hamlet"},
      {"\xC2\xA0Hamlet\xE3\x80\x80", "Hamlet"},  // no-break space, ideographic space
      {"\xE2\x80\x83", ""},                      // em space alone
      {"Ha mlet", "Ha mlet"},
      {" \xFF ", "\xFF"},  // a broken byte is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << c.text;
}

TEST(Text, TrimsOnlyAsciiSpaceFromToolOutput) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vUSB Mic\n"), "USB Mic");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0Mic"), "\xC2\xA0Mic");
  EXPECT_EQ(trim_ascii_space("   "), "");
}

}  // namespace
}  // namespace vm
