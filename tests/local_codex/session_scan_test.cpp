#include "local_codex/session_scan.hpp"
#include "local_codex/line_reader.hpp"
#include "local_codex/session_roots.hpp"

#include "session_files.hpp"
#include "support/times_put_back.hpp"
#include "support/summary_records.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>

namespace velto::local_codex {
namespace {

using namespace velto::local_codex::testing;

class SessionScanTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_session_scan_cache(); }
  velto::testing::TempDir dir;
  fs::path file(const std::string& name) { return dir / ("sessions/2025/05/01/" + name); }
  std::optional<LocalCodexSession> scan(const std::string& name, const std::string& text,
                                        std::optional<std::string> ws = std::nullopt) {
    lc_write_file(file(name), text);
    return scan_codex_session_file(file(name), ws);
  }
};

TEST_F(SessionScanTest, TokensCostAndIdentity) {
  auto r = scan("rollout-x-abc.jsonl", lc_lines({lc_meta("abc", "/work/app"), lc_user_event("fix\nthe build"),
                                                 lc_totals(1000, 200, 50)}),
                "/work/app");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "abc");
  EXPECT_EQ(r->alias_ids, std::vector<std::string>{"rollout-x-abc"});
  EXPECT_EQ(r->input_tokens, 1000);
  EXPECT_EQ(r->cached_input_tokens, 200);
  EXPECT_EQ(r->output_tokens, 50);
  EXPECT_EQ(r->total_tokens, 1250);
  EXPECT_NEAR(r->estimated_cost, 0.00381, 1e-12);
  EXPECT_EQ(r->first_message, "fix the build");
  EXPECT_EQ(r->client, "cli");
  EXPECT_EQ(r->provider_id, "openai");
  EXPECT_EQ(r->model, "gpt-5.1");
  EXPECT_EQ(r->cwd, "/work/app");
  EXPECT_EQ(r->updated_at, 1746093602000);
  EXPECT_FALSE(r->provider_binding);
  EXPECT_EQ(r->size_bytes, fs::file_size(file("rollout-x-abc.jsonl")));
}

