// Summaries of transcript files, the listing scan and its limit rule, the
// catalog's source listings with their cache, catalog entries and attribution,
// forks and deletes.

#include "claude_history/catalog_entries.hpp"
#include "claude_history/claude_home.hpp"
#include "claude_history/line_reader.hpp"
#include "claude_history/session_files.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/source_listing.hpp"
#include <sys/wait.h>
#include <csignal>
#include <tuple>
#include "support/temp_dir.hpp"
#include "support/times_put_back.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace ch = velto::claude_history;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

void scan_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string scan_user(const std::string& text, const std::string& ts, const std::string& cwd = "/w") {
  return Json{{"timestamp", ts}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

ch::ClaudeSessionFileScanResult scan_cached(const fs::path& p, bool fallback, const ch::AttributionScope& scope = {}) {
  ch::ClaudeSourceFactCacheStats stats;
  return *ch::summarize_claude_session_file(p, scope, fallback, std::nullopt, std::nullopt, stats);
}

std::vector<std::string> scan_codes(const ch::ClaudeSessionFileScanResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.diagnostics) out.emplace_back(ch::scan_diagnostic_code_text(d.code));
  return out;
}

// Lines come out whole wherever the reads end: across the small first read,
// longer than a full chunk, with a carriage return, and a last line without
// a line feed.
TEST(ClaudeTranscriptLineReader, LinesAcrossReadsComeOutWhole) {
  velto::testing::TempDir tmp("velto-chist");
  const std::vector<std::string> lines{"short",          std::string(65530, 'a'), std::string(20, 'b'),
                                       "",               std::string((size_t(3) << 20) + 7, 'c'),
                                       "crlf",           std::string(70000, 'd'), "last"};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (lines[i] == "crlf") text += "\r";
    if (i + 1 < lines.size()) text += "\n";
  }
  scan_write(tmp / "t.jsonl", text);
  for (bool little_first : {false, true}) {
    SCOPED_TRACE(little_first);
    ch::TranscriptLineReader reader;
    ASSERT_TRUE(reader.open(tmp / "t.jsonl"));
    if (little_first) reader.read_little_first();
    std::vector<std::string> got;
    std::string_view line;
    while (reader.next(line) == ch::TranscriptLineReader::Next::Line) got.emplace_back(line);
    EXPECT_EQ(got, lines);
  }
}

TEST(ClaudeSessionSummary, ReadsFactsAndNamesWhatCouldNotBeUsed) {
  velto::testing::TempDir tmp("velto-chist");
  scan_write(tmp / "blank.jsonl", "\n  \n");
  EXPECT_EQ(scan_codes(scan_cached(tmp / "blank.jsonl", true)), (std::vector<std::string>{"empty-transcript"}));
  scan_write(tmp / "bad.jsonl", "{x\n{y\n");
  EXPECT_EQ(scan_codes(scan_cached(tmp / "bad.jsonl", true)),
            (std::vector<std::string>{"malformed-transcript", "malformed-transcript"}));

  // Times in file order, a malformed line, meta and tool-result-only lines,
  // a control line, a hidden line, then invalid UTF-8 that stops the reading.
  std::string t;
  t += Json{{"type", "file-history-snapshot"}, {"timestamp", "2020-01-01T00:00:00Z"}, {"cwd", "/hidden"}}.dump() + "\n";
  t += scan_user("[Request interrupted by user]", "2024-01-01T10:00:00Z", "/w/sub");
  t += Json{{"isMeta", true}, {"timestamp", "2024-01-01T10:00:01Z"}, {"message", {{"role", "user"}, {"content", "meta"}}}}.dump() + "\n";
  t += Json{{"isMeta", false}, {"message", {{"role", "user"}, {"isMeta", true}, {"content", Json::array({{{"type", "tool_result"}, {"content", "r"}}})}}}}.dump() + "\n";
  t += "{broken\n";
  t += scan_user(std::string(46, 'a'), "2024-01-01T09:00:00.123456Z");
  t += "{\"message\":{\"role\":\"user\",\"content\":\"\xff\"}}\n";
  t += scan_user("after", "2024-01-02T00:00:00Z");
  scan_write(tmp / "s.jsonl", t);
  auto r = scan_cached(tmp / "s.jsonl", false, {{"/w/", "claude-transcript-cwd"}});
  ASSERT_TRUE(r.fact);
  EXPECT_EQ(scan_codes(r), (std::vector<std::string>{"malformed-transcript", "unreadable-file"}));
  const auto& f = *r.fact;
  EXPECT_EQ(f.cwd, "/w/sub");
  EXPECT_EQ(f.message_count, 2u);
  EXPECT_EQ(f.first_real_user_message, std::string(45, 'a') + "\u2026");
  EXPECT_EQ(f.created_at, 1704103200000);
  EXPECT_EQ(f.updated_at, 1704099600123);
  EXPECT_EQ(f.source_health, "partial");
  EXPECT_EQ(f.attribution_reason, "claude-transcript-cwd");

  // Outside the scope: a fact only with the project-folder fallback.
  scan_write(tmp / "o.jsonl", scan_user("hi", "2024-01-01T00:00:00Z", "/elsewhere"));
  EXPECT_EQ(scan_codes(scan_cached(tmp / "o.jsonl", false)), (std::vector<std::string>{"cwd-outside-attribution-scope"}));
  EXPECT_EQ(scan_cached(tmp / "o.jsonl", true).fact->attribution_reason, "claude-project-directory");

  // Without any time, both times are the file's modification time.
  scan_write(tmp / "n.jsonl", Json{{"message", {{"role", "assistant"}, {"content", "x"}}}}.dump() + "\n");
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 500000000}};
  ::utimensat(AT_FDCWD, (tmp / "n.jsonl").c_str(), times, 0);
  auto n = scan_cached(tmp / "n.jsonl", true);
  ASSERT_TRUE(n.fact);
  EXPECT_EQ(n.fact->updated_at, 1600000000500);
  EXPECT_EQ(n.fact->created_at, 1600000000500);
  EXPECT_EQ(ch::claude_session_title(n)->first_message, "Session n");
}

