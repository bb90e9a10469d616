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

// "id|title|label" for each parsed row.
std::vector<std::string> rows(const std::string& text) {
  std::vector<std::string> out;
  for (auto& s : parse_opencode_session_list(text)) out.push_back(s.session_id + "|" + s.title + "|" + s.updated_label);
  return out;
}

TEST(OpenCodeSessionList, Rows) {
  const std::string rule = "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80";
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // Header, rule, colours, CRLF, runs of spaces inside a title, a row
      // without a time, lines that are no rows, a tab and padding.
      {"Session ID  Title  Updated\n" + rule + "\n" + E + "[1mses_abc" + E + "[0m  Fix login bug  2 hours ago\r\n"
       "ses_two  Fix  login  2 hours ago\n"
       "ses_3 Fix login\n"
       "abc_123  Other  now\n"
       "Session  x  y\n"
       "ses_alone\n"
       "   \n"
       "  ses_4\tTabbed title  yesterday  ",
       {"ses_abc|Fix login bug|2 hours ago", "ses_two|Fix  login|2 hours ago", "ses_3|Fix login|",
        "ses_4|Tabbed title|yesterday"}},
      // The command line's own layout, columns padded to their widest entry;
      // an empty title column is "Untitled".
      {"Session ID                      Title                      Updated\n" + rule + "\n"
       "ses_d886bbde5ffemhQ1DFRuIi6gql  hi from stub               2:42 AM\n"
       "ses_e886bbde5ffemhQ1DFRuIi6gql                             3:01 PM\n",
       {"ses_d886bbde5ffemhQ1DFRuIi6gql|hi from stub|2:42 AM", "ses_e886bbde5ffemhQ1DFRuIi6gql|Untitled|3:01 PM"}},
      // A coloured header and id, and a bare id among lines that are no rows.
      {E + "[1mSession ID  Title   Updated" + E + "[0m\n" + rule + "\n" + E + "[36mses_x" + E +
           "[0m A  title  with gaps     5 min ago\nses_only\nnot_a_row  x  y\n\nses_y just a title\n",
       {"ses_x|A  title  with gaps|5 min ago", "ses_y|just a title|"}},
      {"ses_a  One  now\r\nses_b  Two  later\r\n", {"ses_a|One|now", "ses_b|Two|later"}},
      {"ses_a  One  now\nses_b  Two  later\n", {"ses_a|One|now", "ses_b|Two|later"}},
      {"ses_nb\xC2\xA0Title  now", {"ses_nb|Title|now"}},
      {"", {}},
      {"\n\n", {}},
      {"Session ID  Title  Updated\n" + rule + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), c.want);
  }
}

TEST(OpenCodeSessionList, JsonFormLeavesOutUnsetUpdatedAt) {
  OpenCodeSessionSummary s{"ses_a", "T", "", std::nullopt};
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedLabel":""})");
  s.updated_at = 5;
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedAt":5,"updatedLabel":""})");
}

}  // namespace
}  // namespace velto::daemon
