// The workspace catalog in process: a second listing waits for the Claude scan
// that is already running instead of starting another, and the warning records
// of sources that could not be read.

#include "common/log.hpp"
#include "daemon/commands/opencode_catalog.hpp"
#include "daemon/commands/session_catalog.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Points the home folders, the search path and the data folder into one temporary directory, so
// the listings see only what a test writes there. The destructor undoes the changes that reach
// beyond the rig.
struct CatalogRig {
  velto::testing::TempDir dir{"velto-catalog-sources"};
  boost::asio::io_context io;
  std::shared_ptr<daemon::DaemonState> state;
  // Name and former value of each changed variable, in the order of the changes; an empty optional
  // means it was not set before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void set_env(const std::string& name, const std::string& value) {
    saved.emplace_back(name, platform::env_get(name));
    platform::env_set(name, value);
  }

  // With an empty script no `opencode` program is written, which is how a test gets a machine
  // without it.
  explicit CatalogRig(const std::string& opencode_script = "") {
    // The crypto library sets itself up on first use, keeping some state per
    // thread; done here, that is the test's own thread rather than a pool
    // thread that lives until the process ends.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "ws");
    fs::create_directories(dir.path() / "claude" / "projects");
    if (!opencode_script.empty()) {
      // The temporary stream closes at the end of the statement. That matters for a program about
      // to be run, as Linux refuses to execute a file still open for writing.
      std::ofstream(dir.path() / "bin" / "opencode") << opencode_script;
      fs::permissions(dir.path() / "bin" / "opencode", fs::perms::owner_all);
    }
    set_env("HOME", dir.path().string());
    set_env("CODEX_HOME", (dir.path() / "codex").string());
    set_env("CLAUDE_HOME", (dir.path() / "claude").string());
    set_env("GEMINI_CLI_HOME", (dir.path() / "gemini").string());
    // Only the rig's own programs: an `opencode` elsewhere must not answer.
    set_env("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    workspaces::WorkspaceEntry e;
    e.id = "w1";
    e.name = "one";
    e.path = (dir.path() / "ws").string();
    (void)workspaces::write_workspaces(dir.path() / "data" / "workspaces.json", {e});
    // Has to follow the workspaces file: a stream does not create folders, and writing that file
    // is what brings `data` into being.
    std::ofstream(dir.path() / "data" / "settings.json") << R"({"opencodeEnabled": true})";
    daemon::DaemonOptions options;
    options.data_dir = dir.path() / "data";
    state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  }
  ~CatalogRig() {
    // Undone in reverse, so a variable set twice ends at its oldest value. One that was not set is
    // removed rather than left empty.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) platform::env_set(it->first, *it->second);
      else platform::env_unset(it->first);
    }
    // The hooks, the sink and the level belong to the process; a later test would inherit them if
    // they stayed.
    daemon::set_claude_catalog_scan_hook(nullptr);
    daemon::set_claude_catalog_scan_done_hook(nullptr);
    log::set_sink(nullptr);
    log::set_max_level(log::Level::Off);
  }

  // Writes the result before the flag, so whoever sees `done` can read `out`. Both must outlive
  // the coroutine, and so must the rig it reads the state from.
  awaitable<void> list_into(Result<daemon::WorkspaceSessionCatalogProjection>* out, bool* done) {
    *out = co_await daemon::list_workspace_sessions_catalog(*state, std::nullopt, "w1",
                                                            catalog::WorkspaceSessionAttributionMode::Related);
    *done = true;
  }

  // Runs the context until `until` holds (a condition, never a guess of time).
  template <class F>
  bool run_until(F until) {
    // An earlier call may have left the context stopped, and a stopped context runs nothing until
    // it is restarted.
    io.restart();
    auto guard = boost::asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!until() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    // Asked once more after the loop, so the answer is false only when the condition still does
    // not hold at the deadline.
    return until();
  }

  // Drives one listing to its end. It returns a value, which rules out ASSERT here; after a
  // timeout the caller sees the "not run" error.
  Result<daemon::WorkspaceSessionCatalogProjection> list_once() {
    Result<daemon::WorkspaceSessionCatalogProjection> out = err(std::string("not run"));
    bool done = false;
    boost::asio::co_spawn(io, list_into(&out, &done), boost::asio::detached);
    EXPECT_TRUE(run_until([&] { return done; }));
    return out;
  }
};