TEST_F(SessionScanTest, TotalsResetsAndLastRequestIncrements) {
  Json last{{"type", "event_msg"},
            {"payload", {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", 10}}}}}}}};
  auto r = scan("a.jsonl", lc_lines({lc_meta("a", "/w"), lc_totals(100, 0, 0), lc_totals(150, 0, 0), lc_totals(100, 0, 0),
                                     lc_totals(130, 0, 0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_tokens, 180);
  auto l = scan("b.jsonl", lc_lines({lc_meta("b", "/w"), last, last}));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->input_tokens, 20);
}

TEST_F(SessionScanTest, LineTimesAndFileTimeWhenNoneIsUsable) {
  struct Case {
    Json ts;
    int64_t expected;
  };
  const Case cases[] = {{Json(1700000000), 1700000000000},
                        {Json(1700000000123LL), 1700000000123},
                        {Json("2025-05-01T10:00:00+02:00"), 1746086400000},
                        {Json("2025-05-01 08:00:00.5678z"), 1746086400567}};
  for (const auto& c : cases) {
    Json meta = lc_meta("t", "/w");
    meta["timestamp"] = c.ts;
    auto r = scan("t.jsonl", lc_lines({meta}));
    ASSERT_TRUE(r) << c.ts;
    EXPECT_EQ(r->updated_at, c.expected) << c.ts;
  }
  // No usable time: the file's modification time, so the session keeps its place.
  Json meta = lc_meta("n", "/w");
  meta["timestamp"] = "2025-05-01T10:00:00";
  lc_write_file(file("n.jsonl"), lc_lines({meta}));
  struct timeval times[2] = {{1600000000, 250000}, {1600000000, 250000}};
  ASSERT_EQ(::utimes(file("n.jsonl").c_str(), times), 0);
  auto r = scan_codex_session_file(file("n.jsonl"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->updated_at, 1600000000250);
}

TEST_F(SessionScanTest, ClientFromOriginatorAndSource) {
  struct Case {
    const char* originator;
    const char* source;
    const char* client;
  };
  const Case cases[] = {{"codex_cli_rs", nullptr, "cli"},
                        {"Codex Desktop (beta)", nullptr, "desktop"},
                        {"codex_vscode", "vscode", "codex_vscode"},
                        {"vscode", "VSCode", "VSCode"},
                        {"codex_cli_rs", "exec", "exec"},
                        {" Tovix ", nullptr, "velto"}};
  for (const auto& c : cases) {
    Json payload{{"id", "c"}, {"originator", c.originator}};
    if (c.source) payload["source"] = c.source;
    Json second{{"type", "session_meta"}, {"payload", {{"originator", "other"}, {"model_provider", "p2"}}}};
    auto r = scan("c.jsonl", lc_lines({{{"type", "session_meta"}, {"payload", payload}}, second}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->client, c.client) << c.originator;
    EXPECT_EQ(r->provider_id, "p2");  // the first line that names a provider
  }
}

TEST_F(SessionScanTest, WorkspaceScope) {
  Json token_first = lc_totals(5, 0, 5);
  // Tokens before the matching meta line are not counted; response items are.
  auto r = scan("s.jsonl", lc_lines({token_first, lc_user_item("hello there"), lc_meta("s", "/w/app/sub"),
                                     lc_totals(10, 0, 0)}),
                "/w/app");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_tokens, 10);
  EXPECT_EQ(r->first_message, "hello there");
  EXPECT_FALSE(scan("o.jsonl", lc_lines({lc_meta("o", "/elsewhere"), lc_totals(10, 0, 0)}), "/w/app"));
  EXPECT_FALSE(scan("none.jsonl", lc_lines({lc_user_event("hi")}), "/w/app"));
  Json turn{{"type", "turn_context"}, {"payload", {{"cwd", "/other"}, {"model", "m"}}}};
  EXPECT_FALSE(scan("second.jsonl", lc_lines({lc_meta("x", "/w/app"), turn}), "/w/app"));
  EXPECT_FALSE(scan("app2.jsonl", lc_lines({lc_meta("x", "/w/app2")}), "/w/app"));
}

TEST_F(SessionScanTest, WhatMakesARecord) {
  Json assistant{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", "x"}}}};
  Json fco{{"type", "response_item"},
           {"payload", {{"type", "function_call_output"}, {"output", "2 files changed, 10 insertions(+), 4 deletions(-)"}}}};
  EXPECT_FALSE(scan("none.jsonl", lc_lines({assistant, fco})));
  Json call{{"type", "response_item"},
            {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "c1"}, {"input", "+a\n+b\n+c\n-d\n-e"}}}};
  Json ok{{"type", "response_item"},
          {"payload", {{"type", "custom_tool_call_output"}, {"call_id", "c1"}, {"output", "Exit code: 0"}}}};
  Json failed = ok;
  failed["payload"]["output"] = "verification failed";
  auto patched = scan("p.jsonl", lc_lines({call, ok}));
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->lines_changed, 5);
  EXPECT_EQ(patched->session_id, "p");
  EXPECT_TRUE(patched->alias_ids.empty());
  auto both = scan("q.jsonl", lc_lines({call, ok, fco}));
  EXPECT_EQ(both->lines_changed, 5);
  auto reported = scan("r.jsonl", lc_lines({call, failed, fco}));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->lines_changed, 14);
  auto only_meta = scan("m.jsonl", lc_lines({lc_meta("only", "/w")}));
  ASSERT_TRUE(only_meta);
  EXPECT_EQ(only_meta->total_tokens, 0);
  EXPECT_EQ(only_meta->model, "gpt-5.1");
  EXPECT_FALSE(only_meta->first_message);
}

TEST_F(SessionScanTest, PreviewsAndEventMessageWins) {
  auto r = scan("e.jsonl", lc_lines({lc_meta("e", "/w"), lc_user_item("item first"), lc_user_event(std::string(50, 'x'))}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_message, std::string(45, 'x') + "...");
  EXPECT_EQ(message_preview(std::string(45, 'y')), std::string(45, 'y'));
  EXPECT_EQ(message_preview(" \n "), std::nullopt);
  EXPECT_EQ(message_preview(std::string(44, 'a') + "\xC3\xA9\xC3\xA9"), std::string(44, 'a') + "\xC3\xA9...");
}

// Today's codex writes no user event_msg and starts with the context it
// injects as user items; the first message is the user's own.
TEST_F(SessionScanTest, InjectedContextIsNotTheFirstMessage) {
  Json injected{{"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "user"},
                  {"content", Json::array({{{"type", "input_text"}, {"text", "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>"}},
                                           {{"type", "input_text"}, {"text", "<environment_context>\n</environment_context>"}}})}}}};
  auto r = scan("i.jsonl", lc_lines({lc_meta("i", "/w"), injected, lc_user_item("<environment_context>x"),
                                     lc_user_item("say hi"), lc_user_item("say more")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_message, "say hi");
  // Only the injected context: no first message, still a session.
  auto only = scan("j.jsonl", lc_lines({lc_meta("j", "/w"), injected}));
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->first_message);
  for (const char* text : {"# AGENTS.md instructions for /x", "  <environment_context>\n"})
    EXPECT_TRUE(is_injected_user_context(text)) << text;
  for (const char* text : {"say hi", "# AGENTS.md", "see <environment_context>"})
    EXPECT_FALSE(is_injected_user_context(text)) << text;
}

TEST_F(SessionScanTest, BadLinesAreSkipped) {
  std::string text = lc_lines({lc_meta("bad", "/w")});
  text += "{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", \"message\": \"\xff\xfe\"}}\n";
  text += "not json\n{\"truncated\": \n";
  Json big_msg = lc_user_event("big");
  std::string big = big_msg.dump();
  big.insert(big.size() - 1, std::string(512001 - big.size(), ' '));
  ASSERT_EQ(big.size(), 512001u);
  text += big + "\r\n";
  Json exact_msg = lc_user_event("exact");
  std::string exact = exact_msg.dump();
  exact.insert(exact.size() - 1, std::string(512000 - exact.size(), ' '));
  text += exact + "\r\n";
  auto r = scan("bad.jsonl", text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_message, "exact");
}

TEST_F(SessionScanTest, ManagedHomeBinding) {
  EXPECT_EQ(managed_home_binding_for("/h/codex-provider-homes/work/sessions/2025/05/01/a.jsonl")->profile_id, "work");
  EXPECT_FALSE(managed_home_binding_for("/h/codex-provider-homes/ /sessions/a.jsonl"));
  EXPECT_FALSE(managed_home_binding_for("/h/.codex/sessions/2025/a.jsonl"));
  EXPECT_EQ(managed_home_binding_for("/h/codex-provider-homes/p/archived_sessions/a.jsonl")->availability, "unknown");
}

TEST_F(SessionScanTest, ManyFilesNewestFirstCachedAndCancellable) {
  lc_write_file(dir / "sessions/a.jsonl", lc_lines({lc_meta("a", "/w", "2025-01-01T00:00:00Z")}));
  lc_write_file(dir / "sessions/b.jsonl", lc_lines({lc_meta("b", "/w", "2025-03-01T00:00:00Z")}));
  lc_write_file(dir / "sessions/c.jsonl", lc_lines({lc_meta("c", "/w", "2025-01-01T00:00:00Z")}));
  const std::vector<fs::path> roots{dir / "sessions", dir / "sessions"};
  auto ids = [](const std::vector<LocalCodexSession>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.session_id);
    return out;
  };
  EXPECT_EQ(ids(scan_codex_session_files_blocking(std::nullopt, roots)), (std::vector<std::string>{"b", "a", "c"}));
  // A changed file is read again; an unchanged one comes from the cache.
  lc_write_file(dir / "sessions/a.jsonl", lc_lines({lc_meta("a2", "/w", "2025-06-01T00:00:00Z")}));
  EXPECT_EQ(ids(scan_codex_session_files_blocking(std::nullopt, roots)), (std::vector<std::string>{"a2", "b", "c"}));
  ScanControl control;
  control.cancelled = true;
  EXPECT_TRUE(scan_codex_session_files_blocking(std::nullopt, roots, &control).empty());
}

// A rollout is read once per change of its file: the answer of every
// workspace filter, and of none, comes from that one reading. Only a rollout
// whose events come before its first working folder is read by a filter that
// holds that folder (the filter skips those events).
TEST_F(SessionScanTest, ARolloutIsReadOncePerChangeWhateverTheFilters) {
  lc_write_file(dir / "sessions/app.jsonl",
                lc_lines({lc_meta("a", "/w/app", "2025-01-03T00:00:00Z"),
                          lc_user_event("in the app", "2025-01-03T00:00:01Z"),
                          lc_totals(10, 0, 0, "2025-01-03T00:00:02Z")}));
  lc_write_file(dir / "sessions/lib.jsonl", lc_lines({lc_meta("b", "/w/lib", "2025-01-02T00:00:00Z")}));
  lc_write_file(dir / "sessions/early.jsonl",
                lc_lines({lc_totals(5, 0, 5, "2025-01-01T00:00:00Z"), lc_meta("c", "/w/app/sub", "2025-01-01T00:00:01Z"),
                          lc_totals(9, 0, 0, "2025-01-01T00:00:02Z")}));
  const std::vector<fs::path> roots{dir / "sessions"};
  auto listed = [&](const std::optional<std::string>& filter) {
    std::vector<std::string> out;
    for (const auto& s : scan_codex_session_files_blocking(filter, roots))
      out.push_back(s.session_id + ":" + std::to_string(s.output_tokens));
    return out;
  };
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> sessions;
  };
  // The early rollout's first output counts only without a filter.
  const std::vector<Case> cases{{std::nullopt, {"a:0", "b:0", "c:5"}},
                                {"/w/app", {"a:0", "c:0"}},
                                {"/w/lib", {"b:0"}},
                                {"/w", {"a:0", "b:0", "c:0"}},
                                {"/elsewhere", {}}};
  const uint64_t start = codex_rollouts_read();
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter.value_or("no filter") + " round " + std::to_string(round));
      EXPECT_EQ(listed(c.filter), c.sessions);
    }
  // Three rollouts read once, and the early one by the two filters that hold it.
  EXPECT_EQ(codex_rollouts_read() - start, 5u);
  // A changed rollout is read once more, whatever the filters.
  lc_write_file(dir / "sessions/lib.jsonl", lc_lines({lc_meta("b2", "/w/lib", "2025-01-02T00:00:00Z")}));
  EXPECT_EQ(listed("/w/lib"), std::vector<std::string>{"b2:0"});
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"a:0", "b2:0", "c:5"}));
  EXPECT_EQ(listed("/w/app"), (std::vector<std::string>{"a:0", "c:0"}));
  EXPECT_EQ(codex_rollouts_read() - start, 6u);
}