TEST(ClaudeSessionSummary, CachesFactsByNamespaceSizeAndTime) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path file = tmp / "c.jsonl";
  const fs::path cache = tmp / "cache";
  scan_write(file, scan_user("hello", "2024-01-01T00:00:00Z"));
  ch::ClaudeSourceFactCacheStats stats;
  auto first = *ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
  auto second = *ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.writes, 1u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(second.fact->updated_at, first.fact->updated_at);
  EXPECT_NE(ch::source_fact_cache_entry_path(cache, "ns", file, true), ch::source_fact_cache_entry_path(cache, "ns", file, false));
  // An entry of an older scanner is stale and rewritten.
  const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Json j = Json::parse(text);
  j["scannerVersion"] = 1;
  std::ofstream(entry) << j.dump();
  ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
  EXPECT_EQ(stats.stale, 1u);
  EXPECT_EQ(stats.writes, 2u);
  std::ofstream(entry) << "{";
  ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
  EXPECT_EQ(stats.failures, 1u);
}

// An entry file carries a check of its text: one damaged on the disk (a byte
// flipped inside a string, the JSON still valid) is a failure and is rebuilt
// from its transcript, never trusted; one without a check (an earlier
// writer's) is stale and rewritten with one; a folder in its place is replaced.
TEST(ClaudeSessionSummary, ADamagedEntryIsRebuiltFromItsTranscript) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path file = tmp / "c.jsonl";
  const fs::path cache = tmp / "cache";
  scan_write(file, scan_user("hello there", "2024-01-01T00:00:00Z"));
  const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
  auto summarize = [&](ch::ClaudeSourceFactCacheStats& stats) {
    ch::clear_source_fact_memory();  // as a daemon started again: the entry is read
    return *ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
  };
  auto bytes_of = [&] {
    std::ifstream in(entry, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    ch::ClaudeSourceFactCacheStats stats;
    summarize(stats);
    ASSERT_EQ(stats.writes, 1u);
  }
  const std::string good = bytes_of();
  ASSERT_NE(good.find("hello there"), std::string::npos);
  struct Case {
    const char* what;
    std::function<void()> damage;
    uint64_t failures, stale;
  };
  const std::vector<Case> cases = {
      {"a byte flipped inside a string",
       [&] {
         std::string b = good;
         b[b.find("hello there")] = 'j';
         std::ofstream(entry, std::ios::binary | std::ios::trunc) << b;
       },
       1, 0},
      {"the check itself damaged",
       [&] {
         std::string b = good;
         b[b.size() - 3] = b[b.size() - 3] == '0' ? '1' : '0';
         std::ofstream(entry, std::ios::binary | std::ios::trunc) << b;
       },
       1, 0},
      {"no check (an earlier writer's entry)",
       [&] {
         Json j = Json::parse(good);
         j.erase("entryCheck");
         std::ofstream(entry, std::ios::binary | std::ios::trunc) << j.dump();
       },
       0, 1},
      {"a folder in its place",
       [&] {
         fs::remove(entry);
         fs::create_directories(entry / "inside");
       },
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    ch::ClaudeSourceFactCacheStats stats;
    const auto rebuilt = summarize(stats);
    EXPECT_EQ(stats.hits, 0u);
    EXPECT_EQ(stats.failures, c.failures);
    EXPECT_EQ(stats.stale, c.stale);
    EXPECT_EQ(stats.writes, 1u);
    ASSERT_TRUE(rebuilt.fact);
    EXPECT_EQ(rebuilt.fact->first_real_user_message, "hello there");
    EXPECT_EQ(bytes_of(), good);
    ch::ClaudeSourceFactCacheStats next;
    summarize(next);
    EXPECT_EQ(next.hits, 1u);
  }
}

// A transcript replaced by one of the same size and time after its entry was
// written is read again, also by a later process (nothing remembered).
TEST(ClaudeSessionSummary, AReplacedTranscriptWithTheSameSizeAndTimeIsReadAgain) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path file = tmp / "r.jsonl";
  const fs::path cache = tmp / "cache";
  scan_write(file, scan_user("hello", "2024-01-01T00:00:00Z"));
  const auto when = fs::last_write_time(file);
  ch::ClaudeSourceFactCacheStats stats;
  EXPECT_EQ(ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats)->fact->first_real_user_message,
            "hello");
  // The entry was written a while before the transcript was replaced.
  const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
  fs::last_write_time(entry, when - std::chrono::seconds(10));
  scan_write(tmp / "next.jsonl", scan_user("hallo", "2024-01-01T00:00:00Z"));
  fs::last_write_time(tmp / "next.jsonl", when);
  fs::rename(tmp / "next.jsonl", file);
  ASSERT_EQ(fs::last_write_time(file), when);
  ch::clear_source_fact_memory();  // as a new process would start
  ch::ClaudeSourceFactCacheStats again;
  EXPECT_EQ(ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), again)->fact->first_real_user_message,
            "hallo");
  EXPECT_EQ(again.stale, 1u);
  // Once rewritten, the entry answers again.
  ch::ClaudeSourceFactCacheStats settled;
  ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), settled);
  EXPECT_EQ(settled.hits, 1u);
}

