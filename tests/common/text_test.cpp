/*
 * Checks the shared text helpers against tables of inputs and expected results: white-space
 * trimming and splitting, UTF-8 validation, ASCII lowercasing, RFC 3339 parsing and path ordering.
 * The tests share no state and can run in any order. Path ordering has no expected values of its
 * own; std::filesystem::path serves as the reference.
 */
#include "common/path_text.hpp"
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
  // Lowering touches ASCII letters only, so the two-byte É must come through unchanged.
  EXPECT_EQ(ascii_lower("OpenCODE É"), "opencode É");
}

TEST(Text, Utf8Validation) {
  struct Case {
    // A std::string rather than a C string, because the last case holds a NUL byte that would
    // otherwise end the text after three of its ten bytes.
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

TEST(SplitWhiteSpace, WordsBetweenAnyUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  // A run of blanks separates words once and leading or trailing blanks add none, so blank text
  // gives an empty list, not one empty word.
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"--flag value", {"--flag", "value"}},
      {"  a   b  ", {"a", "b"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},  // no-break and ideographic spaces
      {"caf\u00e9 \u00fcber", {"caf\u00e9", "\u00fcber"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_white_space(text), words) << text;
}

}  // namespace
}  // namespace velto

TEST(Rfc3339, Table) {
  struct Case {
    const char* text;
    // Empty means the text is refused, which keeps a refusal apart from the valid epoch value 0.
    std::optional<int64_t> ms;
  };
  // Digits past the millisecond are cut, and the offset is subtracted: 12:34:56.7891+02:00 is
  // 7200000 ms before 12:34:56.789Z. Second 60 counts as the first second of the next day.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:34:56.789Z", 1709210096789},
      {"2024-02-29t12:34:56.7891+02:00", 1709202896789},
      {"2024-01-01 00:00:00-00:30", 1704069000000},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+2:00", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(PathOrder, SortsPathTextsAsTheirPathsWould) {
  // Plain byte order would put "/a-c" before "/a/b", since '-' sorts below '/'; by components "a"
  // comes before "a-c", so "/a/b" is first.
  const std::vector<std::string> paths = {
      "/a/b",     "/a-c",   "/a/b/c",  "/a/bc",    "/a/b-x",  "/a/b/y",   "/a",       "/a/",  "/a//b",
      "/a/./b",   "/a/.b",  "/a/b.",   "rel/a",    "rel-a",   "/",        "/z\xff/x", "/z/x", "/a/b/c/d",
      "/a/B",     "/a/b0",  "/a/b/",   "/a.b/c",   "/a/b.c",  "",         "a",        "/a/b//c"};
  // Pairs are tried in both directions and against themselves, so equal paths such as "/a/b" and
  // "/a//b" must be less neither way.
  for (const auto& a : paths)
    for (const auto& b : paths)
      EXPECT_EQ(velto::path_order_less(a, b), std::filesystem::path(a) < std::filesystem::path(b))
          << "'" << a << "' < '" << b << "'";
}
