// What an idle daemon's stop costs beside unrelated processes: the walk of
// the process table that a stop makes (every process that may carry one of
// the daemon's marks), counted in reads of /proc/<pid>/ files per process
// listed, and the time from SIGTERM to the daemon's end, beside 0, 400 and
// 2,000 extra sleeping processes (a tenth of them with an empty environment,
// as `env -i` leaves one). VELTO_BENCH_DAEMON names another daemon build to
// time (a checked one, or an earlier one for a before-and-after run).
//
// Then the sweep a start makes after a crash, with 1, 10, 20 and 50 ledger
// rows of processes that still run, beside 2,000 extra sleeping processes:
// its time and its reads per process.

#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/process_mark.hpp"
#include "proc_ledger/proc_ledger.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWalkRounds = 7;
constexpr int kStopRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts `n` sleeping processes (every tenth with an empty environment).
std::vector<pid_t> start_sleepers(int n) {
  std::vector<pid_t> out;
  std::string sleep_path = "/bin/sleep", secs = "3000";
  char* argv[] = {sleep_path.data(), secs.data(), nullptr};
  char* no_env[] = {nullptr};
  for (int i = 0; i < n; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, sleep_path.c_str(), nullptr, nullptr, argv, i % 10 == 9 ? no_env : environ) == 0)
      out.push_back(pid);
  }
  return out;
}