// A transcript rewritten in place to the same size, its times put back, in
// the clock tick its cache entry was written in: the entry cannot show it was
// written after the change, so the transcript is read again (by this process,
// and by a later one that remembers nothing).
TEST(ClaudeSessionSummary, ARewriteInTheTickOfTheEntryWriteIsReadAgain) {
  for (const bool later_process : {false, true}) {
    SCOPED_TRACE(later_process ? "a later process" : "this process");
    velto::testing::TempDir tmp("velto-chist");
    const fs::path file = tmp / "t.jsonl";
    const fs::path cache = tmp / "cache";
    const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
    scan_write(file, scan_user("hello", "2024-01-01T00:00:00Z"));
    ch::ClaudeSourceFactCacheStats first;
    ASSERT_EQ(ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), first)
                  ->fact->first_real_user_message,
              "hello");
    ASSERT_EQ(first.writes, 1u);
    const auto size = fs::file_size(file);
    ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(file, [&] {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);  // in place: the same inode
      out << scan_user("HELLO", "2024-01-01T00:00:00Z");
    }));
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(static_cast<uintmax_t>(now.st_size), size);
    // The entry's write falls in the tick of that change.
    struct timespec entry_times[2] = {now.st_ctim, now.st_ctim};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), entry_times, 0), 0);
    if (later_process) ch::clear_source_fact_memory();
    ch::ClaudeSourceFactCacheStats again;
    EXPECT_EQ(ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), again)
                  ->fact->first_real_user_message,
              "HELLO");
    EXPECT_EQ(again.stale, 1u);
    EXPECT_EQ(again.hits, 0u);
  }
}

TEST(ClaudeCatalogEntries, PhysicalLocatorKeepsTheExtension) {
  EXPECT_EQ(ch::physical_locator("/p/abc.jsonl")->substr(0, 10), "abc.jsonl:");
  EXPECT_EQ(ch::physical_locator("  /p/abc.jsonl  ")->size(), std::string("abc.jsonl:").size() + 16);
  EXPECT_EQ(ch::physical_locator("/p/..")->substr(0, 8), "unknown:");
  EXPECT_EQ(ch::physical_locator("/")->substr(0, 8), "unknown:");
  EXPECT_FALSE(ch::physical_locator("  "));
}

// Listings rebuild one cache entry at the same time while another writer
// keeps making it stale: no reader ever sees a torn entry.
TEST(ClaudeSessionSummary, ConcurrentRebuildsNeverTearTheEntry) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path file = tmp / "c.jsonl";
  const fs::path cache = tmp / "cache";
  scan_write(file, scan_user(std::string(20000, 'x'), "2024-01-01T00:00:00Z"));
  ch::ClaudeSourceFactCacheStats first;
  ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), first);
  const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
  Json stale = Json::parse(std::ifstream(entry));
  stale["scannerVersion"] = 1;
  const std::string stale_text = stale.dump();
  // Stale from the start, so the readers rebuild it at least once however the
  // threads are scheduled.
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << stale_text;
  std::atomic<bool> stop{false};
  std::atomic<int> renamed{0};
  std::thread invalidator([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path tmp_entry = entry.string() + ".t" + std::to_string(i);
      std::ofstream(tmp_entry, std::ios::binary) << stale_text;
      fs::rename(tmp_entry, entry);
      ++renamed;
    }
  });
  // The readers start on a stale entry: what the process remembers of the
  // entry it wrote must not hide the change (an unchanged entry is answered
  // from memory, fast enough to finish before the invalidator's first turn).
  while (renamed.load() == 0) std::this_thread::yield();
  std::vector<std::thread> readers;
  std::atomic<uint64_t> failures{0}, rebuilds{0};
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&] {
      ch::ClaudeSourceFactCacheStats stats;
      for (int i = 0; i < 40; ++i) {
        auto r = *ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
        EXPECT_TRUE(r.fact.has_value());
      }
      failures += stats.failures;
      rebuilds += stats.writes;
    });
  for (auto& r : readers) r.join();
  stop = true;
  invalidator.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(rebuilds.load(), 0u);
}

