// Start-up time: from the daemon's exec until its "listening on" line, with an
// empty data directory and with 1,000 workspaces (real folders) in
// workspaces.json, each with a login shell that answers at once, and with an
// empty data directory and a login shell that hangs; and, as the control, the
// same measure of a minimal program that only listens (startup_listener). The
// cases run in alternating rounds, so load from elsewhere on the machine falls
// on all alike, and each is reported as a ratio to the control as well as in
// milliseconds.

#include "json/record.hpp"
#include "workspaces/workspace_entry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWorkspaces = 1000;
constexpr int kRounds = 15;

// Starts the daemon on `data` (the control program instead with `control`),
// waits for its listening line, stops it, and returns the milliseconds from
// fork to that line.
double start_once(const fs::path& home, const fs::path& data, const char* shell_name = "sh", bool control = false) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) std::exit(1);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    const std::string shell = (home / shell_name).string();
    setenv("SHELL", shell.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("VELTO_DAEMON_TOKEN");
    if (control) {
      execl(VELTO_STARTUP_CONTROL, VELTO_STARTUP_CONTROL, static_cast<char*>(nullptr));
      _exit(127);
    }
    // VELTO_BENCH_DAEMON names another build to measure (for before-and-after runs).
    const char* daemon = std::getenv("VELTO_BENCH_DAEMON");
    if (!daemon || !*daemon) daemon = VELTO_DAEMON_PATH;
    execl(daemon, daemon, "--listen", "127.0.0.1:0", "--data-dir", data.c_str(),
          "--insecure-no-auth", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err_pipe[1]);
  std::string text;
  char buf[4096];
  const std::string marker = "listening on 127.0.0.1:";
  double ms = -1;
  for (;;) {
    const auto pos = text.find(marker);
    if (pos != std::string::npos && text.find('\n', pos) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    const ssize_t r = read(err_pipe[0], buf, sizeof buf);
    if (r <= 0) {
      std::fprintf(stderr, "bench_startup: daemon did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<size_t>(r));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(err_pipe[0]);
  return ms;
}

std::vector<velto::workspaces::WorkspaceEntry> make_entries(const fs::path& root) {
  std::vector<velto::workspaces::WorkspaceEntry> out;
  for (int i = 0; i < kWorkspaces; ++i) {
    velto::workspaces::WorkspaceEntry e;
    e.id = "3f0c1a2e-7b1d-4c55-9a8e-" + std::to_string(100000000000LL + i);
    e.name = "project-" + std::to_string(i);
    const fs::path dir = root / ("group-" + std::to_string(i % 37)) / ("project-" + std::to_string(i));
    fs::create_directories(dir);
    e.path = dir.string();
    e.settings.sort_order = static_cast<uint32_t>(i);
    e.settings.group_id = "group-" + std::to_string(i % 7);
    out.push_back(std::move(e));
  }
  return out;
}

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velto-bench-startup-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path home = root / "home";
  fs::create_directories(home);
  {
    std::ofstream(home / "sh") << "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n";
    fs::permissions(home / "sh", fs::perms::owner_all);
    // A login profile that hangs (the daemon gives up on it after 5 s).
    std::ofstream(home / "hanging-sh") << "#!/bin/sh\nexec sleep 8\n";
    fs::permissions(home / "hanging-sh", fs::perms::owner_all);
  }
  const fs::path empty_data = root / "empty";
  const fs::path full_data = root / "full";
  fs::create_directories(empty_data);
  fs::create_directories(full_data);
  std::ofstream(full_data / "workspaces.json") << velto::json::to_pretty_text(make_entries(root / "src"));

  // One start each first, so both data folders hold whatever the daemon writes at start.
  start_once(home, empty_data);
  start_once(home, full_data);
  start_once(home, empty_data, "sh", true);
  std::vector<double> control, empty, full, hanging;
  for (int i = 0; i < kRounds; ++i) {
    control.push_back(start_once(home, empty_data, "sh", true));
    empty.push_back(start_once(home, empty_data));
    full.push_back(start_once(home, full_data));
    hanging.push_back(start_once(home, empty_data, "hanging-sh"));
  }
  const Stats c = stats(control), e = stats(empty), f = stats(full), h = stats(hanging);
  std::printf("daemon start-up, exec to listening line (%d alternating rounds):\n", kRounds);
  std::printf("  control (a program that only listens): median %6.1f ms  (min %.1f, max %.1f)\n", c.median, c.min,
              c.max);
  std::printf("  empty data directory : median %6.1f ms  (min %.1f, max %.1f)  (aim: under 20 ms)\n", e.median,
              e.min, e.max);
  std::printf("  %d workspaces      : median %6.1f ms  (min %.1f, max %.1f)  (aim: under 30 ms)\n", kWorkspaces,
              f.median, f.min, f.max);
  std::printf("  hanging login shell  : median %6.1f ms  (min %.1f, max %.1f)  (aim: as the empty start)\n",
              h.median, h.min, h.max);
  std::printf("  ratio                : %.2fx of the empty start (1,000 workspaces), %.2fx (hanging shell)\n",
              f.median / e.median, h.median / e.median);
  // Each round's start over the same round's control, so that a slow round
  // weighs on both sides of its ratio.
  const auto over_control = [&](const std::vector<double>& v) {
    std::vector<double> r;
    for (size_t i = 0; i < v.size(); ++i) r.push_back(v[i] / control[i]);
    return stats(r).median;
  };
  std::printf("  against the control  : empty %.1fx, %d workspaces %.1fx, hanging shell %.1fx (median of the rounds)\n",
              over_control(empty), kWorkspaces, over_control(full), over_control(hanging));
  fs::remove_all(root);
  return 0;
}
