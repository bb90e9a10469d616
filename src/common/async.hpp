#pragma once
// Small runtime helpers over Asio: the blocking-work pool, an async mutex for
// the single-threaded runtime and a reader-writer lock (time limits are in
// common/timeout.hpp).

#include "common/awaitable.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace velto {

// The pool that runs file scans, history scans, process snapshots and other
// blocking work, so it never runs on the runtime thread.
asio::thread_pool& blocking_pool();

// Hands `f` to the blocking pool and returns at once, for work nobody waits
// for (freeing a large value after its reply has gone out). Nothing happens
// when the pool has stopped.
void post_blocking(std::function<void()> f);

namespace detail {
// One piece of blocking work. The hand-off to the pool is one non-template
// function, so each caller's lambda type costs a small class, not a coroutine
// spawn of its own.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

// Runs `job` on the blocking pool and resumes the caller on its own executor;
// an exception thrown by the job is rethrown in the caller. The job is shared,
// so it stays alive even if the caller is destroyed while the pool runs it.
awaitable<void> run_pool_job(std::shared_ptr<PoolJob> job);

template <class F, class R>
class PoolCall final : public PoolJob {
 public:
  explicit PoolCall(F f) : f_(std::move(f)) {}
  void run() override { result_.emplace(f_()); }
  R take() { return std::move(*result_); }

 private:
  F f_;
  // An optional, so that results without a default value work too.
  std::optional<R> result_;
};

template <class F>
class PoolCall<F, void> final : public PoolJob {
 public:
  explicit PoolCall(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// An exception thrown by `f` is rethrown in the caller.
// Pass a named callable (`auto job = [..]{..}; co_await run_blocking(std::move(job));`):
// GCC 12 destroys a closure or aggregate prvalue twice when it is passed by
// value straight into a coroutine parameter.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto call = std::make_shared<detail::PoolCall<F, R>>(std::move(f));
  std::shared_ptr<detail::PoolJob> job = call;
  co_await detail::run_pool_job(std::move(job));
  if constexpr (!std::is_void_v<R>) co_return call->take();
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
  struct Waiter;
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
  struct Waiter;
  void unlock(bool write);
  void wake();

  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velto