TEST(ClaudeSessionListing, LimitKeepsMainSessionsWithTheirSubagents) {
  auto s = [](std::string id, int64_t t, std::optional<std::string> parent = std::nullopt) {
    ch::ClaudeSessionSummary x;
    x.session_id = std::move(id);
    x.updated_at = t;
    x.parent_session_id = std::move(parent);
    return x;
  };
  std::vector<ch::ClaudeSessionSummary> list{s("S1", 9), s("S2", 8, "S3"), s("S3", 7), s("S4", 6, "S1"), s("S5", 5)};
  auto kept = ch::limit_claude_session_summaries(list, 2);
  std::vector<std::string> ids;
  for (const auto& k : kept) ids.push_back(k.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
  EXPECT_TRUE(ch::limit_claude_session_summaries(list, 0).empty());
  EXPECT_EQ(ch::limit_claude_session_summaries(list, 5).size(), 5u);
}

// A listing cut to its limit says the newest time it left out: the
// subagents and parents kept beside the counted sessions never set it.
TEST(ClaudeSessionListing, TheCutIsTheNewestSessionLeftOut) {
  // Rows of id, time and parent (none: a main session), newest first as the scan sorts them.
  using Row = std::tuple<const char*, int64_t, const char*>;
  auto facts = [](std::initializer_list<Row> rows) {
    std::vector<ch::ClaudeSessionSourceFact> out;
    for (auto [id, at, parent] : rows) {
      auto& x = out.emplace_back();
      x.canonical_session_id = id;
      x.updated_at = at;
      if (parent) x.parent_session_id = parent;
    }
    return out;
  };
  const auto old_subagents = facts({{"P", 1000, nullptr}, {"C1", 900, nullptr}, {"C2", 800, nullptr},
                                    {"C3", 700, nullptr}, {"C4", 600, nullptr}, {"P:a3", 7, "P"}, {"P:a2", 6, "P"},
                                    {"P:a1", 5, "P"}});
  const auto new_subagent = facts(
      {{"Q:b1", 950, "Q"}, {"C1", 900, nullptr}, {"C2", 800, nullptr}, {"Q", 100, nullptr}, {"C5", 50, nullptr}});
  auto untimed = old_subagents;
  untimed.push_back(facts({{"U", 0, nullptr}}).front());
  untimed.back().file_mtime_ms = 2000;  // listed at its file's time
  struct Case {
    const char* name;
    const std::vector<ch::ClaudeSessionSourceFact>* facts;
    uint64_t limit;
    std::optional<int64_t> cut;
    size_t kept;
  };
  const Case cases[] = {
      {"old subagents kept beside their parent", &old_subagents, 3, 700, 6},
      {"everything within the limit", &old_subagents, 8, std::nullopt, 8},
      {"a new subagent counts, its old parent is kept beside", &new_subagent, 2, 800, 3},
      {"a session left out without a time", &untimed, 5, 2000, 8},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> cut;
    auto kept = ch::limit_claude_source_facts(*c.facts, c.limit, &cut);
    EXPECT_EQ(cut, c.cut) << c.name;
    EXPECT_EQ(kept.size(), c.kept) << c.name;
  }
}

TEST(ClaudeSessionListing, ScanFindsCandidatesAndFailsOnUnreadableFolders) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  const fs::path projects = tmp / "projects";
  const fs::path own = projects / ch::encode_claude_project_dir(ws.string());
  scan_write(own / "a.jsonl", scan_user("main", "2024-01-01T00:00:00Z", "/x"));
  scan_write(own / "agent-x.jsonl", scan_user("legacy", "2024-01-01T00:00:00Z"));
  scan_write(own / "notes.txt", "x");
  scan_write(own / "a" / "subagents" / "agent-1.jsonl", scan_user("sub", "2024-01-02T00:00:00Z", "/x"));
  scan_write(own / "a" / "subagents" / "agent-.jsonl", scan_user("empty id", "2024-01-02T00:00:00Z", "/x"));
  scan_write(own / "a" / "subagents" / "x.jsonl", scan_user("not an agent", "2024-01-02T00:00:00Z", "/x"));
  scan_write(own / "a.jsonl.jsonl", scan_user("double", "2023-01-01T00:00:00Z", "/x"));
  fs::create_directories(own / "b.jsonl");
  ::mkfifo((own / "f.jsonl").c_str(), 0600);  // never opened for a blocking read
  auto r = ch::scan_claude_project_dirs(projects, ws, {{ws, "claude-transcript-cwd"}}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> ids;
  for (const auto& x : *r) ids.push_back(x.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"subagent:a:1", "a", "a.jsonl"}));

  EXPECT_TRUE(ch::scan_claude_project_dirs(tmp / "missing", ws, {}, std::nullopt)->empty());
  // A scan still running at its deadline fails as a whole.
  EXPECT_EQ(ch::scan_claude_project_dirs(projects, ws, {}, std::nullopt, std::chrono::steady_clock::now()).error(),
            "Claude session scan timed out");
  // An unreadable folder: the scan runs as an unprivileged user that owns
  // the tree, so the folder's mode stops it when the tests run as root too.
  fs::create_directories(projects / "locked");
  velto::testing::give_to_unprivileged(tmp.path());
  fs::permissions(projects / "locked", fs::perms::none);
  std::optional<decltype(ch::scan_claude_project_dirs(projects, ws, {}, std::nullopt))> failed;
  velto::testing::as_unprivileged([&] { failed.emplace(ch::scan_claude_project_dirs(projects, ws, {}, std::nullopt)); });
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().rfind("Failed to read Claude project directory: ", 0), 0u) << failed->error();
  fs::permissions(projects / "locked", fs::perms::owner_all);
  fs::remove_all(projects / "locked");
  // A file where the subagents folder should be.
  fs::remove_all(own / "a");
  scan_write(own / "a" / "subagents", "x");
  auto sub_failed = ch::scan_claude_project_dirs(projects, ws, {}, std::nullopt);
  ASSERT_FALSE(sub_failed.ok());
  EXPECT_EQ(sub_failed.error().rfind("Failed to read Claude subagent directory: ", 0), 0u);

  // The catalog's listing records the same problem and goes on.
  ch::AttributionScope scope{{ws, "claude-transcript-cwd"}};
  auto listed = ch::list_claude_project_sessions_blocking(projects, scope, ws, tmp / "cache", std::nullopt);
  EXPECT_EQ(listed.scanned_candidates, 4u);  // the folder b.jsonl and the FIFO f.jsonl count, but give no fact
  ASSERT_FALSE(listed.diagnostics.empty());
  EXPECT_EQ(listed.diagnostics[0]->session_id, "a");
  EXPECT_EQ(listed.facts.size(), 2u);
  auto again = ch::list_claude_project_sessions_blocking(projects, scope, ws, tmp / "cache", std::nullopt);
  EXPECT_EQ(again.cache_stats.hits, 4u);
  EXPECT_EQ(again.cache_stats.writes, 0u);
  EXPECT_EQ(ch::list_claude_project_sessions_blocking(projects, scope, ws, std::nullopt, 0).scan_cap_reached, true);
  EXPECT_NE(ch::claude_source_cache_namespace(projects, scope), ch::claude_workspace_only_cache_namespace(projects, scope));
  EXPECT_EQ(ch::claude_source_cache_namespace(projects, scope).size(), 64u);
}

