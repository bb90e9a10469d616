// A graceful stop (SIGTERM here; SIGINT, SIGHUP and SIGQUIT take the same
// way) ends each running turn's whole process tree, also the commands an engine started in a session
// of their own (Claude, Gemini and OpenCode turns, and a Codex app-server), as
// an interrupt does, and leaves an unrelated process alone.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// A fake's table whose turn starts a command in a session of its own, records
// its pid in `<engine>-command`, and then holds.
void gs_detached_command_script(const fs::path& dir, const std::string& engine) {
  const fs::path script = dir / (engine + ".json");
  write_file(script,
             Json{{"record", (dir / (engine + ".jsonl")).string()},
                  {"on_message",
                   Json::array({{{"grandchild",
                                  {{"own_session", true}, {"pid_file", (dir / (engine + "-command")).string()}}}},
                                {{"hold", (dir / "never").string()}}})}}
                 .dump());
}

TEST(GracefulStopE2e, EveryTurnsWholeTreeEndsWithTheDaemon) {
  TempDir dir{"velto-graceful-stop"};
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] = one_workspace_file(ws);
  use_three_engine_fakes(cfg, dir.path());
  for (const char* engine : {"claude", "gemini", "opencode"}) gs_detached_command_script(dir.path(), engine);
  const fs::path codex_table = dir.path() / "codex.json";
  write_file(codex_table, Json{{"on_start", Json::array({{{"grandchild",
                                                           {{"own_session", true},
                                                            {"pid_file", (dir.path() / "codex-command").string()}}}}})}}
                              .dump());
  cfg.env["FAKE_CODEX_SCRIPT"] = codex_table.string();
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  for (const char* engine : {"claude", "gemini", "opencode"})
    client->call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "run it"}});
  fs::create_directories(dir.path() / "codex-ws");
  client->call_result("add_workspace", {{"path", (dir.path() / "codex-ws").string()}}, 60s);
  std::vector<int> commands;
  for (const char* engine : {"claude", "gemini", "opencode", "codex"}) {
    const int pid = wait_pid_file(dir.path() / (std::string(engine) + "-command"));
    EXPECT_GT(pid, 0) << engine;
    commands.push_back(pid);
  }
  const int stranger = spawn_unrelated_sleep();
  ASSERT_GT(stranger, 0);

  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !daemon->running(); })) << "the daemon did not end";
  for (int pid : commands) EXPECT_TRUE(wait_pid_gone(pid)) << "a command outlived the daemon: " << pid;
  EXPECT_TRUE(pid_alive(stranger));
  for (int pid : commands)
    if (pid > 0 && pid_alive(pid)) ::kill(pid, SIGKILL);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  client->close();
}

}  // namespace
