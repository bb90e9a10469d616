// The workspace catalog over folder listings kept by change notifications:
// after every kind of change to the engines' session files, its entries are
// byte for byte those of a fresh full listing (no kept listing, no remembered
// summary).

#include "catalog/catalog_query.hpp"
#include "catalog/catalog_records.hpp"
#include "claude_history/history_records.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/attribution.hpp"
#include "claude_history/session_summary.hpp"
#include "claude_history/source_listing.hpp"
#include "daemon/commands/session_catalog.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "gemini/session_files.hpp"
#include "local_codex/session_scan.hpp"
#include "platform/change_tick.hpp"
#include "platform/environment.hpp"
#include "platform/watched_folders.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/times_put_back.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <functional>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Json = nlohmann::json;

// One workspace's shared listing (its "Related" sessions), run to its end on
// an event loop of its own.
Result<daemon::SharedCatalogProjection> list_shared(daemon::DaemonState& state, std::optional<uint64_t> scan_limit,
                                                    const std::string& workspace_id) {
  Result<daemon::SharedCatalogProjection> out = err(std::string("not run"));
  boost::asio::io_context io;
  auto run = [&]() -> awaitable<void> {
    out = co_await daemon::list_workspace_sessions_catalog_shared(state, scan_limit, workspace_id,
                                                                  catalog::WorkspaceSessionAttributionMode::Related);
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  return out;
}

// Listings watched by change notifications, the ones the scans use while
// this lives.
struct WatchedHere {
  platform::WatchedFolders watched{platform::make_inotify_notifier(), [](const std::string&) { return true; }};
  platform::WatchedFolders* before = platform::WatchedFolders::use_instance(&watched);
  ~WatchedHere() { platform::WatchedFolders::use_instance(before); }
};

struct WatchRig {
  velto::testing::TempDir dir{"velto-catalog-watch"};
  std::shared_ptr<daemon::DaemonState> state;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  fs::path ws, codex_day, claude_project, gemini_chats;
  int64_t clock = 1'700'000'000;  // every write gets a time of its own, long past

  void set_env(const std::string& name, const std::string& value) {
    saved.emplace_back(name, platform::env_get(name));
    platform::env_set(name, value);
  }

  WatchRig() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ws = dir.path() / "ws";
    fs::create_directories(ws);
    codex_day = dir.path() / "codex" / "sessions" / "2025" / "05" / "01";
    std::string encoded;
    for (unsigned char c : ws.string()) encoded.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
    claude_project = dir.path() / "claude" / "projects" / encoded;
    gemini_chats = dir.path() / "gemini" / "tmp" / "proj" / "chats";
    set_env("HOME", dir.path().string());
    set_env("CODEX_HOME", (dir.path() / "codex").string());
    set_env("CLAUDE_HOME", (dir.path() / "claude").string());
    set_env("GEMINI_CLI_HOME", (dir.path() / "gemini").string());
    set_env("PATH", "/usr/bin:/bin");
    write(dir.path() / "gemini" / "projects.json", Json{{"projects", {{ws.string(), "proj"}}}}.dump());
    workspaces::WorkspaceEntry e;
    e.id = "w1";
    e.name = "one";
    e.path = ws.string();
    (void)workspaces::write_workspaces(dir.path() / "data" / "workspaces.json", {e});
    daemon::DaemonOptions options;
    options.data_dir = dir.path() / "data";
    state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  }
  ~WatchRig() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) platform::env_set(it->first, *it->second);
      else platform::env_unset(it->first);
    }
  }

  void write(const fs::path& p, const std::string& text, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    ++clock;
    struct timespec times[2] = {{clock, 0}, {clock, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }

  // Session files; `text` varies their words (same length for the same size).
  void codex(const std::string& id, const std::string& text, bool append = false) {
    std::string lines;
    if (!append)
      lines = Json{{"timestamp", "2025-05-01T10:00:00Z"}, {"type", "session_meta"},
                   {"payload", {{"id", id}, {"cwd", ws.string()}, {"originator", "codex_cli_rs"}}}}.dump() + "\n";
    lines += Json{{"timestamp", "2025-05-01T10:00:0" + std::to_string(text.size() % 10) + "Z"}, {"type", "event_msg"},
                  {"payload", {{"type", "user_message"}, {"message", text}}}}.dump() + "\n";
    write(codex_day / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl"), lines, append);
  }
  void claude_at(const fs::path& file, const std::string& id, const std::string& text, bool append = false) {
    write(file,
          Json{{"type", "user"}, {"uuid", id + text}, {"timestamp", "2025-01-02T03:04:05Z"}, {"cwd", ws.string()},
               {"sessionId", id}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n",
          append);
  }
  void claude(const std::string& id, const std::string& text, bool append = false) {
    claude_at(claude_project / (id + ".jsonl"), id, text, append);
  }
  // Sessions whose lines carry no time: their time is the file's.
  fs::path codex_untimed(const std::string& id) {
    const fs::path p = codex_day / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl");
    write(p, Json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", ws.string()}}}}.dump() + "\n" +
                 Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "untimed " + id}}}}
                     .dump() +
                 "\n");
    return p;
  }
  fs::path claude_untimed(const std::string& id) {
    const fs::path p = claude_project / (id + ".jsonl");
    write(p, Json{{"type", "user"}, {"uuid", id + "u"}, {"cwd", ws.string()}, {"sessionId", id},
                  {"message", {{"role", "user"}, {"content", "untimed " + id}}}}.dump() + "\n");
    return p;
  }
  static void set_times(const fs::path& p, const struct timespec& atime, const struct timespec& mtime) {
    struct timespec times[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  void gemini(const std::string& id, const std::vector<std::string>& texts) {
    Json messages = Json::array();
    for (size_t i = 0; i < texts.size(); ++i)
      messages.push_back({{"id", std::to_string(i)}, {"type", "user"}, {"content", texts[i]}});
    write(gemini_chats / ("session-" + id + ".json"),
          Json{{"sessionId", id}, {"startTime", "2025-03-01T00:00:00Z"}, {"lastUpdated", "2025-03-01T00:00:00Z"},
               {"messages", messages}}.dump());
  }

  // Waits until the file system's clock is past every change made under the
  // rig's folder so far, so that a listing begun afterwards lies in a later
  // tick than each of them. The wait is on the changes' own stamps, not on
  // one tick of the clock as read now: a file system may stamp a change
  // finely (once its time was looked at), and the coarse clock trails the
  // time by a tick or more on a loaded machine, so a change made before a
  // tick of the clock can still carry a stamp past it.
  bool wait_past_every_change() {
    int64_t newest = 0;
    auto note = [&](const fs::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return;
      for (const struct timespec& t : {st.st_ctim, st.st_mtim})
        newest = std::max(newest, static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
    };
    note(dir.path());
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec)) note(it->path());
    return velto::testing::wait_until([&] { return platform::coarse_clock_ns() > newest; }, std::chrono::seconds(10));
  }

  // `n` workspaces, the first of them the rig's own, and the daemon's state
  // loaded afresh with them.
  std::vector<workspaces::WorkspaceEntry> use_workspaces(int n) {
    std::vector<workspaces::WorkspaceEntry> entries;
    for (int w = 1; w <= n; ++w) {
      workspaces::WorkspaceEntry e;
      e.id = "w" + std::to_string(w);
      e.name = "workspace " + std::to_string(w);
      e.path = w == 1 ? ws.string() : (dir.path() / e.id).string();
      fs::create_directories(e.path);
      entries.push_back(e);
    }
    (void)workspaces::write_workspaces(dir.path() / "data" / "workspaces.json", entries);
    daemon::DaemonOptions options;
    options.data_dir = dir.path() / "data";
    state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
    return entries;
  }

  fs::path claude_cache() const { return dir.path() / "data" / "session-management" / "source-fact-cache" / "claude"; }

  // One Claude cache entry file (`record`: one workspace's record of the
  // transcripts it does not hold) written again, byte for byte; which one it was.
  std::optional<fs::path> rewrite_one_cache_entry(bool record = false) {
    std::optional<fs::path> touched;
    for (const auto& e : fs::directory_iterator(claude_cache()))
      if (!touched && (record ? claude_history::is_outside_record_name(e.path().filename().native())
                              : claude_history::is_source_fact_entry_name(e.path().filename().native())))
        touched = e.path();
    if (!touched) return std::nullopt;
    rewrite_cache_file(*touched);
    return touched;
  }

  // The cache file `file` written again, byte for byte.
  static void rewrite_cache_file(const fs::path& file) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Transcripts k1 ... k<n-1> in the rig's project folder, and a subagent of k2.
  void claude_transcripts(int n) {
    for (int i = 1; i < n; ++i) claude("k" + std::to_string(i), "claude words " + std::to_string(i));
    claude_at(claude_project / "k2" / "subagents" / "agent-a1.jsonl", "k2", "a helper at work");
  }

  // Each workspace's first page (its "Related" sessions), with its Claude
  // cache counters.
  std::map<std::string, daemon::SharedCatalogProjection> first_pages(
      const std::vector<workspaces::WorkspaceEntry>& workspaces,
      std::map<std::string, catalog::WorkspaceSessionSourceCacheStats>& counts) {
    std::map<std::string, daemon::SharedCatalogProjection> out;
    for (const auto& w : workspaces) {
      auto listed = list_shared(*state, 51, w.id);
      EXPECT_TRUE(listed) << listed.error();
      if (!listed) continue;
      out[w.id] = *listed;
      for (const auto& s : (*listed)->source_statuses)
        if (s.engine == "claude" && s.cache) counts[w.id] = *s.cache;
    }
    return out;
  }

  daemon::SharedCatalogProjection shared_listing() {
    auto out = list_shared(*state, std::nullopt, "w1");
    return out ? *out : nullptr;
  }

  // The listing's entries as the protocol writes them.
  std::string listing() {
    auto out = shared_listing();
    if (!out) return "error";
    std::string text;
    for (const auto& e : out->entries) text += catalog::catalog_entry_value(e).dump() + "\n";
    for (const auto& p : out->partial_sources) text += "partial " + p + "\n";
    // And the global listing (kept whole while its sources answer the same).
    {
      boost::asio::io_context io;
      Result<daemon::GlobalSessionListing> global = err(std::string("not run"));
      auto run = [&]() -> awaitable<void> { global = co_await daemon::list_global_codex_sessions(*state, std::nullopt); };
      boost::asio::co_spawn(io, run(), boost::asio::detached);
      io.run();
      if (!global) return text + "global error: " + global.error();
      for (const auto& e : global->entries) text += "global " + catalog::catalog_entry_value(e).dump() + "\n";
      for (const auto& p : global->partial_sources) text += "global partial " + p + "\n";
    }
    // And the Claude history listing, over the same folders.
    boost::asio::io_context io;
    Result<std::vector<claude_history::ClaudeSessionSummary>> claude = err(std::string("not run"));
    auto run = [&]() -> awaitable<void> {
      claude_history::AttributionScope scope{{ws, std::string(claude_history::kScopeLabelTranscriptCwd)}};
      claude = co_await claude_history::scan_claude_sessions_with_timeout(dir.path() / "claude" / "projects", ws,
                                                                          std::move(scope), std::nullopt);
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    if (!claude) return text + "claude error: " + claude.error();
    for (const auto& c : *claude) text += "history " + claude_history::serialize_claude_session_summary(c).dump() + "\n";
    return text;
  }

  // A fresh full listing: every folder listed afresh, nothing remembered.
  std::string fresh_listing() {
    platform::WatchedFolders fresh(nullptr);
    auto* kept = platform::WatchedFolders::use_instance(&fresh);
    local_codex::clear_session_scan_cache();
    claude_history::clear_source_fact_memory();
    claude_history::clear_claude_listing_cache();
    gemini::clear_gemini_summary_memory();
    daemon::forget_kept_global_listings();
    fs::remove_all(dir.path() / "data" / "session-management" / "source-fact-cache");
    std::string text = listing();
    platform::WatchedFolders::use_instance(kept);
    return text;
  }
};

TEST(CatalogWatch, EntriesEqualAFreshFullListingAfterEveryKindOfChange) {
  WatchRig rig;
  rig.codex("c1", "first codex words");
  rig.codex("c2", "second codex words");
  rig.claude("k1", "first claude words");
  rig.claude("k2", "second claude words");
  rig.claude_at(rig.claude_project / "k2" / "subagents" / "agent-a1.jsonl", "k2", "a helper at work");
  rig.gemini("g1", {"first gemini words"});
  rig.gemini("g2", {"second gemini words"});
  const fs::path codex_untimed = rig.codex_untimed("c8");
  const fs::path claude_untimed = rig.claude_untimed("k8");
  auto codex_file = [&](const std::string& id) { return rig.codex_day / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl"); };

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"new files",
       [&] {
         rig.codex("c3", "third codex words");
         rig.claude("k3", "third claude words");
         rig.gemini("g3", {"third gemini words"});
       }},
      {"grown files",
       [&] {
         rig.codex("c1", "more codex words, later", true);
         rig.claude("k1", "more claude words", true);
         rig.claude_at(rig.claude_project / "k2" / "subagents" / "agent-a1.jsonl", "k2", "the helper goes on", true);
         rig.gemini("g1", {"first gemini words", "and more"});
       }},
      {"rewritten files of the same size",
       [&] {
         rig.codex("c2", "SECOND codex words");
         rig.claude("k2", "SECOND claude words");
         rig.gemini("g2", {"SECOND gemini words"});
       }},
      {"rewritten in place to the same size, times put back (touch -r)",
       [&] {
         ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(
             codex_file("c2"), [&] { rig.codex("c2", "second CODEX words"); }));
         ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(
             rig.claude_project / "k2.jsonl", [&] { rig.claude("k2", "second CLAUDE words"); }));
       }},
      {"times alone changed (touch -m)",
       [&] {
         const struct timespec later {++rig.clock, 0};
         for (const auto& p : {codex_untimed, claude_untimed}) WatchRig::set_times(p, later, later);
       }},
      {"times taken from another file (touch -r)",
       [&] {
         struct stat ref {};
         ASSERT_EQ(::stat(codex_file("c1").c_str(), &ref), 0);
         for (const auto& p : {codex_untimed, claude_untimed}) WatchRig::set_times(p, ref.st_atim, ref.st_mtim);
       }},
      {"renamed files",
       [&] {
         fs::rename(rig.codex_day / "rollout-2025-05-01T10-00-00-c3.jsonl",
                    rig.codex_day / "rollout-2025-05-01T10-00-00-c4.jsonl");
         fs::rename(rig.claude_project / "k3.jsonl", rig.claude_project / "k4.jsonl");
         fs::rename(rig.gemini_chats / "session-g3.json", rig.gemini_chats / "session-g4.json");
       }},
      {"removed files",
       [&] {
         fs::remove(rig.codex_day / "rollout-2025-05-01T10-00-00-c1.jsonl");
         fs::remove(rig.claude_project / "k1.jsonl");
         fs::remove(rig.claude_project / "k2" / "subagents" / "agent-a1.jsonl");
         fs::remove(rig.gemini_chats / "session-g1.json");
       }},
      {"a chat of another project",
       [&] {
         rig.write(rig.gemini_chats.parent_path().parent_path() / "proj2" / "chats" / "session-g7.json",
                   Json{{"sessionId", "g7"}, {"startTime", "2025-03-02T00:00:00Z"},
                        {"lastUpdated", "2025-03-02T00:00:00Z"},
                        {"messages", {{{"id", "0"}, {"type", "user"}, {"content", "seventh gemini words"}}}}}
                       .dump());
       }},
      {"the Gemini project map changes",
       [&] {
         rig.write(rig.dir.path() / "gemini" / "projects.json",
                   Json{{"projects", {{rig.ws.string(), "proj2"}}}}.dump());
       }},
      {"homes moved away and made again",
       [&] {
         for (const char* home : {"codex", "claude", "gemini"})
           fs::rename(rig.dir.path() / home, rig.dir.path() / (std::string(home) + "-before"));
         rig.write(rig.dir.path() / "gemini" / "projects.json",
                   Json{{"projects", {{rig.ws.string(), "proj"}}}}.dump());
         rig.codex("c6", "sixth codex words");
         rig.claude("k6", "sixth claude words");
         rig.gemini("g6", {"sixth gemini words"});
       }},
      {"removed and re-created folders",
       [&] {
         fs::remove_all(rig.codex_day);
         fs::remove_all(rig.claude_project);
         fs::remove_all(rig.gemini_chats);
         rig.codex("c5", "fifth codex words");
         rig.claude("k5", "fifth claude words");
         rig.claude_at(rig.claude_project / "k5" / "subagents" / "agent-b2.jsonl", "k5", "a new helper");
         rig.gemini("g5", {"fifth gemini words"});
       }},
  };

  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  auto* before = platform::WatchedFolders::use_instance(&watched);
  ASSERT_EQ(rig.listing(), rig.fresh_listing());
  (void)rig.listing();  // kept over the watched folders again
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto counts = watched.counts();
    const std::string kept = rig.listing();
    EXPECT_EQ(kept, rig.fresh_listing());
    // The listing was answered from kept folder listings, not a full look.
    EXPECT_GT(watched.counts().kept, counts.kept);
    EXPECT_NE(kept.find("\"sessionId\""), std::string::npos);
    // Nothing changed since: the same listing is handed out again.
    const auto again = rig.shared_listing();
    ASSERT_TRUE(again);
    EXPECT_EQ(rig.shared_listing(), again);
    EXPECT_EQ(rig.listing(), kept);
  }
  platform::WatchedFolders::use_instance(before);
}