std::vector<std::string> scan_titles(const fs::path& projects, const fs::path& ws) {
  auto r = ch::scan_claude_project_dirs(projects, ws, {{ws, "claude-transcript-cwd"}}, std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> out;
  if (r)
    for (const auto& x : *r) out.push_back(x.session_id + "=" + x.first_message + "/" + std::to_string(x.message_count));
  return out;
}

void scan_set_mtime(const fs::path& p, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ClaudeSessionListing, CacheAnswersUnchangedFilesAndRereadsChangedOnes) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  const fs::path projects = tmp / "projects";
  const fs::path own = projects / ch::encode_claude_project_dir(ws.string());
  const fs::path a = own / "a.jsonl";
  const std::string cwd = ws.string();
  scan_write(a, scan_user("alpha", "2024-01-01T00:00:00Z", cwd));
  scan_write(own / "b.jsonl", scan_user("bravo", "2024-01-02T00:00:00Z", cwd));
  scan_write(own / "b" / "subagents" / "agent-1.jsonl", scan_user("sub", "2024-01-03T00:00:00Z", cwd));
  scan_write(own / "b" / "subagents" / "agent-1.meta.json", R"({"description":"first label"})");
  scan_set_mtime(a, 1700000000);
  ch::clear_claude_listing_cache();

  const std::vector<std::string> first{"subagent:b:1=first label/1", "b=bravo/1", "a=alpha/1"};
  EXPECT_EQ(scan_titles(projects, ws), first);
  EXPECT_EQ(ch::claude_listing_cache_stats().reads, 3u);
  // Unchanged files are answered without being read.
  EXPECT_EQ(scan_titles(projects, ws), first);
  EXPECT_EQ(ch::claude_listing_cache_stats().hits, 3u);
  EXPECT_EQ(ch::claude_listing_cache_stats().reads, 3u);
  // Another scope is another answer, not the remembered one.
  auto reasons = [&](const ch::AttributionScope& scope) {
    std::set<std::string> out;
    auto listed = ch::scan_claude_project_dirs(projects, ws, scope, std::nullopt);
    for (const auto& x : *listed) out.insert(x.attribution_reason.value_or("-"));
    return out;
  };
  EXPECT_EQ(reasons({{tmp / "elsewhere", "x"}}), std::set<std::string>{"claude-project-directory"});
  EXPECT_EQ(reasons({{ws, "claude-transcript-cwd"}}), std::set<std::string>{"claude-transcript-cwd"});
  EXPECT_EQ(scan_titles(projects, ws), first);

  // Each change alone makes the file read again; the others are still answered
  // from the cache.
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string title;
  };
  const std::vector<Change> changes{
      {"a longer file, its time put back",
       [&] {
         std::ofstream(a, std::ios::app) << scan_user("more", "2024-01-01T00:00:01Z", cwd);
         scan_set_mtime(a, 1700000000);
       },
       "a=alpha/2"},
      {"the same size, another modification time",
       [&] {
         scan_write(a, scan_user("ALPHA", "2024-01-01T00:00:00Z", cwd));
         scan_set_mtime(a, 1700000100);
       },
       "a=ALPHA/1"},
      {"another file moved in with the same size and time",
       [&] {
         scan_write(tmp / "new.jsonl", scan_user("aLpHa", "2024-01-01T00:00:00Z", cwd));
         scan_set_mtime(tmp / "new.jsonl", 1700000100);
         fs::rename(tmp / "new.jsonl", a);
       },
       "a=aLpHa/1"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto before = ch::claude_listing_cache_stats();
    const auto titles = scan_titles(projects, ws);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[2], c.title);
    EXPECT_EQ(ch::claude_listing_cache_stats().reads - before.reads, 1u);
    EXPECT_EQ(ch::claude_listing_cache_stats().hits - before.hits, 2u);
  }

  // A subagent's meta file is part of what its entry was read from.
  scan_write(own / "b" / "subagents" / "agent-1.meta.json", R"({"description":"second label, longer"})");
  EXPECT_EQ(scan_titles(projects, ws)[0], "subagent:b:1=second label, longer/1");
  fs::remove(own / "b" / "subagents" / "agent-1.meta.json");
  EXPECT_EQ(scan_titles(projects, ws)[0], "subagent:b:1=sub/1");

  // Removed files disappear; new ones appear.
  fs::remove(a);
  scan_write(own / "c.jsonl", scan_user("charlie", "2024-01-04T00:00:00Z", cwd));
  EXPECT_EQ(scan_titles(projects, ws), (std::vector<std::string>{"c=charlie/1", "subagent:b:1=sub/1", "b=bravo/1"}));
}

TEST(ClaudeSessionListing, ForeignFoldersGiveOnlySessionsStartedInsideTheWorkspace) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws / "sub");
  const fs::path projects = tmp / "projects";
  const fs::path own = projects / ch::encode_claude_project_dir(ws.string());
  const fs::path foreign = projects / "-somewhere-else";
  const std::string inside = (ws / "sub").string();
  const std::string outside = (tmp / "other").string();
  auto long_tail = [&](const std::string& ts) {
    std::string t;
    for (int i = 0; i < 800; ++i) t += scan_user("later " + std::to_string(i), ts, inside);
    return t;
  };
  struct Case {
    fs::path file;
    std::string text;
  };
  const std::vector<Case> cases{
      // Started inside the workspace: listed from any folder.
      {foreign / "in.jsonl", scan_user("inside", "2024-01-01T00:00:00Z", inside) + long_tail("2024-02-01T00:00:00Z")},
      // The first working folder decides, whatever follows it.
      {foreign / "out.jsonl", scan_user("outside", "2024-01-02T00:00:00Z", outside) + long_tail("2024-02-03T00:00:00Z") + "{broken\n"},
      // A line without a working folder before it does not decide.
      {foreign / "late.jsonl",
       Json{{"timestamp", "2024-01-03T00:00:00Z"}, {"message", {{"role", "user"}, {"content", "no cwd"}}}}.dump() +
           "\n" + scan_user("then inside", "2024-01-03T00:00:01Z", inside)},
      // Hidden lines do not decide either.
      {foreign / "hidden.jsonl",
       Json{{"type", "file-history-snapshot"}, {"cwd", outside}}.dump() + "\n" +
           scan_user("after hidden", "2024-01-04T00:00:00Z", inside)},
      // The workspace's own folder keeps a session started elsewhere.
      {own / "own.jsonl", scan_user("own", "2024-01-05T00:00:00Z", outside) + long_tail("2024-02-02T00:00:00Z")},
  };
  for (const auto& c : cases) scan_write(c.file, c.text);
  ch::clear_claude_listing_cache();
  for (int round = 0; round < 2; ++round) {  // read, then from the cache
    SCOPED_TRACE(round);
    auto r = ch::scan_claude_project_dirs(projects, ws, {{ws, "claude-transcript-cwd"}}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> got;
    for (const auto& x : *r) got.push_back(x.session_id + ":" + x.attribution_reason.value_or("-") + ":" + std::to_string(x.message_count));
    EXPECT_EQ(got, (std::vector<std::string>{"own:claude-project-directory:801", "in:claude-transcript-cwd:801",
                                             "hidden:claude-transcript-cwd:1", "late:claude-transcript-cwd:2"}));
  }
}

