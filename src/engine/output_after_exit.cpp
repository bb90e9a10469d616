/*
 * Bounds how long a turn keeps reading its child's output, with two timers that lead to the same
 * cut. One starts when the child has exited, the other when wind_down is called, and the first to
 * run out does the work. Their coroutines run detached and share ownership of the state, so they
 * can outlive the object; stop() reaches them through a flag in that state.
 */
#include "engine/output_after_exit.hpp"

#include "platform/environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::engine {

std::chrono::milliseconds wind_down_after_result() {
  return platform::env_duration_ms("VELTO_WIND_DOWN_MS", kWindDownAfterResult);
}

struct OutputAfterExit::State {
  State(const asio::any_io_executor& ex, int pid, std::function<void()> close)
      : timer(ex), wind_timer(ex), pid(pid), close(std::move(close)) {}
  asio::steady_timer timer;
  asio::steady_timer wind_timer;
  bool winding = false;
  int pid;
  std::function<void()> close;
  bool stopped = false;
  bool cut = false;
};

// Ends what is left of the child's group and closes the turn's readers, once.
void OutputAfterExit::cut_output(State& st) {
  if (st.cut) return;
  st.cut = true;
  (void)platform::end_process_group(st.pid);
  // Moved out before the call, so the callback can itself lead to stop(), which clears st.close,
  // without destroying the function that is running.
  auto close = std::move(st.close);
  if (close) close();
}

OutputAfterExit::OutputAfterExit(const asio::any_io_executor& ex, platform::Child& child, std::function<void()> close,
                                 std::chrono::milliseconds grace)
    : state_(std::make_shared<State>(ex, child.pid(), std::move(close))) {
  auto exit = child.wait();
  auto watching = watch(state_, std::move(exit), grace);
  asio::co_spawn(ex, std::move(watching), asio::detached);
}

OutputAfterExit::~OutputAfterExit() { stop(); }

void OutputAfterExit::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  // Releases what the callback captured now, not when the last coroutine lets go of the state.
  state_->close = nullptr;
  state_->timer.cancel();
  state_->wind_timer.cancel();
}

void OutputAfterExit::wind_down(std::chrono::milliseconds bound) {
  if (state_->stopped || state_->winding) return;
  state_->winding = true;
  asio::co_spawn(state_->wind_timer.get_executor(), wind(state_, bound), asio::detached);
}

bool OutputAfterExit::cut() const { return state_->cut; }

awaitable<void> OutputAfterExit::watch(std::shared_ptr<State> st, awaitable<platform::ExitStatus> exit,
                                       std::chrono::milliseconds grace) {
  try {
    (void)co_await std::move(exit);
  } catch (const std::exception&) {
    co_return;
  }
  // stop() may have come while the child was still running, when this timer had no wait to cancel.
  if (st->stopped) co_return;
  st->timer.expires_after(grace);
  boost::system::error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Expiry and cancellation both resume here, so the flag decides, not the error code.
  if (st->stopped) co_return;
  cut_output(*st);
}

awaitable<void> OutputAfterExit::wind(std::shared_ptr<State> st, std::chrono::milliseconds bound) {
  st->wind_timer.expires_after(bound);
  boost::system::error_code ec;
  co_await st->wind_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (st->stopped) co_return;
  cut_output(*st);
}

}  // namespace velto::engine
