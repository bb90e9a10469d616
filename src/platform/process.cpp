#include "platform/process.hpp"
#include "common/async.hpp"

#include "platform/child_groups.hpp"
#include "platform/child_record.hpp"
#include "platform/child_support.hpp"
#include "platform/keeper.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace velto::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Output that descendants keep sending after the child itself exited is
// collected for this long at most.
constexpr std::chrono::milliseconds kAfterExitGrace{200};
// Time limits beyond this are treated as this (no clock overflow).
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// How long kill_process_tree waits for the root to go. SIGKILL cannot be
// refused, but on a loaded machine a large process may take seconds to be torn
// down; a shorter wait would report a stop that is under way as failed (and a
// runtime replacement would roll back to the runtime it had just ended).
constexpr std::chrono::milliseconds kKillWait{10000};

void ignore_sigpipe_once() {
  // Writing to a child's pipe after it exited must give EPIPE, not end the
  // daemon. Children get default dispositions back at spawn.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor above the standard ones so that the child's dup2 of
// one pipe cannot overwrite another.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

// Descriptors of a freshly started child, owned by the caller.
struct RawChild {
  int pid = -1;
  int in = -1;   // daemon's write end of the child's stdin
  int out = -1;  // daemon's read end of the child's stdout
  int err = -1;  // daemon's read end of the child's stderr
  int pidfd = -1;
  std::uint64_t record = 0;  // its child record (0: none)
  std::string mark;          // the mark its descendants inherit
  // Started under a keeper (keeper.hpp): the keeper's pid and the daemon's
  // end of its status descriptor, which tells the child's exit.
  int keeper = -1;
  int keeper_status = -1;
};

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = lift_fd(fds[0]);
    w = lift_fd(fds[1]);
    return r >= 0 && w >= 0;
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

// Tests stop the daemon while a child has started but is not listed yet:
// `VELTO_TEST_HOLD_CHILD_START` names a file, and until it exists every start
// waits there, having written its child's pid to "<file>.held".
void hold_started_child_for_tests(int pid) {
  static const std::optional<std::string> release = env_get_non_empty("VELTO_TEST_HOLD_CHILD_START");
  if (!release) return;
  std::error_code ec;
  if (std::filesystem::exists(*release, ec)) return;
  const std::string held = *release + ".held";
  if (FILE* f = std::fopen((held + ".tmp").c_str(), "w")) {
    std::fprintf(f, "%d\n", pid);
    std::fclose(f);
    std::filesystem::rename(held + ".tmp", held, ec);
  }
  while (!std::filesystem::exists(*release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reads a keeper's status descriptor without blocking: the child's wait
// status once it has been told; an end of file (the keeper was ended before
// it could tell) gives none and sets `ended`.
std::optional<int> read_keeper_status(int fd, bool& ended) {
  ended = false;
  for (;;) {
    std::uint32_t message[2] = {0, 0};
    const ssize_t r = ::read(fd, message, sizeof message);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;  // nothing yet
    if (r == 0 || r != static_cast<ssize_t>(sizeof message)) {
      ended = true;
      return std::nullopt;
    }
    if (message[0] == kKeeperChildStatus) return static_cast<int>(message[1]);
  }
}

// Reaps children whose handles were dropped while they still ran, so they do
// not stay zombies, and the keepers once they leave. One thread, started on
// first use.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // never destroyed: its thread outlives statics
    return *r;
  }
  // `status_fd`: the child runs under a keeper, which tells its end there
  // (taken over; the keeper itself is adopted on its own).
  void adopt(int pid, std::uint64_t record, int status_fd = -1) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(Adopted{pid, record, status_fd});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Adopted {
    int pid;
    std::uint64_t record;
    int status_fd;
  };
  static bool gone(const Adopted& a) {
    int st = 0;
    if (a.status_fd >= 0) {
      bool ended = false;
      if (read_keeper_status(a.status_fd, ended) || ended) {
        ::close(a.status_fd);
        // Left to the daemon when its keeper was ended first.
        (void)::waitpid(a.pid, &st, WNOHANG);
        return true;
      }
      return false;
    }
    pid_t r = ::waitpid(a.pid, &st, WNOHANG);
    const bool done = r == a.pid || (r < 0 && errno == ECHILD);
    if (done && a.record == 0) keeper_gone(a.pid);
    return done;
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !pids_.empty(); });
      std::vector<std::uint64_t> ended;
      std::erase_if(pids_, [&](const Adopted& a) {
        const bool done = gone(a);
        if (done && a.record) ended.push_back(a.record);
        return done;
      });
      if (!ended.empty()) {
        // The recorder writes a file: not while the list is locked.
        lock.unlock();
        for (auto id : ended) forget_child(id);
        lock.lock();
      }
      if (!pids_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Adopted> pids_;
  bool started_ = false;
};

// Reads exactly `size` bytes, or what there is up to an end of file; -1 on an
// error.
ssize_t read_full(int fd, void* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// A pipe whose ends lie above the keeper's descriptors, so that placing one
// of them cannot overwrite another.
bool open_high_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.r = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  p.w = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  ::close(fds[1]);
  return p.r >= 0 && p.w >= 0;
}

// Its pid, or an error text once the start has failed. The keeper (already
// reaped or handed to the reaper) is the caller's no more.
Result<int> hear_keepers_child(int keeper, int status_fd, int start_fd) {
  std::uint32_t message[2] = {0, 0};
  const ssize_t got = read_full(status_fd, message, sizeof message);
  int child = -1;
  if (got == static_cast<ssize_t>(sizeof message) && message[0] == kKeeperChildPid) child = static_cast<int>(message[1]);
  std::uint32_t start_error = 0;
  const ssize_t failed = read_full(start_fd, &start_error, sizeof start_error);
  if (child > 1 && failed == 0) return child;
  // The command did not start: the keeper leaves once it has reaped it.
  (void)waitpid_blocking(keeper);
  if (failed == static_cast<ssize_t>(sizeof start_error) && start_error != 0)
    return err(os_error_text(static_cast<int>(start_error)));
  return err(os_error_text(ECHILD));
}

Result<RawChild> spawn_raw(const Command& cmd, Stdio in_mode, Stdio out_mode, Stdio err_mode, bool kept = false) {
  ignore_sigpipe_once();
  EnvMap env = effective_environment(cmd);
  const std::string mark = new_process_mark();
  env[std::string(kProcessMarkVariable)] = mark;

  auto exe = resolve_program_path(cmd, env);
  if (!exe) return std::move(exe).take_error();

  Pipe pin, pout, perr;
  if (in_mode == Stdio::pipe && !pin.open()) return err(os_error_text(errno));
  if (out_mode == Stdio::pipe && !pout.open()) return err(os_error_text(errno));
  if (err_mode == Stdio::pipe && !perr.open()) return err(os_error_text(errno));

  FileActions fa;
  auto stream = [&](Stdio mode, int child_end, int target, int null_flags) {
    switch (mode) {
      case Stdio::pipe:
        ::posix_spawn_file_actions_adddup2(&fa.fa, child_end, target);
        break;
      case Stdio::null:
        ::posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::inherit:
        break;
    }
  };
  stream(in_mode, pin.r, 0, O_RDONLY);
  stream(out_mode, pout.w, 1, O_WRONLY);
  stream(err_mode, perr.w, 2, O_WRONLY);
  // A child of a workspace runs under a keeper of its own, which gets its
  // two descriptors too.
  Pipe keeper_status, keeper_start;
  if (kept) {
    if (!open_high_pipe(keeper_status) || !open_high_pipe(keeper_start)) return err(os_error_text(errno));
    ::posix_spawn_file_actions_adddup2(&fa.fa, keeper_status.w, kKeeperStatusFd);
    ::posix_spawn_file_actions_adddup2(&fa.fa, keeper_start.w, kKeeperStartFd);
  }
  // Nothing above the standard streams reaches the child, close-on-exec or not.
  ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, kept ? kKeeperStartFd + 1 : 3);
  if (cmd.cwd) ::posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd->c_str());

  SpawnAttr attr;
  sigset_t empty, all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr.attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr.attr, &all);
  ::posix_spawnattr_setpgroup(&attr.attr, 0);
  ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  if (kept) {
    argv_store.emplace_back(kKeeperTitle);
    argv_store.emplace_back(kKeeperFlag);
    argv_store.push_back(*exe);
  }
  argv_store.push_back(cmd.arg0.value_or(cmd.program));
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  env_store.reserve(env.size());
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Until the child is listed, a daemon that begins to leave waits for it.
  ChildStartGuard start;
  if (!start.allowed()) return err(kDaemonLeavingText);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kept ? keeper_program() : exe->c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return err(os_error_text(rc));
  RawChild raw;
  if (kept) {
    close_fd(keeper_status.w);
    close_fd(keeper_start.w);
    auto child = hear_keepers_child(pid, keeper_status.r, keeper_start.r);
    if (!child) return std::move(child).take_error();
    raw.keeper = pid;
    raw.keeper_status = std::exchange(keeper_status.r, -1);
    pid = *child;
    // The keeper is reaped once it has no child left; it is no leftover.
    note_keeper(raw.keeper);
    Reaper::instance().adopt(raw.keeper, 0);
  }
  hold_started_child_for_tests(pid);

  raw.pid = pid;
  raw.in = std::exchange(pin.w, -1);
  raw.out = std::exchange(pout.r, -1);
  raw.err = std::exchange(perr.r, -1);
  if (!kept) raw.pidfd = open_pidfd(pid);
  raw.record = record_child(pid, *exe, cmd.record_kind, mark, cmd.record_owner);
  if (kept) set_child_keeper(raw.record, raw.keeper);
  raw.mark = mark;
  return raw;
}