// Folders that cannot be watched are looked at afresh on every listing: the
// listing follows every change and is never handed out again as it was.
TEST(CatalogWatch, UnwatchedFoldersAreListedAfreshEveryTime) {
  WatchRig rig;
  rig.codex("c1", "first codex words");
  rig.claude("k1", "first claude words");
  rig.gemini("g1", {"first gemini words"});
  platform::WatchedFolders unwatched(platform::make_inotify_notifier(), [](const std::string&) { return false; });
  auto* before = platform::WatchedFolders::use_instance(&unwatched);
  const auto first = rig.shared_listing();
  ASSERT_TRUE(first);
  EXPECT_NE(rig.shared_listing(), first);
  rig.codex("c1", "first codex words, more", true);
  rig.claude("k2", "second claude words");
  rig.gemini("g1", {"first gemini words", "and more"});
  const std::string after = rig.listing();
  EXPECT_EQ(after, rig.fresh_listing());
  EXPECT_NE(after.find("k2"), std::string::npos);
  // A rewrite that only the change times show.
  const fs::path c1 = rig.codex_day / "rollout-2025-05-01T10-00-00-c1.jsonl";
  const auto c1_size = fs::file_size(c1);
  ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(c1, [&] {
    rig.codex("c1", "FIRST codex words");
    rig.codex("c1", "FIRST codex words, more", true);
  }));
  ASSERT_EQ(fs::file_size(c1), c1_size);
  ASSERT_TRUE(velto::testing::rewrite_with_times_put_back(rig.claude_project / "k2.jsonl",
                                                          [&] { rig.claude("k2", "SECOND claude words"); }));
  const std::string rewritten = rig.listing();
  EXPECT_EQ(rewritten, rig.fresh_listing());
  EXPECT_NE(rewritten.find("FIRST codex words"), std::string::npos);
  EXPECT_NE(rewritten.find("SECOND claude words"), std::string::npos);
  platform::WatchedFolders::use_instance(before);
}

