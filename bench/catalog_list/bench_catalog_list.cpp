// The workspace session catalog against a plain read-and-count loop over the
// same files, in one run: 1,000, 10,000 and 50,000 generated sessions (Codex
// session files, Claude transcripts and Gemini chats of one workspace; the
// counts can be given on the command line) in a temporary folder (removed
// afterwards), then 10,000 with OpenCode's sessions listed through the test
// fake of its command line (no network). Measured in rounds: the first and
// the tenth page of 50, cold (empty scan caches), warm (unchanged files
// answered from the caches; Claude cache entries written moments ago are
// compared byte for byte once) and warm again, each against the reader (64 KiB
// reads, newlines counted with memchr) run around it. Then the warm page at
// the largest count against the same page at the smallest, in alternating
// rounds. Last, a main workspace with two worktrees whose OpenCode command
// line answers after one second, cold and warm, against the same listing with
// OpenCode switched off (`bench_catalog_list opencode-scope` runs that case
// alone).

#include "catalog/catalog_query.hpp"
#include "daemon/commands/opencode_catalog.hpp"
#include "daemon/commands/session_catalog.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "claude_history/session_summary.hpp"
#include "claude_history/source_listing.hpp"
#include "gemini/session_files.hpp"
#include "local_codex/session_scan.hpp"
#include "opencode/session_list_memory.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace velto;

// The four-engine run lists this many OpenCode rows whatever the size of the tree, so its share
// does not grow with the file sessions.
constexpr int kOpenCodeSessions = 500;

// Minute and second are both n % 60, the hour moves every 60 steps, the day every 80 and the month
// every 2000: n = 100 gives 2025-01-02T01:40:40Z. The day stays within 1 to 25, so the date is
// valid in every month. Stamps rise with n up to 23999; at 24000 the month wraps to January, so in
// larger trees a higher index is no longer always newer.
std::string bc_ts(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02dZ", 1 + n / 2000 % 12, 1 + n / 80 % 25, n / 60 % 24,
                n % 60, n % 60);
  return buf;
}

// Replaces a file that is already there. The stream is a temporary, so the text is flushed and the
// file closed before the function returns, and a listing or child process started next sees it.
void bc_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Turns a path into the folder name used under claude/projects: every byte that is not an ASCII
// letter or digit becomes a dash, so "/tmp/ws_1" gives "-tmp-ws-1". It works on bytes, so a
// character of two UTF-8 bytes gives two dashes. The loop variable is unsigned because isalnum
// must not be given a negative value.
std::string bc_encode(const std::string& path) {
  std::string out;
  for (unsigned char c : path) out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  return out;
}

