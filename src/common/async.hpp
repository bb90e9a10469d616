#pragma once
// Small runtime helpers over Asio: the blocking-work pool, an async mutex for
// the single-threaded runtime, and time limits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>

namespace velto {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// The pool that runs file scans, history scans, process snapshots and other
// blocking work, so it never runs on the runtime thread.
asio::thread_pool& blocking_pool();

namespace detail {
// The body that runs on the pool: a plain coroutine function that reaches the
// callable through a shared pointer. (GCC 12 destroys a closure or aggregate
// prvalue twice when it is passed by value to a coroutine, which is what
// handing a capturing coroutine lambda to co_spawn does.) The result travels in
// an optional so that results without a default value work too.
template <class R, class F>
awaitable<std::optional<R>> call_on_pool(std::shared_ptr<F> f) {
  co_return std::optional<R>((*f)());
}
template <class F>
awaitable<void> call_void_on_pool(std::shared_ptr<F> f) {
  (*f)();
  co_return;
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// An exception thrown by `f` is rethrown in the caller.
// Pass a named callable (`auto job = [..]{..}; co_await run_blocking(std::move(job));`):
// a capturing lambda written inline in the co_await expression hits the same
// GCC 12 fault in the caller's own frame.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto fn = std::make_shared<F>(std::move(f));
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(blocking_pool().get_executor(), detail::call_void_on_pool<F>(std::move(fn)),
                            asio::use_awaitable);
  } else {
    auto out = co_await asio::co_spawn(blocking_pool().get_executor(),
                                       detail::call_on_pool<R, F>(std::move(fn)), asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Races `op` against a timer. Returns none when the time ran out (the
// operation is cancelled).
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// A mutex for coroutines on one single-threaded io_context. Lock order is FIFO.
// Not thread-safe: use it only from the runtime thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const { return locked_; }

 private:
  friend class Guard;
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  void unlock();

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A reader-writer lock for coroutines on one single-threaded io_context.
// Writers are not starved: once a writer waits, new readers queue behind it.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool write) : l_(l), write_(write) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), write_(o.write_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
        write_ = o.write_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock(write_);
    }

   private:
    AsyncRwLock* l_ = nullptr;
    bool write_ = false;
  };

  awaitable<Guard> read();
  awaitable<Guard> write();

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool write;
    bool granted = false;
  };
  void unlock(bool write);
  void wake();

  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velto