// Writes a transcript of one user message into the project folder that belongs to the workspace
// path. The folder's name is the path with each character other than a letter or digit turned into
// a dash: /tmp/a_b/ws becomes -tmp-a-b-ws.
void write_transcript(const fs::path& projects, const fs::path& ws, const std::string& id) {
  std::string encoded;
  // Read as unsigned because `std::isalnum` is undefined for negative values, which bytes above
  // 127 could otherwise be.
  for (unsigned char c : ws.string()) encoded.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  fs::create_directories(projects / encoded);
  std::ofstream(projects / encoded / (id + ".jsonl"))
      << Json{{"type", "user"}, {"uuid", id + "u"}, {"timestamp", "2025-01-02T03:04:05Z"}, {"cwd", ws.string()},
              {"sessionId", id}, {"message", {{"role", "user"}, {"content", "hello " + id}}}}
             .dump()
      << "\n";
}

// The hook blocks the scan on a gate until both listings are counted as waiting. This only works
// because the scan runs off the context's thread, which stays free to start the second listing.
TEST(CatalogSources, ASecondListingWaitsForTheRunningClaudeScan) {
  CatalogRig rig;
  write_transcript(rig.dir.path() / "claude" / "projects", rig.dir.path() / "ws", "c1");
  // Atomic, as the hook counts on the scanning thread and the test reads on its own.
  std::atomic<int> scans{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The shared future is captured by value: it can be copied with the hook and waited on more than
  // once, and once the gate is open each wait returns at once.
  daemon::set_claude_catalog_scan_hook([&scans, open] {
    ++scans;
    open.wait();  // the first scan holds until both listings are waiting for it
  });
  Result<daemon::WorkspaceSessionCatalogProjection> first = err(std::string("not run"));
  Result<daemon::WorkspaceSessionCatalogProjection> second = err(std::string("not run"));
  bool first_done = false, second_done = false;
  boost::asio::co_spawn(rig.io, rig.list_into(&first, &first_done), boost::asio::detached);
  boost::asio::co_spawn(rig.io, rig.list_into(&second, &second_done), boost::asio::detached);
  // Kept in a variable and asserted only after the gate is open; leaving the test here would
  // strand the scanning thread in its wait.
  const bool both_waiting = rig.run_until([] { return daemon::claude_catalog_scan_waiters() == 2; });
  gate.set_value();
  ASSERT_TRUE(both_waiting);
  ASSERT_TRUE(rig.run_until([&] { return first_done && second_done; }));
  // Two listings, one scan: the second took the answer of the scan it found running.
  EXPECT_EQ(scans.load(), 1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  auto claude_ids = [](const daemon::WorkspaceSessionCatalogProjection& p) {
    std::vector<std::string> ids;
    for (const auto& e : p.entries)
      if (e.engine == "claude") ids.push_back(e.session_id);
    return ids;
  };
  EXPECT_EQ(claude_ids(*first), (std::vector<std::string>{"claude:c1"}));
  EXPECT_EQ(claude_ids(*second), claude_ids(*first));
  // A later listing starts a scan of its own.
  daemon::set_claude_catalog_scan_hook([&scans] { ++scans; });
  // The count goes from 1 to 2, so a finished scan's answer is not kept for later listings.
  ASSERT_TRUE(rig.list_once());
  EXPECT_EQ(scans.load(), 2);
}

// A listing that starts after a write sees it, also while a scan that began
// before the write is still running: it waits for a scan queued behind that
// one rather than for the running one's answer, and listings that come while
// the queued scan waits share it.
TEST(CatalogSources, AListingThatStartsAfterAWriteSeesIt) {
  CatalogRig rig;
  const fs::path projects = rig.dir.path() / "claude" / "projects";
  write_transcript(projects, rig.dir.path() / "ws", "c1");
  std::atomic<int> scans{0};
  std::atomic<bool> held{false};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  daemon::set_claude_catalog_scan_hook([&scans] { ++scans; });
  // Called at the end of a scan. `exchange` returns the former value, false for the first call
  // alone, so the queued scan passes through without waiting.
  daemon::set_claude_catalog_scan_done_hook([&held, open] {
    if (!held.exchange(true)) open.wait();  // the first scan has read everything and holds
  });
  // Gives -1 for a failed listing and -2 for one without c1, values no transcript here produces,
  // so a failing check tells the two apart.
  auto claude_updated_at = [](const Result<daemon::WorkspaceSessionCatalogProjection>& p) -> int64_t {
    if (!p) return -1;
    for (const auto& e : p->entries)
      if (e.session_id == "claude:c1") return e.updated_at;
    return -2;
  };
  Result<daemon::WorkspaceSessionCatalogProjection> first = err(std::string("not run"));
  Result<daemon::WorkspaceSessionCatalogProjection> second = err(std::string("not run"));
  Result<daemon::WorkspaceSessionCatalogProjection> third = err(std::string("not run"));
  bool first_done = false, second_done = false, third_done = false;
  boost::asio::co_spawn(rig.io, rig.list_into(&first, &first_done), boost::asio::detached);
  // From here the first scan has read c1 and cannot finish, so the write below is certain to come
  // too late for it.
  const bool first_held = rig.run_until([&] { return held.load(); });
  // A later message, written once the first scan has read the transcript.
  std::string encoded;
  // Must give the same folder name as `write_transcript`, or the later message would go to another
  // file than the one scanned.
  for (unsigned char c : (rig.dir.path() / "ws").string()) encoded.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  std::ofstream(projects / encoded / "c1.jsonl", std::ios::app)
      << Json{{"type", "user"}, {"uuid", "c1v"}, {"timestamp", "2025-02-03T04:05:06Z"},
              {"cwd", (rig.dir.path() / "ws").string()}, {"sessionId", "c1"},
              {"message", {{"role", "user"}, {"content", "later"}}}}
             .dump()
      << "\n";
  boost::asio::co_spawn(rig.io, rig.list_into(&second, &second_done), boost::asio::detached);
  boost::asio::co_spawn(rig.io, rig.list_into(&third, &third_done), boost::asio::detached);
  // One listing waits for the running scan and two for the queued one, which makes three. The gate
  // is again opened before anything is asserted.
  const bool all_waiting = rig.run_until([] { return daemon::claude_catalog_scan_waiters() == 3; });
  gate.set_value();
  ASSERT_TRUE(first_held);
  ASSERT_TRUE(all_waiting);
  ASSERT_TRUE(rig.run_until([&] { return first_done && second_done && third_done; }));
  // The first listing began before the write and may answer with the old time; the two that came
  // after it must show the new one.
  EXPECT_EQ(claude_updated_at(first), 1735787045000);  // 2025-01-02T03:04:05Z
  EXPECT_EQ(claude_updated_at(second), 1738555506000);  // 2025-02-03T04:05:06Z
  EXPECT_EQ(claude_updated_at(third), 1738555506000);
  // Three listings, two scans: the held one, and the queued one that the second and third share.
  EXPECT_EQ(scans.load(), 2);
}

// Collects log records as text. The sink keeps a pointer to this object, so it must not move or go
// away while records can still arrive; the mutex covers records written from other threads.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  void install() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view text) {
      std::lock_guard held(mu);
      // Warnings start with "W " and other levels with "? ", so comparing the text checks the
      // level as well.
      lines.push_back(std::string(level == log::Level::Warn ? "W " : "? ") + std::string(target) + " " +
                      std::string(text));
    });
  }
};