// A kept answer cut to its window holds no room for the sessions it cut.
TEST_F(SessionScanTest, AKeptAnswerHoldsOnlyItsWindow) {
  for (int i = 0; i < 40; ++i)
    lc_write_file(dir / "sessions" / ("s" + std::to_string(i) + ".jsonl"),
                  lc_lines({lc_meta("s" + std::to_string(i), "/w", "2025-01-01T00:00:00Z")}));
  auto kept = scan_codex_session_files_shared(std::nullopt, {dir / "sessions"}, nullptr, 3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  EXPECT_EQ(kept->capacity(), 3u);
}

// A file rewritten in place to the same size with its times put back (as
// `touch -r` does) is read again: only its change time shows the rewrite.
TEST_F(SessionScanTest, ASameSizeRewriteWithItsTimesPutBackIsReadAgain) {
  const fs::path path = file("rollout-2025-05-01T10-00-00-r1.jsonl");
  const std::vector<fs::path> roots{dir / "sessions"};
  struct Reader {
    const char* name;
    std::function<std::optional<std::string>()> first_message;
  };
  const std::vector<Reader> readers = {
      {"one file", [&]() -> std::optional<std::string> {
         auto r = scan_codex_session_file(path, std::nullopt);
         return r ? r->first_message : std::nullopt;
       }},
      {"a folder scan", [&]() -> std::optional<std::string> {
         auto all = scan_codex_session_files_blocking(std::nullopt, roots);
         return all.size() == 1 ? all[0].first_message : std::nullopt;
       }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    lc_write_file(path, lc_lines({lc_meta("r1", "/w"), lc_user_event("first words")}));
    EXPECT_EQ(reader.first_message(), "first words");
    EXPECT_EQ(reader.first_message(), "first words");  // remembered
    const auto size = fs::file_size(path);
    ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(path, [&] {
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);  // in place: the same inode
      out << lc_lines({lc_meta("r1", "/w"), lc_user_event("FIRST WORDS")});
    }));
    ASSERT_EQ(fs::file_size(path), size);
    EXPECT_EQ(reader.first_message(), "FIRST WORDS");
  }
}