// A listing that filled the Claude cache changed only its own cache: the next
// listing is answered without a scan, with the counts a fresh scan would give
// (every entry a hit).
// Each session file is read once, whatever the number of workspaces that list
// it: the first pages of two workspaces, and the global list's first two
// pages after them, read each transcript, subagent, rollout and chat once.
TEST(CatalogWatch, EachSessionFileIsReadOnceForEveryWorkspaceAndTheGlobalList) {
  WatchRig rig;
  const fs::path other = rig.dir.path() / "other";
  fs::create_directories(other);
  workspaces::WorkspaceEntry one, two;
  one.id = "w1";
  one.name = "one";
  one.path = rig.ws.string();
  two.id = "w2";
  two.name = "two";
  two.path = other.string();
  (void)workspaces::write_workspaces(rig.dir.path() / "data" / "workspaces.json", {one, two});
  daemon::DaemonOptions options;
  options.data_dir = rig.dir.path() / "data";
  rig.state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    rig.codex("c" + n, "codex words " + n);
    rig.claude("k" + n, "claude words " + n);
    rig.gemini("g" + n, {"gemini words " + n});
  }
  rig.claude_at(rig.claude_project / "k2" / "subagents" / "agent-a1.jsonl", "k2", "a helper at work");
  // A chat changed in the last moments is read again rather than remembered:
  // the chats are listed once their changes have settled.
  auto settled = [&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& e : fs::directory_iterator(rig.gemini_chats)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0) return false;
      if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) < 300'000'000) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled());
  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  struct PutBack {
    platform::WatchedFolders* before;
    ~PutBack() { platform::WatchedFolders::use_instance(before); }
  } put_back{platform::WatchedFolders::use_instance(&watched)};
  local_codex::clear_session_scan_cache();
  claude_history::clear_source_fact_memory();
  gemini::clear_gemini_summary_memory();
  const uint64_t codex = local_codex::codex_rollouts_read();
  const uint64_t claude = claude_history::claude_transcripts_read();
  const uint64_t gemini = gemini::gemini_chats_read();
  auto run = [](auto make) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, make(), boost::asio::detached);
    io.run();
  };
  for (const char* id : {"w1", "w2"}) {
    auto listed = list_shared(*rig.state, 51, id);
    ASSERT_TRUE(listed) << listed.error();
  }
  for (int round = 0; round < 2; ++round) {
    Result<daemon::GlobalSessionListing> global = err(std::string("not run"));
    run([&]() -> awaitable<void> { global = co_await daemon::list_global_codex_sessions(*rig.state, std::nullopt); });
    ASSERT_TRUE(global) << global.error();
    std::set<std::string> ids;
    for (const auto& e : global->entries) ids.insert(e.session_id);
    EXPECT_EQ(ids.size(), global->entries.size()) << "a session listed twice";
    for (const char* id : {"c1", "c3", "claude:k1", "claude:k3", "gemini:g1", "gemini:g3"}) EXPECT_TRUE(ids.count(id)) << id;
  }
  EXPECT_EQ(local_codex::codex_rollouts_read() - codex, 3u);
  EXPECT_EQ(claude_history::claude_transcripts_read() - claude, 4u);
  EXPECT_EQ(gemini::gemini_chats_read() - gemini, 3u);
}

