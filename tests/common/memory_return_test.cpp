#include "common/memory_return.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

long memory_return_private_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// In a process of its own (the allocator's settings and the memory figures
// are process wide): a pool thread builds and frees 24 MiB in blocks of
// 1 MiB, as for a large reply, and lives on. Exits 0 when less than 4 MiB of
// it is still held once memory was handed back.
[[noreturn]] void memory_return_child() {
  make_freed_memory_returnable();
  const long before = memory_return_private_kib();
  // The pool thread lives on, as the pool's threads do.
  std::promise<void> freed, measured;
  std::thread worker([&] {
    note_pool_thread_heap();
    std::vector<char*> blocks;
    for (int i = 0; i < 24; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(1u << 20)));
      std::memset(blocks.back(), 'w', 1u << 20);
    }
    for (char* b : blocks) std::free(b);
    freed.set_value();
    measured.get_future().wait();
  });
  freed.get_future().wait();
  return_free_memory();
  const long kept = memory_return_private_kib() - before;
  measured.set_value();
  worker.join();
  _exit(before >= 0 && kept < 4 * 1024 ? 0 : 1);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Set when the library under test was built with the address sanitizer (the
// test sources themselves are built once, without it).
extern "C" void __asan_init() __attribute__((weak));

TEST(MemoryReturn, MemoryAPoolThreadFreesGoesBackToTheSystem) {
  // A sanitizer's allocator keeps freed memory for itself.
  if (&__asan_init != nullptr) GTEST_SKIP() << "the address sanitizer's allocator is in use";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) memory_return_child();
  // The child needs well under a second; a hung one is ended at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the memory the pool thread freed stayed with the process";
}
#endif

}  // namespace
}  // namespace velto
