/*
 * Pins which tokens the web service accepts and how it picks the one it expects. A request may
 * carry the token in an Authorization header or in the query string, and either one matching is
 * enough. Further tests cover the exact comparison, the decoding of the query string, and the
 * choice between a configured token and a generated one.
 */
#include "web/web_access.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velto::web {
namespace {

constexpr const char* kTok = "abcdefghijklmnop-token";

TEST(WebAccess, AuthorizationHeaderForms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> query;
    bool ok;
  };
  const std::string t = kTok;
  // The scheme matches in any letter case and spaces around the token are ignored, but a tab does
  // not separate the two. One character missing or added at either end is a refusal.
  const Case cases[] = {
      {"bearer " + t, {}, true},
      {"BEARER " + t, {}, true},
      {"Bearer    " + t + "   ", {}, true},
      {"  Bearer " + t, {}, true},
      {"Bearer", {}, false},
      {"Bearer ", {}, false},
      {"Basic " + t, {}, false},
      {"Bearer\t" + t, {}, false},
      {"Bearer " + t + "\xC3\xA9", {}, false},
      {"Bearer " + t.substr(1), {}, false},
      {"Bearer " + t + "x", {}, false},
      {std::nullopt, t, true},
      {std::nullopt, t + " ", false},  // the query token is not trimmed
      {std::nullopt, std::string(), false},
      {"Bearer " + t, "wrong", true},  // a wrong query token does not block the header
      {"Bearer nope", t, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // is_authorized gets the header as an optional view, built by hand here; it borrows from
    // c.header, which outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(is_authorized(t, header, c.query), c.ok)
        << "header=" << c.header.value_or("<none>") << " query=" << c.query.value_or("<none>");
  }
}

TEST(WebAccess, TokenComparisonIsExact) {
  EXPECT_TRUE(web_tokens_equal("abc", "abc"));
  EXPECT_FALSE(web_tokens_equal("abd", "abc"));
  // A prefix of the expected token fails, as does a longer string that starts with it, so lengths
  // must agree as well.
  EXPECT_FALSE(web_tokens_equal("ab", "abc"));
  EXPECT_FALSE(web_tokens_equal("abcabc", "abc"));
  EXPECT_FALSE(web_tokens_equal("", "abc"));
}

TEST(WebAccess, QueryDecoding) {
  // A bare plus decodes to a space while %2B gives a real plus. The trailing b, which has no
  // equals sign, does not make the parse fail.
  auto q = parse_token_query("a=1&token=x%2By+z%20w&b");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->token, "x+y z w");
  q = parse_token_query("");
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->token);
  // A malformed escape is kept as written instead of failing the whole query.
  q = parse_token_query("token=%zz");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->token, "%zz");
  // A repeated token is an error, so neither value silently wins.
  auto dup = parse_token_query("token=a&token=b");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `token`");
}

TEST(WebAccess, ChosenTokens) {
  // Trimming covers Unicode blanks too: U+3000 is the ideographic space. Exactly 16 characters
  // remain, the shortest length accepted.
  auto t = choose_web_access_token(std::string(" \u3000 0123456789abcdef \n"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "0123456789abcdef");
  auto shortie = choose_web_access_token(std::string("  0123456789abcde  "));
  ASSERT_FALSE(shortie.ok());
  EXPECT_EQ(shortie.error(), "WEB_SERVICE_TOKEN_TOO_SHORT:16");
  // Sixteen characters, counted as characters rather than bytes.
  EXPECT_TRUE(choose_web_access_token(std::string("ééééééééééééééé")).ok() == false);
  // The shorter string above is refused even though its two-byte letters take up more than 16
  // bytes.
  EXPECT_TRUE(choose_web_access_token(std::string("éééééééééééééééé")).ok());
  std::set<std::string> fresh;
  // An absent token and one made only of blanks both lead to a generated token, not to the
  // too-short error.
  for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto g = choose_web_access_token(blank);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g->size(), 36u);
    // In the 36-character text form of a UUID, index 14 follows the second dash and holds the
    // version digit, 4 for a random one.
    EXPECT_EQ((*g)[14], '4');
    fresh.insert(*g);
  }
  EXPECT_EQ(fresh.size(), 2u);
}

}  // namespace
}  // namespace velto::web