void end_sleepers(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

struct WalkFigures {
  double ms = 0;
  std::size_t listed = 0;
  double reads_per_process = 0;
  std::size_t most_reads = 0;
};

// The walk an idle daemon's stop makes: every process that may carry one of
// its marks (none does).
WalkFigures measure_walk() {
  WalkFigures f;
  std::vector<double> times;
  for (int i = 0; i < kWalkRounds; ++i) {
    velto::platform::ProcReadCount count;
    velto::platform::TreeSeed seed;
    seed.mark_prefix = velto::platform::own_mark_prefix();
    const auto t0 = Clock::now();
    (void)velto::platform::stop_process_tree(seed);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto per = count.per_process();
    f.listed = per.size();
    f.reads_per_process = per.empty() ? 0 : static_cast<double>(count.total()) / static_cast<double>(per.size());
    f.most_reads = 0;
    for (const auto& [pid, n] : per) f.most_reads = std::max(f.most_reads, n);
  }
  f.ms = median(times);
  return f;
}

// Starts the daemon, waits for its listening line, and answers the
// milliseconds from SIGTERM to its end.
double stop_once(const fs::path& root, const char* daemon) {
  const fs::path data = root / "data";
  fs::create_directories(data);
  int err_pipe[2];
  if (pipe(err_pipe) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    const std::string shell = (root / "sh").string();
    setenv("SHELL", shell.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    unsetenv("VELTO_DAEMON_TOKEN");
    execl(daemon, daemon, "--listen", "127.0.0.1:0", "--data-dir", data.c_str(), "--insecure-no-auth",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err_pipe[1]);
  std::string text;
  char buf[4096];
  while (text.find("listening on") == std::string::npos || text.find('\n', text.find("listening on")) == std::string::npos) {
    const ssize_t r = read(err_pipe[0], buf, sizeof buf);
    if (r <= 0) {
      std::fprintf(stderr, "bench_stop_walk: daemon did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<size_t>(r));
  }
  const auto t0 = Clock::now();
  kill(pid, SIGTERM);
  // Its standard error is drained until it closes, so the daemon never blocks on it.
  while (read(err_pipe[0], buf, sizeof buf) > 0) {
  }
  waitpid(pid, nullptr, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(err_pipe[0]);
  return ms;
}

struct SweepFigures {
  double ms = 0;
  double reads_per_process = 0;
  std::size_t most_reads = 0;
};

// The start-up sweep of a ledger whose `rows` rows name running processes
// (each a `sleep` leading its own group, with a mark), once.
SweepFigures measure_sweep(const fs::path& root, int rows) {
  namespace pl = velto::proc_ledger;
  std::vector<pid_t> recorded;
  pl::EngineProcessLedger ledger;
  ledger.boot_id = pl::current_boot_id();
  std::string sleep_path = "/bin/sleep", secs = "3000";
  char* argv[] = {sleep_path.data(), secs.data(), nullptr};
  for (int i = 0; i < rows; ++i) {
    const std::string mark = std::string(velto::platform::kProcessMarkVariable) + "=" + velto::platform::new_process_mark();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(mark.c_str()));
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, sleep_path.c_str(), nullptr, &attr, argv, env.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) continue;
    recorded.push_back(pid);
    auto st = velto::platform::read_proc_stat(pid);
    pl::EngineProcessRow row;
    row.pid = pid;
    row.process_group = st ? st->pgid : pid;
    row.session = st ? st->sid : 0;
    row.start_ticks = st ? st->start_ticks : 0;
    row.executable = sleep_path;
    row.kind = "bench";
    row.mark = mark.substr(mark.find('=') + 1);
    ledger.processes.push_back(row);
  }
  const fs::path path = root / "engine-process-ledger.json";
  {
    std::ofstream(path) << pl::serialize_engine_process_ledger(ledger);
  }
  SweepFigures f;
  velto::platform::ProcReadCount count;
  const auto t0 = Clock::now();
  (void)pl::end_recorded_engine_processes(path);
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const auto per = count.per_process();
  f.reads_per_process = per.empty() ? 0 : static_cast<double>(count.total()) / static_cast<double>(per.size());
  for (const auto& [pid, n] : per) f.most_reads = std::max(f.most_reads, n);
  end_sleepers(recorded);
  return f;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velto-bench-stop-walk-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  {
    FILE* f = std::fopen((root / "sh").c_str(), "w");
    std::fputs("#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n", f);
    std::fclose(f);
    fs::permissions(root / "sh", fs::perms::owner_all);
  }
  const char* daemon = std::getenv("VELTO_BENCH_DAEMON");
  if (!daemon || !*daemon) daemon = VELTO_DAEMON_PATH;

  std::printf("an idle daemon's stop beside extra sleeping processes (daemon: %s)\n", daemon);
  std::printf("  %6s %8s %12s %10s %10s %12s\n", "extra", "listed", "reads/proc", "most", "walk ms", "stop ms");
  double stop_400 = 0, stop_2000 = 0, walk_400 = 0, walk_2000 = 0;
  for (int extra : {0, 400, 2000}) {
    const auto sleepers = start_sleepers(extra);
    const WalkFigures walk = measure_walk();
    std::vector<double> stops;
    for (int i = 0; i < kStopRounds; ++i) stops.push_back(stop_once(root, daemon));
    const double stop = median(stops);
    end_sleepers(sleepers);
    std::printf("  %6d %8zu %12.2f %10zu %10.1f %12.1f\n", extra, walk.listed, walk.reads_per_process,
                walk.most_reads, walk.ms, stop);
    if (extra == 400) {
      stop_400 = stop;
      walk_400 = walk.ms;
    } else if (extra == 2000) {
      stop_2000 = stop;
      walk_2000 = walk.ms;
    }
  }
  std::printf("  2,000 against 400 extra: walk %.2fx, stop %.2fx (aim: reads/proc at most 3, most at most 3)\n",
              walk_400 > 0 ? walk_2000 / walk_400 : 0.0, stop_400 > 0 ? stop_2000 / stop_400 : 0.0);

  std::printf("a start-up sweep of ledger rows whose processes run, beside 2,000 extra sleeping processes\n");
  std::printf("  %6s %12s %10s %10s\n", "rows", "reads/proc", "most", "sweep ms");
  {
    const auto sleepers = start_sleepers(2000);
    for (int rows : {1, 10, 20, 50}) {
      const SweepFigures sweep = measure_sweep(root, rows);
      std::printf("  %6d %12.2f %10zu %10.1f\n", rows, sweep.reads_per_process, sweep.most_reads, sweep.ms);
    }
    end_sleepers(sleepers);
  }
  std::printf("  (aim: the time and the reads per process do not grow with the rows)\n");
  fs::remove_all(root);
  return 0;
}
