// The OpenCode session table parser and the escape-sequence filter.

#include "opencode/opencode_sessions.hpp"

#include <gtest/gtest.h>

namespace velto::daemon {
namespace {

const std::string E = "\x1b";

TEST(StripAnsiEscapes, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {E + "[31mred " + E + "[0m", "red "},
      {"a " + E + "]0;title\x07 b", "a " + E + "]0;title\x07 b"},
      {"tail" + E + "[3", "tail"},
      {"lone" + E, "lone" + E},
      {E + E + "[1mx", E + "x"},
      {"é" + E + "[1;32mü" + E + "[0m→", "éü→"},
      {E + "[é€mX", "X"},  // multi-byte characters inside a sequence are dropped whole
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(strip_ansi_escapes(in), out);
  }
}

struct Row {
  std::string id, title, label;
};

std::vector<Row> rows(const std::string& text) {
  std::vector<Row> out;
  for (auto& s : parse_opencode_session_list(text)) out.push_back({s.session_id, s.title, s.updated_label});
  return out;
}

TEST(OpenCodeSessionList, Rows) {
  auto r = rows(
      "Session ID  Title  Updated\n"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\n" +
      E + "[1mses_abc" + E + "[0m  Fix login bug  2 hours ago\r\n"
      "ses_two  Fix  login  2 hours ago\n"
      "ses_3 Fix login\n"
      "abc_123  Other  now\n"
      "Session  x  y\n"
      "ses_alone\n"
      "   \n"
      "  ses_4\tTabbed title  yesterday  ");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].id, "ses_abc");
  EXPECT_EQ(r[0].title, "Fix login bug");
  EXPECT_EQ(r[0].label, "2 hours ago");
  EXPECT_EQ(r[1].title, "Fix  login");
  EXPECT_EQ(r[1].label, "2 hours ago");
  EXPECT_EQ(r[2].title, "Fix login");
  EXPECT_EQ(r[2].label, "");
  EXPECT_EQ(r[3].id, "ses_4");
  EXPECT_EQ(r[3].title, "Tabbed title");
  EXPECT_EQ(r[3].label, "yesterday");
}

TEST(OpenCodeSessionList, EmptyOutputs) {
  EXPECT_TRUE(rows("").empty());
  EXPECT_TRUE(rows("\n\n").empty());
  EXPECT_TRUE(rows("Session ID  Title  Updated\n\xE2\x94\x80\xE2\x94\x80\n").empty());
}

TEST(OpenCodeSessionList, CrLfAndLfGiveTheSameRows) {
  auto a = parse_opencode_session_list("ses_a  One  now\nses_b  Two  later\n");
  auto b = parse_opencode_session_list("ses_a  One  now\r\nses_b  Two  later\r\n");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].session_id, b[i].session_id);
    EXPECT_EQ(a[i].title, b[i].title);
    EXPECT_EQ(a[i].updated_label, b[i].updated_label);
  }
}

TEST(OpenCodeSessionList, NonBreakingSpaceSeparatesTheId) {
  auto r = rows("ses_nb\xC2\xA0Title  now");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, "ses_nb");
  EXPECT_EQ(r[0].title, "Title");
}

TEST(OpenCodeSessionList, JsonFormLeavesOutUnsetUpdatedAt) {
  OpenCodeSessionSummary s{"ses_a", "T", "", std::nullopt};
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedLabel":""})");
  s.updated_at = 5;
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedAt":5,"updatedLabel":""})");
}

}  // namespace
}  // namespace velto::daemon
