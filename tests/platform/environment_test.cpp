/*
 * Exercises reads, writes and snapshots of the process environment, and the environment handed to
 * children. The tests change the real environment of the test process, so they work on names of
 * their own and unset or restore them at the end. A child's variables come from the Command's own
 * map or else from the daemon's environment, then take the Command's changes and lose the daemon
 * tokens. The last test holds a search path import open to see who waits for it: a worker starting
 * a child does, the runtime thread does not.
 */
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace velto::platform {
namespace {

TEST(Environment, SetGetUnset) {
  env_set("VELTO_TEST_ENV_A", "one");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), "one");
  EXPECT_EQ(env_snapshot().at("VELTO_TEST_ENV_A"), "one");
  // An empty value still counts as set: env_get returns "", and only env_get_non_empty treats it
  // like a missing variable.
  env_set("VELTO_TEST_ENV_A", "");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), "");
  EXPECT_EQ(env_get_non_empty("VELTO_TEST_ENV_A"), std::nullopt);
  env_unset("VELTO_TEST_ENV_A");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), std::nullopt);
  EXPECT_EQ(env_snapshot().count("VELTO_TEST_ENV_A"), 0u);
}

TEST(Environment, DurationsTakeOnlyWholePositiveMilliseconds) {
  using std::chrono::milliseconds;
  const milliseconds fallback(7000);
  // The largest accepted value here is 1099511627775 (2^40 - 1); one more gives the fallback, as
  // do zero, a minus sign, a unit and a leading blank.
  const std::pair<const char*, milliseconds> cases[] = {
      {"250", milliseconds(250)}, {"1", milliseconds(1)},    {"0", fallback},   {"-5", fallback},
      {"12ms", fallback},         {" 12", fallback},         {"", fallback},    {"1099511627776", fallback},
      {"1099511627775", milliseconds(1099511627775)},
  };
  for (const auto& [text, want] : cases) {
    env_set("VELTO_TEST_ENV_MS", text);
    EXPECT_EQ(env_duration_ms("VELTO_TEST_ENV_MS", fallback), want) << text;
  }
  env_unset("VELTO_TEST_ENV_MS");
  EXPECT_EQ(env_duration_ms("VELTO_TEST_ENV_MS", fallback), fallback);
}

TEST(Environment, InvalidNamesAreIgnored) {
  env_set("", "x");
  env_set("A=B", "x");
  // The explicit length 3 keeps the NUL inside the value; built from the bare literal, the view
  // would end after "a" and be an ordinary value.
  env_set("VELTO_TEST_NUL", std::string_view("a\0b", 3));
  EXPECT_EQ(env_get("A=B"), std::nullopt);
  EXPECT_EQ(env_get("VELTO_TEST_NUL"), std::nullopt);
}

TEST(Environment, ChildEnvironmentNeverHoldsTheToken) {
  env_set(kDaemonTokenVar, "secret-1");
  env_set(kLegacyDaemonTokenVar, "secret-2");
  env_set("VELTO_TEST_KEEP", "kept");
  // The daemon's own snapshot keeps the token; only the environment made for children drops it.
  auto snap = env_snapshot();
  EXPECT_EQ(snap.at(std::string(kDaemonTokenVar)), "secret-1");
  auto child = child_environment();
  EXPECT_EQ(child.count(std::string(kDaemonTokenVar)), 0u);
  EXPECT_EQ(child.count(std::string(kLegacyDaemonTokenVar)), 0u);
  EXPECT_EQ(child.at("VELTO_TEST_KEEP"), "kept");

  // Even an environment a caller builds itself loses the token.
  Command cmd{.program = "env"};
  cmd.env = EnvMap{{"VELTO_DAEMON_TOKEN", "x"}, {"PATH", "/usr/bin:/bin"}};
  // This name arrives as a change on top of the map, so dropping tokens from the map alone would
  // not be enough.
  cmd.set_env("TOVIX_DAEMON_TOKEN", "y");
  auto eff = effective_environment(cmd);
  EXPECT_EQ(eff.count("VELTO_DAEMON_TOKEN"), 0u);
  EXPECT_EQ(eff.count("TOVIX_DAEMON_TOKEN"), 0u);

  // And a real child does not see it.
  auto out = run_capture_blocking(Command{.program = "env"}, std::chrono::seconds(10));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.find("secret-1"), std::string::npos);
  EXPECT_EQ(out->out.find("secret-2"), std::string::npos);
  EXPECT_NE(out->out.find("VELTO_TEST_KEEP=kept"), std::string::npos);
  env_unset(kDaemonTokenVar);
  env_unset(kLegacyDaemonTokenVar);
  env_unset("VELTO_TEST_KEEP");
}