// A transcript that every workspace's scan finds outside its scope is held
// once: the scans share one diagnostic, read afresh, from the entries
// remembered in memory, or from the cache files.
TEST(ClaudeSessionListing, ATranscriptOutsideEveryScopeIsHeldOnceForAllScans) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path projects = tmp / "projects";
  const fs::path elsewhere = tmp / "elsewhere";
  scan_write(projects / ch::encode_claude_project_dir(elsewhere.string()) / "far.jsonl",
             scan_user("far away", "2024-01-01T00:00:00Z", elsewhere.string()));
  std::vector<fs::path> folders;
  for (int i = 0; i < 3; ++i) fs::create_directories(folders.emplace_back(tmp / ("ws" + std::to_string(i))));
  ch::clear_source_fact_memory();
  for (const char* how : {"read", "remembered", "cache files"}) {
    SCOPED_TRACE(how);
    if (how == std::string_view("remembered")) ch::forget_claude_source_scans();
    if (how == std::string_view("cache files")) ch::clear_source_fact_memory();
    std::vector<ch::SharedClaudeScanDiagnostic> seen;
    for (const auto& ws : folders) {
      ch::AttributionScope scope{{ws, "claude-transcript-cwd"}};
      auto listed = ch::list_claude_project_sessions_blocking(projects, scope, ws, tmp / "cache", std::nullopt);
      EXPECT_TRUE(listed.facts.empty());
      ASSERT_EQ(listed.diagnostics.size(), 1u);
      EXPECT_EQ(listed.diagnostics[0]->code, ch::ClaudeSessionScanDiagnosticCode::CwdOutsideAttributionScope);
      EXPECT_EQ(listed.diagnostics[0]->session_id, "far");
      seen.push_back(listed.diagnostics[0]);
    }
    EXPECT_EQ(seen[0].get(), seen[1].get());
    EXPECT_EQ(seen[0].get(), seen[2].get());
  }
}

// A transcript is read once per change of its file: every scope's scan, at
// every limit and over every cache folder, finishes its own answer from that
// one reading, and a changed transcript is read once more for all of them.
TEST(ClaudeSessionListing, ATranscriptIsReadOncePerChangeWhateverTheScopesAndLimits) {
  velto::testing::TempDir tmp("velto-chist");
  const fs::path projects = tmp / "projects";
  std::vector<fs::path> folders;
  for (int i = 0; i < 3; ++i) {
    folders.push_back(tmp / ("ws" + std::to_string(i)));
    fs::create_directories(folders.back());
    scan_write(projects / ch::encode_claude_project_dir(folders.back().string()) / ("s" + std::to_string(i) + ".jsonl"),
               scan_user("say " + std::to_string(i), "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z",
                         folders.back().string()));
  }
  ch::clear_source_fact_memory();
  auto list_every = [&](std::optional<uint32_t> limit, const fs::path& cache) {
    std::vector<std::string> firsts;
    for (const auto& ws : folders) {
      ch::AttributionScope scope{{ws, "claude-transcript-cwd"}};
      auto listed = ch::list_claude_project_sessions_blocking(projects, scope, ws, cache, limit);
      firsts.push_back(listed.facts.size() == 1 ? listed.facts[0].first_real_user_message.value_or("?") : "-");
    }
    return firsts;
  };
  const std::vector<std::string> said{"say 0", "say 1", "say 2"};
  const uint64_t start = ch::claude_transcripts_read();
  EXPECT_EQ(list_every(std::nullopt, tmp / "cache"), said);
  EXPECT_EQ(ch::claude_transcripts_read() - start, 3u);
  EXPECT_EQ(list_every(1, tmp / "cache"), said);
  EXPECT_EQ(list_every(50, tmp / "cache"), said);
  // Another data folder's cache: its entries are new, the transcripts are not.
  EXPECT_EQ(list_every(std::nullopt, tmp / "other-cache"), said);
  EXPECT_EQ(ch::claude_transcripts_read() - start, 3u);

  const fs::path changed = projects / ch::encode_claude_project_dir(folders[1].string()) / "s1.jsonl";
  scan_write(changed, scan_user("said 1 again", "2024-01-02T00:00:00Z", folders[1].string()));
  EXPECT_EQ(list_every(std::nullopt, tmp / "cache"), (std::vector<std::string>{"say 0", "said 1 again", "say 2"}));
  EXPECT_EQ(list_every(7, tmp / "other-cache"), (std::vector<std::string>{"say 0", "said 1 again", "say 2"}));
  EXPECT_EQ(ch::claude_transcripts_read() - start, 4u);
}

velto::workspaces::WorkspaceEntry scan_workspace(std::string id, std::string path, std::optional<std::string> parent = {},
                                                 std::optional<std::string> git_root = {}) {
  velto::workspaces::WorkspaceEntry w;
  w.id = id;
  w.name = "name-" + id;
  w.path = std::move(path);
  if (parent) {
    w.kind = velto::workspaces::WorkspaceKind::Worktree;
    w.parent_id = parent;
  }
  w.settings.git_root = std::move(git_root);
  return w;
}

