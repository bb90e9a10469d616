// Workspace sessions through the runtime pool, in process against the fake
// `codex`: the acquiring path after a crash, and two replacements of one
// workspace at once.

#include "appserver/cli.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "platform/environment.hpp"
#include "runtime/pool.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using namespace std::chrono_literals;

// Each test builds one rig, so the search path, the fake's table and the data folder are in place
// before any runtime starts. Members are destroyed in reverse order: the state goes first, then
// the context, and the folder that holds their files last.
struct SessionsRig {
  velto::testing::TempDir dir{"velto-runtime-sessions"};
  boost::asio::io_context io;
  std::shared_ptr<daemon::DaemonState> state;
  std::optional<std::string> saved_path;

  explicit SessionsRig(const nlohmann::json& table) {
    fs::create_directories(dir.path() / "bin");
    // The rig's folder comes first on the search path, so this script answers for `npm` and names
    // a path that does not exist, whatever npm is installed on the machine.
    std::ofstream(dir.path() / "bin" / "npm") << "#!/bin/sh\necho /nonexistent\n";
    fs::permissions(dir.path() / "bin" / "npm", fs::perms::owner_all);
    std::error_code ec;
    // A failed link lands in `ec` and is ignored; `python3` is then looked up in the rest of the
    // search path.
    if (fs::exists("/usr/bin/python3")) fs::create_symlink("/usr/bin/python3", dir.path() / "bin" / "python3", ec);
    std::ofstream(dir.path() / "table.json") << table.dump();
    platform::env_set("FAKE_CODEX_SCRIPT", (dir.path() / "table.json").string());
    saved_path = platform::env_get("PATH");
    // The order decides which program wins: the rig's own folder, then the fakes, then the
    // inherited path. The old value has to be read before this line overwrites it.
    platform::env_set("PATH", (dir.path() / "bin").string() + ":" + std::string(VELTO_SOURCE_DIR) + "/tests/fakes:" +
                                  saved_path.value_or("/usr/bin:/bin"));
    // Holds for the whole process, so the destructor sets 5s again for the tests that follow.
    appserver::set_cli_probe_time_limit(60s);
    workspaces::WorkspaceEntry e;
    e.id = "w1";
    e.name = "one";
    e.path = dir.path().string();
    (void)workspaces::write_workspaces(dir.path() / "data" / "workspaces.json", {e});
    daemon::DaemonOptions options;
    options.data_dir = dir.path() / "data";
    // Loaded last, because the state takes `w1` from the workspaces file written just above.
    state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  }
  ~SessionsRig() {
    if (saved_path) platform::env_set("PATH", *saved_path);
    appserver::set_cli_probe_time_limit(5s);
  }
  // Reads the map without awaiting its lock, so call it between `run` calls, when nothing drives
  // the context. Gives null when `w1` has no session.
  std::shared_ptr<appserver::AppServerSession> session() {
    auto& map = state->sessions.unsafe_value();
    auto it = map.find("w1");
    return it == map.end() ? nullptr : it->second;
  }
  template <class F>
  void run(F body) {
    // Stays false when the body throws as well, since a detached coroutine drops the exception;
    // the loop below then runs into its deadline.
    bool done = false;
    // The body and the flag are parameters, not captures: a coroutine copies its parameters into
    // its own frame, while captures would stay in the lambda object.
    auto task = [](F f, bool* flag) -> awaitable<void> {
      co_await f();
      *flag = true;
    };
    // Work done on the blocking pool leaves the context without work of its
    // own for a while: the guard keeps it running until the body has finished.
    io.restart();
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, task(std::move(body), &done), boost::asio::detached);
    // Each pass waits at most 100ms for a handler, so the deadline is looked at even when nothing
    // happens on the context.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    guard.reset();
    ASSERT_TRUE(done);
  }
};