// Lines as Codex writes them (time, type and payload first): those the scan
// takes nothing from count only with their time, and only when valid.
TEST_F(SessionScanTest, LinesInCodexOrderCountOnlyWhenValid) {
  auto line = [](const std::string& ts, const std::string& type, const std::string& payload) {
    return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":{\"type\":" + payload + "}\n";
  };
  const std::string t0 = "2025-05-01T10:00:00Z", later = "2025-06-01T00:00:00Z";
  const std::string base =
      lc_lines({lc_meta("c", "/w", t0)}) + line(t0, "response_item", "\"reasoning\",\"summary\":[]}") +
      line(later, "response_item", "\"reasoning\",\"summary\":[") +                   // truncated
      line(later, "event_msg", "\"agent_message\",\"message\":\"\xff\"}") +          // invalid UTF-8
      line(later, "response_item", "\"message\",\"role\":\"assistant\",\"content\":\"x\"") +
      line(later, "response_item", "\"function_call\",\"name\":\"a\"} x") +         // trailing text
      line(t0, "response_item", "\"message\",\"role\":\"user\",\"content\":\"hi there\"}") +
      line(t0, "event_msg", "\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":7}}}") +
      line(t0, "response_item", "\"function_call_output\",\"output\":\"1 file changed, 2 insertions\"}");
  struct Case {
    std::string extra;
    std::string updated;
  };
  const Case cases[] = {
      {"", t0},
      {line(later, "response_item", "\"reasoning\",\"summary\":[]}"), later},
      {line(later, "response_item", "\"message\",\"role\":\"assistant\",\"content\":[]}"), later},
      {line(later, "event_msg", "\"agent_message\",\"message\":\"ok\"}"), later},
      {line("2025-06-01T00:00:00\\u005a", "event_msg", "\"agent_reasoning\"}"), later},  // an escaped time
      {line(later, "response_item", "\"reasoning\",\"type\":\"message\"}"), later},    // a second "type"
      {line(later, "response_item", "\"message\",\"role\":\"assistant\",\"role\":\"user\",\"content\":\"u\"}"), later},
  };
  for (const auto& c : cases) {
    auto r = scan("c.jsonl", base + c.extra);
    ASSERT_TRUE(r) << c.extra;
    EXPECT_EQ(r->updated_at, *parse_rfc3339_ms(c.updated)) << c.extra;
    EXPECT_EQ(r->first_message, "hi there");
    EXPECT_EQ(r->input_tokens, 7);
    EXPECT_EQ(r->lines_changed, 2);
  }
}