TEST(CatalogWatch, AfterTheCacheIsFilledTheNextListingIsKeptWithFreshCounts) {
  WatchRig rig;
  rig.claude("k1", "first claude words");
  rig.claude("k2", "second claude words");
  rig.claude_at(rig.claude_project / "k2" / "subagents" / "agent-a1.jsonl", "k2", "a helper at work");
  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  auto* before = platform::WatchedFolders::use_instance(&watched);
  auto claude_cache = [&](const daemon::SharedCatalogProjection& p) {
    for (const auto& s : p->source_statuses)
      if (s.engine == "claude" && s.cache) return *s.cache;
    return catalog::WorkspaceSessionSourceCacheStats{};
  };
  const auto filling = rig.shared_listing();
  ASSERT_TRUE(filling);
  EXPECT_EQ(claude_cache(filling).rebuilds, 3u);
  const uint64_t scans = claude_history::claude_source_scans_run();
  const auto next = rig.shared_listing();
  ASSERT_TRUE(next);
  EXPECT_EQ(claude_history::claude_source_scans_run(), scans);
  // The same listing, scanned afresh over the filled cache.
  claude_history::clear_source_fact_memory();
  const auto fresh = rig.shared_listing();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(claude_history::claude_source_scans_run(), scans + 1);
  EXPECT_EQ(claude_cache(next), claude_cache(fresh));
  EXPECT_EQ(claude_cache(fresh).hits, 3u);
  EXPECT_EQ(next->entries, fresh->entries);
  // A change to a cache entry that is not the scan's own is noticed.
  fs::remove_all(rig.dir.path() / "data" / "session-management" / "source-fact-cache");
  const auto refilled = rig.shared_listing();
  EXPECT_EQ(claude_history::claude_source_scans_run(), scans + 2);
  EXPECT_EQ(claude_cache(refilled).rebuilds, 3u);
  platform::WatchedFolders::use_instance(before);
}