// Sends SIGKILL to the tree without waiting for it to go; answers its members.
std::set<int> signal_tree(int pid, const std::string& mark);
// Ends the tree and waits for every member to go (see kill_process_tree).
Status kill_marked_tree(int pid, const std::string& mark);
// Ends every process that carries `mark` and waits for them to go.
void end_marked_processes_waiting(const std::string& mark);

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

std::string ExitStatus::to_string() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal) + " (" + signal_name(*signal) + ")";
  return "exit status unknown";
}

std::string Output::status_text() const {
  if (timed_out) return "timed out";
  if (output_overflow) return "output too large";
  return status().to_string();
}

std::string working_folder_of(const Command& cmd) {
  if (!cmd.cwd) return {};
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(*cmd.cwd, ec), ec);
  return ec ? std::string() : folder.string();
}

EnvMap effective_environment(const Command& cmd) {
  EnvMap env = cmd.env ? *cmd.env : child_environment();
  for (const auto& [k, v] : cmd.env_changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // A child started in a working folder is told so in PWD too: some command
  // lines (opencode) take their project folder from PWD rather than from
  // their actual working directory.
  if (cmd.cwd && !cmd.cwd->empty()) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(*cmd.cwd, ec);
    if (ec) folder = *cmd.cwd;
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    env["PWD"] = std::move(text);
  }
  strip_daemon_token(env);
  // A name with "=" or NUL cannot be passed to a child.
  std::erase_if(env, [](const auto& kv) {
    return kv.first.empty() || kv.first.find('=') != std::string::npos ||
           kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos;
  });
  return env;
}

