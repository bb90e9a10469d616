#pragma once
// A child process in a pseudo terminal: `forkpty` opens the terminal with its
// window size and starts the program as the leader of a new session (so its
// process group is its own and a whole tree can be ended); `TIOCSWINSZ` on the
// master side resizes the window, which sends SIGWINCH to the foreground group.
//
// The master side is shared: the output is read through Asio on the runtime
// (`take_output_descriptor` gives a descriptor of its own), input is written
// and the window resized from blocking workers. Closing the master (when the
// last holder lets go) hangs the terminal up.
//
//   auto pty = platform::PtyChild::spawn(cmd, rows, cols);   // Result<PtyChild>
//   auto master = pty->master();                             // shared, for writes and resizes
//   master->write_all(bytes, std::chrono::seconds(10));
//   master->resize(rows, cols);
//   ExitStatus st = co_await pty->wait(executor);

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velto::platform {

// The daemon's side of a pseudo terminal. Thread-safe for writes and resizes;
// the descriptor is closed when the object goes.
class PtyMaster {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Writes every byte. The descriptor may be non-blocking (Asio reads a
  // duplicate of it), so a full input buffer is waited for, at most `limit`
  // in all. Errors: the OS error text, or "timed out".
  Status write_all(std::string_view bytes, std::chrono::milliseconds limit);
  // Sets the window size (rows and columns; pixels 0).
  Status resize(uint16_t rows, uint16_t cols);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class PtyChild {
 public:
  // Opens a pseudo terminal of `rows` x `cols` and starts `cmd` in it (its
  // stdin, stdout and stderr are the terminal; the stream modes and `input`
  // of the command are not used). The program is looked up like
  // `Child::spawn` does; the environment is `effective_environment(cmd)`.
  // Errors: "program not found: <program>", "pty: <OS error>" when the
  // terminal cannot be opened, else the OS error of the failed start (a
  // program that cannot be run, a missing working folder).
  static Result<PtyChild> spawn(const Command& cmd, uint16_t rows, uint16_t cols);

  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;
  ~PtyChild();

  int pid() const;
  const std::shared_ptr<PtyMaster>& master() const;
  // A new descriptor of the master side for reading (close-on-exec), or -1.
  int duplicate_master() const;

  // Waits for the exit without blocking the thread (pidfd readiness, else a
  // short poll). Safe to call again (returns the same status).
  awaitable<ExitStatus> wait(asio::any_io_executor ex);
  // Blocks the calling thread until the exit.
  ExitStatus wait_blocking();
  std::optional<ExitStatus> try_wait();

  // Sends SIGCONT to the program's process group while the program has not
  // been reaped (a group of a reaped program is never signalled). A program
  // that stopped itself, or that waits to be continued after it tried to
  // (a leader's orphaned group never stops), goes on; a running one gets the
  // signal as well (some draw their screen again on it).
  void continue_group();

  // Ends the child's process tree (blocks for at most ~2 s; run it off the runtime).
  Status kill_tree();

 private:
  struct State;
  explicit PtyChild(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace velto::platform
