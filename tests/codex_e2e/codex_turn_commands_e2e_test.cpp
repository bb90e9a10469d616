// The commands a Codex turn runs end with the turn: the app-server leaves a
// command running after `turn/interrupt` (in a session of its own below it,
// naming its thread and item in its environment), so the daemon ends it; and
// item messages the app-server still sends for a turn that has ended are not
// passed on.
#include "codex_e2e/codex_turn_rig.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The `item/started` of a command as codex 0.172.0 printed it, moved to the
// fake's thread and the turn "u-1".
Json captured_command_start(const std::string& item_id) {
  std::ifstream in(fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/codex/command-turn-interrupted.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json m = Json::parse(line, nullptr, false);
    if (m.value("method", "") != "item/started" || m["params"]["item"].value("type", "") != "commandExecution") continue;
    m["params"]["threadId"] = "$threadId";
    m["params"]["turnId"] = "u-1";
    m["params"]["item"]["id"] = item_id;
    return m;
  }
  ADD_FAILURE() << "no command item in the capture";
  return Json::object();
}

// A sleeping process below the app-server in a session of its own, naming
// `thread` and `item` as codex names a command's.
Json command_process(const fs::path& pid_file, const Json& thread, const std::string& item) {
  return {{"grandchild",
           {{"own_session", true},
            {"seconds", 300},
            {"pid_file", pid_file.string()},
            {"env", {{"CODEX_THREAD_ID", thread}, {"CODEX_TOOL_CALL_ID", item}}}}}};
}

// A turn that starts a command (and an item message of it); an interrupt
// answered as codex does, with the command's last messages after
// `turn/completed`. A command of the thread that codex never announced (an
// interrupt right after the command began) ends too; a process of another
// thread below the app-server is not the turn's.
TEST(CodexTurnCommandsE2e, AnInterruptedTurnsCommandEndsAndItsLateItemMessagesAreDropped) {
  TempDir dir{"velto-codex-commands"};
  const fs::path command = dir.path() / "command.pid";
  const fs::path other_thread = dir.path() / "other-thread.pid";
  const fs::path unannounced = dir.path() / "unannounced.pid";
  const fs::path double_forked = dir.path() / "double-forked.pid";
  const fs::path env_cleared = dir.path() / "env-cleared.pid";
  const auto output = [](const std::string& delta) {
    return Json{{"method", "item/commandExecution/outputDelta"},
                {"params", {{"threadId", "$threadId"}, {"turnId", "u-1"}, {"itemId", "call_1"}, {"delta", delta}}}};
  };
  Json completed_item = captured_command_start("call_1");
  completed_item["method"] = "item/completed";
  completed_item["params"]["item"]["status"] = "failed";
  const Json turn_started = {{"method", "turn/started"},
                             {"params", {{"threadId", "$threadId"}, {"turn", {{"id", "u-1"}}}}}};
  const Json turn_completed = {
      {"method", "turn/completed"},
      {"params", {{"threadId", "$threadId"}, {"turn", {{"id", "u-1"}, {"status", "interrupted"}}}}}};
  const Json status_changed = {{"method", "thread/status/changed"},
                               {"params", {{"threadId", "$threadId"}, {"status", "idle"}}}};
  Json turn_start_then = Json::array();
  turn_start_then.push_back({{"send", turn_started}});
  turn_start_then.push_back({{"send", captured_command_start("call_1")}});
  turn_start_then.push_back(command_process(command, "$threadId", "call_1"));
  // The command's own double-forked program, left to init.
  turn_start_then.push_back({{"grandchild",
                              {{"tool", "double_fork"},
                               {"pid_file", double_forked.string()},
                               {"env", {{"CODEX_THREAD_ID", "$threadId"}, {"CODEX_TOOL_CALL_ID", "call_1"}}}}}});
  // A program the command double-forked with its environment cleared: it
  // names no thread and carries no mark.
  turn_start_then.push_back({{"grandchild", {{"tool", "setsid_env_cleared"}, {"pid_file", env_cleared.string()}}}});
  turn_start_then.push_back(command_process(other_thread, "t-other", "call_1"));
  turn_start_then.push_back(command_process(unannounced, "$threadId", "call_2"));
  turn_start_then.push_back({{"send", output("early")}});
  Json interrupt_then = Json::array();
  interrupt_then.push_back({{"send", turn_completed}});
  interrupt_then.push_back({{"send", output("late")}});
  interrupt_then.push_back({{"send", completed_item}});
  interrupt_then.push_back({{"send", status_changed}});
  CodexTurnRig rig(dir.path(), {{"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}, {"then", turn_start_then}}},
                                {"turn/interrupt", {{"result", Json::object()}, {"then", interrupt_then}}}});
  auto& client = rig.client;
  const std::string& ws = rig.ws;

  const int command_pid = wait_pid_file(command);
  const int other_thread_pid = wait_pid_file(other_thread);
  const int unannounced_pid = wait_pid_file(unannounced);
  const int double_forked_pid = wait_pid_file(double_forked);
  const int env_cleared_pid = wait_pid_file(env_cleared);
  ASSERT_GT(env_cleared_pid, 0);
  ASSERT_GT(double_forked_pid, 0);
  ASSERT_GT(command_pid, 0);
  ASSERT_GT(other_thread_pid, 0);
  ASSERT_GT(unannounced_pid, 0);
  // The running turn's item messages reach the client.
  std::vector<std::string> before;
  while (auto event = client->wait_notification("app-server-event")) {
    const Json& m = (*event)["params"]["message"];
    if (m["params"].value("threadId", "") != "t-1") continue;
    before.push_back(m.value("method", ""));
    if (before.back() == "item/commandExecution/outputDelta") break;
  }
  EXPECT_EQ(before, (std::vector<std::string>{"turn/started", "item/started", "item/commandExecution/outputDelta"}));

  EXPECT_TRUE(client->call_result("turn_interrupt", {{"workspaceId", ws}, {"threadId", "t-1"}, {"turnId", "u-1"}})
                  .contains("result"));
  std::vector<std::string> after;
  while (auto event = client->wait_notification("app-server-event")) {
    const Json& m = (*event)["params"]["message"];
    if (m["params"].value("threadId", "") != "t-1") continue;
    after.push_back(m.value("method", ""));
    if (after.back() == "thread/status/changed") break;
  }
  EXPECT_EQ(after, (std::vector<std::string>{"turn/completed", "thread/status/changed"}));

  EXPECT_TRUE(wait_pid_gone(command_pid)) << "the interrupted turn's command still runs";
  EXPECT_TRUE(wait_pid_gone(double_forked_pid)) << "the interrupted turn's double-forked program still runs";
  EXPECT_TRUE(wait_pid_gone(unannounced_pid)) << "the command codex never announced still runs";
  EXPECT_TRUE(wait_pid_gone(env_cleared_pid)) << "the program double-forked with a cleared environment still runs";
  // The app-server's own tree goes on; so does a process of another thread.
  EXPECT_TRUE(pid_alive(other_thread_pid));
  for (int pid : {command_pid, other_thread_pid, unannounced_pid, double_forked_pid, env_cleared_pid})
    if (pid_alive(pid)) ::kill(pid, SIGKILL);
  rig.daemon->stop();
}

}  // namespace
