#include "server/shell_path.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <unordered_set>

#include <signal.h>
#include <unistd.h>

namespace velto::daemon {

namespace {
constexpr std::string_view kMarker = "__VELTO_LOGIN_PATH__";
// The shell's time limit: 5 s (`VELTO_LOGIN_SHELL_TIMEOUT_MS` sets another,
// for tests that hold the shell on purpose).
std::chrono::milliseconds login_shell_limit() {
  return platform::env_duration_ms("VELTO_LOGIN_SHELL_TIMEOUT_MS", std::chrono::milliseconds(5000));
}

std::string login_shell_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The running login shell's process group (0: none), whether the daemon is
// on its way out (and by which signal), and whether the shell is being
// started right now. Lock-free: a signal handler reads them.
std::atomic<int> g_login_shell_group{0};
std::atomic<bool> g_daemon_leaving{false};
std::atomic<int> g_leaving_signal{0};
std::atomic<bool> g_login_shell_starting{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Held while the shell is being started, so that a daemon on its way out
// either stops the start or learns the new shell's group.
std::mutex& login_shell_start_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the import's thread may outlive main
  return *m;
}

void end_shell_group(int pgid) {
  // Only a group of the shell's own, never the daemon's.
  if (pgid > 1 && pgid != ::getpgrp()) ::killpg(pgid, SIGKILL);
}

constexpr int kLeavingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void end_login_shell_on_signal(int sig) {
  const int saved_errno = errno;
  g_leaving_signal.store(sig);
  g_daemon_leaving.store(true);
  // A shell being started is ended by the thread that starts it, which then
  // raises this signal again.
  if (g_login_shell_starting.load()) {
    errno = saved_errno;
    return;
  }
  end_shell_group(g_login_shell_group.load());
  errno = saved_errno;
  // The handler was reset to the default on entry: the daemon now ends by
  // this signal, as it would have without the handler.
  ::raise(sig);
}

// Ends the start of the shell (`pid` 0: none was started): a daemon that
// began to leave meanwhile has the shell ended now, and one that leaves by a
// signal is ended by it again.
void login_shell_start_done(std::unique_lock<std::mutex>& start, int pid) {
  if (!start.owns_lock()) return;
  g_login_shell_group.store(pid);
  g_login_shell_starting.store(false);
  start.unlock();
  if (!g_daemon_leaving.load()) return;
  end_shell_group(pid);
  if (int sig = g_leaving_signal.load()) ::raise(sig);
}

// While the import runs, the signals that end the daemon first end the shell.
// A signal the daemon was started with ignored stays ignored.
void install_leaving_handlers() {
  for (int sig : kLeavingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = end_login_shell_on_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

void remove_leaving_handlers() {
  for (int sig : kLeavingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != end_login_shell_on_signal) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

void end_login_shell_now() {
  std::lock_guard start(login_shell_start_mutex());
  g_daemon_leaving.store(true);
  end_shell_group(g_login_shell_group.load());
}

Result<std::string> extract_shell_path(std::string_view output) {
  auto first = output.find(kMarker);
  if (first != std::string_view::npos) {
    auto begin = first + kMarker.size();
    auto second = output.find(kMarker, begin);
    if (second != std::string_view::npos) {
      auto value = trim_white_space(output.substr(begin, second - begin));
      if (value.empty()) return err("login shell printed an empty PATH");
      return std::string(value);
    }
  }
  // No markers (a shell that ignores its command): the last non-empty line.
  std::string_view last;
  size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    auto line = trim_white_space(output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (last.empty()) return err("login shell printed no PATH");
  return std::string(last);
}

Result<std::string> read_login_shell_path() {
  std::string shell = "/bin/sh";
  if (auto s = platform::env_get_non_empty("SHELL")) shell = *s;
  platform::Command cmd;
  cmd.program = shell;
  // A fixed command: nothing from outside goes through the shell.
  cmd.args = {"-lc", "printf '" + std::string(kMarker) + "%s" + std::string(kMarker) + "' \"$PATH\""};
  cmd.stdin_mode = platform::Stdio::null;
  cmd.max_output_bytes = kLoginShellOutputCap;
  const auto limit = login_shell_limit();
  std::unique_lock start(login_shell_start_mutex());
  g_login_shell_starting.store(true);
  if (g_daemon_leaving.load()) {
    login_shell_start_done(start, 0);
    return err("the daemon is stopping");
  }
  auto started = [&start](int pid) { login_shell_start_done(start, pid); };
  auto out = platform::run_capture_blocking(cmd, limit, started);
  login_shell_start_done(start, 0);  // the shell could not be started
  g_login_shell_group.store(0);
  if (!out) return err(out.error());
  if (out->timed_out) return err("login shell timed out after " + login_shell_limit_text(limit));
  if (out->output_overflow) return err("login shell printed more than 4 MiB");
  if (!out->success()) return err("login shell failed (" + out->status_text() + ")");
  return extract_shell_path(out->out);
}

std::string merge_login_shell_path(std::string_view login, std::string_view inherited) {
  std::string out;
  std::unordered_set<std::string_view> seen;
  auto add_entries = [&](std::string_view list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string_view entry = list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      if (!entry.empty() && seen.insert(entry).second) {
        if (!out.empty()) out += ':';
        out += entry;
      }
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  };
  add_entries(login);
  add_entries(inherited);
  return out;
}

void import_login_shell_path() {
  auto path = read_login_shell_path();
  if (!path) {
    std::cerr << kPathSyncFailedPrefix << path.error() << std::endl;
    return;
  }
  std::string inherited = platform::env_get("PATH").value_or("");
  platform::env_set("PATH", merge_login_shell_path(*path, inherited));
}

void start_login_shell_path_import() {
  install_leaving_handlers();
  auto import = [] {
    import_login_shell_path();
    remove_leaving_handlers();
  };
  // The shell's own limit, plus room to end it and collect its output.
  platform::import_search_path_in_background(std::move(import), login_shell_limit() + std::chrono::milliseconds(1000));
}

}  // namespace velto::daemon
