/*
 * Parks one coroutine as a stored completion handler until notify or notify_now resumes it. A
 * wake-up that finds no waiter sets a single flag, so several in a row release only one later
 * wait. Each signal is listed with its execution context from construction to destruction, which
 * lets the context's shutdown reach the handlers still parked.
 */
#include "server/connection_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <vector>

namespace velto::daemon {

// Knows every live signal of one execution context; on shutdown it drops the
// waiters, which ends the coroutines that hold their connections.
class ConnectionSignalService : public asio::execution_context::service {
 public:
  using key_type = ConnectionSignalService;
  static asio::execution_context::id id;

  explicit ConnectionSignalService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(ConnectionSignal* s) { live_.insert(s); }
  void remove(ConnectionSignal* s) { live_.erase(s); }

 private:
  void shutdown() override {
    // Taken out first: destroying a waiter may destroy other signals.
    std::vector<asio::any_completion_handler<void()>> dropped;
    for (auto* s : live_) {
      if (s->waiter_) dropped.push_back(std::move(*s->waiter_));
      s->waiter_.reset();
    }
    dropped.clear();
  }

  std::set<ConnectionSignal*> live_;
};

asio::execution_context::id ConnectionSignalService::id;

ConnectionSignal::ConnectionSignal(asio::any_io_executor ex)
    : ex_(ex), service_(&asio::use_service<ConnectionSignalService>(asio::query(ex, asio::execution::context))) {
  service_->add(this);
}

ConnectionSignal::~ConnectionSignal() { service_->remove(this); }

awaitable<void> ConnectionSignal::wait() {
  if (pending_) {
    pending_ = false;
    co_return;
  }
  // There is one slot: emplace would destroy a handler already parked here, so a second coroutine
  // must not wait at the same time.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void ConnectionSignal::notify() {
  if (!waiter_) {
    pending_ = true;
    return;
  }
  auto h = std::move(*waiter_);
  waiter_.reset();
  asio::post(ex_, std::move(h));
}

void ConnectionSignal::notify_now() {
  if (!waiter_) {
    pending_ = true;
    return;
  }
  // The slot is emptied before the call because the resumed coroutine may wait again at once or
  // destroy this signal; no member is touched afterwards.
  auto h = std::move(*waiter_);
  waiter_.reset();
  std::move(h)();
}

}  // namespace velto::daemon