// The pointer leads into the projection passed in and is valid only as long as that is; null when
// the engine has no status.
const catalog::WorkspaceSessionSourceStatus* catalog_status_of(const daemon::WorkspaceSessionCatalogProjection& p,
                                                                const std::string& engine) {
  for (const auto& s : p.source_statuses)
    if (s.engine == engine) return &s;
  return nullptr;
}

// Lists twice with the same failing program, first with the log filter closed and then open. The
// reported status must not depend on the filter, only the written record may.
TEST(CatalogSources, AFailingOpenCodeListingWritesOneWarningWhenWarningsAreAdmitted) {
  daemon::register_catalog_engine_source(daemon::opencode_catalog_source());
  CatalogRig rig("#!/bin/sh\necho 'Error: database is locked' >&2\nexit 1\n");
  Captured captured;
  captured.install();
  // The daemon's own setting: the filter lets nothing through.
  auto quiet = rig.list_once();
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(captured.lines.empty());
  const auto* status = catalog_status_of(*quiet, "opencode");
  ASSERT_NE(status, nullptr);
  // The caller learns of the failure from the status even when no record is written.
  EXPECT_EQ(status->reason, std::optional<std::string>("opencode-history-unavailable"));

  log::set_max_level(log::Level::Warn);
  auto loud = rig.list_once();
  ASSERT_TRUE(loud) << loud.error();
  ASSERT_EQ(captured.lines.size(), 1u);
  // The program's error text is carried to the end of the record, without the line break that
  // `echo` adds.
  EXPECT_EQ(captured.lines[0],
            "W velto_daemon::session_management [session_management.list_workspace_sessions] opencode history "
            "unavailable for workspace w1: opencode session list failed: Error: database is locked");
  EXPECT_EQ(loud->partial_sources, quiet->partial_sources);
}

