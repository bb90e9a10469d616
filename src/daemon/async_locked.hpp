#pragma once
// A value behind its own AsyncMutex. `co_await x.lock()` gives an access object
// that holds the lock while it lives and reaches the value with -> and *.

#include "common/async.hpp"

#include <utility>

namespace velto::daemon {

template <class T>
class AsyncLocked {
 public:
  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    T& get() const { return *value_; }
    void unlock() {
      guard_.release();
      value_ = nullptr;
    }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  awaitable<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }

  // Locks, copies the value and unlocks.
  awaitable<T> snapshot() {
    auto g = co_await mutex_.lock();
    co_return value_;
  }

  AsyncMutex& mutex() { return mutex_; }
  // Direct access without the lock: only for set-up before the state is shared.
  T& unsafe_value() { return value_; }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace velto::daemon