// Deals the sessions out in turn by i % 3, so 1,000 of them make 334 Codex, 333 Claude and 333
// Gemini files, with the time stamps spread evenly over the three engines.
void bc_generate(const fs::path& root, const fs::path& ws, int sessions) {
  // Repeated in each of a session's ten turns, so a session file holds somewhat over 15,000 bytes
  // and reading weighs more than opening files.
  const std::string body(1500, 'b');
  for (int i = 0; i < sessions; ++i) {
    const std::string id = "s" + std::to_string(100000 + i);
    const std::string ts = bc_ts(i);
    // Codex: a session_meta line that carries the id and working folder, then one line per turn,
    // eleven lines in all.
    if (i % 3 == 0) {
      std::string text = Json{{"timestamp", ts}, {"type", "session_meta"},
                              {"payload", {{"id", id}, {"cwd", ws.string()}, {"originator", "codex_cli_rs"}}}}.dump() + "\n";
      for (int t = 0; t < 10; ++t)
        text += Json{{"timestamp", ts}, {"type", "event_msg"},
                     {"payload", {{"type", "user_message"}, {"message", "turn " + std::to_string(t) + body}}}}.dump() + "\n";
      bc_write(root / "codex/sessions/2025/05/01" / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl"), text);
    } else if (i % 3 == 1) {
      // Claude: no header line; each turn repeats the session id and working folder, and the roles
      // alternate, beginning with the user.
      std::string text;
      for (int t = 0; t < 10; ++t)
        text += Json{{"type", t % 2 ? "assistant" : "user"}, {"uuid", id + std::to_string(t)}, {"timestamp", ts},
                     {"cwd", ws.string()}, {"sessionId", id},
                     {"message", {{"role", t % 2 ? "assistant" : "user"}, {"content", "turn " + body}}}}.dump() + "\n";
      bc_write(root / "claude/projects" / bc_encode(ws.string()) / (id + ".jsonl"), text);
    } else {
      // Gemini: the whole chat is one JSON document written without a newline, so these files add
      // bytes to the reader's work but nothing to its line count.
      Json messages = Json::array();
      for (int t = 0; t < 10; ++t) messages.push_back({{"id", std::to_string(t)}, {"type", "user"}, {"content", "turn " + body}});
      bc_write(root / "gh/.gemini/tmp/proj/chats" / ("session-" + id + ".json"),
               Json{{"sessionId", id}, {"startTime", ts}, {"lastUpdated", ts}, {"messages", messages}}.dump());
    }
  }
  // Ties the workspace path to "proj", the folder name the chats above were written under; the two
  // must stay the same.
  bc_write(root / "gh/.gemini/projects.json", Json{{"projects", {{ws.string(), "proj"}}}}.dump());
}

// Reads every file below `dir` in 64 KiB blocks and counts newlines.
uint64_t bc_read_and_count(const fs::path& dir) {
  uint64_t lines = 0;
  // One buffer serves all files, so the loop's cost is reading and searching, not allocation.
  std::vector<char> buf(64 << 10);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // End of file and a read error both end this file; the count goes on with the next one.
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      // Each hit moves p one past the newline. When the newline was the last byte, p equals end,
      // the search length is zero and memchr returns null, which ends the loop.
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
        ++lines;
        ++p;
      }
    }
    ::close(fd);
  }
  return lines;
}