// A missing program counts as a source with nothing in it, not as a failed one: its status is
// complete, has no reason and adds no partial source.
TEST(CatalogSources, OpenCodeThatIsNotInstalledCountsNothingQuietly) {
  daemon::register_catalog_engine_source(daemon::opencode_catalog_source());
  CatalogRig rig;  // no `opencode` on the search path
  Captured captured;
  captured.install();
  // Warnings are let through on purpose; with the filter closed, an empty capture would prove
  // nothing.
  log::set_max_level(log::Level::Warn);
  auto listed = rig.list_once();
  ASSERT_TRUE(listed) << listed.error();
  // The message is evaluated only when the check fails, and then there is a first line to show.
  EXPECT_TRUE(captured.lines.empty()) << captured.lines.front();
  const auto* status = catalog_status_of(*listed, "opencode");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->completeness, catalog::WorkspaceSessionSourceCompleteness::AuthoritativeEmpty);
  EXPECT_FALSE(status->reason);
  for (const auto& p : listed->partial_sources) EXPECT_NE(p, "opencode-history-unavailable");
}

}  // namespace

namespace {

// Checks both users of the provider homes, the workspace listing and the global one. Each still
// succeeds and writes a single warning with its own wording.
TEST(CatalogSources, AnUnreadableProviderHomeFolderWritesOneWarningPerListing) {
  CatalogRig rig;
  // A file where the provider homes' folder belongs: it cannot be listed.
  fs::create_directories(rig.dir.path() / ".velto");
  std::ofstream(rig.dir.path() / ".velto" / "codex-provider-homes") << "not a folder";
  Captured captured;
  captured.install();
  log::set_max_level(log::Level::Warn);

  auto listed = rig.list_once();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::string prefix =
      "W velto_daemon::local_usage [local_usage.codex] provider home source degraded for workspace w1: "
      "codex-provider-homes-unreadable:";
  // Only the start is compared, since what follows the colon is left open; `rfind` with position 0
  // matches at the beginning or not at all.
  EXPECT_EQ(captured.lines[0].rfind(prefix, 0), 0u) << captured.lines[0];
  bool degraded = false;
  for (const auto& s : listed->source_statuses)
    degraded = degraded || (s.engine == "codex" && s.reason == std::optional<std::string>("codex-provider-home-source-degraded"));
  EXPECT_TRUE(degraded);

  // Emptied so that the count below belongs to the global listing alone.
  captured.lines.clear();
  Result<daemon::GlobalSessionListing> global = err(std::string("not run"));
  bool done = false;
  // A coroutine lambda that captures by reference needs the lambda object itself to stay alive,
  // hence the named variable instead of a temporary passed to `co_spawn`.
  auto run = [&]() -> awaitable<void> {
    global = co_await daemon::list_global_codex_sessions(*rig.state, std::nullopt);
    done = true;
  };
  boost::asio::co_spawn(rig.io, run(), boost::asio::detached);
  ASSERT_TRUE(rig.run_until([&] { return done; }));
  ASSERT_TRUE(global) << global.error();
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].rfind("W velto_daemon::local_usage [local_usage.codex] provider home source degraded "
                                    "for global scan: codex-provider-homes-unreadable:",
                                    0),
            0u)
      << captured.lines[0];
}