// Suspends only the awaiting coroutine. The polling loops need this, because a blocking sleep
// would stop the one thread that drives the context and the awaited change could never come.
awaitable<void> sessions_test_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Starts a runtime, lets the scripted request crash it, then asks for the session again. Because
// `crashed` keeps the old session object alive, a different pointer afterwards really means a new
// session.
TEST(RuntimeSessions, TheNextTurnAfterACrashStartsANewRuntime) {
  SessionsRig rig(nlohmann::json{{"replies", {{"thread/crash", {{"then", {{{"crash", 2}}}}}}}}});
  auto& st = *rig.state;
  rig.run([&]() -> awaitable<void> {
    Status first = co_await daemon::ensure_codex_session_for_workspace(st, "w1");
    EXPECT_TRUE(first) << (first ? "" : first.error());
    co_return;
  });
  auto crashed = rig.session();
  ASSERT_TRUE(crashed);
  // Copied before the crash, so the later comparison does not depend on the old session's own
  // field.
  const uint32_t first_pid = *crashed->process_id;
  // The reply is dropped, as the runtime dies on this request. The end is handled separately from
  // the reply, so the body polls until `end_handled` is set before the next step relies on it.
  rig.run([&]() -> awaitable<void> {
    (void)co_await crashed->send_request("thread/crash", nlohmann::json::object(), 10s);
    while (!crashed->end_handled.load()) co_await sessions_test_sleep(10ms);
  });
  EXPECT_EQ(*daemon::session_stale_reason(*crashed), "runtime-end-emitted");
  rig.run([&]() -> awaitable<void> {
    Status again = co_await daemon::ensure_codex_session_for_workspace(st, "w1");
    EXPECT_TRUE(again) << (again ? "" : again.error());
  });
  auto fresh = rig.session();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, crashed);
  EXPECT_NE(*fresh->process_id, first_pid);
  auto* e = runtime::find_runtime_pool_entry(*st.runtime_pool, "codex", "w1");
  ASSERT_NE(e, nullptr);
  // The pool must follow the replacement: its entry carries the new process id, and the two fields
  // below record that the acquiring path did the recovery.
  EXPECT_EQ(e->pid, fresh->process_id);
  EXPECT_EQ(*e->last_guard_state, "recovered");
  EXPECT_EQ(*e->last_recovery_source, "ensure-runtime-ready");
  // A healthy session is reused.
  rig.run([&]() -> awaitable<void> { EXPECT_TRUE(co_await daemon::ensure_codex_session_for_workspace(st, "w1")); });
  EXPECT_EQ(rig.session(), fresh);
  // Closing has to take the entry out of the pool too, which the next line checks.
  rig.run([&]() -> awaitable<void> { co_await daemon::close_workspace_session(st, "w1", st.runtime_pool, std::nullopt); });
  EXPECT_EQ(runtime::find_runtime_pool_entry(*st.runtime_pool, "codex", "w1"), nullptr);
}

// Session 0 is installed first; sessions 1 and 2 then compete to replace it. The first to ask
// wins, and the one that waited gives up its own runtime, yet both calls report success.
TEST(RuntimeSessions, ASecondReplacementWaitsForTheFirstAndEndsItsOwnRuntime) {
  SessionsRig rig(nlohmann::json::object());
  auto& st = *rig.state;
  auto pool = st.runtime_pool;
  std::vector<std::shared_ptr<appserver::AppServerSession>> launched;
  rig.run([&]() -> awaitable<void> {
    auto snapshot = st.workspaces.unsafe_value().at("w1");
    for (int i = 0; i < 3; ++i) {
      auto s = co_await daemon::launch_workspace_session(st, snapshot, std::nullopt, settings::default_app_settings());
      // Inside a coroutine only the EXPECT forms compile, since ASSERT uses a plain `return`. The
      // count is therefore asserted after `run` has come back.
      EXPECT_TRUE(s);
      if (s) launched.push_back(*s);
    }
  });
  ASSERT_EQ(launched.size(), 3u);
  std::vector<Status> results(2);
  rig.run([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await daemon::replace_workspace_session(st, "w1", launched[0], "first",
                                                           daemon::ShutdownSource::internal_replacement, pool));
  });
  int finished = 0;
  // The coroutine reaches `results`, `finished` and the pool through this lambda's captures, so
  // the lambda has to outlive both calls. The wait for `finished` to reach 2 sees to that.
  auto replace = [&](int slot, std::shared_ptr<appserver::AppServerSession> s) -> awaitable<void> {
    results[slot] = co_await daemon::replace_workspace_session(st, "w1", s, "again",
                                                               daemon::ShutdownSource::internal_replacement, pool);
    ++finished;
  };
  rig.run([&]() -> awaitable<void> {
    // Both start on the same single-threaded context in this order, so slot 0 asks first and slot
    // 1 finds a replacement under way.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, replace(0, launched[1]), boost::asio::detached);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, replace(1, launched[2]), boost::asio::detached);
    while (finished < 2) co_await sessions_test_sleep(10ms);
  });
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(rig.session(), launched[1]);
  EXPECT_TRUE(launched[0]->stop_requested.load());
  EXPECT_TRUE(launched[2]->stop_requested.load());  // the waiter ended its own runtime
  // No slot may stay taken once both calls have returned.
  EXPECT_TRUE(pool->replacement_slots.empty());
  auto* e = runtime::find_runtime_pool_entry(*pool, "codex", "w1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pid, launched[1]->process_id);
  // The reason now comes from the second round; the value "first" from the earlier replacement has
  // been overwritten.
  EXPECT_EQ(*e->last_replace_reason, "again");
  rig.run([&]() -> awaitable<void> { co_await daemon::close_workspace_session(st, "w1", pool, std::nullopt); });
}

}  // namespace