// ---------------------------------------------------------------------------
// Child

struct Child::State {
  asio::any_io_executor ex;
  int pid = -1;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  std::optional<asio::posix::stream_descriptor> pidfd;
  // Under a keeper: its status descriptor, which tells the exit (the child is
  // the keeper's, not the daemon's, to wait for).
  std::optional<asio::posix::stream_descriptor> keeper_status;
  // The keeper was ended before it told the exit: the child, if it still
  // runs, is handed to the daemon (its subreaper) in a moment.
  std::optional<Clock::time_point> keeper_lost_at;
  std::optional<ExitStatus> status;
  bool kill_on_drop = false;
  std::uint64_t record = 0;
  std::string mark;

  void set_status(ExitStatus st) {
    status = st;
    if (keeper_status) {
      boost::system::error_code ec;
      keeper_status->close(ec);
      keeper_status.reset();
    }
    forget_child(std::exchange(record, 0));
  }

  std::optional<ExitStatus> poll_exit() {
    if (status) return status;
    if (keeper_status) {
      bool ended = false;
      if (auto st = read_keeper_status(keeper_status->native_handle(), ended)) {
        set_status(decode_wait_status(*st));
        return status;
      }
      if (!ended) return std::nullopt;
      boost::system::error_code ec;
      keeper_status->close(ec);
      keeper_status.reset();
      keeper_lost_at = Clock::now();
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      set_status(decode_wait_status(st));
    } else if (r < 0 && errno == ECHILD) {
      // Not handed over yet by the keeper's end.
      if (keeper_lost_at && Clock::now() - *keeper_lost_at < std::chrono::seconds(2) && ::kill(pid, 0) == 0)
        return std::nullopt;
      set_status(ExitStatus{});  // reaped elsewhere: the status is unknown
    }
    return status;
  }

  ~State() {
    if (status || pid <= 0) return;
    if (kill_on_drop) signal_tree(pid, mark);
    if (poll_exit()) return;
    if (keeper_status) {
      Reaper::instance().adopt(pid, std::exchange(record, 0), keeper_status->release());
      keeper_status.reset();
    } else {
      Reaper::instance().adopt(pid, std::exchange(record, 0));
    }
  }
};

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::spawn(const asio::any_io_executor& ex, const Command& cmd) {
  auto raw = spawn_raw(cmd, cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode, !cmd.record_owner.empty());
  if (!raw) return std::move(raw).take_error();
  auto s = std::make_shared<State>();
  s->ex = ex;
  s->pid = raw->pid;
  s->kill_on_drop = cmd.kill_on_drop;
  s->record = raw->record;
  s->mark = raw->mark;
  if (raw->in >= 0) s->in.emplace(ex, raw->in);
  if (raw->out >= 0) s->out.emplace(ex, raw->out);
  if (raw->err >= 0) s->err.emplace(ex, raw->err);
  if (raw->pidfd >= 0) s->pidfd.emplace(ex, raw->pidfd);
  if (raw->keeper_status >= 0) {
    ::fcntl(raw->keeper_status, F_SETFL, ::fcntl(raw->keeper_status, F_GETFL) | O_NONBLOCK);
    s->keeper_status.emplace(ex, raw->keeper_status);
  }
  return Child(std::move(s));
}

