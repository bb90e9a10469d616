#pragma once
// The output of an engine child can outlive the child: a grandchild that
// inherited it (a server a tool started, a hook left running) keeps it open
// after the child has exited, and a reader waiting for its end would wait for
// the grandchild. A turn therefore watches its child: once the child has
// exited, the turn reads what is left for a short grace, then the child's
// process group is ended and the turn's readers are closed, and the turn
// finishes with the child's own outcome.

#include "common/awaitable.hpp"
#include "platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace velto::engine {

inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{2000};
// How long a child may run on after its result line before its group is
// ended (`VELTO_WIND_DOWN_MS` overrides it).
inline constexpr std::chrono::milliseconds kWindDownAfterResult{5000};
std::chrono::milliseconds wind_down_after_result();

class OutputAfterExit {
 public:
  // Starts watching `child` (the handle need not outlive the watch). Once the
  // child has exited and `grace` has passed without `stop()`, the child's
  // process group is ended and `close` runs: it closes the turn's readers, so
  // that a pending read returns.
  OutputAfterExit(const asio::any_io_executor& ex, platform::Child& child, std::function<void()> close,
                  std::chrono::milliseconds grace = kOutputGraceAfterExit);
  OutputAfterExit(const OutputAfterExit&) = delete;
  OutputAfterExit& operator=(const OutputAfterExit&) = delete;
  // Stops the watch.
  ~OutputAfterExit();

  // The output ended by itself (or the turn ends the child otherwise):
  // nothing more to do.
  void stop();
  // The turn has its result: the child may run on for `bound` (its output
  // still read), then its process group is ended and `close` runs, whether
  // or not the child has exited. Later calls change nothing.
  void wind_down(std::chrono::milliseconds bound = wind_down_after_result());
  // True when the grace or the wind-down ran out and the readers were closed: a read error
  // that follows is the end of the output, not a fault.
  bool cut() const;

 private:
  struct State;
  static awaitable<void> watch(std::shared_ptr<State> st, awaitable<platform::ExitStatus> exit,
                               std::chrono::milliseconds grace);
  static awaitable<void> wind(std::shared_ptr<State> st, std::chrono::milliseconds bound);
  static void cut_output(State& st);
  std::shared_ptr<State> state_;
};

}  // namespace velto::engine
