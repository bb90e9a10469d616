// A Codex turn that ends in `turn/error` ends its commands whole: the command
// and what it started, wherever they sit below the process the daemon
// started (the app-server itself, or the app-server under a launcher, as
// today's codex runs).
#include "codex_e2e/codex_turn_rig.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// A command process below the app-server in a session of its own, naming
// `thread` and `item` as codex names a command's and inheriting nothing else
// (so it is found only as a descendant of what the daemon started): a shell
// that starts a `sleep` of its own with an empty environment (its pid to
// `child_pid`), which only the command's tree leads to, and waits for it.
Json command_with_child(const fs::path& pid_file, const fs::path& child_pid, const std::string& thread,
                        const std::string& item) {
  const std::string script = "env -i sleep 300 & echo $! > '" + child_pid.string() + ".tmp' && mv '" +
                             child_pid.string() + ".tmp' '" + child_pid.string() + "'; wait";
  return {{"grandchild",
           {{"own_session", true},
            {"argv", {"sh", "-c", script}},
            {"pid_file", pid_file.string()},
            {"env_only", true},
            {"env", {{"CODEX_THREAD_ID", thread}, {"CODEX_TOOL_CALL_ID", item}}}}}};
}

TEST(CodexTurnCommandTreesE2e, ATurnEndingInAnErrorEndsItsCommandsWholeBelowALauncherToo) {
  for (const bool through_launcher : {false, true}) {
    SCOPED_TRACE(through_launcher ? "codex through a launcher" : "codex started directly");
    TempDir dir{"velto-codex-command-trees"};
    const fs::path command = dir.path() / "command.pid", command_child = dir.path() / "command-child.pid";
    const fs::path other = dir.path() / "other.pid", other_child = dir.path() / "other-child.pid";
    Json command_start = {{"method", "item/started"},
                          {"params",
                           {{"threadId", "$threadId"},
                            {"turnId", "u-1"},
                            {"item",
                             {{"type", "commandExecution"},
                              {"id", "call_1"},
                              {"command", "/bin/bash -lc 'sleep 300 & wait'"},
                              {"status", "inProgress"}}}}}};
    Json then = Json::array();
    then.push_back({{"send", {{"method", "turn/started"}, {"params", {{"threadId", "$threadId"}, {"turn", {{"id", "u-1"}}}}}}}});
    then.push_back({{"send", command_start}});
    then.push_back(command_with_child(command, command_child, "$threadId", "call_1"));
    // Not the turn's: a command of another thread.
    then.push_back(command_with_child(other, other_child, "t-other", "call_1"));
    then.push_back({{"hold", (dir.path() / "end-turn").string()}});
    then.push_back({{"send",
                     {{"method", "turn/error"},
                      {"params", {{"threadId", "$threadId"}, {"turnId", "u-1"}, {"error", {{"message", "boom"}}}}}}}});
    CodexTurnRig rig(dir.path(), {{"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}, {"then", then}}}},
                     through_launcher);
    auto& client = rig.client;

    const int pids[] = {wait_pid_file(command), wait_pid_file(command_child), wait_pid_file(other),
                        wait_pid_file(other_child)};
    for (int pid : pids) ASSERT_GT(pid, 0);
    write_file(dir.path() / "end-turn", "");
    const auto turn = collect_turn(*client, "u-1");
    ASSERT_FALSE(turn.empty());
    EXPECT_EQ(turn.back().value("method", ""), "turn/error");
    EXPECT_TRUE(wait_pid_gone(pids[0])) << "the failed turn's command still runs";
    EXPECT_TRUE(wait_pid_gone(pids[1])) << "what the failed turn's command started still runs";
    EXPECT_TRUE(pid_alive(pids[2]));
    EXPECT_TRUE(pid_alive(pids[3]));
    for (int pid : pids) ::kill(pid, SIGKILL);
    rig.daemon->stop();
  }
}

}  // namespace