// Enough files for the threaded scan, with what the reader must pass over, in
// one folder tree: the scan of all of them gives, cold and from the cache, what
// each file gives on its own, newest first (files of the same time in walk
// order).
TEST_F(SessionScanTest, ManyFilesGiveWhatEachFileGivesAlone) {
  const fs::path root = dir / "sessions";
  Json no_time = lc_meta("no-time", "/w");
  no_time.erase("timestamp");
  for (int i = 0; i < 180; ++i) {
    const std::string n = std::to_string(i);
    const std::string day = "2025-05-0" + std::to_string(1 + i % 4) + "T10:00:00Z";
    std::string text;
    switch (i % 9) {
      case 0: text = lc_lines({lc_meta("s" + n, "/w", day), lc_user_event("hello " + n, day)}); break;
      case 1: text = lc_lines({lc_meta("s" + n, "/w/app", day), lc_totals(100 * i, i, 3)}) + "not json\n{\"timestamp\":\"2030-01-01T00:00:00Z\""; break;
      case 2:  // invalid UTF-8 in a later line: that line's time does not count
        text = lc_lines({lc_meta("s" + n, "/w", day)}) +
               "{\"timestamp\":\"2030-01-01T00:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xff\"}}\n";
        break;
      case 3: {  // a line longer than the limit, then one that grows the read buffer to it
        Json big = lc_user_event("big", "2030-01-01T00:00:00Z");
        std::string over = big.dump();
        over.insert(over.size() - 1, std::string(kScanLineCap + 1 - over.size(), ' '));
        Json fits = lc_user_event("fits " + n, day);
        std::string under = fits.dump();
        under.insert(under.size() - 1, std::string(300000, ' '));
        text = lc_lines({lc_meta("s" + n, "/w", day)}) + over + "\n" + under + "\n";
        break;
      }
      case 4: text = "{}\n[1]\n"; break;  // no session
      case 5: text = lc_lines({no_time, lc_user_item("item " + n, "")}); break;
      case 6: {
        Json patch{{"timestamp", day},
                   {"type", "response_item"},
                   {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "p"}, {"input", "+a\n-b\n"}}}};
        Json done{{"timestamp", day},
                  {"type", "response_item"},
                  {"payload", {{"type", "custom_tool_call_output"}, {"call_id", "p"}, {"output", "Success. Updated the following files:"}}}};
        Json diff{{"timestamp", day},
                  {"type", "response_item"},
                  {"payload", {{"type", "function_call_output"}, {"call_id", "c"}, {"output", " 1 file changed, 9 insertions(+)"}}}};
        text = lc_lines({lc_meta("s" + n, "/w", day), (i % 2 ? patch : diff), done});
        break;
      }
      case 7:
        if (i % 2) {
          text = lc_lines({lc_meta("s" + n, "/elsewhere", day), lc_user_event("other " + n, day)});
        } else {
          // Lines in the order Codex writes them, which the scan may pass over
          // unparsed: only a valid one with a later time counts.
          const std::string t0 = day, t1 = "2025-06-01T00:00:00Z";
          auto line = [](const std::string& ts, const std::string& type, const std::string& payload) {
            return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":{\"type\":" + payload + "}\n";
          };
          text = lc_lines({lc_meta("s" + n, "/w", day)}) + line(t0, "response_item", "\"reasoning\",\"summary\":[]}") +
                 line(t1, "response_item", "\"reasoning\",\"summary\":[") +                        // later, invalid
                 line(t1, "event_msg", "\"agent_message\",\"message\":\"\xff\"}") +               // later, invalid UTF-8
                 line(t1, "response_item", "\"message\",\"role\":\"assistant\",\"content\":\"x\"") +  // later, truncated
                 line(t0, "response_item", "\"message\",\"role\":\"user\",\"content\":\"hi " + n + "\"}") +
                 line(t0, "event_msg", "\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":7}}}") +
                 line(t0, "response_item", "\"function_call_output\",\"output\":\"1 file changed, 2 insertions\"}") +
                 line(t0, "response_item", "\"reasoning\",\"payload\":{\"type\":\"x\"}}") +
                 (i % 4 ? line("2025-06-02T00:00:00Z", "response_item", "\"function_call\",\"name\":\"shell\"}")  // later, valid
                        : line("2025-06-03T00:00:00\\u005a", "event_msg", "\"agent_reasoning\"}"));  // escaped time
        }
        break;
      default: text = lc_lines({lc_user_event("no meta " + n, day)}); break;
    }
    lc_write_file(root / ("2025/05/0" + std::to_string(1 + i % 3) + "/r-" + n + ".jsonl"), text);
  }
  lc_write_file(dir / "codex-provider-homes/work/sessions/p.jsonl", lc_lines({lc_meta("p", "/w")}));
  fs::create_directory_symlink(dir / "codex-provider-homes/work/sessions", root / "2025/work");
  fs::create_directory_symlink(root, root / "2025/05/loop");
  ASSERT_EQ(::mkfifo((root / "2025/05/01/fifo.jsonl").c_str(), 0600), 0);
  const std::vector<fs::path> roots{root, dir / "codex-provider-homes/work/sessions"};

  for (const std::optional<std::string>& ws : {std::optional<std::string>(), std::optional<std::string>("/w")}) {
    clear_session_scan_cache();
    std::vector<LocalCodexSession> expected;
    for (const auto& f : collect_session_files(roots, WalkLinks::Follow))
      if (auto r = scan_codex_session_file(f, ws)) expected.push_back(*r);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const LocalCodexSession& a, const LocalCodexSession& b) { return a.updated_at > b.updated_at; });
    ASSERT_GT(expected.size(), 64u);
    clear_session_scan_cache();
    EXPECT_EQ(scan_codex_session_files_blocking(ws, roots), expected);
    EXPECT_EQ(scan_codex_session_files_blocking(ws, roots), expected);  // from the cache
    ScanControl uncached;
    uncached.use_cache = false;
    EXPECT_EQ(scan_codex_session_files_blocking(ws, roots, &uncached), expected);
  }
}

