#include "common/text.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000y\u0085", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
  EXPECT_EQ(trim_white_space_start("  a "), "a ");
  EXPECT_EQ(trim_white_space_end("  a "), "  a");
}

TEST(Text, Utf8AndAsciiLower) {
  EXPECT_TRUE(is_valid_utf8("é漢😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_EQ(ascii_lower("OpenCODE É"), "opencode É");
}

TEST(Text, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xc0\xaf", false},                             // overlong
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},
      {"\xc3", false},
      {"a\xe2\x82", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace velto
