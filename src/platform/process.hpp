#pragma once
// Child processes.
//
// A child is always started from an argv (never through a shell), with an
// explicit environment (by default `child_environment()`, so it never sees
// the daemon's token), in a working folder of the caller's choice, and in a
// process group of its own, so that its whole tree can be ended together.
// Every descriptor the daemon opens is close-on-exec and the child closes
// every descriptor above 2 before it runs, so no child inherits a socket, a
// lock file or another child's pipe.
//
// Usage, asynchronous (on the runtime thread):
//
//   platform::Command cmd{.program = "git", .args = {"status", "--porcelain"}};
//   cmd.cwd = repo;
//   auto out = co_await platform::run_capture(cmd, std::chrono::seconds(30));
//   if (!out) co_return err(out.error());             // could not start it
//   if (out->timed_out) ...                            // tree already ended
//   if (!out->success()) ... out->status_text() ...    // "exit code: 1" / "signal: 9 (SIGKILL)"
//
// Long-lived children (engine turns, app-servers):
//
//   auto child = platform::Child::spawn(executor, cmd);   // Result<Child>
//   co_await asio::async_write(*child->stdin_pipe(), ...);
//   co_await asio::async_read_until(*child->stdout_pipe(), buf, '\n', ...);
//   ExitStatus st = co_await child->wait();
//   child->kill_tree();   // ends the group and every descendant
//
// Dropping a `Child` that is still running does not end it (unless
// `kill_on_drop` was set); the process is reaped in the background so it
// never lingers as a zombie.
//
// A `Child` is used from one thread at a time (normally the runtime thread),
// and must not outlive the io_context its pipes belong to.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "platform/environment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

// What a child's standard stream is connected to.
enum class Stdio {
  null,     // /dev/null
  pipe,     // a pipe the daemon reads or writes
  inherit,  // the daemon's own stream
};

struct Command {
  // A bare name is looked up on the `PATH` of the child's environment (see
  // `find_executable`; relative folders there count from the daemon's working
  // folder, and the absolute path of the file found is run); a name with "/"
  // is used as it is.
  std::string program{};
  // argv[1..]; argv[0] is `program` unless `arg0` is set.
  std::vector<std::string> args{};
  std::optional<std::string> arg0{};

  // The environment's base: none means `child_environment()` taken at spawn
  // time. `env_changes` is applied on top (a value of none removes the
  // variable). The token variables are removed last, whatever the caller set.
  std::optional<EnvMap> env{};
  std::map<std::string, std::optional<std::string>> env_changes{};

  // The working folder; none keeps the daemon's. A child started in one also
  // gets `PWD` set to it (absolute), whatever the environment said.
  std::optional<std::filesystem::path> cwd{};

  // With `Child::spawn`, a pipe that nobody reads fills up and stalls the
  // child: set a stream the caller does not read to null (or inherit).
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;

  // For `run_capture`/`run_capture_blocking` only: bytes written to the
  // child's standard input, which is then closed (forces a stdin pipe).
  std::optional<std::string> input{};

  // For `run_capture` and `run_capture_blocking`: when standard output and
  // error together would pass this many bytes, nothing more is kept, the tree
  // is ended and `Output::output_overflow` is set (0: no cap).
  std::size_t max_output_bytes = 0;

  // Console policy bookkeeping (see storage/background_command.hpp): recorded,
  // never applied on this platform.
  std::uint32_t creation_flags = 0;

  // When set, dropping the `Child` ends its process tree.
  bool kill_on_drop = false;

  // When not empty, the child is recorded under this kind with the installed
  // child recorder (platform/child_record.hpp) from its start until it has
  // been reaped, so that a later run can end what a crashed daemon left.
  std::string record_kind{};
  // The workspace the child works for, with `record_kind`: what it leaves
  // running once it has ended (a dev server a turn's tool started) keeps its
  // record, as its mark, until it is gone, and ends with
  // `end_owner_leftovers` (process_mark.hpp) or the daemon's stop.
  std::string record_owner{};

  // Builder helpers.
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env_changes[std::move(name)] = std::move(value);
    return *this;
  }
  Command& remove_env(std::string name) {
    env_changes[std::move(name)] = std::nullopt;
    return *this;
  }
  Command& current_dir(std::filesystem::path p) {
    cwd = std::move(p);
    return *this;
  }
};

// How a child ended: an exit code, or the signal that ended it (then there
// is no exit code).
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};

  bool success() const { return code && *code == 0; }
  // "exit code: 0", "exit code: 1", "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

// "SIGKILL" for 9; "signal <n>" for an unknown number.
std::string signal_name(int sig);

// The working folder `cmd` gives its child as /proc shows it (absolute, its
// links resolved); empty when it keeps the daemon's.
std::string working_folder_of(const Command& cmd);

// The environment `cmd` would give its child (base, changes, `PWD` of the
// working folder, token removed).
EnvMap effective_environment(const Command& cmd);

class Child {
 public:
  // Starts the child. Errors: "program not found: <program>" when a bare name
  // is not on the search path, else the OS error text of the failed start
  // (for example a missing working folder).
  static Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // The daemon's ends of the pipes (null when the stream is not a pipe).
  // Close the stdin pipe (`stdin_pipe()->close()` or `close_stdin()`) to send EOF.
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();
  void close_stdin();