// The OpenCode delete: the command line first; when it cannot start or fails,
// one warning names the fallback and the session's files are removed.
TEST(CatalogSources, OpenCodeDeleteWarnsAndFallsBackToTheSessionFiles) {
  struct Case {
    const char* name;
    std::string script;
    bool file;
    std::string warning;  // after "W velto_daemon::engine::commands "
    std::string error;    // prefix; empty: success
  };
  const std::string fallback = "fallback to filesystem delete: session_id=ses_x, ";
  // Two ways to fail, each with and without a file to remove. With a file the fallback makes the
  // delete succeed; without one the command's own failure becomes the result. The scripts naming a
  // missing interpreter exist and are executable, yet cannot be started.
  const std::vector<Case> cases = {
      {"fails, files found", "#!/bin/sh\necho 'Error: locked' >&2\nexit 1\n", true,
       "opencode session delete failed, " + fallback + "stderr=Error: locked", ""},
      {"fails, nothing found", "#!/bin/sh\necho 'Error: locked' >&2\nexit 1\n", false,
       "opencode session delete failed, " + fallback + "stderr=Error: locked",
       "opencode session delete failed: Error: locked"},
      {"unstartable, files found", "#!/nonexistent/interpreter\n", true,
       "opencode session delete command unavailable, " + fallback + "error=", ""},
      {"unstartable, nothing found", "#!/nonexistent/interpreter\n", false,
       "opencode session delete command unavailable, " + fallback + "error=",
       "Failed to execute opencode session delete: "},
      {"succeeds", "#!/bin/sh\nexit 0\n", true, "", ""},
  };
  // A rig for each case, so no file, program or setting carries over to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogRig rig(c.script);
    // Below the rig's HOME, where the fallback looks for the session's files.
    const fs::path file = rig.dir.path() / ".local/share/opencode/storage/ses_x.json";
    if (c.file) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "{}";
    }
    Captured captured;
    captured.install();
    log::set_max_level(log::Level::Warn);
    Status out = err(std::string("not run"));
    bool done = false;
    auto run = [&]() -> awaitable<void> {
      out = co_await daemon::delete_opencode_session(*rig.state, "w1", "ses_x");
      done = true;
    };
    boost::asio::co_spawn(rig.io, run(), boost::asio::detached);
    ASSERT_TRUE(rig.run_until([&] { return done; }));
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().rfind(c.error, 0), 0u) << out.error();
    }
    if (c.file) {
      // The fake program removes nothing itself. The file therefore survives exactly when the
      // command reports success, which shows that the fallback did not run.
      EXPECT_EQ(fs::exists(file), c.script.find("exit 0") != std::string::npos);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(captured.lines.empty());
    } else {
      ASSERT_EQ(captured.lines.size(), 1u);
      EXPECT_EQ(captured.lines[0].rfind("W velto_daemon::engine::commands " + c.warning, 0), 0u) << captured.lines[0];
    }
  }
}

// Archive evidence names each workspace whose metadata could not be read.
TEST(CatalogSources, ArchiveEvidenceWarnsOfUnreadableMetadata) {
  // The evidence request still succeeds when a workspace's metadata cannot be read; it names the
  // partial source in its reply and writes one warning.
  CatalogRig rig;
  fs::create_directories(rig.dir.path() / "data" / "session-management" / "workspaces");
  // Well-formed JSON with a number under `folders`: a wrong shape is reported as a parse failure,
  // just like broken syntax would be.
  std::ofstream(rig.dir.path() / "data" / "session-management" / "workspaces" / "w1.json") << "{\"folders\": 3}";
  daemon::MethodTable table;
  daemon::register_catalog_list_methods(table);
  Captured captured;
  captured.install();
  log::set_max_level(log::Level::Warn);
  daemon::MethodResult out = err(std::string("not run"));
  bool done = false;
  const Json params{{"workspaceId", "w1"}};
  // The handler is fetched by its method name, as a request would reach it. The reference points
  // into `table`, which has to outlive the call.
  const daemon::MethodBody& body = *table.find("list_workspace_session_archive_evidence");
  auto run = [&]() -> awaitable<void> {
    out = co_await body(*rig.state, params);
    done = true;
  };
  boost::asio::co_spawn(rig.io, run(), boost::asio::detached);
  ASSERT_TRUE(rig.run_until([&] { return done; }));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["partialSource"], "archive-metadata-unavailable");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].rfind("W velto_daemon::session_management::session_management_archive_evidence "
                                    "[session_management.archive_evidence] archive metadata unavailable for "
                                    "workspace w1: failed to parse ",
                                    0),
            0u)
      << captured.lines[0];
}

}  // namespace