TEST(ClaudeCatalogEntries, AttributesFactsAndReportsUnassignedSessions) {
  velto::workspaces::WorkspaceMap map;
  map["a"] = scan_workspace("a", "/repo/a");
  map["a2"] = scan_workspace("a2", "/repo/a");
  map["b"] = scan_workspace("b", "/repo/b", std::nullopt, "/repo");
  map["wt"] = scan_workspace("wt", "/wt/b1", "b");

  auto entry = [](std::optional<std::string> cwd, std::string ws = "b", std::string reason = "claude-transcript-cwd") {
    ch::WorkspaceSessionCatalogEntry e;
    e.session_id = "claude:s";
    e.engine = "claude";
    e.workspace_id = std::move(ws);
    e.cwd = std::move(cwd);
    e.attribution_reason = std::move(reason);
    return e;
  };
  auto decide = [&](const ch::WorkspaceSessionCatalogEntry& e) {
    auto a = ch::decide_session_attribution(map, e);
    return std::string(ch::attribution_status_text(a.status)) + "/" + std::string(ch::attribution_reason_text(*a.reason)) +
           "/" + a.matched_workspace_id.value_or("-");
  };
  EXPECT_EQ(decide(entry("/repo/b/")), "strict-match/cwd-exact/b");
  EXPECT_EQ(decide(entry("/repo/b/x")), "strict-match/cwd-longest/b");
  // Two workspaces share the path, so the git root decides.
  EXPECT_EQ(decide(entry("/repo/a")), "strict-match/git-root-inferred/b");
  EXPECT_EQ(decide(entry("/repo/c")), "strict-match/git-root-inferred/b");
  EXPECT_EQ(decide(entry("/nowhere")), "unassigned/ambiguous-sibling/-");
  EXPECT_EQ(decide(entry("/REPO/B")), "unassigned/ambiguous-sibling/-");  // folder names keep their case
  EXPECT_EQ(decide(entry(std::nullopt, "b", "claude-project-directory")), "strict-match/project-dir-direct/b");
  EXPECT_EQ(decide(entry(std::nullopt)), "unassigned/source-incomplete/-");
  EXPECT_EQ(decide(entry("/repo/b", "a", "claude-project-directory")), "unassigned/cwd-project-conflict/-");
  EXPECT_EQ(decide(entry("/repo/b", "wt", "claude-project-directory")), "strict-match/cwd-exact/b");  // same family

  auto applied = ch::apply_claude_attribution(entry("/x"), ch::SessionAttribution{});
  EXPECT_EQ(applied.attribution_status, "unassigned");
  EXPECT_FALSE(applied.attribution_reason);
  EXPECT_FALSE(applied.matched_workspace_id);

  std::vector<ch::WorkspaceSessionSourceDiagnostic> diagnostics;
  ch::MetadataByWorkspace metadata;
  ch::ClaudeListingContext ctx;
  ctx.workspace_id = "b";
  ctx.workspace_label = "name-b";
  ctx.workspaces = &map;
  ctx.metadata_by_workspace = &metadata;
  ctx.diagnostics = &diagnostics;
  ctx.owner_workspace_ids = {"b"};
  ctx.attribute = [&](ch::WorkspaceSessionCatalogEntry& e) {
    auto a = ch::decide_session_attribution(map, e);
    if (a.status == ch::SessionAttributionStatus::StrictMatch && a.matched_workspace_id) {
      e.workspace_id = *a.matched_workspace_id;
      e.workspace_label = *a.matched_workspace_label;
    }
    ch::apply_claude_attribution_to(e, a);
  };
  ch::ClaudeSessionSourceFact fact;
  fact.canonical_session_id = "s1";
  fact.physical_path = "/p/s1.jsonl";
  fact.updated_at = -5;
  fact.source_health = "PARTIAL";
  fact.cwd = "/repo/b";
  auto shown = ch::claude_fact_catalog_entry(ctx, fact);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->session_id, "claude:s1");
  EXPECT_EQ(shown->title, "Claude Session");
  EXPECT_EQ(shown->updated_at, 0);
  EXPECT_EQ(shown->source_status_reason, "claude-source-diagnostics");
  fact.cwd = "/elsewhere";  // no owner: a diagnostic instead of an entry
  EXPECT_FALSE(ch::claude_fact_catalog_entry(ctx, fact));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].code, "ambiguous-sibling");
  EXPECT_EQ(diagnostics[0].session_id, "claude:s1");
  EXPECT_EQ(diagnostics[0].physical_locator->rfind("s1.jsonl:", 0), 0u);
  EXPECT_EQ(diagnostics[0].physical_locator->size(), 25u);
  map.erase("a2");
  fact.cwd = "/repo/a";  // another owner's: dropped quietly
  EXPECT_FALSE(ch::claude_fact_catalog_entry(ctx, fact));
  EXPECT_EQ(diagnostics.size(), 1u);

  EXPECT_EQ(ch::normalized_path_set({" a ", "a", "", "b", " b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(ClaudeSessionFiles, ForkRewritesIdsAndDeleteEndsHoldingProcesses) {
  Json v = {{"sessionId", "old"}, {"parentSessionId", "old"}, {"x", Json::array({{{"session_id", "old"}}, {{"sessionId", "other"}}})}};
  ch::rewrite_session_id_values(v, "old", "new");
  EXPECT_EQ(v, (Json{{"sessionId", "new"}, {"parentSessionId", "old"}, {"x", Json::array({{{"session_id", "new"}}, {{"sessionId", "other"}}})}}));
  EXPECT_FALSE(ch::is_target_user_message({{"uuid", "u"}, {"message", {{"role", "user"}, {"id", "m"}}}}, "m"));
  EXPECT_TRUE(ch::is_target_user_message({{"message", {{"role", "user"}, {"id", "m"}}}}, "m"));

  velto::testing::TempDir tmp("velto-chist");
  const fs::path home = tmp / "claude";
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  const fs::path own = home / "projects" / ch::encode_claude_project_dir(ws.string());
  scan_write(own / "held.jsonl", "{}\n");

  // A process whose marker names the session is ended before the delete; one
  // whose id was reused after its marker was written is left alone.
  pid_t held = ::fork();
  if (held == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  scan_write(home / "sessions" / "1.json", Json{{"pid", held}, {"sessionId", "held"}}.dump());
  pid_t reused = ::fork();
  if (reused == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  scan_write(home / "sessions" / "2.json", Json{{"pid", reused}, {"sessionId", "held"}}.dump());
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (home / "sessions" / "2.json").c_str(), old_times, 0);
  scan_write(home / "sessions" / "3.json", Json{{"pid", "12"}, {"sessionId", "held"}}.dump());

  auto st = ch::delete_claude_session_files(ws.string(), "held", home);
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(fs::exists(own / "held.jsonl"));
  int status = 0;
  EXPECT_EQ(::waitpid(held, &status, 0), held);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(home / "sessions" / "1.json"));
  EXPECT_FALSE(fs::exists(home / "sessions" / "2.json"));
  EXPECT_TRUE(fs::exists(home / "sessions" / "3.json"));
  EXPECT_EQ(::waitpid(reused, &status, WNOHANG), 0);  // still running
  ::kill(reused, SIGKILL);
  ::waitpid(reused, &status, 0);
  EXPECT_EQ(ch::delete_claude_session_files(ws.string(), "held", std::nullopt).error(), "Cannot determine Claude home directory");
}

// A new cache entry is written in place: a reader that meets it half written
// must fail to decode it, which holds because no proper prefix of the entry's
// text decodes.
TEST(ClaudeSourceFactCache, NoPrefixOfAnEntryDecodes) {
  ch::ClaudeSessionSourceFactCacheEntry e;
  e.cache_namespace = "ns";
  e.physical_path = "/p/a.jsonl";
  e.file_mtime_ms = 1;
  e.file_size_bytes = 2;
  e.fact.emplace();
  e.fact->canonical_session_id = "a";
  e.fact->first_real_user_message = "hello";
  const std::string text = ch::serialize_claude_source_fact_cache_entry(e);
  ASSERT_TRUE(ch::deserialize_claude_source_fact_cache_entry(text));
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(ch::deserialize_claude_source_fact_cache_entry(text.substr(0, n))) << n;
}

// Entries that cannot be written are counted as failures, never as written,
// and the next listing counts them the same way.
TEST(ClaudeSourceFactCache, EntriesThatCannotBeWrittenAreCountedAsFailures) {
  velto::testing::TempDir tmp("velto-claude-cache");
  const fs::path ws = tmp / "ws";
  const fs::path projects = tmp / "projects";
  std::string encoded;
  for (unsigned char c : ws.string()) encoded.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  for (const char* id : {"a", "b"})
    scan_write(projects / encoded / (std::string(id) + ".jsonl"), scan_user("hi", "2025-01-01T00:00:00Z", ws.string()));
  // A file where the cache folder should be.
  scan_write(tmp / "cache", "not a folder");
  const ch::AttributionScope scope{{ws, "claude-transcript-cwd"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto listed = ch::list_claude_project_sessions_blocking(projects, scope, ws, tmp / "cache", std::nullopt);
    EXPECT_EQ(listed.facts.size(), 2u);
    EXPECT_EQ(listed.cache_stats.writes, 0u);
    EXPECT_EQ(listed.cache_stats.hits, 0u);
    EXPECT_EQ(listed.cache_stats.misses, 2u);    // no entry to read
    EXPECT_EQ(listed.cache_stats.failures, 2u);  // nor one to write
  }
}

}  // namespace

// The process remembers what each entry file said: it answers exactly as the
// entry file would (same counters, same fact), and notices every change of the
// entry file or of the transcript.
TEST(ClaudeSessionSummary, RememberedEntriesAnswerAsTheEntryFileWould) {
  velto::testing::TempDir tmp("velto-chist");
  ch::clear_source_fact_memory();
  const fs::path file = tmp / "m.jsonl";
  const fs::path cache = tmp / "cache";
  const fs::path entry = ch::source_fact_cache_entry_path(cache, "ns", file, true);
  auto set_time = [](const fs::path& p, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  scan_write(file, scan_user("hello", "2024-01-01T00:00:00Z"));
  set_time(file, 1700000000);
  struct Step {
    const char* name;
    std::function<void()> change;
    uint64_t hits, misses, stale, writes, failures;
    const char* message;
  };
  const std::vector<Step> steps = {
      {"first", [] {}, 0, 1, 0, 1, 0, "hello"},
      {"unchanged", [] {}, 1, 0, 0, 0, 0, "hello"},
      {"unchanged again", [] {}, 1, 0, 0, 0, 0, "hello"},
      {"entry removed", [&] { fs::remove(entry); }, 0, 1, 0, 1, 0, "hello"},
      {"entry spoilt in place", [&] { std::ofstream(entry) << "{}"; }, 0, 0, 0, 1, 1, "hello"},
      {"transcript grew",
       [&] {
         std::ofstream(file, std::ios::app) << scan_user("more", "2024-01-01T00:00:01Z");
         set_time(file, 1700000000);
       },
       0, 0, 1, 1, 0, "hello"},
      {"transcript touched", [&] { set_time(file, 1700000007); }, 0, 0, 1, 1, 0, "hello"},
      {"transcript replaced, same size and time",
       [&] {
         const fs::path other = tmp / "other.jsonl";
         std::string text = scan_user("HELLO", "2024-01-01T00:00:00Z") + scan_user("more", "2024-01-01T00:00:01Z");
         scan_write(other, text);
         ASSERT_EQ(fs::file_size(other), fs::file_size(file));
         set_time(other, 1700000007);
         fs::rename(other, file);
       },
       // The entry matches by size and time, but the transcript changed after it was written.
       0, 0, 1, 1, 0, "HELLO"},
      {"transcript removed", [&] { fs::remove(file); }, 0, 0, 0, 0, 0, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ch::ClaudeSourceFactCacheStats stats;
    auto r = *ch::summarize_claude_session_file(file, {}, true, cache, std::string("ns"), stats);
    EXPECT_EQ(stats.hits, step.hits);
    EXPECT_EQ(stats.misses, step.misses);
    EXPECT_EQ(stats.stale, step.stale);
    EXPECT_EQ(stats.writes, step.writes);
    EXPECT_EQ(stats.failures, step.failures);
    if (step.message) {
      ASSERT_TRUE(r.fact);
      EXPECT_EQ(r.fact->first_real_user_message, step.message);
    } else {
      EXPECT_FALSE(r.fact);
    }
  }
}