// Each kept listing is looked at afresh once it is older than its lifetime.
// A fresh look that finds every folder as it was leaves the kept scans and
// answers standing; a changed session file is still read again, once.
TEST(CatalogWatch, ListingsLookedAtAfreshUnchangedKeepTheScans) {
  WatchRig rig;
  rig.claude("k1", "first claude words");
  rig.claude("k2", "second claude words");
  rig.codex("c1", "codex words");
  rig.gemini("g1", {"gemini words"});
  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  struct PutBack {
    platform::WatchedFolders* before;
    ~PutBack() { platform::WatchedFolders::use_instance(before); }
  } put_back{platform::WatchedFolders::use_instance(&watched)};
  watched.set_listing_lifetime(std::chrono::milliseconds(1));
  // Every listing begins in a later clock tick than the files' last change.
  ASSERT_TRUE(rig.wait_past_every_change());
  auto expire = [&] {
    // Past the lifetime, and past the tick of anything written before.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.wait_past_every_change());
  };
  const auto first = rig.shared_listing();
  ASSERT_TRUE(first);
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t scans, claude_reads;
  };
  const Step steps[] = {
      {"nothing changed", [] {}, 0, 0},
      {"nothing changed, again", [] {}, 0, 0},
      {"a transcript rewritten", [&] { rig.claude("k1", "FIRST claude words"); }, 1, 1},
      {"nothing changed after the change", [] {}, 0, 0},
  };
  for (const auto& step : steps) {
    step.change();
    expire();
    const uint64_t scans = claude_history::claude_source_scans_run();
    const uint64_t reads = claude_history::claude_transcripts_read();
    const uint64_t full_looks = watched.counts().full_looks;
    const auto listed = rig.shared_listing();
    ASSERT_TRUE(listed) << step.what;
    EXPECT_GT(watched.counts().full_looks, full_looks) << step.what << ": the listings were not looked at afresh";
    EXPECT_EQ(claude_history::claude_source_scans_run() - scans, step.scans) << step.what;
    EXPECT_EQ(claude_history::claude_transcripts_read() - reads, step.claude_reads) << step.what;
    EXPECT_EQ(listed->entries, rig.shared_listing()->entries) << step.what;
  }
  EXPECT_EQ(rig.listing(), rig.fresh_listing());
}

// Every workspace's scan writes its own cache entries into the one cache
// folder. One workspace's writes leave the other workspaces' kept scans
// standing (the folder is never listed whole): the second round of first
// pages runs no scan, and counts every entry a hit. A change to one entry
// makes only the scan that relied on it run again.
TEST(CatalogWatch, OneWorkspacesCacheWritesLeaveTheOtherWorkspacesKeptScans) {
  WatchRig rig;
  constexpr int kWorkspaces = 4;
  const auto entries = rig.use_workspaces(kWorkspaces);
  for (int i = 1; i <= 3; ++i) rig.claude("k" + std::to_string(i), "claude words " + std::to_string(i));
  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  struct PutBack {
    platform::WatchedFolders* before;
    ~PutBack() { platform::WatchedFolders::use_instance(before); }
  } put_back{platform::WatchedFolders::use_instance(&watched)};
  claude_history::clear_source_fact_memory();
  auto first_pages = [&] {
    std::map<std::string, catalog::WorkspaceSessionSourceCacheStats> counts;
    for (const auto& w : entries) {
      auto listed = list_shared(*rig.state, 51, w.id);
      EXPECT_TRUE(listed) << listed.error();
      if (!listed) continue;
      for (const auto& s : (*listed)->source_statuses)
        if (s.engine == "claude" && s.cache) counts[w.id] = *s.cache;
    }
    return counts;
  };
  const uint64_t scans = claude_history::claude_source_scans_run();
  for (const auto& [id, c] : first_pages()) EXPECT_EQ(c.rebuilds, 3u) << id;
  EXPECT_EQ(claude_history::claude_source_scans_run() - scans, uint64_t(kWorkspaces));
  for (const auto& [id, c] : first_pages()) EXPECT_EQ(c.hits, 3u) << id;
  EXPECT_EQ(claude_history::claude_source_scans_run() - scans, uint64_t(kWorkspaces)) << "a kept scan ran again";

  // One entry of one scan written again, byte for byte, twice. Whichever entry
  // it is, the second write is a later change of a name that changed since the
  // folder was first watched.
  std::optional<fs::path> touched;
  for (uint64_t round = 1; round <= 2; ++round) {
    if (touched)
      WatchRig::rewrite_cache_file(*touched);
    else
      touched = rig.rewrite_one_cache_entry();
    ASSERT_TRUE(touched);
    first_pages();
    EXPECT_EQ(claude_history::claude_source_scans_run() - scans, uint64_t(kWorkspaces) + round) << "write " << round;
  }
}


// After one transcript changed, each workspace's scan decides that transcript
// alone (its summary and its cache entry); every other transcript keeps the
// answer the scan gave before, whatever the number of workspaces. The
// answers and counters are those of a scan that looked at everything, and a
// changed or removed cache entry is decided again by the one scan that relied
// on it.
TEST(CatalogWatch, AfterOneChangeEachWorkspaceDecidesOnlyWhatChanged) {
  WatchRig rig;
  constexpr int kWorkspaces = 4, kTranscripts = 6;
  const auto entries = rig.use_workspaces(kWorkspaces);
  rig.claude_transcripts(kTranscripts);
  WatchedHere watched;
  claude_history::clear_source_fact_memory();
  struct Round {
    std::map<std::string, catalog::WorkspaceSessionSourceCacheStats> counts;
    std::map<std::string, daemon::SharedCatalogProjection> listed;
    uint64_t decided = 0;
  };
  auto first_pages = [&] {
    Round r;
    const uint64_t decided = claude_history::claude_source_summaries_decided();
    r.listed = rig.first_pages(entries, r.counts);
    r.decided = claude_history::claude_source_summaries_decided() - decided;
    return r;
  };
  ASSERT_TRUE(rig.wait_past_every_change());
  EXPECT_EQ(first_pages().decided, uint64_t(kWorkspaces * kTranscripts));
  EXPECT_EQ(first_pages().decided, 0u);
  // What the same listings give when every transcript is decided afresh.
  auto afresh = [&] {
    claude_history::clear_source_fact_memory();
    return first_pages();
  };
  auto same_as_afresh = [&](const Round& r, const char* what) {
    const Round fresh = afresh();
    EXPECT_EQ(fresh.decided, uint64_t(kWorkspaces * kTranscripts)) << what;
    for (const auto& w : entries) {
      EXPECT_EQ(r.counts.at(w.id), fresh.counts.at(w.id)) << what << " " << w.id;
      EXPECT_EQ(r.listed.at(w.id)->entries, fresh.listed.at(w.id)->entries) << what << " " << w.id;
      auto statuses = r.listed.at(w.id)->source_statuses, fresh_statuses = fresh.listed.at(w.id)->source_statuses;
      catalog::expand_deferred_diagnostics(statuses);
      catalog::expand_deferred_diagnostics(fresh_statuses);
      EXPECT_EQ(statuses, fresh_statuses) << what << " " << w.id;
    }
  };
  first_pages();
  for (int change = 1; change <= 2; ++change) {
    SCOPED_TRACE("change " + std::to_string(change));
    rig.claude("k2", "and one more turn " + std::to_string(change), true);
    ASSERT_TRUE(rig.wait_past_every_change());
    const Round after = first_pages();
    EXPECT_EQ(after.decided, uint64_t(kWorkspaces)) << "each workspace decides the changed transcript alone";
    for (const auto& [id, c] : after.counts) {
      EXPECT_EQ(c.hits, uint64_t(kTranscripts - 1)) << id;
      EXPECT_EQ(c.stale, 1u) << id;
      EXPECT_EQ(c.rebuilds, 1u) << id;
    }
    const Round settled = first_pages();
    EXPECT_EQ(settled.decided, 0u);
    for (const auto& [id, c] : settled.counts) EXPECT_EQ(c.hits, uint64_t(kTranscripts)) << id;
    same_as_afresh(settled, "after a change");
  }

  // One cache entry written again, then one removed: the one scan that relied
  // on it decides that entry's transcript again.
  const std::optional<fs::path> touched = rig.rewrite_one_cache_entry();
  ASSERT_TRUE(touched);
  EXPECT_EQ(first_pages().decided, 1u);
  fs::remove(*touched);
  const Round removed = first_pages();
  EXPECT_EQ(removed.decided, 1u);
  uint64_t misses = 0;
  for (const auto& [id, c] : removed.counts) misses += c.misses;
  EXPECT_EQ(misses, 1u);
  same_as_afresh(first_pages(), "after an entry was removed");
}

}  // namespace

