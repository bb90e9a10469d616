// The runtime pool's costs: 50 workspaces connected at once through the pool
// (command-line checks, launch, handshake, admission, registration and ledger
// writes) against 50 bare starts of the same fake `codex app-server` with its
// handshake; and the ledger's cost per row change and per message that changes
// nothing it holds.

#include "appserver/cli.hpp"
#include "appserver/runtime.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "platform/environment.hpp"
#include "runtime/pool.hpp"
#include "workspaces/workspace_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Both timed runs start this many and divide their time by it. The waiting loops end only when
// `done` reaches it, so each spawned coroutine must count itself once, on failure too, or
// `io.run()` would not return.
constexpr int kWorkspaces = 50;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fs::path make_temp() {
  // `mkdtemp` overwrites the six X's in place, so the template has to be a writable string, and
  // that same string is then the name of the created directory.
  std::string tmpl = (fs::temp_directory_path() / "velto-bench-pool-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::exit(1);
  return tmpl;
}

// Runs on the caller's `io_context`. `fake` is taken by value because the coroutine body starts
// after the spawning statement has ended; `out` and `done` point at locals of `run_bare_starts`,
// which stay alive until `io.run()` returns. A failed start adds no session but is still counted.
awaitable<void> bench_bare_start(int i, fs::path fake, std::vector<std::shared_ptr<appserver::AppServerSession>>* out,
                                 int* done) {
  appserver::AppServerLaunch launch;
  launch.entry.id = "bare-" + std::to_string(i);
  launch.entry.path = fs::temp_directory_path().string();
  launch.resolved.path = fake.string();
  launch.resolved.kind = "direct";
  auto s = co_await appserver::spawn_app_server_session(std::move(launch), appserver::AppServerEventSink());
  if (s) out->push_back(*s);
  ++*done;
}

// `id` is a copy held by the coroutine, and `state` must outlive it. A failed connect is printed
// and still counted, so it ends the wait like a successful one.
awaitable<void> bench_connect(daemon::DaemonState* state, std::string id, int* done) {
  Status st = co_await daemon::connect_workspace_session(*state, id, std::nullopt, true);
  if (!st) std::fprintf(stderr, "connect %s failed: %s\n", id.c_str(), st.error().c_str());
  ++*done;
}

// 50 bare starts of the fake, each up to its "initialize" reply.
double run_bare_starts(const fs::path& fake) {
  asio::io_context io;
  std::vector<std::shared_ptr<appserver::AppServerSession>> sessions;
  int done = 0;
  const auto t0 = Clock::now();
  // Spawning only queues the coroutines. They begin in `io.run()`, on this one thread, which is
  // why `sessions` and `done` need no lock.
  for (int i = 0; i < kWorkspaces; ++i) asio::co_spawn(io, bench_bare_start(i, fake, &sessions, &done), asio::detached);
  double elapsed = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Polling once a millisecond can add about 1 ms to the total, which spread over 50 starts
        // is about 0.02 ms each.
        while (done < kWorkspaces) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        // The time is taken before the sessions are stopped one after another, so shutdown is not
        // part of the figure.
        elapsed = seconds_since(t0);
        for (auto& s : sessions) (void)co_await s->stop(std::nullopt, false);
      },
      asio::detached);
  io.run();
  if (static_cast<int>(sessions.size()) != kWorkspaces) std::fprintf(stderr, "bare starts failed: %zu\n", sessions.size());
  return elapsed;
}

// 50 connects at once through the pool of a daemon state.
double run_pool_connects(const fs::path& data_dir, uint64_t& ledger_writes) {
  std::vector<workspaces::WorkspaceEntry> entries;
  for (int i = 0; i < kWorkspaces; ++i) {
    workspaces::WorkspaceEntry e;
    e.id = "ws-" + std::to_string(i);
    e.name = e.id;
    e.path = (data_dir / "folders" / e.id).string();
    // This also creates `data_dir` itself, which `main` only names.
    fs::create_directories(e.path);
    entries.push_back(e);
  }
  (void)workspaces::write_workspaces(data_dir / "workspaces.json", entries);
  asio::io_context io;
  daemon::DaemonOptions options;
  options.data_dir = data_dir;
  auto state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  int done = 0;
  // The clock starts after the folders, the workspace file and the daemon state are ready, so only
  // the connects are timed.
  const auto t0 = Clock::now();
  for (const auto& e : entries) asio::co_spawn(io, bench_connect(state.get(), e.id, &done), asio::detached);
  double elapsed = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (done < kWorkspaces) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        elapsed = seconds_since(t0);
        // Read before the sessions are closed, so that writes made by closing them stay out of the
        // count.
        ledger_writes = state->runtime_pool->persist_count;
        for (const auto& e : entries)
          co_await daemon::close_workspace_session(*state, e.id, state->runtime_pool, std::nullopt);
      },
      asio::detached);
  io.run();
  return elapsed;
}

