#pragma once
// Reading another process's /proc files from a test. A process can end between
// opening one of its files and reading it (the read then fails with ESRCH), so
// these read with plain system calls and treat any failure as "nothing there"
// instead of letting a stream throw.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::testing {

// The whole of /proc/<pid>/<name>, or nothing when it cannot be read.
inline std::optional<std::string> read_proc_file(int pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The one-letter state of the process ('R', 'S', 'Z', ...), or 0 when it is gone.
inline char proc_state(int pid) {
  const auto stat = read_proc_file(pid, "stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

// The parent and the process group of the process; 0 and 0 when it is gone.
struct ProcFamily {
  int parent = 0;
  int group = 0;
};
inline ProcFamily proc_family(int pid) {
  const auto stat = read_proc_file(pid, "stat");
  if (!stat) return {};
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  char state = 0;
  ProcFamily f;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &f.parent, &f.group) != 3) return {};
  return f;
}

// Running or sleeping: neither gone nor a zombie waiting for its parent.
inline bool proc_alive(int pid) {
  const char state = proc_state(pid);
  return state != 0 && state != 'Z';
}

// Waits until the process is gone or a zombie; false if it still runs at the deadline.
inline bool wait_proc_gone(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!proc_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until `done()` holds, asking every 10 ms; false when it still does not
// at the deadline.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The live processes (neither gone nor zombies) whose process group is `pgid`.
inline std::vector<int> process_group_members(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    const auto stat = read_proc_file(pid, "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": state, parent, process group.
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

}  // namespace velto::testing