// A client paging on asks for a larger window with each page. Every session is
// listed once across the pages, and neither the catalog nor a source keeps an
// answer for each window: only the latest two windows' answers stay held.
// A workspace without sessions of its own keeps a mark of a few bytes, not a
// cache file (or a row) per transcript: what a transcript it does not hold
// gives it is decided once for every workspace, and is one row of a record
// they share. Its listings and counters are those of one file per
// transcript: cold, warm, after a restart (nothing read again), after a
// change made while the daemon was down (the changed transcript alone is
// read, once), and with its mark or the shared record rewritten or removed
// (as every entry they stand for).
TEST(CatalogWatch, WorkspacesWithoutSessionsKeepOneRecordAcrossARestart) {
  WatchRig rig;
  constexpr int kWorkspaces = 4, kTranscripts = 6;
  const auto entries = rig.use_workspaces(kWorkspaces);
  rig.claude_transcripts(kTranscripts);
  // Transcripts whose entries carry other diagnostics: one with a line that is
  // not JSON, one without any message.
  rig.write(rig.claude_project / "bad.jsonl",
            "not json\n" + Json{{"type", "user"}, {"cwd", rig.ws.string()}, {"timestamp", "2025-01-02T03:04:05Z"},
                                {"message", {{"role", "user"}, {"content", "after a bad line"}}}}.dump() + "\n");
  rig.write(rig.claude_project / "blank.jsonl", "\n\n");
  constexpr uint64_t kCandidates = kTranscripts + 2;
  WatchedHere watched;
  claude_history::clear_source_fact_memory();
  using Stats = catalog::WorkspaceSessionSourceCacheStats;
  struct Round {
    std::map<std::string, Stats> counts;
    // Each listing's entries and statuses, the cache counters aside.
    std::map<std::string, std::pair<std::string, std::vector<catalog::WorkspaceSessionSourceStatus>>> answers;
    uint64_t read = 0, looked = 0;
  };
  auto first_pages = [&] {
    Round r;
    const uint64_t read = claude_history::claude_transcripts_read();
    const uint64_t looked = claude_history::claude_source_entries_looked_up();
    for (const auto& [id, listed] : rig.first_pages(entries, r.counts)) {
      auto statuses = listed->source_statuses;
      catalog::expand_deferred_diagnostics(statuses);
      auto& [text, kept] = r.answers[id];
      for (const auto& e : listed->entries) text += catalog::catalog_entry_value(e).dump() + "\n";
      for (auto& s : statuses) s.cache.reset();
      kept = std::move(statuses);
    }
    r.read = claude_history::claude_transcripts_read() - read;
    r.looked = claude_history::claude_source_entries_looked_up() - looked;
    return r;
  };
  auto files = [&](bool records) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(rig.claude_cache()))
      n += (records ? claude_history::is_outside_record_name(e.path().filename().native())
                    : claude_history::is_source_fact_entry_name(e.path().filename().native()))
               ? 1
               : 0;
    return n;
  };
  auto all_counts = [&](const Round& r, const Stats& want, const char* what) {
    EXPECT_EQ(r.counts.size(), size_t(kWorkspaces)) << what;
    for (const auto& [id, c] : r.counts) EXPECT_EQ(c, want) << what << " " << id;
  };
  ASSERT_TRUE(rig.wait_past_every_change());
  const Round cold = first_pages();
  all_counts(cold, Stats{0, kCandidates, 0, kCandidates, 0}, "cold");
  EXPECT_EQ(cold.read, kCandidates) << "each transcript is read once";
  // Only the workspace holding them looks at entries of its own.
  EXPECT_EQ(cold.looked, kCandidates);
  // The full workspace's entries, a mark for each of the others and the one
  // record they share.
  EXPECT_EQ(files(false), size_t(kCandidates));
  EXPECT_EQ(files(true), size_t(kWorkspaces - 1));
  std::optional<fs::path> rows;
  for (const auto& e : fs::directory_iterator(rig.claude_cache())) {
    // A mark takes a few bytes, whatever the number of transcripts.
    if (claude_history::is_outside_record_name(e.path().filename().native())) {
      EXPECT_LT(fs::file_size(e.path()), 64u) << e.path();
    }
    if (claude_history::is_outside_rows_name(e.path().filename().native())) {
      EXPECT_FALSE(rows) << e.path();
      rows = e.path();
    }
  }
  ASSERT_TRUE(rows);
  // A row takes a few tens of bytes, whatever the length of its transcript's
  // path (the working folders the rows name are written once).
  EXPECT_LT(fs::file_size(*rows), 64 * kCandidates + 2 * rig.ws.native().size() + 64);
  const Round warm = first_pages();
  all_counts(warm, Stats{kCandidates, 0, 0, 0, 0}, "warm");
  EXPECT_NE(warm.answers.at("w1"), warm.answers.at("w2"));

  // A restart: the first pages read nothing and answer as before.
  claude_history::clear_source_fact_memory();
  const Round restarted = first_pages();
  EXPECT_EQ(restarted.read, 0u);
  all_counts(restarted, Stats{kCandidates, 0, 0, 0, 0}, "restarted");
  EXPECT_EQ(restarted.answers, warm.answers);

  // A turn appended while the daemon was down: that transcript alone is read,
  // once, and each workspace counts its entry stale and written again.
  claude_history::clear_source_fact_memory();
  rig.claude("k3", "one more turn", true);
  ASSERT_TRUE(rig.wait_past_every_change());
  const Round changed = first_pages();
  EXPECT_EQ(changed.read, 1u);
  all_counts(changed, Stats{kCandidates - 1, 0, 1, 1, 0}, "changed while down");
  EXPECT_EQ(files(false), size_t(kCandidates));
  EXPECT_EQ(files(true), size_t(kWorkspaces - 1));
  claude_history::clear_source_fact_memory();
  const Round after = first_pages();
  EXPECT_EQ(after.read, 0u);
  all_counts(after, Stats{kCandidates, 0, 0, 0, 0}, "after the change");
  EXPECT_EQ(after.answers, changed.answers);

  // A record written again byte for byte keeps its rows; one removed is every
  // entry it stood for missing, in its workspace alone.
  const std::optional<fs::path> record = rig.rewrite_one_cache_entry(true);
  ASSERT_TRUE(record);
  EXPECT_EQ(first_pages().answers, after.answers);
  fs::remove(*record);
  const Round removed = first_pages();
  // The shared rows still say what the transcripts give it: none is read.
  EXPECT_EQ(removed.read, 0u);
  EXPECT_EQ(removed.answers, after.answers);
  int rebuilt = 0;
  for (const auto& [id, c] : removed.counts) {
    if (c == Stats{0, kCandidates, 0, kCandidates, 0}) ++rebuilt;
    else EXPECT_EQ(c, (Stats{kCandidates, 0, 0, 0, 0})) << id;
  }
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(files(true), size_t(kWorkspaces - 1));

  // One cut short, or not a record, is every entry it stood for failing.
  for (const bool cut : {true, false}) {
    if (cut) {
      fs::resize_file(*record, fs::file_size(*record) - 1);
    } else {
      std::ofstream(*record, std::ios::binary | std::ios::trunc) << "not a record";
    }
    const Round broken = first_pages();
    // The same entries (its status tells of the cache's failures).
    for (const auto& [id, answer] : broken.answers) EXPECT_EQ(answer.first, after.answers.at(id).first) << id;
    int failed = 0;
    for (const auto& [id, c] : broken.counts) {
      if (c == Stats{0, 0, 0, kCandidates, kCandidates}) ++failed;
      else EXPECT_EQ(c, (Stats{kCandidates, 0, 0, 0, 0})) << id;
    }
    EXPECT_EQ(failed, 1) << cut;
    const Round rebuilt_round = first_pages();
    all_counts(rebuilt_round, Stats{kCandidates, 0, 0, 0, 0}, "rebuilt");
    EXPECT_EQ(rebuilt_round.answers, after.answers);
  }

  // The shared record removed is every row missing in each workspace that
  // does not hold the transcripts; one that is not a record, every row
  // failing. The workspace holding them keeps its own entries.
  for (const bool remove : {true, false}) {
    if (remove) fs::remove(*rows);
    else std::ofstream(*rows, std::ios::binary | std::ios::trunc) << "not a record";
    const Round lost = first_pages();
    // The same entries (a failing cache shows in the statuses).
    if (remove) {
      EXPECT_EQ(lost.answers, after.answers);
    }
    for (const auto& [id, answer] : lost.answers) EXPECT_EQ(answer.first, after.answers.at(id).first) << id;
    for (const auto& [id, c] : lost.counts) {
      const Stats want = id == "w1" ? Stats{kCandidates, 0, 0, 0, 0}
                         : remove   ? Stats{0, kCandidates, 0, kCandidates, 0}
                                    : Stats{0, 0, 0, kCandidates, kCandidates};
      EXPECT_EQ(c, want) << id << " " << remove;
    }
    const Round again = first_pages();
    all_counts(again, Stats{kCandidates, 0, 0, 0, 0}, "rows rebuilt");
    claude_history::clear_source_fact_memory();
    const Round restarted_again = first_pages();
    EXPECT_EQ(restarted_again.read, 0u) << remove;
    all_counts(restarted_again, Stats{kCandidates, 0, 0, 0, 0}, "rows rebuilt, restarted");
  }
}