int Child::pid() const { return s_->pid; }

asio::posix::stream_descriptor* Child::stdin_pipe() { return s_->in ? &*s_->in : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return s_->out ? &*s_->out : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return s_->err ? &*s_->err : nullptr; }

void Child::close_stdin() {
  if (s_->in) {
    boost::system::error_code ec;
    s_->in->close(ec);
    s_->in.reset();
  }
}

// The state is taken now, not when the wait first runs, so the handle may go
// away meanwhile.
awaitable<ExitStatus> Child::wait() { return wait_for(s_); }

awaitable<ExitStatus> Child::wait_for(std::shared_ptr<State> s) {
  for (;;) {
    if (auto st = s->poll_exit()) co_return *st;
    if (s->keeper_status) {
      boost::system::error_code ec;
      co_await s->keeper_status->async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
      // Another look at the child (try_wait) may have read the exit, or the
      // keeper's end, and closed the descriptor under this wait: the loop
      // then finds what it read.
      if (ec == asio::error::operation_aborted && !s->status && s->keeper_status) throw boost::system::system_error(ec);
      if (ec) {
        asio::steady_timer t(s->ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    } else if (s->pidfd) {
      boost::system::error_code ec;
      co_await s->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        // The pidfd cannot be waited on: fall back to polling.
        s->pidfd.reset();
      }
    } else {
      asio::steady_timer t(s->ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

ExitStatus Child::wait_blocking() {
  if (s_->status) return *s_->status;
  while (s_->keeper_status && !s_->poll_exit()) {
    pollfd p{s_->keeper_status->native_handle(), POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
  if (s_->status) return *s_->status;
  s_->set_status(waitpid_blocking(s_->pid));
  return *s_->status;
}

std::optional<ExitStatus> Child::try_wait() { return s_->poll_exit(); }

bool Child::exited() const { return s_->status.has_value(); }

bool Child::ended() { return s_->poll_exit().has_value() || !process_alive(s_->pid); }

Status Child::kill() {
  if (s_->poll_exit()) return {};
  if (::kill(s_->pid, SIGKILL) != 0 && errno != ESRCH) return err(os_error_text(errno));
  return {};
}

Status Child::kill_tree() {
  // What the child started may outlive it: its mark still finds that.
  if (s_->poll_exit()) {
    end_marked_processes_waiting(s_->mark);
    return {};
  }
  return kill_marked_tree(s_->pid, s_->mark);
}

awaitable<Status> Child::kill_tree_async() {
  auto s = s_;
  if (s->poll_exit()) {
    auto job = [mark = s->mark] { end_marked_processes_waiting(mark); };
    co_await run_blocking(std::move(job));
    co_return Status{};
  }
  auto job = [pid = s->pid, mark = s->mark] { return kill_marked_tree(pid, mark); };
  co_return co_await run_blocking(std::move(job));
}

// ---------------------------------------------------------------------------
// Process trees

void reap_in_background(int pid, std::uint64_t record) {
  if (pid > 0) {
    Reaper::instance().adopt(pid, record);
  } else {
    forget_child(record);
  }
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto info = read_proc_stat(pid);
  if (!info) return ::kill(pid, 0) == 0 || errno == EPERM;
  return info->state != 'Z' && info->state != 'X';
}

namespace {

bool may_signal(int pid) { return pid > 1 && pid != ::getpid(); }

bool live_state(char state) { return state != 'Z' && state != 'X'; }

// The groups and sessions the tree may take whole, each with the earliest
// start tick of the members it takes (see TreeSeed): not the daemon's own;
// led by a member of the tree, by the daemon's own child that has not been
// reaped (a zombie), or by a process recorded as the daemon's that has ended.
// One whose leader has merely ended, or that a process outside the tree
// leads, is left alone.
template <class Seen>
std::optional<std::uint64_t> may_take(int id, int own, const std::map<int, Seen>& seen,
                                      const std::map<int, TreeMember>& tree,
                                      const std::map<int, std::uint64_t>& identities) {
  if (id <= 1 || id == own || id == ::getpid()) return std::nullopt;
  if (tree.count(id) > 0) return 0;
  auto leader = seen.find(id);
  if (leader != seen.end() && live_state(leader->second.st.state)) return std::nullopt;
  if (leader != seen.end() && leader->second.st.ppid == ::getpid()) return leader->second.st.start_ticks;
  if (auto recorded = identities.find(id); recorded != identities.end()) {
    // Gone, or a zombie of another parent: it must be the recorded one.
    if (leader == seen.end() || leader->second.st.start_ticks == recorded->second) return recorded->second;
  }
  return std::nullopt;
}

// How long the walk waits before it reads again an environment that showed
// empty, and how many rounds it makes at most (a round lists the processes
// that started since the last one).
constexpr std::chrono::milliseconds kEmptyEnvironmentPause{5};
constexpr int kMostWalkRounds = 16;

}  // namespace

std::vector<TreeMember> stop_process_tree(const TreeSeed& seed) {
  std::map<int, TreeMember> tree;
  const int own_group = ::getpgrp();
  const int own_session = ::getsid(0);
  const int self = ::getpid();
  std::set<int> seed_groups;
  for (int g : seed.groups)
    if (g > 1 && g != own_group) seed_groups.insert(g);
  const std::set<int> seed_roots(seed.roots.begin(), seed.roots.end());
  const std::map<int, std::uint64_t> identities(seed.identities.begin(), seed.identities.end());
  const bool by_mark = !seed.marks.empty() || !seed.mark_prefix.empty();
  // A bare pid (a process this daemon did not start) is taken with its
  // descendants only.
  const bool whole = by_mark || !seed_groups.empty() || !identities.empty() || seed.own_children;
  auto marked = [&](const std::string& mark) {
    if (mark.empty()) return false;
    if (!seed.mark_prefix.empty() && mark.starts_with(seed.mark_prefix)) return true;
    return std::find(seed.marks.begin(), seed.marks.end(), mark) != seed.marks.end();
  };
  auto seeded = [&](const ProcStat& st) {
    if (seed_groups.count(st.pgid) || seed_roots.count(st.pid)) return true;
    if (seed.own_children && st.ppid == self) return true;
    auto id = identities.find(st.pid);
    return id != identities.end() && id->second == st.start_ticks;
  };

  // Each process is read when it is first listed: its stat line, and, when
  // it may carry a mark, its environment. One that cannot carry one (a
  // kernel thread, a zombie, one whose environment cannot be read: gone, or
  // not ours to read) is not read again; one whose environment shows empty
  // (as for a moment in the middle of an exec, or for good after `env -i`)
  // is read once more after a pause. Whatever carries no mark may still be a
  // member: a descendant of one, or in a group or session the tree takes.
  enum class Mark { no, yes, again };
  struct Seen {
    ProcStat st;
    Mark mark = Mark::no;
    std::string value{};
  };
  std::map<int, Seen> seen;
  auto read_mark = [&](Seen& s) {
    auto env = read_proc_environ_value(s.st.pid, kProcessMarkVariable);
    if (!env) return Mark::no;
    if (env->empty) return Mark::again;
    if (!marked(env->value.value_or(""))) return Mark::no;
    s.value = *env->value;
    return Mark::yes;
  };
  // Stat lines read a moment ago are used as they are for the first round.
  std::map<int, ProcStat> known = seed.stats;

  // Keepers walked through (see `add`).
  std::set<int> passed;
  bool again = false;
  for (int round = 0; round < kMostWalkRounds; ++round) {
    if (again) std::this_thread::sleep_for(kEmptyEnvironmentPause);
    // Forget what is no longer listed, read what is new.
    const std::vector<int> listed = list_pids();
    const std::set<int> now(listed.begin(), listed.end());
    std::erase_if(seen, [&](const auto& kv) { return !now.count(kv.first); });
    bool grew = false;
    auto add = [&](const Seen& s) {
      const ProcStat& st = s.st;
      if (!may_signal(st.pid) || tree.count(st.pid) || passed.count(st.pid)) return false;
      // One of this daemon's own keepers is walked through, never ended: what
      // lies below it is taken, and it leaves by itself once that is gone,
      // after telling how its command ended.
      if (is_own_keeper(st.pid)) {
        passed.insert(st.pid);
        grew = true;
        return true;
      }
      TreeMember m{st.pid, st.pgid, st.sid, st.start_ticks, {}, s.value};
      if (auto argv = read_proc_cmdline(st.pid); argv && !argv->empty()) m.program = argv->front();
      tree.emplace(st.pid, std::move(m));
      ::kill(st.pid, SIGSTOP);
      grew = true;
      return true;
    };
    const bool recheck = again;
    again = false;
    for (int pid : listed) {
      auto it = seen.find(pid);
      if (it == seen.end()) {
        std::optional<ProcStat> st;
        if (auto k = known.find(pid); k != known.end()) {
          st = std::move(k->second);
        } else {
          st = read_proc_stat(pid);
        }
        if (!st) continue;
        Seen s{std::move(*st), Mark::no};
        const bool candidate =
            by_mark && live_state(s.st.state) && !s.st.kernel_thread() && !seeded(s.st);
        if (candidate) s.mark = read_mark(s);
        it = seen.emplace(pid, std::move(s)).first;
      } else if (recheck && it->second.mark == Mark::again) {
        it->second.mark = read_mark(it->second);
        if (it->second.mark == Mark::again) it->second.mark = Mark::no;
      }
      if (it->second.mark == Mark::again) again = true;
    }
    known.clear();
    for (const auto& [pid, s] : seen) {
      if (!live_state(s.st.state)) continue;
      if (seeded(s.st) || s.mark == Mark::yes) add(s);
    }
    // Descendants however deep, and the groups and sessions of the members:
    // repeat until a pass adds nobody.
    for (bool more = true; more;) {
      more = false;
      std::map<int, std::uint64_t> groups, sessions;
      for (int g : seed_groups) groups.emplace(g, 0);
      for (const auto& [pid, m] : tree) {
        if (!whole) break;
        if (auto from = may_take(m.process_group, own_group, seen, tree, identities)) groups.emplace(m.process_group, *from);
        if (auto from = may_take(m.session, own_session, seen, tree, identities)) sessions.emplace(m.session, *from);
      }
      auto in = [](const std::map<int, std::uint64_t>& taken, int id, std::uint64_t start) {
        auto it = taken.find(id);
        return it != taken.end() && start >= it->second;
      };
      for (const auto& [pid, s] : seen) {
        if (tree.count(pid) || passed.count(pid) || !live_state(s.st.state)) continue;
        if (tree.count(s.st.ppid) || passed.count(s.st.ppid) || in(groups, s.st.pgid, s.st.start_ticks) ||
            in(sessions, s.st.sid, s.st.start_ticks))
          more |= add(s);
      }
    }
    // A member stopped only now may have started a child since it was read:
    // another round lists it. Nothing grew and nothing is left to read again: done.
    if (!grew && !again) break;
  }
  std::vector<TreeMember> out;
  out.reserve(tree.size());
  for (auto& [pid, m] : tree) out.push_back(std::move(m));
  return out;
}

namespace {

std::set<int> signal_tree(int pid, const std::string& mark) {
  if (!may_signal(pid)) return {};
  pid_t own_group = ::getpgrp();
  pid_t group = ::getpgid(pid);
  TreeSeed seed;
  seed.roots = {pid};
  if (group == pid && group != own_group && group > 1) seed.groups = {group};
  if (!mark.empty()) seed.marks = {mark};
  auto tree = stop_process_tree(seed);
  end_stopped_tree(seed.groups.empty() ? 0 : group, tree);
  std::set<int> members;
  for (const auto& m : tree) members.insert(m.pid);
  return members;
}

std::set<int> wait_tree_gone(std::set<int> tree) { return wait_members_gone(std::move(tree)); }

// end_marked_processes, then waits for what it ended.
void end_marked_processes_waiting(const std::string& mark) {
  if (mark.empty()) return;
  TreeSeed seed;
  seed.marks = {mark};
  auto tree = stop_process_tree(seed);
  end_stopped_tree(0, tree);
  std::set<int> members;
  for (const auto& m : tree) members.insert(m.pid);
  (void)wait_tree_gone(std::move(members));
}

Status kill_marked_tree(int pid, const std::string& mark) {
  if (pid <= 1 || pid == ::getpid() || pid == ::getpgrp()) {
    return err(std::string(kRefuseSignalPrefix) + std::to_string(pid));
  }
  // Ended when every member has: a process below the top one may hold what
  // the tree's successor needs (files, locks) until it is gone, also once
  // the top one has exited.
  if (!process_alive(pid)) {
    end_marked_processes_waiting(mark);
    return {};
  }
  std::set<int> tree = signal_tree(pid, mark);
  tree.insert(pid);
  if (!wait_tree_gone(std::move(tree)).count(pid)) return {};
  return err(std::string(kStillRunningPrefix) + std::to_string(pid));
}

}  // namespace

std::set<int> wait_members_gone(std::set<int> members) {
  auto deadline = Clock::now() + kKillWait;
  for (;;) {
    std::erase_if(members, [](int p) { return !process_alive(p); });
    if (members.empty() || Clock::now() >= deadline) return members;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status kill_process_tree(int pid) { return kill_marked_tree(pid, pid > 1 ? child_mark(pid) : std::string()); }

Status kill_process_tree_leaving_orphans(int pid) { return kill_marked_tree(pid, std::string()); }

std::size_t end_marked_processes(const std::string& mark) {
  if (mark.empty()) return 0;
  TreeSeed seed;
  seed.marks = {mark};
  auto tree = stop_process_tree(seed);
  end_stopped_tree(0, tree);
  return tree.size();
}

std::map<std::string, std::vector<std::pair<int, std::uint64_t>>> find_marked_processes(
    const std::vector<std::string>& marks, std::uint64_t since) {
  std::map<std::string, std::vector<std::pair<int, std::uint64_t>>> found;
  const std::set<std::string> wanted(marks.begin(), marks.end());
  if (wanted.empty()) return found;
  std::vector<std::pair<int, std::uint64_t>> again;
  auto look = [&](int pid, std::uint64_t start, bool last) {
    auto env = read_proc_environ_value(pid, kProcessMarkVariable);
    if (!env) return;
    if (env->empty) {
      if (!last) again.emplace_back(pid, start);
      return;
    }
    const auto& mark = env->value;
    if (mark && !mark->empty() && wanted.count(*mark)) found[*mark].emplace_back(pid, start);
  };
  for (int pid : list_pids()) {
    if (pid == ::getpid()) continue;
    auto st = read_proc_stat(pid);
    if (!st || !live_state(st->state) || st->kernel_thread() || st->start_ticks < since) continue;
    look(pid, st->start_ticks, false);
  }
  if (!again.empty()) {
    std::this_thread::sleep_for(kEmptyEnvironmentPause);
    for (const auto& [pid, start] : again) look(pid, start, true);
  }
  return found;
}

std::size_t end_owner_leftovers(const std::string& owner) {
  // What the owner's children left to the daemon since it last looked is
  // told apart first.
  look_for_orphans();
  const auto marks = owner_marks(owner);
  const auto orphans = owner_orphans(owner);
  if (marks.empty() && orphans.empty()) return 0;
  // One walk for every mark and every process recorded for the owner.
  TreeSeed seed;
  seed.marks = marks;
  seed.identities = orphans;
  auto tree = stop_process_tree(seed);
  end_stopped_tree(0, tree);
  std::set<int> members;
  for (const auto& m : tree) members.insert(m.pid);
  const std::set<int> left = wait_members_gone(std::move(members));
  // A mark is kept while something that carries it still runs.
  std::set<std::string> still_carried;
  for (const auto& m : tree)
    if (left.count(m.pid) && !m.mark.empty()) still_carried.insert(m.mark);
  forget_owner_marks_except(owner, still_carried);
  return tree.size();
}

std::vector<TreeMember> stop_group_tree(int pgid) {
  if (pgid <= 1 || pgid == ::getpgrp()) return {};
  TreeSeed seed;
  seed.groups = {pgid};
  return stop_process_tree(seed);
}

void end_stopped_tree(int pgid, const std::vector<TreeMember>& tree) {
  if (pgid > 1 && pgid != ::getpgrp()) ::killpg(pgid, SIGKILL);
  for (const auto& m : tree) {
    if (may_signal(m.pid)) ::kill(m.pid, SIGKILL);
  }
}

Status end_process_group(int pgid) {
  if (pgid <= 1 || pgid == ::getpid() || pgid == ::getpgrp()) {
    return err(std::string(kRefuseSignalPrefix) + std::to_string(pgid));
  }
  if (::killpg(pgid, SIGKILL) != 0 && errno != ESRCH) return err(os_error_text(errno));
  return {};
}

awaitable<Status> kill_process_tree_async(int pid) {
  auto job = [pid] { return kill_process_tree(pid); };
  co_return co_await run_blocking(std::move(job));
}

// ---------------------------------------------------------------------------
// Capture runs

namespace {

Stdio capture_stdin_mode(const Command& cmd) {
  if (cmd.input) return Stdio::pipe;
  return cmd.stdin_mode == Stdio::inherit ? Stdio::inherit : Stdio::null;
}

// What the readers of one capture run may keep together (cap 0: no cap).
struct CaptureBudget {
  std::size_t cap = 0;
  std::size_t used = 0;
  bool overflow = false;
  int pid = 0;
};

awaitable<void> read_all(asio::posix::stream_descriptor* d, std::string& sink, CaptureBudget& budget) {
  if (!d) co_return;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (budget.overflow) co_return;
    if (budget.cap && n > budget.cap - budget.used) {
      // Nothing more is kept, and a child that goes on writing is ended.
      budget.overflow = true;
      (void)co_await kill_process_tree_async(budget.pid);
      co_return;
    }
    budget.used += n;
    sink.append(buf, n);
    if (ec) co_return;
  }
}

awaitable<void> write_all(asio::posix::stream_descriptor* d, const std::string* data) {
  if (!d) co_return;
  if (data && !data->empty()) {
    co_await asio::async_write(*d, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ec;
  d->close(ec);
}

}  // namespace

awaitable<Result<Output>> run_capture(const Command& cmd, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  limit = std::clamp(limit, std::chrono::milliseconds(0), kLongestLimit);
  auto ex = co_await asio::this_coro::executor;
  Command c = cmd;
  c.stdin_mode = capture_stdin_mode(cmd);
  c.stdout_mode = Stdio::pipe;
  c.stderr_mode = Stdio::pipe;
  // When the caller abandons the run (its coroutine is cancelled), the tree
  // is ended rather than left running unobserved.
  c.kill_on_drop = true;
  auto spawned = Child::spawn(ex, c);
  if (!spawned) co_return std::move(spawned).take_error();
  Child child = std::move(spawned).value();

  Output out;
  bool exited = false;
  ExitStatus status;
  asio::steady_timer exit_signal(ex, asio::steady_timer::time_point::max());

  CaptureBudget budget{cmd.max_output_bytes, 0, false, child.pid()};
  auto io = [&]() -> awaitable<void> {
    co_await (read_all(child.stdout_pipe(), out.out, budget) && read_all(child.stderr_pipe(), out.err, budget) &&
              write_all(child.stdin_pipe(), cmd.input ? &*cmd.input : nullptr));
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
    asio::steady_timer t(ex, kAfterExitGrace);
    co_await t.async_wait(asio::use_awaitable);
  };

  auto run = [&]() -> awaitable<void> { co_await ((io() || grace()) && waiter()); };

  asio::steady_timer deadline(ex, limit);
  auto r = co_await (run() || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1 && !exited) {
    out.timed_out = true;
    if (!child.try_wait()) {
      (void)co_await kill_process_tree_async(child.pid());
      asio::steady_timer bound(ex, kKillWait);
      auto w = co_await (child.wait() || bound.async_wait(asio::use_awaitable));
      if (w.index() == 0) status = std::get<0>(w);
    } else {
      status = *child.try_wait();
    }
  }
  out.output_overflow = budget.overflow;
  out.exit_code = status.code;
  out.signal = status.signal;
  co_return out;
}

Result<Output> run_capture_blocking(const Command& cmd, std::chrono::milliseconds limit,
                                    const std::function<void(int pid)>& started) {
  limit = std::clamp(limit, std::chrono::milliseconds(0), kLongestLimit);
  Command c = cmd;
  auto raw = spawn_raw(c, capture_stdin_mode(cmd), Stdio::pipe, Stdio::pipe);
  if (!raw) return std::move(raw).take_error();
  RawChild ch = *raw;
  if (started) started(ch.pid);
  const std::size_t cap = cmd.max_output_bytes;
  std::size_t kept = 0;
  for (int fd : {ch.in, ch.out, ch.err}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Output out;
  std::optional<ExitStatus> status;
  const std::string input = cmd.input.value_or("");
  std::size_t written = 0;
  if (ch.in >= 0 && input.empty()) close_fd(ch.in);

  auto poll_exit = [&] {
    if (status) return;
    int st = 0;
    pid_t r = ::waitpid(ch.pid, &st, WNOHANG);
    if (r == ch.pid) status = decode_wait_status(st);
    else if (r < 0 && errno == ECHILD) status = ExitStatus{};
  };

  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> grace_end;
  char buf[16384];
  for (;;) {
    poll_exit();
    if (status && !grace_end) grace_end = Clock::now() + kAfterExitGrace;
    if (status && ((ch.out < 0 && ch.err < 0) || out.output_overflow)) break;
    auto now = Clock::now();
    if (grace_end && now >= *grace_end) break;
    if (!status && (now >= deadline || out.output_overflow)) {
      out.timed_out = !out.output_overflow;
      (void)kill_process_tree(ch.pid);
      auto bound = Clock::now() + kKillWait;
      while (!status && Clock::now() < bound) {
        poll_exit();
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      break;
    }

    std::vector<pollfd> fds;
    if (ch.out >= 0) fds.push_back({ch.out, POLLIN, 0});
    if (ch.err >= 0) fds.push_back({ch.err, POLLIN, 0});
    if (ch.in >= 0) fds.push_back({ch.in, POLLOUT, 0});
    if (ch.pidfd >= 0 && !status) fds.push_back({ch.pidfd, POLLIN, 0});
    auto until = grace_end ? *grace_end : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (ch.pidfd < 0 && !status) wait_ms = std::min<long long>(wait_ms, 20);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait_ms)));
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == ch.out || p.fd == ch.err) {
        std::string& sink = p.fd == ch.out ? out.out : out.err;
        int& fd = p.fd == ch.out ? ch.out : ch.err;
        for (;;) {
          ssize_t got = ::read(fd, buf, sizeof buf);
          if (got > 0 && cap && static_cast<std::size_t>(got) > cap - kept) {
            // Nothing more is kept, and a child that goes on writing is ended.
            out.output_overflow = true;
            close_fd(fd);
            break;
          }
          if (got > 0) {
            kept += static_cast<std::size_t>(got);
            sink.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          close_fd(fd);  // EOF or error
          break;
        }
      } else if (p.fd == ch.in) {
        ssize_t w = ::write(ch.in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) close_fd(ch.in);
      }
    }
  }
  close_fd(ch.in);
  close_fd(ch.out);
  close_fd(ch.err);
  close_fd(ch.pidfd);
  if (!status) {
    Reaper::instance().adopt(ch.pid, ch.record);
  } else {
    forget_child(ch.record);
    out.exit_code = status->code;
    out.signal = status->signal;
  }
  return out;
}

}  // namespace velto::platform
