// What leftovers cost a daemon: its processor time while idle and the time
// its stop takes, with none and with 1,000 leftovers of each kind that hide
// the daemon's mark (`setsid -f env -i …`):
//  - left by the daemon's own git command (a post-commit hook), which become
//    the daemon's children and are recorded in its ledger one by one;
//  - left by a Claude turn's tool, which stay below the turn's keeper.
// Idle CPU is the daemon's user and system time over 10 s after everything is
// in place, as a share of one processor; the stop is SIGTERM to the daemon's
// end (every leftover ends with it). The first argument sets the count
// (1000); VELTO_DAEMON_BIN names another daemon build to time.

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"
#include "platform/proc_table.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace velto::e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The shell loop that leaves `n` hidden `sleep`s, each writing its pid to
// `pids`, and then writes `done`.
std::string leaving_loop(int n, const fs::path& pids, const fs::path& done) {
  return "i=0; while [ $i -lt " + std::to_string(n) +
         " ]; do setsid -f env -i sh -c 'echo $$ >> \"$0\"; exec sleep 3000' '" + pids.string() +
         "' >/dev/null 2>&1; i=$((i+1)); done; while [ $(wc -l < '" + pids.string() + "' 2>/dev/null || echo 0) -lt " +
         std::to_string(n) + " ]; do sleep 0.05; done; touch '" + done.string() + "'";
}

std::vector<int> read_pids(const fs::path& p) {
  std::vector<int> out;
  std::ifstream in(p);
  int pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

double cpu_seconds(int pid) {
  auto st = velto::platform::read_proc_stat(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return st && hz > 0 ? static_cast<double>(st->cpu_ticks) / static_cast<double>(hz) : 0;
}

struct Figures {
  double idle_cpu_percent = 0;
  double stop_ms = 0;
  std::size_t ledger_bytes = 0;
  std::size_t left_running_after_stop = 0;
};

Figures run(const std::string& kind, int n) {
  TempDir dir{"velto-bench-leftovers"};
  const fs::path ws = dir.path() / "ws", pids = dir.path() / "pids", done = dir.path() / "done";
  fs::create_directories(ws);
  velto::git_script::git_sh(ws, "git init -q -b main . && git config user.email t@e && git config user.name t && "
                                "echo a > a.txt && git add a.txt && git commit -q -m first && echo b >> a.txt");
  if (kind == "git hook" && n > 0)
    write_file(ws / ".git/hooks/post-commit", "#!/bin/sh\n" + leaving_loop(n, pids, done) + "\n", true);
  DaemonConfig cfg = one_workspace_with_engine_fakes(dir.path());
  cfg.data_files["workspaces.json"] = one_workspace_file(ws);
  Json actions = Json::array();
  actions.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}});
  if (kind == "turn" && n > 0)
    actions.push_back({{"grandchild",
                        {{"tool", "many_setsid_env_cleared"}, {"count", n}, {"seconds", 3000}, {"pid_file", pids.string()}}}});
  actions.push_back({{"send", {{"type", "result"}, {"subtype", "success"}, {"session_id", "$session"}, {"result", "ok"}}}});
  write_file(dir.path() / "claude.json", Json{{"responses", Json::array({{{"contains", "go"}, {"actions", actions}}})}}.dump());
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  if (kind == "git hook") {
    client->call_result("stage_git_all", {{"workspaceId", "w1"}}, std::chrono::seconds(600));
    client->call_result("commit_git", {{"workspaceId", "w1"}, {"message", "m"}}, std::chrono::seconds(600));
  } else {
    client->call_result("engine_send_message_sync", {{"workspaceId", "w1"}, {"engine", "claude"}, {"text", "go"}},
                        std::chrono::seconds(600));
  }
  if (n > 0) {
    wait_until([&] { return fs::exists(done) || static_cast<int>(read_pids(pids).size()) >= n; },
               std::chrono::seconds(600));
  }
  // The daemon takes in what was left to it a few times a second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Figures f;
  const double before = cpu_seconds(daemon->pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double after = cpu_seconds(daemon->pid());
  f.idle_cpu_percent = 100.0 * (after - before) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::error_code ec;
  f.ledger_bytes = static_cast<std::size_t>(fs::file_size(daemon->data_dir() / "engine-process-ledger.json", ec));
  client->close();
  const auto s0 = Clock::now();
  ::kill(daemon->pid(), SIGTERM);
  daemon->stop();
  f.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  for (int pid : read_pids(pids)) {
    if (pid_alive(pid)) {
      ++f.left_running_after_stop;
      ::kill(pid, SIGKILL);
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  std::printf("%-10s %10s %14s %12s %14s %18s\n", "left by", "leftovers", "idle CPU (%)", "stop (ms)",
              "ledger (bytes)", "left after stop");
  for (const std::string kind : {"git hook", "turn"}) {
    for (int count : {0, n}) {
      const Figures f = run(kind, count);
      std::printf("%-10s %10d %14.3f %12.0f %14zu %18zu\n", kind.c_str(), count, f.idle_cpu_percent, f.stop_ms,
                  f.ledger_bytes, f.left_running_after_stop);
      std::fflush(stdout);
    }
  }
  return 0;
}
