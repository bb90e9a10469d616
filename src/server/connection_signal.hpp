#pragma once
// A wake-up for one coroutine of a connection, on the runtime thread only.
//
// Unlike a timer-based waker, `notify_now` resumes the waiting coroutine
// inside the caller, with no trip through the scheduler's queue; use it only
// from a completion handler that the scheduler itself runs (never from inside
// another coroutine of the same connection). `notify` hands the resumption to
// the scheduler instead. A notify with nobody waiting is remembered for the
// next `wait`.
//
// A waiting coroutine owns its connection, and the connection owns this
// signal: the signal registers with its execution context so that shutting
// the context down drops a waiter that was never woken, as Asio does with
// its own pending operations.

#include "common/async.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <optional>

namespace velto::daemon {

class ConnectionSignal {
 public:
  explicit ConnectionSignal(asio::any_io_executor ex);
  ~ConnectionSignal();
  ConnectionSignal(const ConnectionSignal&) = delete;
  ConnectionSignal& operator=(const ConnectionSignal&) = delete;

  awaitable<void> wait();
  void notify();
  void notify_now();
  bool waiting() const { return waiter_.has_value(); }

 private:
  friend class ConnectionSignalService;
  asio::any_io_executor ex_;
  class ConnectionSignalService* service_;
  std::optional<asio::any_completion_handler<void()>> waiter_;
  bool pending_ = false;
};

}  // namespace velto::daemon
