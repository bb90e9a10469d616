#include "git/bounded_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace velto::git {

namespace {

// After the child exits, output still held open by a descendant is read for
// this long at most.
constexpr std::chrono::milliseconds kBoundedExitGrace{200};
// How long the end of a killed tree is awaited.
constexpr std::chrono::milliseconds kBoundedKillWait{3000};

struct BoundedReadState {
  std::size_t total = 0;
  std::size_t cap = 0;
  bool overflow = false;
};

awaitable<void> bounded_read_pipe(asio::posix::stream_descriptor* pipe, std::string& sink, BoundedReadState& st,
                                  asio::steady_timer& overflow_signal) {
  if (!pipe) co_return;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      const std::size_t room = st.cap > st.total ? st.cap - st.total : 0;
      if (n > room) {
        sink.append(buf, room);
        st.total += room;
        st.overflow = true;
        overflow_signal.cancel();
        co_return;
      }
      sink.append(buf, n);
      st.total += n;
    }
    if (ec) co_return;
  }
}

// How often the program is checked for an open that waits on a FIFO.
constexpr std::chrono::milliseconds kFifoWatchEvery{100};
// How long a program seen waiting on a FIFO has to leave after SIGTERM.
constexpr std::chrono::milliseconds kFifoTermWait{2000};

// Whether the process sits in the kernel's wait for the other end of a FIFO
// (an open that only a writer would end).
bool waiting_on_fifo(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string_view(buf, n) == "wait_for_partner";
}

}  // namespace

awaitable<Result<BoundedOutput>> run_bounded(platform::Command cmd, RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  cmd.stdin_mode = cmd.input ? platform::Stdio::pipe : platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  cmd.kill_on_drop = true;
  if (cmd.record_kind.empty() && limits.ledger_kind) cmd.record_kind = limits.ledger_kind;
  auto spawned = platform::Child::spawn(ex, cmd);
  if (!spawned) co_return std::move(spawned).take_error();
  platform::Child child = std::move(spawned).value();

  BoundedOutput out;
  BoundedReadState read_state;
  read_state.cap = limits.max_output;
  bool exited = false;
  platform::ExitStatus status;
  asio::steady_timer exit_signal(ex, asio::steady_timer::time_point::max());
  asio::steady_timer overflow_signal(ex, asio::steady_timer::time_point::max());

  auto feed_input = [&]() -> awaitable<void> {
    auto* in = child.stdin_pipe();
    if (!in) co_return;
    if (cmd.input && !cmd.input->empty()) {
      co_await asio::async_write(*in, asio::buffer(*cmd.input), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    in->close(ec);
  };
  auto io = [&]() -> awaitable<void> {
    co_await (bounded_read_pipe(child.stdout_pipe(), out.out, read_state, overflow_signal) &&
              bounded_read_pipe(child.stderr_pipe(), out.err, read_state, overflow_signal) && feed_input());
  };
  auto waiter = [&]() -> awaitable<void> {
    status = co_await child.wait();
    exited = true;
    exit_signal.cancel();
  };
  auto grace = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    co_await exit_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!exited) throw boost::system::system_error(asio::error::operation_aborted);
    asio::steady_timer t(ex, kBoundedExitGrace);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto overflow = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    co_await overflow_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!read_state.overflow) throw boost::system::system_error(asio::error::operation_aborted);
  };
  auto run = [&]() -> awaitable<void> { co_await ((io() || grace()) && waiter()); };
  // Seen waiting on a FIFO twice in a row (not a passing moment): ended.
  auto fifo_watch = [&]() -> awaitable<void> {
    asio::steady_timer tick(ex);
    for (int seen = 0; seen < 2;) {
      tick.expires_after(kFifoWatchEvery);
      co_await tick.async_wait(asio::use_awaitable);
      // Once it has exited, its number may already name another process.
      seen = !exited && waiting_on_fifo(child.pid()) ? seen + 1 : 0;
    }
    out.stalled_on_fifo = true;
  };

  asio::steady_timer deadline(ex, limits.timeout);
  co_await (run() || overflow() || fifo_watch() || deadline.async_wait(asio::use_awaitable));

  out.output_too_large = read_state.overflow;
  if (!exited) {
    if (!out.output_too_large) out.timed_out = true;
    if (out.stalled_on_fifo && !child.try_wait()) {
      // Asked first: git removes its lock files (index.lock) on SIGTERM, so
      // the repository is not left locked by a command ended mid-way.
      ::kill(child.pid(), SIGTERM);
      asio::steady_timer bound(ex, kFifoTermWait);
      auto w = co_await (child.wait() || bound.async_wait(asio::use_awaitable));
      if (w.index() == 0) {
        status = std::get<0>(w);
        exited = true;
      }
    }
    if (exited) {
      // Ended by the request above; its group may still hold helpers.
      (void)co_await child.kill_tree_async();
    } else if (auto done = child.try_wait()) {
      status = *done;
    } else {
      (void)co_await child.kill_tree_async();
      asio::steady_timer bound(ex, kBoundedKillWait);
      auto w = co_await (child.wait() || bound.async_wait(asio::use_awaitable));
      if (w.index() == 0) status = std::get<0>(w);
    }
  }
  out.exit_code = status.code;
  out.signal = status.signal;
  co_return out;
}

std::string limit_failure_text(const BoundedOutput& out, RunLimits limits) {
  if (out.stalled_on_fifo) return "stopped while opening a FIFO (a special file where a file was expected)";
  if (out.timed_out) {
    auto ms = limits.timeout.count();
    if (ms % 1000 != 0) return "timed out after " + std::to_string(ms) + " ms";
    return "timed out after " + std::to_string(ms / 1000) + " seconds";
  }
  if (out.output_too_large) return "output exceeded " + std::to_string(limits.max_output) + " bytes";
  return {};
}

}  // namespace velto::git