TEST(Environment, EnvironmentChanges) {
  env_set("VELTO_TEST_BASE", "base");
  Command cmd{.program = "env"};
  cmd.set_env("VELTO_TEST_ADDED", "added").remove_env("VELTO_TEST_BASE");
  auto eff = effective_environment(cmd);
  EXPECT_EQ(eff.at("VELTO_TEST_ADDED"), "added");
  EXPECT_EQ(eff.count("VELTO_TEST_BASE"), 0u);

  // A map of the command's own replaces the daemon's environment as a whole, so PATH is gone
  // unless the map names it.
  cmd.env = EnvMap{{"ONLY", "1"}};
  eff = effective_environment(cmd);
  EXPECT_EQ(eff.count("PATH"), 0u);
  EXPECT_EQ(eff.at("ONLY"), "1");
  env_unset("VELTO_TEST_BASE");
}

// Threads change variables of their own while taking snapshots: every
// snapshot equals the serial one taken before, apart from the racing
// variables, each of which is absent or holds a value its thread set; and each
// thread reads its own latest value back.
TEST(Environment, ConcurrentChangesAndSnapshotsDoNotRace) {
  constexpr int kThreads = 4, kRounds = 500;
  const std::string prefix = "VELTO_TEST_RACE_";
  env_set("VELTO_TEST_RACE_STABLE", "kept");
  // Taken before any thread starts, so it holds the stable variable and none of the racing ones.
  const EnvMap serial = env_snapshot();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = prefix + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        env_set(name, std::to_string(i));
        if (env_get(name) != std::to_string(i)) ++wrong;
        EnvMap snap = env_snapshot();
        if (snap.count(name) == 0 || snap.at(name) != std::to_string(i)) ++wrong;
        for (int other = 0; other < kThreads; ++other) {
          auto it = snap.find(prefix + std::to_string(other));
          if (it == snap.end()) continue;
          // A whole value survives the trip through atoi: "12" gives 12 and "12" again, while a
          // mangled "1x" would come back as "1" and be counted.
          const int value = std::atoi(it->second.c_str());
          if (std::to_string(value) != it->second || value < 0 || value >= kRounds) ++wrong;
          snap.erase(it);
        }
        // With the racing names erased, this thread's own included, the rest must match exactly,
        // so a lost or damaged unrelated variable shows up too.
        if (snap != serial) ++wrong;
        env_unset(name);
        if (env_get(name).has_value()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(env_snapshot(), serial);
  env_unset("VELTO_TEST_RACE_STABLE");
}

// While the search path is being imported, a child started from a worker
// thread waits for it and gets the imported PATH; the runtime thread is never
// held up, and work there that awaits search_path_ready() sees it too.
TEST(Environment, ChildrenStartedDuringTheSearchPathImportGetTheImportedPath) {
  const std::string before = env_get("PATH").value_or("/usr/bin:/bin");
  const std::string imported = "/imported/profile/bin:" + before;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The import stays pending until the test sets release under the mutex; the time limit keeps a
  // failed run from hanging.
  auto import = [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    env_set("PATH", imported);
  };
  import_search_path_in_background(import, std::chrono::seconds(60));
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };

  Result<Output> from_worker = err("not run");
  std::thread worker([&] {
    // The absolute program path needs no search through PATH, and printf %s adds no newline, so
    // the output can be compared with the imported value as it is.
    from_worker = run_capture_blocking(Command{.program = "/bin/sh", .args = {"-c", "printf %s \"$PATH\""}},
                                       std::chrono::seconds(30));
  });

  asio::io_context io;
  // Keeps io.run() from returning while the waiting coroutine is suspended and nothing else is
  // queued.
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> served{false};
  std::optional<std::string> on_runtime;
  std::thread runtime([&] {
    // Has to run on this thread before io.run(), so that the handlers below already count as
    // runtime thread work.
    mark_runtime_thread();
    io.run();
  });
  // The closure must outlive the coroutine, which reaches on_runtime through its captures after
  // resuming; a temporary lambda would be gone by then.
  auto waiter = [&]() -> awaitable<void> {
    co_await search_path_ready();
    on_runtime = child_environment().at("PATH");
  };
  asio::co_spawn(io, waiter(), asio::detached);
  // Reads on the runtime thread meanwhile give the environment as it is, at once.
  asio::post(io, [&] {
    (void)child_environment();
    (void)env_get("PATH");
    served = true;
  });
  EXPECT_TRUE(wait_for([&] { return served.load(); })) << "the runtime thread waited for the import";
  // release is still false here, so the posted reads were served during the import, and the
  // coroutine cannot have gone past its await.
  EXPECT_TRUE(search_path_import_pending());
  EXPECT_FALSE(on_runtime.has_value());

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_TRUE(wait_for([&] { return !search_path_import_pending(); }));
  // Lets io.run() return once the coroutine is done; the join then makes on_runtime ready to read
  // from this thread.
  guard.reset();
  runtime.join();
  ASSERT_TRUE(from_worker.ok()) << from_worker.error();
  EXPECT_EQ(from_worker->out, imported);
  EXPECT_EQ(on_runtime, imported);
  env_set("PATH", before);
}

}  // namespace
}  // namespace velto::platform
