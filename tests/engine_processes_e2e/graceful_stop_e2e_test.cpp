// A graceful stop (SIGTERM here; SIGINT, SIGHUP and SIGQUIT take the same
// way) ends each running turn's whole process tree, also the commands an engine started in a session
// of their own (Claude, Gemini and OpenCode turns, and a Codex app-server), as
// an interrupt does, and leaves an unrelated process alone. Every client
// connected then is told how each running turn ended before its connection
// closes; a Codex runtime killed by a signal the daemon did not send is still
// told as one that ended unexpectedly.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <string>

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
  DaemonConfig cfg = one_workspace_with_engine_fakes(dir.path());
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

// The error text of a "turn/error" message (Codex gives an object, the other
// engines a text).
std::string gs_error_text(const Json& message) {
  const Json& error = message["params"]["error"];
  return error.is_object() ? error.value("message", "") : error.get<std::string>();
}

// The "turn/error" texts a connection receives, by turn id (a Claude, Gemini
// or OpenCode turn whose engine named no session yet: its thread id, the
// turn's id too), until the daemon closes it (or until `id`'s has come).
std::map<std::string, std::string> gs_turn_errors(Client& client, const std::string& id = "") {
  std::map<std::string, std::string> errors;
  while (id.empty() || !errors.count(id)) {
    const auto note = client.next_notification(120s);
    if (!note) break;
    const Json& message = (*note)["params"]["message"];
    if (note->value("method", "") != "app-server-event" || message.value("method", "") != "turn/error") continue;
    const Json& params = message["params"];
    const Json& turn = params.contains("turnId") ? params["turnId"] : params["threadId"];
    errors[turn.is_string() ? turn.get<std::string>() : turn.dump()] = gs_error_text(message);
  }
  return errors;
}

// Waits until the connection has seen the "turn/started" of each of these threads.
void gs_wait_turns_started(Client& client, std::set<std::string> threads) {
  collect_until(client, [&](const Json& m) {
    if (m.value("method", "") == "turn/started") threads.erase(m["params"].value("threadId", ""));
    return threads.empty();
  });
  EXPECT_TRUE(threads.empty()) << "turns not started: " << threads.size();
}

TEST(GracefulStopE2e, EveryConnectionHearsHowEachRunningTurnEndedBeforeItCloses) {
  TempDir dir{"velto-stop-report"};
  DaemonConfig cfg = one_workspace_with_engine_fakes(dir.path());
  const fs::path never = dir.path() / "never";
  for (const char* engine : {"claude", "gemini", "opencode"})
    write_file(dir.path() / (std::string(engine) + ".json"),
               Json{{"on_message", Json::array({{{"hold", never.string()}}})}}.dump());
  const fs::path app_servers = dir.path() / "app-servers";
  fs::create_directories(app_servers);
  write_file(dir.path() / "codex.json",
             Json{{"write_rollouts", true},
                  {"start", {{"pid_dir", app_servers.string()}}},
                  {"held_turns", {{"contains", "held"}, {"hold", never.string()}}}}
                 .dump());
  cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "codex.json").string();
  cfg.env["CODEX_HOME"] = (dir.path() / "codex-home").string();
  fs::create_directories(dir.path() / "codex-home");
  auto daemon = Daemon::start(cfg);
  auto first = daemon->connect_control();
  auto second = daemon->connect_control();
  // A held Codex turn in a workspace of its own, asked for on `client`: its
  // thread and turn ids.
  auto codex_turn = [&](Client& client, const std::string& name) {
    fs::create_directories(dir.path() / name);
    const std::string ws =
        client.call_result("add_workspace", {{"path", fs::canonical(dir.path() / name).string()}}, 60s).at("id");
    const std::string thread =
        client.call_result("start_thread", {{"workspaceId", ws}}, 60s)["result"]["thread"]["id"];
    const Json sent = client.call_result(
        "send_user_message", {{"workspaceId", ws}, {"threadId", thread}, {"text", "held " + name}}, 60s);
    return std::pair<std::string, std::string>{thread, sent["result"]["turn"]["id"]};
  };

  // The app-server of a workspace, killed by a signal the daemon did not send.
  const auto killed = codex_turn(*first, "killed");
  gs_wait_turns_started(*first, {killed.first});
  ASSERT_EQ(std::distance(fs::directory_iterator(app_servers), fs::directory_iterator()), 1);
  const int killed_pid = std::stoi(fs::directory_iterator(app_servers)->path().filename().string());
  ::kill(killed_pid, SIGKILL);
  for (Client* client : {first.get(), second.get()})
    EXPECT_EQ(gs_turn_errors(*client, killed.second)[killed.second],
              "[RUNTIME_ENDED] Managed runtime process was ended unexpectedly by signal SIGKILL.");

  // Running when the daemon is asked to stop: a Codex turn on each connection,
  // each in a workspace of its own, and a turn of each other engine.
  std::map<std::string, std::string> expected;
  const auto one = codex_turn(*first, "one");
  const auto two = codex_turn(*second, "two");
  gs_wait_turns_started(*first, {one.first, two.first});
  for (const auto& [thread, turn] : {one, two})
    expected[turn] = "[RUNTIME_ENDED] Managed runtime stopped after manual shutdown (source: app_exit).";
  for (const char* engine : {"claude", "gemini", "opencode"}) {
    const Json sent =
        first->call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "run it"}});
    expected[sent.at("turn").at("id")] = "Session stopped.";
  }

  ::kill(daemon->pid(), SIGTERM);
  for (Client* client : {first.get(), second.get()}) EXPECT_EQ(gs_turn_errors(*client), expected);
  daemon->stop();
}

}  // namespace
