#pragma once
// Runs an outside program (git, gh) to its end with a time limit and a cap on
// the output it may produce. The program gets its arguments as an argv (never
// a shell), /dev/null as standard input unless the command carries input, and
// its own process group; when the time runs out or the output grows past the
// cap, the whole tree is ended, and so it is as soon as the program itself is
// seen waiting to open a FIFO (checked a few times a second).
//
//   platform::Command cmd = storage::background_command("gh");
//   cmd.args = {"pr", "list", "--json", "number"};
//   cmd.cwd = repo;
//   auto out = co_await git::run_bounded(std::move(cmd), git::kGhRunLimits);
//   if (!out) ...                  // could not start it: out.error()
//   if (out->timed_out) ...        // ended after the limit
//   if (out->output_too_large) ... // ended at the cap; out/err hold the first bytes
//   if (out->success()) ... out->out ...

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace velto::git {

struct RunLimits {
  std::chrono::milliseconds timeout;
  // Standard output and standard error together.
  std::size_t max_output;
  // Runs that wait on the network can outlive a crashed daemon by minutes:
  // they are listed in the engine-process ledger under this kind (none: not
  // listed), so the next start ends them. Every run is ended when the daemon
  // leaves by other ways (platform/child_groups.hpp).
  const char* ledger_kind = nullptr;
};

// Local git commands (reads, commits, checkouts, merges).
inline constexpr RunLimits kGitLocalRunLimits{std::chrono::minutes(2), std::size_t(256) << 20, nullptr};
// git commands that talk to a remote (fetch, pull, push, ls-remote).
inline constexpr RunLimits kGitNetworkRunLimits{std::chrono::minutes(10), std::size_t(256) << 20, "git-network"};
// The `gh` command line.
inline constexpr RunLimits kGhRunLimits{std::chrono::minutes(2), std::size_t(64) << 20, "gh"};

struct BoundedOutput {
  std::optional<int> exit_code{};  // none when a signal ended it
  std::optional<int> signal{};
  std::string out{};
  std::string err{};
  bool timed_out = false;         // the time limit ran out and the tree was ended
  bool output_too_large = false;  // the output passed the cap and the tree was ended
  // The program itself sat opening a FIFO (a special file in the place of one
  // it reads, such as a `.gitignore`), which waits for a writer for ever: its
  // tree was ended early. `timed_out` is set too.
  bool stalled_on_fifo = false;

  // Exit code 0 within both limits. A child ended by a signal has failed.
  bool success() const { return exit_code == 0 && !timed_out && !output_too_large; }
};

// Runs `cmd` with standard output and standard error captured. Standard
// input is /dev/null unless `cmd.input` is set. The error result means the
// child could not be started (the system's error text). When the calling
// coroutine is abandoned, the child's tree is ended.
awaitable<Result<BoundedOutput>> run_bounded(platform::Command cmd, RunLimits limits);

// "timed out after 120 seconds" / "output exceeded 268435456 bytes" /
// "stopped while opening a FIFO (a special file where a file was expected)";
// empty when no limit was reached.
std::string limit_failure_text(const BoundedOutput& out, RunLimits limits);

}  // namespace velto::git