// Each ledger size gets its own directory and pool. All timed messages go to workspace `w0`; the
// other rows are only bulk, so the difference between 1, 10 and 50 rows shows what carrying them
// costs.
void run_ledger_costs(const fs::path& dir) {
  for (int rows : {1, 10, 50}) {
    runtime::RuntimePool pool(dir / ("ledger-" + std::to_string(rows)));
    for (int i = 0; i < rows; ++i) {
      runtime::RuntimeIdentity id;
      id.workspace.id = "w" + std::to_string(i);
      id.workspace.name = id.workspace.id;
      id.workspace.path = "/tmp/" + id.workspace.id;
      // The identities are made up; this function launches no process for them.
      id.pid = 1000 + i;
      id.started_at_ms = runtime::pool_now_ms();
      id.wrapper_kind = "direct";
      id.resolved_bin = "/usr/bin/codex";
      runtime::record_runtime_ready(pool, id, "bench", std::nullopt);
    }
    const int n = 300;
    // The baseline is taken after the rows are recorded, so the writes that filled the ledger are
    // not counted.
    const auto before = pool.persist_count;
    workspaces::WorkspaceEntry ws;
    ws.id = "w0";
    ws.name = "w0";
    ws.path = "/tmp/w0";
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Even steps start the turn and odd steps complete it, so 300 messages make 150 start and
      // complete pairs on the same thread. Building the JSON is inside the timed loop.
      Json m = {{"method", i % 2 ? "turn/completed" : "turn/started"}, {"params", {{"threadId", "th"}, {"turnId", "t"}}}};
      runtime::record_runtime_notification(pool, ws, m);
    }
    const double s = seconds_since(t0);
    const auto writes = pool.persist_count - before;
    // The same number of one thread's deltas, which change nothing the file holds.
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
      Json m = {{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "th"}, {"turnId", "t"}}}};
      runtime::record_runtime_notification(pool, ws, m);
    }
    const double d = seconds_since(t1);
    // The first figure divides by texts written, the second by messages sent, since deltas are
    // expected to write nothing. If 300 messages wrote 300 texts in 0.03 s, the first would read
    // 100 us. Subtracting both `before` and `writes` leaves only the texts written during the
    // delta loop.
    std::printf("ledger with %2d rows: %6.1f us per row change on the runtime thread (%llu texts written for %d lease "
                "messages), %5.2f us per delta (%llu texts)\n",
                rows, s * 1e6 / static_cast<double>(writes), static_cast<unsigned long long>(writes), n,
                d * 1e6 / n, static_cast<unsigned long long>(pool.persist_count - before - writes));
  }
}

}  // namespace

int main() {
  const fs::path root = make_temp();
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  {
    // The block closes the stream, so the script is flushed and no longer open for writing before
    // anything executes it. With `bin` first on PATH, this stub is found ahead of an installed
    // npm.
    std::ofstream npm(bin / "npm");
    npm << "#!/bin/sh\necho /nonexistent-npm-prefix\n";
  }
  fs::permissions(bin / "npm", fs::perms::owner_all);
  std::error_code ec;
  // A failure to link is ignored through `ec`; python3 is then looked up in the rest of PATH.
  if (fs::exists("/usr/bin/python3")) fs::create_symlink("/usr/bin/python3", bin / "python3", ec);
  const fs::path fakes = fs::path(VELTO_SOURCE_DIR) / "tests" / "fakes";
  {
    std::ofstream table(root / "table.json");
    table << "{}";
  }
  platform::env_set("FAKE_CODEX_SCRIPT", (root / "table.json").string());
  const char* path = std::getenv("PATH");
  // The order matters: the stubs in `bin` come first, then the fakes, then the inherited PATH. The
  // new value is built in full before the call, because `path` points into the environment being
  // changed.
  platform::env_set("PATH", bin.string() + ":" + fakes.string() + ":" + (path ? path : "/usr/bin:/bin"));

  // 50 interpreters starting at once exceed the 5 s probe limit on a busy machine.
  appserver::set_cli_probe_time_limit(std::chrono::seconds(60));
  const double bare = run_bare_starts(fakes / "codex");
  uint64_t writes = 0;
  const double pooled = run_pool_connects(root / "data", writes);
  std::printf("50 concurrent starts of the fake app-server alone: %7.1f ms (%.1f ms per start)\n", bare * 1e3,
              bare * 1e3 / kWorkspaces);
  std::printf("50 concurrent connects through the pool:          %7.1f ms (%.1f ms per connect, %llu ledger writes)\n",
              pooled * 1e3, pooled * 1e3 / kWorkspaces, static_cast<unsigned long long>(writes));
  // Above 1 means the pool adds cost: 600 ms pooled against 400 ms bare prints 1.50x.
  std::printf("connect / bare start: %.2fx\n", pooled / bare);
  run_ledger_costs(root);
  // The `error_code` overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(root, ec);
  return 0;
}