TEST(CatalogWatch, PagingOnKeepsTheAnswersOfTwoWindowsAndListsEachSessionOnce) {
  WatchRig rig;
  std::set<std::string> made;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(10 + i);
    rig.codex("c" + n, "codex words " + n);
    rig.claude("k" + n, "claude words " + n);
    rig.gemini("g" + n, {"gemini words " + n});
    made.insert({"c" + n, "claude:k" + n, "gemini:g" + n});
  }
  platform::WatchedFolders watched(platform::make_inotify_notifier(), [](const std::string&) { return true; });
  struct PutBack {
    platform::WatchedFolders* before;
    ~PutBack() { platform::WatchedFolders::use_instance(before); }
  } put_back{platform::WatchedFolders::use_instance(&watched)};
  auto alive = [](const auto& weak) {
    return std::count_if(weak.begin(), weak.end(), [](const auto& w) { return !w.expired(); });
  };
  // Waits (a bounded while) for what the catalog frees on the blocking pool.
  auto settles_to = [&](const auto& weak, long most) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (alive(weak) > most && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return alive(weak);
  };

  catalog::WorkspaceSessionCatalogQuery query;
  std::optional<std::string> cursor;
  std::vector<std::string> listed;
  std::vector<std::weak_ptr<const daemon::WorkspaceSessionCatalogProjection>> projections;
  int pages = 0;
  do {
    const auto window = catalog::catalog_fetch_window(query, cursor, 3u);
    auto projection = list_shared(*rig.state, window, "w1");
    ASSERT_TRUE(projection) << projection.error();
    projections.push_back(*projection);
    auto page = catalog::assemble_session_catalog((*projection)->entries, query, cursor, 3u, std::nullopt,
                                                  (*projection)->source_statuses);
    for (const auto& e : page.data) listed.push_back(e.session_id);
    cursor = page.next_cursor;
    ASSERT_LT(++pages, 40);
  } while (cursor);
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a session listed twice";
  EXPECT_EQ(std::set<std::string>(sorted.begin(), sorted.end()), made);
  EXPECT_GE(pages, 8);
  EXPECT_LE(settles_to(projections, 2), 2) << "of " << projections.size() << " pages' listings";

  // Each source asked with the growing windows of a client paging on.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  const claude_history::AttributionScope scope{{rig.ws, std::string(claude_history::kScopeLabelTranscriptCwd)}};
  const std::vector<fs::path> codex_roots = {rig.dir.path() / "codex" / "sessions"};
  std::vector<std::weak_ptr<const void>> codex, claude, gemini;
  for (uint32_t window = 4; window <= 25; window += 3) {
    codex.push_back(local_codex::scan_codex_session_files_shared(rig.ws.string(), codex_roots, nullptr, window));
    claude.push_back(claude_history::list_claude_project_sessions_shared(rig.dir.path() / "claude" / "projects", scope,
                                                                         rig.ws, std::nullopt, window));
    auto g = gemini::list_gemini_sessions_shared(rig.ws, std::nullopt, window, deadline());
    ASSERT_TRUE(g) << g.error();
    gemini.push_back(*g);
  }
  EXPECT_LE(alive(codex), 2);
  EXPECT_LE(alive(claude), 2);
  EXPECT_LE(alive(gemini), 2);
  // The latest window is still answered from memory.
  EXPECT_FALSE(codex.back().expired());
  EXPECT_EQ(local_codex::scan_codex_session_files_shared(rig.ws.string(), codex_roots, nullptr, 25),
            codex.back().lock());
}

