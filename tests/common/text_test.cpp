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

}  // namespace
}  // namespace velto
