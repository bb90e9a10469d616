// The list of the children's process groups that the daemon's way out ends:
// a child is unlisted once reaped, so any number of children can run one
// after another, and the way out waits for a child whose start is under way.

#include "platform/child_groups.hpp"

#include "common/async.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool cg_gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (process_alive(pid) && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return !process_alive(pid);
}

// More children than the list has room for at once start and are reaped one
// after another, most through a blocking capture, some through an
// asynchronous one; a long child started after them is still listed, so the
// way out ends it, and the list never reports itself full.
TEST(ChildGroups, AReapedChildIsUnlistedSoAnyNumberCanRunOneAfterAnother) {
  constexpr int kThreads = 8;
  constexpr int kBlockingPerThread = 520;  // 4,160 in all
  constexpr int kAsync = 100;
  const Command quick{.program = "/bin/true"};
  ::testing::internal::CaptureStderr();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBlockingPerThread; ++i) {
        auto out = run_capture_blocking(quick, 30s);
        if (!out || !out->success()) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    asio::io_context io;
    auto many = [&]() -> awaitable<void> {
      for (int i = 0; i < kAsync; ++i) {
        auto out = co_await run_capture(quick, 30s);
        if (!out || !out->success()) failures.fetch_add(1);
      }
    };
    asio::co_spawn(io, many(), asio::detached);
    io.run();
  }
  EXPECT_EQ(failures.load(), 0);

  asio::io_context io;
  auto spawned = Child::spawn(io.get_executor(), Command{.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();
  end_child_groups();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cg_gone_within(child.pid(), 10s)) << "the long child was not listed";
  if (process_alive(child.pid())) (void)child.kill();
  EXPECT_EQ(child.wait_blocking().signal, SIGKILL);
  EXPECT_EQ(err.find("children at once"), std::string::npos) << err;
}

// In a process of its own (the way out is for good): a thread starts a child
// and lists its group only once the way out has begun to wait for it; the way
// out then ends it with the rest.
[[noreturn]] void start_a_child_while_the_way_out_runs(const fs::path& pid_file) {
  std::atomic<int> started{0};
  std::thread starter([&] {
    ChildStartGuard start;
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char arg0[] = "sleep", arg1[] = "300";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    // Holding none of this process's descriptors (the death test reads its output to the end).
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, "/bin/sleep", &files, &attr, argv, environ) != 0) std::_Exit(3);
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
    std::ofstream(pid_file) << pid << "\n";
    started.store(pid);
    while (child_start_waits() == 0) std::this_thread::sleep_for(1ms);
    list_child_group(pid);
  });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  end_child_groups_at_exit();
  std::_Exit(0);
}

TEST(ChildGroupsDeathTest, TheWayOutWaitsForAChildWhoseStartIsUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process that runs the statement runs this test again from its start:
  // it finds the file's name in the environment.
  testing::TempDir dir;
  constexpr const char* kPidFileVariable = "VELTO_TEST_WAY_OUT_PID_FILE";
  if (GTEST_FLAG_GET(internal_run_death_test).empty())
    ::setenv(kPidFileVariable, (dir.path() / "child").c_str(), 1);
  const fs::path pid_file = std::getenv(kPidFileVariable);
  EXPECT_EXIT(start_a_child_while_the_way_out_runs(pid_file), ::testing::ExitedWithCode(0), "");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(cg_gone_within(pid, 10s)) << "the child whose start was under way outlived the way out";
  if (process_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velto::platform
