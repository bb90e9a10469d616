#include "server/shell_path.hpp"

#include "common/text.hpp"
#include "platform/child_record.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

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

// The running login shell's process group (0: none), and whether the daemon
// is on its way out.
std::atomic<int> g_login_shell_group{0};
std::atomic<bool> g_daemon_leaving{false};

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

// The shell's entry in the engine-process ledger, so that a start after a
// crash ends what is left of it. The shell starts before the ledger is this
// daemon's (its instance lock is taken later): its identity is read at its
// start and recorded once the recorder is there (record_login_shell).
struct LoginShellRecord {
  std::mutex mu;
  std::optional<platform::RecordedChild> child;  // the running shell's identity
  std::uint64_t id = 0;                           // its record, 0 while none
  // Whether the import has returned, for a daemon on its way out that waits
  // for it.
  std::condition_variable done_cv;
  bool import_running = false;
};

LoginShellRecord& login_shell_record() {
  static auto* r = new LoginShellRecord;  // never destroyed: the import's thread may outlive main
  return *r;
}

constexpr const char* kLoginShellRecordKind = "login-shell";

// Ends the shell's process group once the import has its answer or gives up,
// so that nothing its profile left running in the group outlives the import,
// then removes the shell's record.
void end_login_shell_group(int pgid) {
  auto& r = login_shell_record();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(r.mu);
    end_shell_group(pgid);
    g_login_shell_group.store(0);
    id = std::exchange(r.id, 0);
    r.child.reset();
  }
  platform::forget_child(id);
}

// Ends the start of the shell (`pid` 0: none was started): a daemon that
// began to leave meanwhile has the shell ended now. (A signal that ends the
// daemon ends the shell's group with its other children: the shell is
// started as one of them.)
void login_shell_start_done(std::unique_lock<std::mutex>& start, int pid) {
  if (!start.owns_lock()) return;
  g_login_shell_group.store(pid);
  start.unlock();
  if (!g_daemon_leaving.load()) return;
  end_shell_group(pid);
}

}  // namespace

void end_login_shell_now() {
  {
    std::lock_guard start(login_shell_start_mutex());
    g_daemon_leaving.store(true);
    end_shell_group(g_login_shell_group.load());
  }
  // The import then returns at once (its shell is gone): it removes the
  // shell's record before the daemon exits. Bounded, should it not.
  auto& r = login_shell_record();
  std::unique_lock lock(r.mu);
  r.done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return !r.import_running; });
}

void record_login_shell() {
  auto& r = login_shell_record();
  std::lock_guard lock(r.mu);
  if (r.child && r.id == 0) r.id = platform::record_child(*r.child);
}