  // Waits for the exit without blocking the thread. Safe to call again after
  // the child was reaped (returns the same status), and from several waiters
  // at once; the wait does not need this handle to stay alive.
  awaitable<ExitStatus> wait();
  // Blocks the calling thread until the exit.
  ExitStatus wait_blocking();
  // The status when the child has exited (reaping it), none while it runs.
  std::optional<ExitStatus> try_wait();
  // True once the exit has been observed.
  bool exited() const;
  // True once the child has ended, also while its exit is still to be told
  // (a child under a keeper is a zombie until the keeper reaps it and tells
  // the exit, which on a loaded machine takes a moment).
  bool ended();

  // SIGKILL to the child alone. Success when it has already exited.
  Status kill();
  // Ends the child's group and every descendant (see kill_process_tree).
  // Success when it has already exited. Blocks for at most ~2 s.
  Status kill_tree();
  // The same without blocking the runtime thread (the wait runs on the
  // blocking pool).
  awaitable<Status> kill_tree_async();

 private:
  struct State;
  explicit Child(std::shared_ptr<State> s);
  static awaitable<ExitStatus> wait_for(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// What a finished capture run produced.
struct Output {
  std::optional<int> exit_code{};  // none when a signal ended it
  std::optional<int> signal{};
  std::string out{};
  std::string err{};
  bool timed_out = false;        // the time limit ran out and the tree was ended
  bool output_overflow = false;  // the output passed `max_output_bytes` and the tree was ended

  bool success() const { return !timed_out && !output_overflow && exit_code && *exit_code == 0; }
  ExitStatus status() const { return ExitStatus{exit_code, signal}; }
  // "exit code: N", "signal: 9 (SIGKILL)", "timed out" or "output too large".
  std::string status_text() const;
};

// Runs `cmd` to completion with its stdout and stderr captured (whatever the
// command's stream modes say) and `cmd.input` (if any) on stdin. When `limit`
// runs out, the whole tree is ended and `timed_out` is set. An error result
// means the child could not be started. After the child exits, output still
// arriving from descendants that hold the pipes open is collected for a
// short grace period only. When the calling coroutine is cancelled (for
// example by an outer time limit), the child's tree is ended.
awaitable<Result<Output>> run_capture(const Command& cmd, std::chrono::milliseconds limit);

// The same, blocking the calling thread (for use before the runtime starts
// or on the blocking pool). `started`, when given, is told the child's pid
// (which names its process group) as soon as it runs.
Result<Output> run_capture_blocking(const Command& cmd, std::chrono::milliseconds limit,
                                    const std::function<void(int pid)>& started = {});

// Ends a process tree: SIGKILL to the process group that `pid` leads (when it
// leads one, and it is not the daemon's own group) and to every descendant of
// `pid` found through /proc, including those that left the group. Success
// when `pid` is gone (exited or a zombie) afterwards; an already-gone `pid`
// is success too. Refuses pid 0, 1, negative pids, the daemon itself and its
// own group. Blocks for up to ~2 s while it waits for the root to go; use
// `kill_process_tree_async` on the runtime thread.
Status kill_process_tree(int pid);
awaitable<Status> kill_process_tree_async(int pid);
// The same, without the processes that carry the tree's mark and have left
// it (a job put in the background and orphaned): those of a Claude terminal
// are the user's own and outlive the terminal.
Status kill_process_tree_leaving_orphans(int pid);

// The tree of a child that leads the group `pgid`: every live member of the
// group and every descendant of theirs, those that left the group included
// (for example a command an engine started in a session of its own). Each
// is stopped (SIGSTOP) as it is found, so that the tree cannot grow while it
// is walked; end it with `end_stopped_tree` right after.
struct TreeMember {
  int pid = 0;
  int process_group = 0;
  int session = 0;
  std::uint64_t start_ticks = 0;
  std::string program;  // argv[0]; empty when unreadable
  std::string mark{};   // the mark it was found by; empty when none
};
std::vector<TreeMember> stop_group_tree(int pgid);
// SIGKILL to the group `pgid` and to every member of its tree. Does not wait.
void end_stopped_tree(int pgid, const std::vector<TreeMember>& tree);

// SIGKILL to every process left in the group that `pgid` names (children are
// started as leaders of their own group, so a child's pid names its group,
// also after the child itself has exited). Does not wait. Refuses 0, 1,
// negative ids and the daemon's own group; a group that is gone is success.
Status end_process_group(int pgid);

// Error text of a start whose bare program name is not on the search path.
inline constexpr std::string_view kProgramNotFoundPrefix = "program not found: ";

// Error texts of kill_process_tree.
inline constexpr std::string_view kRefuseSignalPrefix = "refusing to signal process ";
inline constexpr std::string_view kStillRunningPrefix = "process is still running after SIGKILL: ";

// True while a process with that id exists and is not a zombie.
bool process_alive(int pid);

// Hands a child of this process that nobody will wait for to the background
// reaper, so it does not stay a zombie once it exits; `record` (a
// `record_child` id, or 0) is forgotten once it has been reaped.
void reap_in_background(int pid, std::uint64_t record = 0);

}  // namespace velto::platform
