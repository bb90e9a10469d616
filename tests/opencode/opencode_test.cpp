// The OpenCode session list parsers (table and JSON) and the escape-sequence filter.

#include "opencode/opencode_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

// "id|title|updatedAt" for each row of the JSON list, or the error.
std::vector<std::string> json_rows(const std::string& text) {
  auto parsed = parse_opencode_session_json(text);
  if (!parsed) return {"error: " + parsed.error()};
  std::vector<std::string> out;
  for (auto& s : *parsed)
    out.push_back(s.session_id + "|" + s.title + "|" + (s.updated_at ? std::to_string(*s.updated_at) : "-"));
  return out;
}

TEST(OpenCodeSessionList, JsonRows) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // The command line's own output (1.19.5), newest first.
      {"[\n  {\n    \"id\": \"ses_d861b7477ffe9W5Dt6vB976VHH\",\n    \"title\": \"Tab\\t\\\"quote\\\" \u00fcn\",\n"
       "    \"updated\": 1797341352347,\n    \"created\": 1797341350793,\n    \"projectId\": \"global\",\n"
       "    \"directory\": \"/tmp/ws\"\n  },\n  {\n    \"id\": \"ses_d861b93b6ffeiONcAEFUwhaEb5\",\n"
       "    \"title\": \"hi from stub\",\n    \"updated\": 1797341344581,\n    \"created\": 1797341342793,\n"
       "    \"projectId\": \"global\",\n    \"directory\": \"/tmp/ws\"\n  }\n]\n",
       {"ses_d861b7477ffe9W5Dt6vB976VHH|Tab\t\"quote\" \u00fcn|1797341352347",
        "ses_d861b93b6ffeiONcAEFUwhaEb5|hi from stub|1797341344581"}},
      // No sessions: no output at all.
      {"", {}},
      {" \n", {}},
      {"[]", {}},
      // Entries without a usable id are skipped; a blank title is "Untitled";
      // a time that is missing, not a whole number or not positive is none.
      {R"([{"id":"ses_a","title":"  ","updated":5},{"title":"no id"},{"id":""},{"id":7},3,)"
       R"({"id":"ses_b","updated":"5"},{"id":"ses_c","title":"c","updated":1.5},{"id":"ses_d","updated":-1}])",
       {"ses_a|Untitled|5", "ses_b|Untitled|-", "ses_c|c|-", "ses_d|Untitled|-"}},
      // Anything but a JSON list is no answer.
      {"Session ID  Title  Updated\nses_a  One  now\n", {"error: output is not a JSON list of sessions"}},
      {R"({"id":"ses_a"})", {"error: output is not a JSON list of sessions"}},
      {"[{\"id\":\"ses_a\"}", {"error: output is not a JSON list of sessions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_rows(c.text), c.want);
  }
}

TEST(OpenCodeSessionList, JsonFormLeavesOutUnsetUpdatedAt) {
  OpenCodeSessionSummary s{"ses_a", "T", "", std::nullopt};
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedLabel":""})");
  s.updated_at = 5;
  EXPECT_EQ(json::to_value(s).dump(), R"({"sessionId":"ses_a","title":"T","updatedAt":5,"updatedLabel":""})");
}

// What today's command line listed in the folder /WORK/a (outside git, so the
// project "global"): the sessions of /WORK/a, /WORK/b and /WORK/a/sub. Each
// workspace keeps those that ran in its folder or in a subfolder no nearer
// workspace holds.
TEST(OpenCodeSessionList, EachWorkspaceKeepsTheSessionsOfItsFolder) {
  std::ifstream in(std::filesystem::path(VELTO_SOURCE_DIR) / "tests/fixtures/opencode/session-list-global.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rows = parse_opencode_session_json(text);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const std::string a = "ses_d833284ebffeqWU2n0JnQvkJqn", b = "ses_d8330dd32ffeXWFM0TskEw6Bqm",
                    sub = "ses_d832f90d9ffe0DJsOQRC0Voyi9";
  using Folders = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Folders workspaces;
    std::string owner;
    std::vector<std::string> want;
  } cases[] = {
      {"a holds its subfolder", {{"a", "/WORK/a"}, {"b", "/WORK/b/"}}, "a", {sub, a}},
      {"b", {{"a", "/WORK/a"}, {"b", "/WORK/b/"}}, "b", {b}},
      {"a nearer workspace takes the subfolder", {{"a", "/WORK/a"}, {"s", "/WORK/a/sub"}}, "a", {a}},
      {"the subfolder's own workspace", {{"a", "/WORK/a"}, {"s", "/WORK/a/sub"}}, "s", {sub}},
      {"two workspaces of one folder share it", {{"a", "/WORK/a"}, {"a2", "/WORK/./a"}}, "a2", {sub, a}},
      {"a name that only begins like another folder", {{"w", "/WORK/a/su"}, {"x", "/WORK"}}, "w", {}},
      {"none of its sessions", {{"c", "/WORK/c"}}, "c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& row : opencode_sessions_of_workspace(*rows, c.owner, c.workspaces)) got.push_back(row.session_id);
    EXPECT_EQ(got, c.want);
  }
  // A row without a directory cannot be placed: it stays.
  std::vector<OpenCodeSessionSummary> bare(1);
  bare[0].session_id = "ses_x";
  EXPECT_EQ(opencode_sessions_of_workspace(bare, "c", {{"c", "/WORK/c"}}).size(), 1u);
}

}  // namespace
}  // namespace velto::daemon
