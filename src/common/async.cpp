/*
 * Runs blocking jobs on one shared thread pool and lets coroutines wait for locks without holding
 * up their thread. A coroutine that finds a lock taken queues a waiter and sleeps on its timer;
 * unlocking updates the lock state for the next waiter, marks it granted and cancels the timer.
 * The new owner therefore holds the lock before it resumes, and nobody can take it in between.
 */
#include "common/async.hpp"
#include "common/blocking_pool_stop.hpp"

#include "common/memory_return.hpp"
#include "common/stall_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace velto {

asio::thread_pool& blocking_pool() {
  // Two threads per processor, kept within 4 to 16: 6 processors give 12, 12 give 16, and an
  // unknown count, reported as 0, gives 4.
  static asio::thread_pool pool(std::max(4u, std::min(16u, std::thread::hardware_concurrency() * 2)));
  return pool;
}

void stop_blocking_pool() {
  close_stall_pool();
  // Without the stop, the join would wait until the queued jobs had run as well.
  blocking_pool().stop();
  blocking_pool().join();
}

void post_blocking(std::function<void()> f) {
  asio::post(blocking_pool(), [f = std::move(f)] {
    note_pool_thread_heap();
    f();
  });
}

namespace detail {
namespace {
awaitable<void> run_job_here(std::shared_ptr<PoolJob> job) {
  note_pool_thread_heap();
  job->run();
  co_return;
}
}  // namespace

awaitable<void> run_pool_job(std::shared_ptr<PoolJob> job) {
  co_await asio::co_spawn(blocking_pool().get_executor(), run_job_here(std::move(job)), asio::use_awaitable);
}
}  // namespace detail

struct AsyncMutex::Waiter {
  asio::steady_timer timer;
  bool granted = false;
};

struct AsyncRwLock::Waiter {
  asio::steady_timer timer;
  bool write;
  bool granted = false;
};

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // The timer never runs out on its own, so a cancel is what ends the wait.
  auto w = std::make_shared<Waiter>(Waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                                              asio::steady_timer::time_point::max())});
  waiters_.push_back(w);
  for (;;) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A grant also arrives as a cancelled wait, so the flag is checked before the error.
    if (w->granted) co_return Guard(this);
    if (!ec) continue;
    // Cancelled from outside without being granted: leave the queue.
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    // Left in the queue, the waiter would later be granted a lock that no coroutine releases.
    if (it != waiters_.end()) waiters_.erase(it);
    throw boost::system::system_error(ec);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;  // ownership passes straight to the next waiter
  w->timer.cancel();
}

awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    co_return Guard(this, false);
  }
  auto w = std::make_shared<Waiter>(Waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                                              asio::steady_timer::time_point::max()),
                                           false});
  waiters_.push_back(w);
  for (;;) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->granted) co_return Guard(this, false);
  }
}

awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    co_return Guard(this, true);
  }
  auto w = std::make_shared<Waiter>(Waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                                              asio::steady_timer::time_point::max()),
                                           true});
  waiters_.push_back(w);
  for (;;) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->granted) co_return Guard(this, true);
  }
}

void AsyncRwLock::unlock(bool write) {
  if (write)
    writer_ = false;
  else
    --readers_;
  wake();
}

// Grants from the front until a writer blocks the way. With no holder and reader, reader, writer,
// reader queued, the two readers go in and readers_ is 2; the writer waits for both to unlock, and
// the last reader waits behind it.
void AsyncRwLock::wake() {
  while (!waiters_.empty() && !writer_) {
    auto w = waiters_.front();
    if (w->write) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
    if (w->write) return;
  }
}

}  // namespace velto