// Runs one coroutine to its end on an event loop of its own and blocks the caller meanwhile. The
// lambda may hold `op` and `out` by reference because run() returns before they go out of scope.
// The optional spares T a default constructor.
template <class T>
T bc_run(awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// One page: the listing for the page's window, then the page itself.
double bc_page(daemon::DaemonState& state, int page_index, size_t* count) {
  // Times the window, the listing and the cutting of the page together, including the event loop
  // that bc_run sets up. `page_index` counts from zero: 9 gives the cursor "offset:450", the tenth
  // page. The homes must already point at the state's tree, and "w1" is the id that bc_make_tree
  // writes into workspaces.json.
  catalog::WorkspaceSessionCatalogQuery q;
  const std::string cursor = "offset:" + std::to_string(page_index * 50);
  auto start = Clock::now();
  auto window = catalog::catalog_fetch_window(q, cursor, 50u);
  auto projection = bc_run(daemon::list_workspace_sessions_catalog_shared(
      state, window, "w1", catalog::WorkspaceSessionAttributionMode::Related));
  // The listing gets only the window; the cursor and page size are given again here, since this
  // step picks the page's entries out of the projection.
  auto page = catalog::assemble_session_catalog((*projection)->entries, q, cursor, 50u, std::nullopt,
                                                (*projection)->source_statuses);
  *count = page.data.size();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// A main workspace with two worktrees, OpenCode's sessions listed through the
// test fake answering after one second in each folder, against the same
// listing with OpenCode switched off. Rounds alternate the two; the cold
// listing asks the three folders afresh, the warm one follows at once.
void bc_opencode_scope(const fs::path& root) {
  // Builds its own folders and data directories below `root`, but writes its Codex and Claude
  // files into the shared homes there. The caller must have pointed the home variables at `root`
  // first.
  const fs::path folders[3] = {root / "scope/main", root / "scope/wt1", root / "scope/wt2"};
  const char* ids[3] = {"m", "t1", "t2"};
  Json workspaces = Json::array();
  Json sessions = Json::array();
  for (int f = 0; f < 3; ++f) {
    fs::create_directories(folders[f]);
    Json w{{"id", ids[f]}, {"name", ids[f]}, {"path", folders[f].string()}, {"settings", Json::object()}};
    // The first folder is the main workspace "m"; the other two name it as their parent, which is
    // what relates them to the workspace listed below.
    if (f > 0) {
      w["kind"] = "worktree";
      w["parentId"] = "m";
      w["worktree"] = {{"branch", std::string("b") + ids[f]}};
    }
    workspaces.push_back(w);
    // Each folder gets 30 Codex and 30 Claude files plus 60 OpenCode rows, 360 sessions over the
    // three folders.
    for (int i = 0; i < 60; ++i) {
      const std::string id = std::string(ids[f]) + "s" + std::to_string(1000 + i);
      // The step of 7 leaves room for the folder index, so no two files share a stamp and the
      // three folders interleave in time: i = 1 gives 7, 8 and 9.
      const std::string ts = bc_ts(i * 7 + f);
      if (i % 2 == 0) {
        bc_write(root / "codex/sessions/2025/06/01" / ("rollout-2025-06-01T10-00-00-" + id + ".jsonl"),
                 Json{{"timestamp", ts}, {"type", "session_meta"},
                      {"payload", {{"id", id}, {"cwd", folders[f].string()}, {"originator", "codex_cli_rs"}}}}.dump() +
                     "\n" +
                     Json{{"timestamp", ts}, {"type", "event_msg"},
                          {"payload", {{"type", "user_message"}, {"message", "task " + id}}}}.dump() + "\n");
      } else {
        bc_write(root / "claude/projects" / bc_encode(folders[f].string()) / (id + ".jsonl"),
                 Json{{"type", "user"}, {"uuid", id + "u"}, {"timestamp", ts}, {"cwd", folders[f].string()},
                      {"sessionId", id}, {"message", {{"role", "user"}, {"content", "question " + id}}}}.dump() + "\n");
      }
      sessions.push_back({{"id", "ses_" + std::string(ids[f]) + std::to_string(1000 + i)},
                          {"title", "opencode " + id}, {"updated", "1:00 PM"}, {"directory", folders[f].string()}});
    }
  }
  bc_write(root / "oc" / "scope.json",
           Json{{"sessions", sessions}, {"session_list", {{"actions", {{{"sleep_ms", 1000}}}}}}}.dump());
  ::setenv("FAKE_OPENCODE_SCRIPT", (root / "oc" / "scope.json").c_str(), 1);
  // Two states over the same workspaces and session files, differing in their data directory and
  // the OpenCode setting, so the listings can alternate without reloading anything.
  std::shared_ptr<daemon::DaemonState> on, off;
  for (bool enabled : {true, false}) {
    const fs::path data = root / (enabled ? "scope-on" : "scope-off");
    bc_write(data / "workspaces.json", workspaces.dump());
    bc_write(data / "settings.json", Json{{"opencodeEnabled", enabled}}.dump());
    daemon::DaemonOptions o;
    o.data_dir = data;
    o.token = "bench";
    (enabled ? on : off) = daemon::load_daemon_state(o, {}, nullptr);
  }
  // Registration takes no state, so it holds for both; what tells them apart is the setting each
  // was loaded with. It has to come before the first listing below.
  daemon::register_catalog_engine_source(daemon::opencode_catalog_source());
  size_t n = 0, n_off = 0;
  // Unlike bc_page, this stops at the projection: no page is cut, and the count is of all entries
  // in it.
  auto page = [&](daemon::DaemonState& state, size_t* count) {
    catalog::WorkspaceSessionCatalogQuery q;
    auto start = Clock::now();
    auto window = catalog::catalog_fetch_window(q, std::nullopt, 50u);
    auto projection = bc_run(daemon::list_workspace_sessions_catalog(
        state, window, "m", catalog::WorkspaceSessionAttributionMode::Related));
    *count = projection->entries.size();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // Warm the file sources' caches first: only OpenCode's part is measured cold.
  page(*off, &n_off);
  // The second run takes the one-time comparison of freshly written Claude cache entries, so that
  // cost stays out of the rounds.
  page(*off, &n_off);
  // The floor of a cold listing: one run of the command line by itself.
  auto one_run = [&] {
    // Starts the fake by its full path and waits for it, so the time includes process start as
    // well as the fake's delay.
    platform::Command cmd;
    cmd.program = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/opencode";
    cmd.args = {"session", "list"};
    cmd.cwd = folders[0];
    auto start = Clock::now();
    (void)platform::run_capture_blocking(cmd, std::chrono::seconds(30));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> cold_ms, warm_ms, off_ms, warm_ratio, cold_ratio, alone_ms, cold_alone;
  constexpr int kScopeRounds = 15;
  for (int round = 0; round < kScopeRounds; ++round) {
    // The pair of OpenCode listings sits between two listings without it, and their mean is the
    // base: 4 ms before and 6 ms after give 5, so a warm listing of 10 ms counts as 2.0. A steady
    // drift of the machine's load thus cancels out.
    const double off_before = page(*off, &n_off);
    // Only OpenCode's remembered lists are dropped, for all three folders; one left in place would
    // make the cold listing partly warm. The file sources' caches stay.
    for (const auto& f : folders) opencode::forget_session_lists(f);
    const double cold = page(*on, &n);
    const double warm = page(*on, &n);
    const double off_after = page(*off, &n_off);
    const double alone = one_run();
    const double base = (off_before + off_after) / 2;
    alone_ms.push_back(alone);
    // Shows whether the folders are asked side by side: near 1 the three one-second answers
    // overlap, near 3 they are waited for one after another.
    cold_alone.push_back(cold / alone);
    cold_ms.push_back(cold);
    warm_ms.push_back(warm);
    off_ms.push_back(base);
    warm_ratio.push_back(warm / base);
    cold_ratio.push_back(cold / base);
  }
  // Takes a copy, since sorting would disturb the round order. With 15 rounds the median is the
  // element at index 7; the list must not be empty.
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[80];
    std::snprintf(buf, sizeof buf, "median %.2f (%.2f-%.2f)", v[v.size() / 2], v.front(), v.back());
    return std::string(buf);
  };
  std::printf("scope of three folders, OpenCode answering after 1 s (%zu entries on, %zu off), %d rounds:\n"
              "  OpenCode off  ms %s\n  cold          ms %s\n  warm          ms %s\n"
              "  one `opencode session list` alone ms %s\n"
              "  warm / off    %s\n  cold / off    %s\n  cold / one run alone %s\n",
              n, n_off, kScopeRounds, stats(off_ms).c_str(), stats(cold_ms).c_str(), stats(warm_ms).c_str(),
              stats(alone_ms).c_str(), stats(warm_ratio).c_str(), stats(cold_ratio).c_str(),
              stats(cold_alone).c_str());
}

// One generated tree of sessions with its own daemon state; the engines'
// homes are process-wide, so `use` points them at this tree before a listing.
struct BenchTree {
  int sessions = 0;
  // Removed by main before it returns, not by a destructor, so a BenchTree can be copied or moved
  // without losing its files.
  fs::path root;
  std::shared_ptr<daemon::DaemonState> state;
  // Kept so that main can load a fresh state from the same data directory after changing its
  // settings.
  daemon::DaemonOptions options;

  // Changes the process environment and nothing in the tree, so the last call wins for every tree.
  // Code that switches between trees must call it again at each switch, or the listing would look
  // into the other tree's homes.
  void use() const {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
    ::setenv("CLAUDE_HOME", (root / "claude").c_str(), 1);
    ::setenv("GEMINI_CLI_HOME", (root / "gh/.gemini").c_str(), 1);
  }
};

// The folder name holds the process id and the count, which keeps trees of different counts, and
// of benches running at once, apart.
BenchTree bc_make_tree(int sessions) {
  BenchTree t;
  t.sessions = sessions;
  t.root = fs::temp_directory_path() /
           ("velto-bench-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(sessions));
  const fs::path ws = t.root / "ws";
  fs::create_directories(ws);
  std::printf("generating %d sessions...\n", sessions);
  std::fflush(stdout);
  bc_generate(t.root, ws, sessions);
  // Must be written before load_daemon_state below, which is handed this data directory.
  bc_write(t.root / "data/workspaces.json",
           Json::array({{{"id", "w1"}, {"name", "ws"}, {"path", ws.string()}, {"settings", Json::object()}}}).dump());
  t.use();
  t.options.data_dir = t.root / "data";
  t.options.token = "bench";
  t.state = daemon::load_daemon_state(t.options, {}, nullptr);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The fakes come first, so a lookup of `opencode` finds the test fake before an installed one;
  // the old PATH stays behind it for everything else.
  const std::string path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes:" + (::getenv("PATH") ? ::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  if (argc > 1 && std::string(argv[1]) == "opencode-scope") {
    // Only the OpenCode scope case.
    const fs::path root = fs::temp_directory_path() / ("velto-bench-catalog-" + std::to_string(::getpid()));
    // This case makes no BenchTree, so the root and the home variables that BenchTree::use would
    // set are prepared by hand.
    fs::create_directories(root / "ws");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
    ::setenv("CLAUDE_HOME", (root / "claude").c_str(), 1);
    ::setenv("GEMINI_CLI_HOME", (root / "gh/.gemini").c_str(), 1);
    bc_opencode_scope(root);
    fs::remove_all(root);
    return 0;
  }
  std::vector<int> counts;
  // A word that is not a number reads as 0 and is raised to 100. The order is kept, and later
  // steps take the first tree as the smallest and the last as the largest, so give the counts in
  // rising order.
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(100, std::atoi(argv[i])));
  if (counts.empty()) counts = {1000, 10000, 50000};
  std::vector<BenchTree> trees;
  for (int c : counts) trees.push_back(bc_make_tree(c));

  // Each round pairs its listings with a reader run just before and just
  // after, so a busy spell of the machine weighs on both sides of a ratio;
  // medians and spreads over the rounds are printed.
  uint64_t lines = 0;
  // Reads the three engines' homes and leaves out the daemon's data directory. `lines` is
  // overwritten, not added to, so it holds the count of the latest run.
  auto reader_once = [&](const BenchTree& t) {
    auto reader_start = Clock::now();
    lines = bc_read_and_count(t.root / "codex") + bc_read_and_count(t.root / "claude") + bc_read_and_count(t.root / "gh");
    return std::chrono::duration<double, std::milli>(Clock::now() - reader_start).count();
  };
  // Clears the memory of each engine and also the Claude cache on disk; with that left, a cold
  // listing could be answered from it. The system's file cache is not touched, so "cold" means
  // empty scan caches, not files read from the disk.
  auto forget_everything = [&](const BenchTree& t) {
    local_codex::clear_session_scan_cache();
    claude_history::clear_source_fact_memory();
    gemini::clear_gemini_summary_memory();
    opencode::forget_session_lists(t.root / "ws");
    fs::remove_all(t.root / "data/session-management/source-fact-cache");
  };
  auto spread = [](std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3fx %s (%.3f-%.3f)", v[v.size() / 2], unit, v.front(), v.back());
    return std::string(buf);
  };
  // Takes the upper middle of an even number of values: 1, 2, 3, 4 gives 3. The list must hold at
  // least one.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Where a warm listing's time goes: each source's scan alone, then the
  // whole listing (the catalog's merge is the rest).
  auto sources_alone = [&](const BenchTree& t) {
    t.use();
    const fs::path ws = t.root / "ws";
    const std::vector<fs::path> codex_roots = {t.root / "codex/sessions"};
    const claude_history::AttributionScope scope{{ws, std::string(claude_history::kScopeLabelTranscriptCwd)}};
    // Lies inside the directory that forget_everything removes, so the scan alone and the whole
    // listing can share what is cached there.
    const fs::path cache_dir = t.root / "data/session-management/source-fact-cache/claude";
    // Nothing is cleared between the seven runs. If the first has to fill a cache again, the
    // median leaves that slow value out.
    auto time_of = [&](auto f) {
      std::vector<double> ms;
      for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return median(ms);
    };
    const std::optional<std::string> filter = ws.string();
    const double codex = time_of([&] { local_codex::scan_codex_session_files_shared(filter, codex_roots); });
    const double claude = time_of([&] {
      claude_history::list_claude_project_sessions_blocking(t.root / "claude/projects", scope, ws, cache_dir,
                                                            std::nullopt);
    });
    const double gemini = time_of([&] {
      (void)gemini::list_gemini_sessions(ws, std::nullopt, std::nullopt, Clock::now() + std::chrono::seconds(60));
    });
    size_t n = 0;
    const double whole = time_of([&] { bc_page(*t.state, 9, &n); });
    std::printf("warm at %d sessions: codex scan %.2f ms, claude scan %.2f ms, gemini scan %.2f ms, whole listing %.2f ms\n",
                t.sessions, codex, claude, gemini, whole);
    std::fflush(stdout);
  };
  // A profiler's run: the warm listing of the first tree, again and again.
  if (const char* repeat = std::getenv("BENCH_CATALOG_WARM_REPEAT")) {
    size_t n = 0;
    trees.front().use();
    // Not timed: it fills the caches, so that the repeats are warm from the first one on.
    bc_page(*trees.front().state, 9, &n);
    sources_alone(trees.front());
    std::vector<double> ms;
    for (int i = 0, e = std::atoi(repeat); i < e; ++i) ms.push_back(bc_page(*trees.front().state, 9, &n));
    std::printf("warm page 10 at %d: median %.2f ms over %zu listings\n", trees.front().sessions, median(ms), ms.size());
    for (const auto& t : trees) fs::remove_all(t.root);
    return 0;
  }
  // A profiler's run of the cold listing: every cache forgotten each time.
  if (const char* repeat = std::getenv("BENCH_CATALOG_COLD_REPEAT")) {
    size_t n = 0;
    trees.front().use();
    std::vector<double> ms, reader;
    for (int i = 0, e = std::atoi(repeat); i < e; ++i) {
      // Outside the timed part, so a listing is charged for refilling the caches but not for
      // clearing them.
      forget_everything(trees.front());
      ms.push_back(bc_page(*trees.front().state, 0, &n));
      reader.push_back(reader_once(trees.front()));
    }
    std::printf("cold page 1 at %d: median %.2f ms over %zu listings (reader %.2f ms)\n", trees.front().sessions,
                median(ms), ms.size(), median(reader));
    // Each source alone, cold.
    const BenchTree& t = trees.front();
    const fs::path ws = t.root / "ws";
    const claude_history::AttributionScope scope{{ws, std::string(claude_history::kScopeLabelTranscriptCwd)}};
    const fs::path cache_dir = t.root / "data/session-management/source-fact-cache/claude";
    // Forgets before each of its runs, so the order in which the printf arguments below are
    // evaluated does not matter.
    auto cold_time = [&](auto f) {
      std::vector<double> v;
      for (int i = 0; i < 5; ++i) {
        forget_everything(t);
        auto start = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return median(v);
    };
    const std::optional<std::string> filter = ws.string();
    const std::vector<fs::path> codex_roots = {t.root / "codex/sessions"};
    std::printf("cold alone: codex %.2f ms, claude %.2f ms (no cache %.2f ms), gemini %.2f ms\n",
                cold_time([&] { local_codex::scan_codex_session_files_shared(filter, codex_roots); }),
                cold_time([&] {
                  // Starts with an empty cache directory each time; set against the next call
                  // without one, it shows what keeping the cache costs on a cold scan.
                  claude_history::list_claude_project_sessions_shared(t.root / "claude/projects", scope, ws, cache_dir,
                                                                      51);
                }),
                cold_time([&] {
                  claude_history::list_claude_project_sessions_shared(t.root / "claude/projects", scope, ws,
                                                                      std::nullopt, 51);
                }),
                cold_time([&] {
                  (void)gemini::list_gemini_sessions_shared(ws, std::nullopt, 51, Clock::now() + std::chrono::seconds(60));
                }));
    for (const auto& t : trees) fs::remove_all(t.root);
    return 0;
  }
  constexpr int kRounds = 5;
  size_t n = 0;
  std::vector<double> readers;
  auto measure = [&](const BenchTree& t, const std::string& label) {
    t.use();
    for (int page : {0, 9}) {
      std::vector<double> cold_ratio, warm_ratio, settled_ratio, cold_ms, warm_ms, settled_ms;
      for (int round = 0; round < kRounds; ++round) {
        // The order matters: forget first, then three listings in a row, so that the second finds
        // what the first cached and the third finds entries already compared once.
        forget_everything(t);
        const double before = reader_once(t);
        const double cold = bc_page(*t.state, page, &n);
        const double warm = bc_page(*t.state, page, &n);
        const double settled = bc_page(*t.state, page, &n);
        // The mean of the reader runs on both sides: 90 and 110 ms give 100, so a cold listing of
        // 250 ms prints as 2.5x.
        const double r = (before + reader_once(t)) / 2;
        readers.push_back(r);
        cold_ratio.push_back(cold / r);
        warm_ratio.push_back(warm / r);
        settled_ratio.push_back(settled / r);
        cold_ms.push_back(cold);
        warm_ms.push_back(warm);
        settled_ms.push_back(settled);
      }
      std::printf("%s page %2d (%zu entries):\n  cold %8.1f ms  %s\n  warm %8.1f ms  %s\n  warm again %8.1f ms  %s\n",
                  label.c_str(), page + 1, n, median(cold_ms), spread(cold_ratio, "reader").c_str(), median(warm_ms),
                  spread(warm_ratio, "reader").c_str(), median(settled_ms), spread(settled_ratio, "reader").c_str());
      std::fflush(stdout);
    }
    std::printf("reader (64 KiB reads, memchr) at %d sessions: median %.1f ms, %llu lines\n", t.sessions,
                median(readers), static_cast<unsigned long long>(lines));
    // Both pages add to the same list, ten values per tree; emptied here so the next tree's median
    // does not mix in this one's.
    readers.clear();
  };
  for (const auto& t : trees) measure(t, "three engines, " + std::to_string(t.sessions) + " sessions,");
  // Measuring a later tree also cleared the engines' process-wide memory, so an earlier tree may
  // start here with part of it gone.
  for (const auto& t : trees) sources_alone(t);
  // The same warm page at the largest count against the smallest, in
  // alternating rounds (both trees warmed first).
  if (trees.size() > 1) {
    const BenchTree& small = trees.front();
    const BenchTree& large = trees.back();
    for (int page : {0, 9}) {
      std::vector<double> ratio, small_ms, large_ms;
      small.use();
      bc_page(*small.state, page, &n);
      large.use();
      bc_page(*large.state, page, &n);
      // Eleven rounds, an odd number, so the median is a true middle value. The large listing runs
      // between two small ones: 2 and 4 ms around 6 ms give 6 / 3 = 2.0. The homes are switched
      // outside the timed calls.
      for (int round = 0; round < 2 * kRounds + 1; ++round) {
        small.use();
        const double a = bc_page(*small.state, page, &n);
        large.use();
        const double b = bc_page(*large.state, page, &n);
        small.use();
        const double c = bc_page(*small.state, page, &n);
        ratio.push_back(b / ((a + c) / 2));
        small_ms.push_back((a + c) / 2);
        large_ms.push_back(b);
      }
      std::printf("warm page %2d at %d sessions %.2f ms against %d sessions %.2f ms: %s\n", page + 1, large.sessions,
                  median(large_ms), small.sessions, median(small_ms), spread(ratio, "").c_str());
    }
  }
  // The fourth engine lists through its command line (the test fake), one
  // process per listing; its table is the only file that process reads.
  BenchTree* mid = &trees.front();
  // Picks the tree whose count is nearest to 10,000; on a tie the earlier one stays, so 5,000 and
  // 15,000 give 5,000.
  for (auto& t : trees)
    if (std::abs(t.sessions - 10000) < std::abs(mid->sessions - 10000)) mid = &t;
  {
    mid->use();
    Json sessions = Json::array();
    for (int i = 0; i < kOpenCodeSessions; ++i)
      sessions.push_back({{"id", "ses_" + std::to_string(100000 + i)}, {"title", "opencode session " + std::to_string(i)},
                          {"updated", "1:00 PM"}});
    bc_write(mid->root / "oc" / "table.json", Json{{"sessions", sessions}}.dump());
    ::setenv("FAKE_OPENCODE_SCRIPT", (mid->root / "oc" / "table.json").c_str(), 1);
    bc_write(mid->root / "data" / "settings.json", R"({"opencodeEnabled": true})");
    // The tree's first state was loaded before settings.json was written, so a new one is loaded
    // from the same options. The source is registered only now, after the three-engine
    // measurements, which therefore ran without it.
    mid->state = daemon::load_daemon_state(mid->options, {}, nullptr);
    daemon::register_catalog_engine_source(daemon::opencode_catalog_source());
    measure(*mid, "four engines (OpenCode: fake command line), " + std::to_string(mid->sessions) + " sessions,");
  }
  // Comes last because it adds 180 session files to this tree's homes, which the measurement above
  // left selected. Here its file scans also meet the generated sessions; run alone with
  // `opencode-scope` they do not, so the milliseconds of the two ways are not comparable.
  bc_opencode_scope(mid->root);
  for (const auto& t : trees) fs::remove_all(t.root);
  return 0;
}