// What the scans learnt is kept in records of the daemon's data folder: after
// a restart (the memory forgotten, the records loaded) an unchanged rollout is
// not read again and every filter's answer is as a fresh scan gives it; one
// appended to or added while the daemon was down is read, one removed is left
// out (of the answer and of the records); a record cut short, damaged or in
// another layout is written anew without a wrong answer.
TEST_F(SessionScanTest, ARestartReadsOnlyTheRolloutsThatChanged) {
  const fs::path records = dir / "data" / "codex";
  use_rollout_summary_folder(records);
  struct PutBack {
    ~PutBack() {
      use_rollout_summary_folder(std::nullopt);
      clear_session_scan_cache();
    }
  } put_back;
  const std::vector<fs::path> roots{dir / "sessions"};
  auto put = [&](const std::string& id, const std::vector<Json>& lines) {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    lc_write_file(dir / "sessions" / (id + ".jsonl"), text);
  };
  put("a", {lc_meta("a", "/w/app", "2025-01-03T00:00:00Z"), lc_user_event("in the app", "2025-01-03T00:00:01Z"),
            lc_totals(10, 2, 3, "2025-01-03T00:00:02Z")});
  put("b", {lc_meta("b", "/w/lib", "2025-01-02T00:00:00Z"), lc_user_item("a library", "2025-01-02T00:00:01Z")});
  // Events before its working folder: a filter reads it on its own.
  put("c", {lc_totals(5, 0, 5, "2025-01-01T00:00:00Z"), lc_meta("c", "/w/app/sub", "2025-01-01T00:00:01Z"),
            lc_user_event("early", "2025-01-01T00:00:02Z")});
  put("d", {lc_meta("d", "/w", "2025-01-04T00:00:00Z"), lc_user_event("ü and more words than a preview holds, well over",
                                                                      "2025-01-04T00:00:01Z")});
  lc_write_file(dir / "sessions" / "no-session.jsonl", "not json\n");
  const std::vector<std::optional<std::string>> filters{std::nullopt, "/w/app", "/w/lib", "/w"};
  auto answers = [&](bool fresh) {
    std::vector<std::vector<LocalCodexSession>> out;
    ScanControl control;
    control.use_cache = !fresh;
    for (const auto& f : filters) out.push_back(scan_codex_session_files_blocking(f, roots, &control));
    return out;
  };
  auto record_files = [&] { return velto::testing::summary_record_files(records); };
  auto restarted = [&] {
    clear_session_scan_cache();
    const uint64_t before = codex_rollouts_read();
    EXPECT_EQ(answers(false), answers(true));
    const uint64_t fresh_reads = 5 * filters.size() + 2;  // every file under every filter, and c read again
    return codex_rollouts_read() - before - fresh_reads;
  };
  const auto cold = answers(false);
  ASSERT_EQ(cold[0].size(), 4u);
  velto::testing::expect_owner_only_summary_records(records);
  EXPECT_EQ(restarted(), 0u);
  EXPECT_EQ(restarted(), 0u);

  // While the daemon was down: one appended to, one added, one removed.
  put("b", {lc_meta("b", "/w/lib", "2025-01-02T00:00:00Z"), lc_user_item("a library", "2025-01-02T00:00:01Z"),
            lc_totals(7, 0, 1, "2025-01-05T00:00:00Z")});
  put("e", {lc_meta("e", "/w/app", "2025-01-06T00:00:00Z"), lc_user_event("new", "2025-01-06T00:00:01Z")});
  fs::remove(dir / "sessions" / "a.jsonl");
  EXPECT_EQ(restarted(), 2u);
  EXPECT_EQ(answers(false)[0].size(), 4u);
  for (const auto& f : record_files())
    EXPECT_EQ(lc_read_file(f).find((dir / "sessions" / "a.jsonl").string()), std::string::npos) << f;
  EXPECT_EQ(restarted(), 0u);

  // Every record broken alike: each file is read once more, the records are
  // written anew, and the answers stay.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> breaks{
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }},
      {"damaged",
       [](const fs::path& f) {
         std::string bytes = lc_read_file(f);
         bytes[bytes.size() / 2] ^= 0x20;
         lc_write_file(f, bytes);
       }},
      {"another layout",
       [](const fs::path& f) {
         std::string bytes = lc_read_file(f);
         bytes[bytes.find('\n') - 1] = '9';
         lc_write_file(f, bytes);
       }},
      {"not a record", [](const fs::path& f) { lc_write_file(f, "not a record"); }},
  };
  for (const auto& [what, broken] : breaks) {
    SCOPED_TRACE(what);
    for (const auto& f : record_files()) broken(f);
    EXPECT_EQ(restarted(), 7u);  // and c by the two filters that hold it
    EXPECT_EQ(restarted(), 0u);
  }
}

}  // namespace
}  // namespace velto::local_codex
