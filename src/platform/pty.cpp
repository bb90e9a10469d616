#include "platform/pty.hpp"

#include "platform/process_mark.hpp"

#include "platform/child_groups.hpp"
#include "platform/child_record.hpp"
#include "platform/child_support.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velto::platform {

namespace {

using PtyClock = std::chrono::steady_clock;

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void pty_exec_child(const char* exe, char* const* argv, char* const* envp, const char* cwd,
                                 int report_fd) {
  // The daemon's handlers go before any signal is let in: one of them would
  // end the daemon's children from here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int e = 0;
  if (cwd && ::chdir(cwd) != 0) {
    e = errno;
  } else {
    // Nothing above the terminal's three streams reaches the program (the
    // report pipe is close-on-exec).
    if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
    ::execve(exe, argv, envp);
    e = errno;
  }
  ssize_t w;
  do {
    w = ::write(report_fd, &e, sizeof e);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

// ---------------------------------------------------------------- master

PtyMaster::~PtyMaster() {
  if (fd_ >= 0) ::close(fd_);
}

Status PtyMaster::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = PtyClock::now() + limit;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return err(os_error_text(errno));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PtyClock::now());
    if (left.count() <= 0) return err("timed out");
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return err(os_error_text(errno));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return err("terminal hung up");
  }
  return {};
}

Status PtyMaster::resize(uint16_t rows, uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return err(os_error_text(errno));
  return {};
}

// ---------------------------------------------------------------- child

struct PtyChild::State {
  int pid = -1;
  int pidfd = -1;
  std::shared_ptr<PtyMaster> master;
  std::mutex mu;
  std::optional<ExitStatus> status;
  std::uint64_t record = 0;  // guarded by `mu`

  // With `mu` held; the record is forgotten by the caller once it is unlocked.
  std::uint64_t set_status_locked(ExitStatus st) {
    status = st;
    return std::exchange(record, 0);
  }

  std::optional<ExitStatus> poll_exit() {
    std::uint64_t ended = 0;
    std::optional<ExitStatus> out;
    {
      std::lock_guard lock(mu);
      if (status) return status;
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &st, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        ended = set_status_locked(decode_wait_status(st));
      } else if (r < 0 && errno == ECHILD) {
        ended = set_status_locked(ExitStatus{});
      }
      out = status;
    }
    forget_child(ended);
    return out;
  }

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (pid > 0 && !poll_exit()) reap_in_background(pid, std::exchange(record, 0));
  }
};

PtyChild::PtyChild(std::shared_ptr<State> s) : s_(std::move(s)) {}
PtyChild::PtyChild(PtyChild&&) noexcept = default;
PtyChild& PtyChild::operator=(PtyChild&&) noexcept = default;
PtyChild::~PtyChild() = default;

Result<PtyChild> PtyChild::spawn(const Command& cmd, uint16_t rows, uint16_t cols) {
  EnvMap env = effective_environment(cmd);
  const std::string mark = new_process_mark();
  env[std::string(kProcessMarkVariable)] = mark;
  auto exe = resolve_program_path(cmd, env);
  if (!exe) return std::move(exe).take_error();

  // Everything the child needs is built before the fork.
  std::vector<std::string> argv_store;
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
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error_text(errno));

  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  // Until the child is listed, a daemon that begins to leave waits for it.
  ChildStartGuard start;
  if (!start.allowed()) {
    ::close(report[0]);
    ::close(report[1]);
    return err(kDaemonLeavingText);
  }
  // The child starts with every signal blocked until it has dropped the
  // daemon's handlers.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err("pty: " + os_error_text(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    pty_exec_child(exe->c_str(), argv.data(), envp.data(), cmd.cwd ? cwd.c_str() : nullptr, report[1]);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t r;
  do {
    r = ::read(report[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  ::close(report[0]);
  if (r == static_cast<ssize_t>(sizeof child_errno)) {
    // The program did not start: reap the child and report why.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return err(os_error_text(child_errno));
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->pidfd = open_pidfd(pid);
  s->record = record_child(pid, *exe, cmd.record_kind, mark, cmd.record_owner);
  s->master = std::make_shared<PtyMaster>(master);
  return PtyChild(std::move(s));
}

int PtyChild::pid() const { return s_->pid; }

const std::shared_ptr<PtyMaster>& PtyChild::master() const { return s_->master; }

int PtyChild::duplicate_master() const { return ::fcntl(s_->master->fd(), F_DUPFD_CLOEXEC, 3); }

awaitable<ExitStatus> PtyChild::wait(asio::any_io_executor ex) {
  auto s = s_;
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (s->pidfd >= 0) {
    int fd = ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) pidfd.emplace(ex, fd);
  }
  for (;;) {
    if (auto st = s->poll_exit()) co_return *st;
    boost::system::error_code ec;
    if (pidfd) {
      co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) pidfd.reset();  // cannot be waited on: poll instead
    } else {
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }
}

ExitStatus PtyChild::wait_blocking() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->status) return *s_->status;
  }
  const ExitStatus st = waitpid_blocking(s_->pid);
  std::uint64_t ended = 0;
  ExitStatus out;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->status) ended = s_->set_status_locked(st);
    out = *s_->status;
  }
  forget_child(ended);
  return out;
}

std::optional<ExitStatus> PtyChild::try_wait() { return s_->poll_exit(); }

void PtyChild::continue_group() {
  // Under the lock that `try_wait` and `wait` reap under: the program's id
  // (its group's id) is still its own while it is signalled.
  std::lock_guard lock(s_->mu);
  if (s_->status || s_->pid <= 0) return;
  (void)::killpg(s_->pid, SIGCONT);
}

Status PtyChild::kill_tree() {
  if (s_->poll_exit()) return {};
  // The terminal and what still runs below it end; what the user put in the
  // background from it and left running is the user's, not the terminal's:
  // it ends with the daemon's stop (it is listed as a leftover).
  return kill_process_tree_leaving_orphans(s_->pid);
}

}  // namespace velto::platform