// A client walking the global list page by page: the listing is built whole
// once and put in order once, and each later page is cut from them, until a
// session changes.
TEST(CatalogWatch, LaterGlobalPagesAreCutFromOneKeptListing) {
  WatchRig rig;
  std::set<std::string> made;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(10 + i);
    rig.codex("c" + n, "codex words " + n);
    rig.claude("k" + n, "claude words " + n);
    made.insert({"c" + n, "claude:k" + n});
  }
  WatchedHere here;
  auto page_of = [&](const std::optional<std::string>& cursor) {
    Result<catalog::WorkspaceSessionCatalogPage> page = err(std::string("not run"));
    boost::asio::io_context io;
    auto run = [&]() -> awaitable<void> {
      page = co_await daemon::list_global_sessions_page(*rig.state, {}, cursor, 2u);
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return page;
  };
  // The first page twice: the first look also fills the Claude cache.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(page_of(std::nullopt));
  const uint64_t built = daemon::global_catalog_entries_built();
  const uint64_t ordered = catalog::catalog_entries_ordered();
  auto page = page_of(std::nullopt);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> listed;
  for (;;) {
    for (const auto& e : page->data) listed.push_back(e.session_id);
    if (!page->next_cursor) break;
    ASSERT_LT(listed.size(), 40u);
    page = page_of(page->next_cursor);
    ASSERT_TRUE(page) << page.error();
  }
  EXPECT_EQ(listed.size(), made.size()) << "a session listed twice or left out";
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
  EXPECT_EQ(daemon::global_catalog_entries_built(), built) << "a later page built the listing again";
  EXPECT_EQ(catalog::catalog_entries_ordered(), ordered) << "a later page put the whole listing in order again";

  // A newer session: the next first page is built afresh and shows it first.
  rig.codex("c99", "codex words, newest");
  ASSERT_TRUE(rig.wait_past_every_change());
  auto fresh = page_of(std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_GT(daemon::global_catalog_entries_built(), built);
  ASSERT_FALSE(fresh->data.empty());
  EXPECT_EQ(fresh->data.front().session_id, "c99");
}

// One changed session file among many workspaces: the kept global list is
// updated by the entries of the one source answer that changed (one
// workspace's Claude scan or Gemini listing, or the Codex scan), not built
// again whole, and is what a whole build of the same answers gives, entry for
// entry and in the same order.
TEST(CatalogWatch, OneChangeUpdatesTheKeptGlobalListByItsOwnEntries) {
  WatchRig rig;
  rig.use_workspaces(8);
  rig.claude_transcripts(6);
  for (int i = 1; i <= 3; ++i) rig.codex("c" + std::to_string(i), "codex words " + std::to_string(i));
  rig.gemini("g1", {"first gemini words"});
  rig.gemini("g2", {"second gemini words"});
  WatchedHere here;
  auto global = [&] {
    daemon::SharedGlobalListing out;
    boost::asio::io_context io;
    auto run = [&]() -> awaitable<void> {
      auto listed = co_await daemon::list_global_sessions_shared(*rig.state, std::nullopt);
      EXPECT_TRUE(listed) << (listed ? "" : listed.error());
      if (listed) out = *listed;
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return out;
  };
  auto text_of = [](const daemon::SharedGlobalListing& l) {
    std::string text;
    for (const auto& e : l->entries) text += catalog::catalog_entry_value(e).dump() + "\n";
    return text;
  };
  auto of_engine = [](const daemon::SharedGlobalListing& l, const std::string& engine) {
    return static_cast<uint64_t>(
        std::count_if(l->entries.begin(), l->entries.end(), [&](const auto& e) { return e.engine == engine; }));
  };
  ASSERT_TRUE(rig.wait_past_every_change());
  ASSERT_TRUE(global());  // fills the Claude cache
  const auto first = global();
  ASSERT_TRUE(first);
  ASSERT_EQ(of_engine(first, "claude"), 6u);  // five transcripts and a subagent
  ASSERT_EQ(of_engine(first, "codex"), 3u);
  ASSERT_EQ(of_engine(first, "gemini"), 2u);

  struct Case {
    const char* engine;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"claude", [&] { rig.claude("k2", "and one more turn", true); }},
      {"gemini", [&] { rig.gemini("g1", {"first gemini words", "and more"}); }},
      {"codex", [&] { rig.codex("c2", "more codex words", true); }},
      {"claude", [&] { rig.claude("k9", "a new transcript"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    c.change();
    ASSERT_TRUE(rig.wait_past_every_change());
    const uint64_t built = daemon::global_catalog_entries_built();
    const auto updated = global();
    ASSERT_TRUE(updated);
    EXPECT_EQ(daemon::global_catalog_entries_built() - built, of_engine(updated, c.engine))
        << "only the changed source's entries are built";
    EXPECT_LT(of_engine(updated, c.engine), updated->entries.size());
    const std::string kept = text_of(updated);
    daemon::forget_kept_global_listings();
    const uint64_t whole_from = daemon::global_catalog_entries_built();
    const auto whole = global();
    ASSERT_TRUE(whole);
    EXPECT_EQ(daemon::global_catalog_entries_built() - whole_from, whole->entries.size());
    EXPECT_EQ(kept, text_of(whole));
  }
}
