#pragma once
// A small set of threads of its own for blocking work that may stall for ever
// (a library call waiting on a file system that no longer answers), beside
// the shared blocking pool (async.hpp). A caller waits at most a time limit;
// when it runs out, the caller gets its answer at once and the job goes on
// alone: its thread stops counting as a worker and another thread takes the
// next job. So a stalled job never holds the shared pool, and never more
// than `max_threads` threads stall in all; past that, new jobs wait for a
// thread until their own limit runs out.
//
// Jobs are shared fairly by key (a repository's folder for the git reads):
// the jobs of one key run at most half the workers at once, and hold at most
// `key_threads` threads, stalled ones included; the first job of a key that
// holds no thread always gets one. So slow or stuck jobs of one key wait only
// on each other, never on another key's.
//
//   auto job = [..]{ return read_something(); };
//   auto out = co_await run_stallable(std::move(job), std::chrono::seconds(60));
//   if (!out) co_return err("timed out");

#include "common/async.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace velto {

class StallPool {
 public:
  // `workers`: the jobs that run at once; `max_threads`: the threads there
  // may be in all, stalled ones included (past it, only a key that holds no
  // thread gets one); `key_threads`: the threads one key may hold (0: as many
  // as `max_threads`).
  StallPool(std::size_t workers, std::size_t max_threads, std::size_t key_threads = 0);
  ~StallPool();
  StallPool(const StallPool&) = delete;
  StallPool& operator=(const StallPool&) = delete;

  // Runs `job` on one of the pool's threads. True when it finished within
  // `limit` (counted from now, a wait for a thread included; an exception
  // it threw is rethrown here); false when the time ran out first, or the
  // wait was cancelled: a job not yet started then never starts. `key`
  // names whose job it is (see above).
  awaitable<bool> run(std::shared_ptr<detail::PoolJob> job, std::chrono::steady_clock::duration limit,
                      std::string key = {});

  // For a process on its way out, before its io_context goes: jobs not yet
  // started never start, and a job that finishes later resumes nobody.
  void close();

  // Threads that exist now, stalled ones included (for tests).
  std::size_t thread_count() const;
  // Threads that jobs of `key` hold now, stalled ones included (for tests).
  std::size_t key_thread_count(const std::string& key) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The threads one key of stall_pool() may hold, stalled ones included.
inline constexpr std::size_t kStallPoolKeyThreads = 8;

// The pool for reads that may stall (git reads through libgit2).
StallPool& stall_pool();

// Closes stall_pool() (see StallPool::close); stop_blocking_pool does it.
void close_stall_pool();

// run_blocking's counterpart on stall_pool() with a time limit: the result,
// or none when the time ran out. Pass a named callable (see run_blocking).
// `key` shares the pool fairly (see StallPool).
template <class F>
auto run_stallable(F f, std::chrono::steady_clock::duration limit, std::string key = {})
    -> awaitable<std::optional<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "run_stallable needs a result");
  auto call = std::make_shared<detail::PoolCall<F, R>>(std::move(f));
  std::shared_ptr<detail::PoolJob> job = call;
  if (!co_await stall_pool().run(std::move(job), limit, std::move(key))) co_return std::nullopt;
  co_return std::optional<R>(call->take());
}

}  // namespace velto