Result<std::string> extract_shell_path(std::string_view output) {
  auto first = output.find(kMarker);
  if (first != std::string_view::npos) {
    auto begin = first + kMarker.size();
    auto second = output.find(kMarker, begin);
    if (second != std::string_view::npos) {
      auto value = trim_white_space(output.substr(begin, second - begin));
      if (value.empty()) return err("login shell printed an empty PATH");
      if (value.find('\0') != std::string_view::npos) return err(std::string(kPathHoldsNul));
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
  if (last.find('\0') != std::string_view::npos) return err(std::string(kPathHoldsNul));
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
  if (g_daemon_leaving.load()) {
    login_shell_start_done(start, 0);
    return err("the daemon is stopping");
  }
  int shell_pid = 0;
  auto started = [&](int pid) {
    shell_pid = pid;
    // The group is known first (a signal from now on ends it), then the
    // shell's identity is read (it is not reaped before this returns).
    login_shell_start_done(start, pid);
    auto& r = login_shell_record();
    std::lock_guard lock(r.mu);
    r.child = platform::read_child_identity(pid, shell, kLoginShellRecordKind);
    if (r.child) r.id = platform::record_child(*r.child);
  };
  auto out = platform::run_capture_blocking(cmd, limit, started);
  login_shell_start_done(start, 0);  // the shell could not be started
  end_login_shell_group(shell_pid);
  if (!out) return err(out.error());
  if (out->timed_out) return err("login shell timed out after " + login_shell_limit_text(limit));
  if (out->output_overflow) return err("login shell printed more than 4 MiB");
  if (!out->success()) return err("login shell failed (" + out->status_text() + ")");
  return extract_shell_path(out->out);
}

MergedSearchPath merge_login_shell_path(std::string_view login, std::string_view inherited) {
  MergedSearchPath merged;
  std::unordered_set<std::string_view> seen, left_out;
  auto add_entries = [&](std::string_view list, bool from_login) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string_view entry = list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      if (entry.empty()) {
        // Nothing to name: an empty entry is dropped without a word.
      } else if (entry.front() != '/') {
        // A relative folder would count from whatever folder a lookup or a
        // child runs in, a workspace included.
        if (left_out.insert(entry).second) merged.left_out.emplace_back(entry);
      } else if (seen.insert(entry).second) {
        if (!merged.path.empty()) merged.path += ':';
        merged.path += entry;
        if (from_login) merged.from_login = true;
      }
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  };
  add_entries(login, true);
  add_entries(inherited, false);
  return merged;
}

namespace {

// The entries, each quoted (a banner's text can hold anything), for one line.
std::string left_out_entries_text(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += ", ";
    text += nlohmann::json(lossy_utf8(e)).dump();
  }
  return text;
}

// One write: start-up jobs on the blocking pool may be logging at the same moment.
void log_line(const std::string& line) { std::cerr << line + "\n" << std::flush; }

}  // namespace

namespace {

// Without the shell's answer, the inherited PATH still loses its relative
// entries, named in one line. A PATH left with no entry at all is unset
// rather than empty: an empty one would mean the working folder to some
// lookups.
void keep_absolute_inherited_path(const std::string& inherited, bool log) {
  auto kept = merge_login_shell_path("", inherited);
  if (kept.left_out.empty()) return;
  if (log) log_line(kLeftOutOfPathPrefix + left_out_entries_text(kept.left_out));
  if (kept.path.empty())
    platform::env_unset("PATH");
  else
    platform::env_set("PATH", kept.path);
}

}  // namespace

void import_login_shell_path(const std::string& inherited) {
  auto path = read_login_shell_path();
  // The daemon ended the shell itself on its way out: that is no failure of
  // the shell's.
  if (g_daemon_leaving.load()) return;
  if (!path) {
    log_line(kPathSyncFailedPrefix + path.error());
    keep_absolute_inherited_path(inherited, true);
    return;
  }
  auto merged = merge_login_shell_path(*path, inherited);
  if (!merged.from_login) {
    // The shell's entries are named in the failure line, the inherited
    // ones left out in a line of their own.
    log_line(kPathSyncFailedPrefix + std::string(kNoAbsoluteFolder) +
             left_out_entries_text(merge_login_shell_path(*path, "").left_out) + ")");
    keep_absolute_inherited_path(inherited, true);
    return;
  }
  if (!merged.left_out.empty()) log_line(kLeftOutOfPathPrefix + left_out_entries_text(merged.left_out));
  platform::env_set("PATH", merged.path);
}

void start_login_shell_path_import() {
  // The inherited PATH loses its relative entries at once, whatever the
  // shell does and however long it takes: a lookup that stops waiting for
  // the import must not find anything through them. They are named with the
  // import's outcome.
  std::string inherited = platform::env_get("PATH").value_or("");
  keep_absolute_inherited_path(inherited, false);
  {
    auto& r = login_shell_record();
    std::lock_guard lock(r.mu);
    r.import_running = true;
  }
  auto import = [inherited = std::move(inherited)] {
    import_login_shell_path(inherited);
    auto& r = login_shell_record();
    {
      std::lock_guard lock(r.mu);
      r.import_running = false;
    }
    r.done_cv.notify_all();
  };
  // The shell's own limit, plus room to end it and collect its output.
  platform::import_search_path_in_background(std::move(import), login_shell_limit() + std::chrono::milliseconds(1000));
}

}  // namespace velto::daemon
