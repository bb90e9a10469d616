#include "engine/output_after_exit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::engine {

struct OutputAfterExit::State {
  State(const asio::any_io_executor& ex, int pid, std::function<void()> close)
      : timer(ex), pid(pid), close(std::move(close)) {}
  asio::steady_timer timer;
  int pid;
  std::function<void()> close;
  bool stopped = false;
  bool cut = false;
};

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
  state_->close = nullptr;
  state_->timer.cancel();
}

bool OutputAfterExit::cut() const { return state_->cut; }

awaitable<void> OutputAfterExit::watch(std::shared_ptr<State> st, awaitable<platform::ExitStatus> exit,
                                       std::chrono::milliseconds grace) {
  try {
    (void)co_await std::move(exit);
  } catch (const std::exception&) {
    co_return;
  }
  if (st->stopped) co_return;
  st->timer.expires_after(grace);
  boost::system::error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (st->stopped) co_return;
  st->cut = true;
  (void)platform::end_process_group(st->pid);
  auto close = std::move(st->close);
  if (close) close();
}

}  // namespace velto::engine
