// The pool for work that may stall: a caller whose job is stuck gets its
// answer at the time limit, more stuck jobs than the pool has workers never
// keep a quick job (on this pool or on the shared blocking pool) from
// running, and a stuck thread that comes back serves again.
#include "common/stall_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A gate stuck jobs wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A coroutine function, not a lambda: its frame holds its parameters.
asio::awaitable<void> run_into(velto::StallPool& pool, std::shared_ptr<velto::detail::PoolJob> job,
                               std::chrono::steady_clock::duration limit, std::optional<bool>& out,
                               std::string key = {}) {
  out = co_await pool.run(std::move(job), limit, std::move(key));
}

template <class F>
std::shared_ptr<velto::detail::PoolJob> job_of(F f) {
  return std::make_shared<velto::detail::PoolCall<F, int>>(std::move(f));
}

template <class F>
std::optional<bool> run_on(velto::StallPool& pool, F f, std::chrono::steady_clock::duration limit,
                           std::string key = {}) {
  asio::io_context io;
  std::optional<bool> out;
  asio::co_spawn(io, run_into(pool, job_of(std::move(f)), limit, out, std::move(key)), asio::detached);
  io.run();
  return out;
}

TEST(StallPool, StuckJobsAnswerAtTheLimitAndNeverHoldOtherWork) {
  constexpr std::size_t kWorkers = 2, kMaxThreads = 6;
  velto::StallPool pool(kWorkers, kMaxThreads);
  // Shared with the stuck jobs, which may still be leaving it after the test.
  auto gate = std::make_shared<Gate>();
  auto stuck = [gate] {
    gate->wait();
    return 0;
  };

  // More stuck jobs than the pool has workers, all at once: each caller is
  // answered "not finished" at its limit.
  {
    asio::io_context io;
    std::vector<std::optional<bool>> answers(kWorkers * 2);
    for (auto& a : answers) asio::co_spawn(io, run_into(pool, job_of(stuck), 50ms, a), asio::detached);
    io.run();
    for (const auto& a : answers) EXPECT_EQ(a, std::optional<bool>(false));
  }

  // Quick work still runs, here and on the shared blocking pool.
  auto quick = [] { return 7; };
  EXPECT_EQ(run_on(pool, quick, 60s), std::optional<bool>(true));
  {
    asio::io_context io;
    int shared = 0;
    auto body = [&]() -> asio::awaitable<void> {
      auto job = [] { return 5; };
      shared = co_await velto::run_blocking(std::move(job));
    };
    asio::co_spawn(io, body(), asio::detached);  // `body` outlives io.run()
    io.run();
    EXPECT_EQ(shared, 5);
  }

  // Past `max_threads` stalled threads, a job waits for a thread and is
  // answered at its limit, never run later.
  for (std::size_t i = 0; i < kMaxThreads; ++i) (void)run_on(pool, stuck, 20ms);
  EXPECT_LE(pool.thread_count(), kMaxThreads);
  bool ran = false;
  auto late = [&ran] {
    ran = true;
    return 1;
  };
  EXPECT_EQ(run_on(pool, late, 50ms), std::optional<bool>(false));

  // The stuck threads come back: the pool serves again and keeps no more
  // threads than its workers need.
  gate->release();
  EXPECT_EQ(run_on(pool, quick, 60s), std::optional<bool>(true));
  EXPECT_FALSE(ran);
  // Every stuck thread is back before the pool closes (one that comes back
  // after the close leaves its caller's state alone, by design).
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (pool.thread_count() > kWorkers && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(pool.thread_count(), kWorkers);
}

// A coroutine that runs a quick job of `key` and then opens the gate.
asio::awaitable<void> quick_then_release(velto::StallPool& pool, std::string key, std::shared_ptr<Gate> gate,
                                         std::optional<bool>& out, int& slow_running) {
  auto quick = [] { return 1; };
  std::shared_ptr<velto::detail::PoolJob> job = job_of(quick);
  out = co_await pool.run(std::move(job), 60s, std::move(key));
  {
    std::lock_guard lock(gate->mutex);
    slow_running = gate->waiting;
  }
  gate->release();
}

TEST(StallPool, OneKeysSlowJobsNeverKeepAnotherKeysJobsWaiting) {
  constexpr std::size_t kWorkers = 4, kMaxThreads = 16, kKeyThreads = 3;
  velto::StallPool pool(kWorkers, kMaxThreads, kKeyThreads);
  auto gate = std::make_shared<Gate>();
  auto slow = [gate] {
    gate->wait();
    return 0;
  };

  // Many more slow jobs of one key than the pool has workers, waiting for
  // the gate: a job of another key runs meanwhile (and then opens the gate).
  // The slow key runs at most half the workers at once.
  {
    asio::io_context io;
    std::vector<std::optional<bool>> slow_answers(kWorkers * 3);
    for (auto& a : slow_answers) asio::co_spawn(io, run_into(pool, job_of(slow), 60s, a, "slow"), asio::detached);
    std::optional<bool> quick_answer;
    int slow_running = -1;
    asio::co_spawn(io, quick_then_release(pool, "quick", gate, quick_answer, slow_running), asio::detached);
    io.run();
    EXPECT_EQ(quick_answer, std::optional<bool>(true));
    EXPECT_LE(slow_running, int(kWorkers / 2));
    for (const auto& a : slow_answers) EXPECT_EQ(a, std::optional<bool>(true));
  }

  // Stuck jobs of one key hold at most its share of threads, stalled ones
  // included: past it, its jobs wait (and are answered at their limit),
  // while another key's job runs at once.
  auto stuck_gate = std::make_shared<Gate>();
  auto stuck = [stuck_gate] {
    stuck_gate->wait();
    return 0;
  };
  for (std::size_t i = 0; i < kKeyThreads * 3; ++i) EXPECT_EQ(run_on(pool, stuck, 20ms, "slow"), std::optional<bool>(false));
  {
    std::lock_guard lock(stuck_gate->mutex);
    EXPECT_LE(std::size_t(stuck_gate->waiting), kKeyThreads);
  }
  auto quick = [] { return 2; };
  EXPECT_EQ(run_on(pool, quick, 60s, "quick"), std::optional<bool>(true));
  stuck_gate->release();
  // The stuck threads come back and serve their key again; every one is
  // back before the pool closes.
  EXPECT_EQ(run_on(pool, quick, 60s, "slow"), std::optional<bool>(true));
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while ((pool.key_thread_count("slow") > 0 || pool.thread_count() > kWorkers) &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.key_thread_count("slow"), 0u);
  EXPECT_LE(pool.thread_count(), kWorkers);
}

TEST(StallPool, AJobsExceptionReachesItsCaller) {
  velto::StallPool pool(1, 2);
  asio::io_context io;
  std::string caught;
  auto body = [&]() -> asio::awaitable<void> {
    auto throws = []() -> int { throw std::runtime_error("boom"); };
    auto call = std::make_shared<velto::detail::PoolCall<decltype(throws), int>>(throws);
    std::shared_ptr<velto::detail::PoolJob> job = call;
    try {
      co_await pool.run(std::move(job), 60s);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_EQ(caught, "boom");
}

}  // namespace
