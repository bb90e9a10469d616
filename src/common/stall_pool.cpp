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
#include <thread>

namespace velto {

namespace {

enum class TaskStage { Queued, Running, Done };

// One caller's wait. The timer belongs to the caller's executor: it fires at
// the limit, and the worker cancels it (from the runtime, through a post)
// when the job is done.
struct StallWaiter {
  explicit StallWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool finished = false;     // runtime thread only
  std::exception_ptr error;  // set by the worker before the post
  TaskStage stage = TaskStage::Queued;  // under the pool's mutex
  bool abandoned = false;               // under the pool's mutex
};

struct StallTask {
  std::shared_ptr<detail::PoolJob> job;
  std::shared_ptr<StallWaiter> waiter;
};

}  // namespace

struct StallPool::State {
  std::size_t workers = 0;
  std::size_t max_threads = 0;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<StallTask> queue;  // under mutex
  std::size_t threads = 0;      // all threads, stalled ones included
  std::size_t active = 0;       // threads that count as workers
  std::size_t idle = 0;         // active threads waiting for a job
  bool closed = false;

  // With the mutex held: a new worker when a job waits and none is free.
  void grow_locked(const std::shared_ptr<State>& self) {
    if (closed || queue.size() <= idle || active >= workers || threads >= max_threads) return;
    try {
      std::thread([self] { self->work(); }).detach();
    } catch (const std::system_error&) {
      return;  // no thread now: the job waits for one
    }
    ++threads;
    ++active;
  }

  void work();
};

void StallPool::State::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    wake.wait(lock, [&] { return closed || !queue.empty(); });
    --idle;
    if (closed) {
      --threads;
      return;
    }
    StallTask task = std::move(queue.front());
    queue.pop_front();
    task.waiter->stage = TaskStage::Running;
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
    if (!was_abandoned) {
      task.waiter->error = error;
      auto waiter = task.waiter;
      asio::post(waiter->timer.get_executor(), [waiter] {
        waiter->finished = true;
        waiter->timer.cancel();
      });
    }
    task = {};
    if (was_abandoned) {
      // Back from a stall: a worker again when there is room for one.
      if (active >= workers) {
        --threads;
        return;
      }
      ++active;
    }
  }
}

StallPool::StallPool(std::size_t workers, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->workers = std::max<std::size_t>(1, workers);
  state_->max_threads = std::max(state_->workers, max_threads);
}

StallPool::~StallPool() { close(); }

awaitable<bool> StallPool::run(std::shared_ptr<detail::PoolJob> job, std::chrono::steady_clock::duration limit) {
  auto waiter = std::make_shared<StallWaiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_after(limit);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return false;
    state_->queue.push_back(StallTask{std::move(job), waiter});
    state_->grow_locked(state_);
    state_->wake.notify_one();
  }
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!waiter->finished) {
    std::lock_guard lock(state_->mutex);
    if (waiter->stage == TaskStage::Queued) {
      auto& q = state_->queue;
      q.erase(std::remove_if(q.begin(), q.end(), [&](const StallTask& t) { return t.waiter == waiter; }), q.end());
    } else if (waiter->stage == TaskStage::Running) {
      // The job goes on alone; its thread no longer counts as a worker.
      waiter->abandoned = true;
      --state_->active;
      state_->grow_locked(state_);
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

StallPool& stall_pool() {
  // Never destroyed: a stalled thread may still hold its state at exit.
  static StallPool* pool =
      new StallPool(std::clamp(std::thread::hardware_concurrency(), 4u, 8u), 64);
  return *pool;
}

void close_stall_pool() { stall_pool().close(); }

}  // namespace velto
