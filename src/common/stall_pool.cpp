#include "common/stall_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace velto {

namespace {

enum class TaskStage { Queued, Running, Done };

// One caller's wait. The timer belongs to the caller's executor: it fires at
// the limit, and the worker cancels it (from the runtime, through a post)
// when the job is done.
struct StallWaiter {
  StallWaiter(const asio::any_io_executor& ex, std::string k) : timer(ex), key(std::move(k)) {}
  asio::steady_timer timer;
  const std::string key;
  bool finished = false;     // runtime thread only
  std::exception_ptr error;  // set by the worker before the post
  TaskStage stage = TaskStage::Queued;  // under the pool's mutex
  bool abandoned = false;               // under the pool's mutex
};

struct StallTask {
  std::shared_ptr<detail::PoolJob> job;
  std::shared_ptr<StallWaiter> waiter;
};

// What one key holds: jobs that count as running, and threads, stalled ones
// included.
struct StallKeyUse {
  std::size_t running = 0;
  std::size_t threads = 0;
};

}  // namespace

struct StallPool::State {
  std::size_t workers = 0;
  std::size_t max_threads = 0;
  std::size_t key_running = 0;  // jobs of one key that run at once
  std::size_t key_threads = 0;  // threads one key may hold, stalled ones included
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<StallTask> queue;                      // under mutex, oldest first
  std::unordered_map<std::string, StallKeyUse> keys;  // under mutex; keys with nothing are dropped
  std::size_t threads = 0;  // all threads, stalled ones included
  std::size_t running = 0;  // jobs that count as running (not stalled)
  std::size_t idle = 0;     // threads waiting for a job
  std::size_t starting = 0;  // threads made that have not looked for a job yet
  bool closed = false;

  StallKeyUse use_of(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? StallKeyUse{} : it->second;
  }

  // Whether a job of `key` may start now: a key that holds no thread always
  // may (one key's stalls never keep another's first job waiting); others
  // within their key's share and the pool's workers.
  bool may_start(const std::string& key) const {
    const StallKeyUse use = use_of(key);
    if (use.threads == 0) return true;
    return use.running < key_running && use.threads < key_threads && running < workers;
  }

  // The oldest job that may start now.
  std::deque<StallTask>::iterator next_task() {
    return std::find_if(queue.begin(), queue.end(), [&](const StallTask& t) { return may_start(t.waiter->key); });
  }

  // With the mutex held: a new thread when a job may start and no thread is
  // free to take it. The pool's thread cap holds, except for the first job
  // of a key that holds no thread.
  void grow_locked(const std::shared_ptr<State>& self) {
    if (closed || idle + starting > 0) return;
    auto task = next_task();
    if (task == queue.end()) return;
    if (threads >= max_threads && use_of(task->waiter->key).threads > 0) return;
    try {
      std::thread([self] { self->work(self); }).detach();
    } catch (const std::system_error&) {
      return;  // no thread now: the job waits for one
    }
    ++threads;
    ++starting;
  }

  // With the mutex held: the job of `key` no longer runs or stalls.
  void release_key(const std::string& key, bool was_running) {
    auto it = keys.find(key);
    if (it == keys.end()) return;
    --it->second.threads;
    if (was_running) --it->second.running;
    if (it->second.threads == 0) keys.erase(it);
  }

  void work(const std::shared_ptr<State>& self);
};

void StallPool::State::work(const std::shared_ptr<State>& self) {
  std::unique_lock lock(mutex);
  --starting;
  for (;;) {
    // No more threads are kept waiting than the pool has workers.
    if (idle >= workers) {
      --threads;
      return;
    }
    ++idle;
    std::deque<StallTask>::iterator found;
    wake.wait(lock, [&] { return closed || (found = next_task()) != queue.end(); });
    --idle;
    if (closed) {
      --threads;
      return;
    }
    StallTask task = std::move(*found);
    queue.erase(found);
    task.waiter->stage = TaskStage::Running;
    StallKeyUse& use = keys[task.waiter->key];
    ++use.threads;
    ++use.running;
    ++running;
    // Another job may start beside this one.
    grow_locked(self);
    lock.unlock();
    std::exception_ptr error;
    try {
      task.job->run();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    task.waiter->stage = TaskStage::Done;
    if (closed) {
      // The runtime may be gone: nothing of it is touched, not even by a
      // destructor.
      new std::shared_ptr<StallWaiter>(std::move(task.waiter));
      --threads;
      return;
    }
    const bool was_abandoned = task.waiter->abandoned;
    if (!was_abandoned) --running;
    release_key(task.waiter->key, !was_abandoned);
    if (!was_abandoned) {
      task.waiter->error = error;
      auto waiter = task.waiter;
      asio::post(waiter->timer.get_executor(), [waiter] {
        waiter->finished = true;
        waiter->timer.cancel();
      });
    }
    task = {};
    // A key's share or a worker came free: waiting jobs may start.
    wake.notify_all();
  }
}

StallPool::StallPool(std::size_t workers, std::size_t max_threads, std::size_t key_threads)
    : state_(std::make_shared<State>()) {
  state_->workers = std::max<std::size_t>(1, workers);
  state_->max_threads = std::max(state_->workers, max_threads);
  state_->key_running = std::max<std::size_t>(1, state_->workers / 2);
  state_->key_threads = std::max(state_->key_running, key_threads == 0 ? state_->max_threads : key_threads);
}

StallPool::~StallPool() { close(); }

awaitable<bool> StallPool::run(std::shared_ptr<detail::PoolJob> job, std::chrono::steady_clock::duration limit,
                               std::string key) {
  auto waiter = std::make_shared<StallWaiter>(co_await asio::this_coro::executor, std::move(key));
  waiter->timer.expires_after(limit);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return false;
    state_->queue.push_back(StallTask{std::move(job), waiter});
    state_->grow_locked(state_);
    state_->wake.notify_all();
  }
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!waiter->finished) {
    std::lock_guard lock(state_->mutex);
    if (waiter->stage == TaskStage::Queued) {
      auto& q = state_->queue;
      q.erase(std::remove_if(q.begin(), q.end(), [&](const StallTask& t) { return t.waiter == waiter; }), q.end());
    } else if (waiter->stage == TaskStage::Running) {
      // The job goes on alone; it no longer counts as running, though its
      // thread stays its key's until it comes back.
      waiter->abandoned = true;
      --state_->running;
      if (auto it = state_->keys.find(waiter->key); it != state_->keys.end()) --it->second.running;
      state_->grow_locked(state_);
      state_->wake.notify_all();
    }
    // Done: its completion is on the way; the answer is given without it.
    if (waiter->stage != TaskStage::Done) co_return false;
  }
  // Finished (or done just as the time ran out: its completion is posted).
  if (!waiter->finished) {
    // The job ended but its completion has not run yet: wait for it.
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->finished) co_return false;
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
  co_return true;
}

void StallPool::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

std::size_t StallPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t StallPool::key_thread_count(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return state_->use_of(key).threads;
}

StallPool& stall_pool() {
  // Never destroyed: a stalled thread may still hold its state at exit.
  static StallPool* pool =
      new StallPool(std::clamp(std::thread::hardware_concurrency(), 4u, 8u), 64, kStallPoolKeyThreads);
  return *pool;
}

void close_stall_pool() { stall_pool().close(); }

}  // namespace velto
