// The engine processes of a daemon that is killed while they run: Claude
// turns, a warm child and a terminal, a Gemini and an OpenCode turn, each
// with a grandchild in its process group, are listed in the data directory
// while they run and ended by the next daemon on that data directory, while a
// process that has nothing to do with them keeps running.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kEngineFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

Json ep_read_json(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return Json();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Json::parse(text, nullptr, false);
}

TEST(EngineProcessesE2e, AKilledDaemonsEngineProcessGroupsEndAtTheNextStart) {
  TempDir dir{"velto-engine-procs"};
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  // Every child starts a grandchild in its own process group at once, then
  // holds (a turn after reading its prompt; a warm child waits for one). Each
  // fake records its runs in a file of its own.
  auto script_for = [&](const std::string& engine) {
    const fs::path script = dir.path() / (engine + ".json");
    write_file(script, Json{{"record", (dir.path() / (engine + ".jsonl")).string()},
                            {"on_start", Json::array({{{"grandchild", Json::object()}}})},
                            {"on_message", Json::array({{{"hold", (dir.path() / "never").string()}}})}}
                           .dump());
    return script.string();
  };

  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", ws.string()}, {"settings", Json::object()}}}).dump();
  cfg.data_files["settings.json"] = Json{{"claudeBin", kEngineFakeClaude}, {"opencodeEnabled", true}}.dump();
  cfg.path_prefix = {velto::e2e::fakes_dir()};
  cfg.env["FAKE_CLAUDE_SCRIPT"] = script_for("claude");
  cfg.env["FAKE_GEMINI_SCRIPT"] = script_for("gemini");
  cfg.env["FAKE_OPENCODE_SCRIPT"] = script_for("opencode");
  cfg.env["GEMINI_CLI_HOME"] = (dir.path() / "gemini-home").string();
  cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  // The connectivity check goes to a closed local port, never the network.
  cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
  auto first = Daemon::start(cfg);
  auto client = first->connect_control();

  constexpr int kTurns = 3;
  for (int i = 0; i < kTurns; ++i) {
    client->call_result("engine_send_message", {{"workspaceId", "w1"},
                                                {"engine", "claude"},
                                                {"text", "turn " + std::to_string(i)},
                                                {"sessionId", "S" + std::to_string(i)}});
  }
  for (const char* engine : {"gemini", "opencode"})
    client->call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "hang"}});
  client->call_result("engine_prewarm", {{"workspaceId", "w1"}});
  auto terminal = first->connect();
  ASSERT_TRUE(terminal->auth("test-token", std::string("claude-pty")));
  terminal->call_result("claude_pty_open", {{"workspaceId", "w1"}, {"terminalId", "t1"}, {"cols", 80}, {"rows", 24}});

  // Three Claude turns, the warm child and the terminal, a Gemini and an
  // OpenCode turn, each with its grandchild.
  constexpr size_t kChildren = kTurns + 4;
  std::vector<int> leaders;
  ASSERT_TRUE(wait_until([&] {
    leaders.clear();
    for (const char* engine : {"claude", "gemini", "opencode"})
      for (const auto& s : read_records(dir.path() / (std::string(engine) + ".jsonl"))) leaders.push_back(s.at("pid").get<int>());
    if (leaders.size() < kChildren) return false;
    for (int pid : leaders)
      if (process_group_members(pid).size() < 2) return false;
    return true;
  })) << leaders.size() << " children started";
  ASSERT_EQ(leaders.size(), kChildren);

  // All of them are listed while they run.
  const fs::path ledger_path = first->data_dir() / "engine-process-ledger.json";
  std::multiset<std::string> kinds;
  std::set<int> listed;
  ASSERT_TRUE(wait_until([&] {
    Json ledger = ep_read_json(ledger_path);
    if (!ledger.is_object() || !ledger["processes"].is_array()) return false;
    kinds.clear();
    listed.clear();
    for (const auto& row : ledger["processes"]) {
      kinds.insert(row.value("kind", ""));
      listed.insert(row.value("pid", 0));
    }
    return listed.size() == kChildren;
  }));
  EXPECT_EQ(listed, std::set<int>(leaders.begin(), leaders.end()));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"claude-turn", "claude-turn", "claude-turn", "claude-prewarm",
                                               "claude-terminal", "gemini-turn", "opencode-turn"}));

  // A process that has nothing to do with the daemon.
  std::string marker = std::string(kProcessMarkerName) + "=" + process_marker();
  std::vector<char*> env{marker.data(), nullptr};
  std::string sleep_path = "/bin/sleep", secs = "300";
  char* argv[] = {sleep_path.data(), secs.data(), nullptr};
  pid_t stranger = 0;
  ASSERT_EQ(posix_spawn(&stranger, sleep_path.c_str(), nullptr, nullptr, argv, env.data()), 0);

  terminal->close();
  client->close();
  ::kill(first->pid(), SIGKILL);
  first->stop();
  // The turns and the warm child outlive the daemon with their grandchildren
  // (the terminal's hang-up may end its own group).
  size_t survivors = 0;
  for (int pid : leaders) survivors += process_group_members(pid).size();
  EXPECT_GE(survivors, 2 * (kChildren - 1));

  DaemonConfig again = cfg;
  again.data_files.clear();
  again.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", first->data_dir().string(),
                                            "--token", "test-token"};
  auto second = Daemon::start(again);

  // Ended before the daemon listened: the sweep reports before the listening
  // line. A process sent SIGKILL then may take a moment to go.
  const std::string err = second->stderr_text();
  const auto ended_at = err.find("[engine-processes] ended ");
  EXPECT_NE(ended_at, std::string::npos) << err;
  EXPECT_LT(ended_at, err.find("velto_daemon listening on ")) << err;
  EXPECT_TRUE(wait_until([&] {
    for (int pid : leaders)
      if (!process_group_members(pid).empty()) return false;
    return true;
  })) << "processes left in the recorded groups";
  for (int pid : leaders) EXPECT_EQ(process_group_members(pid), std::vector<int>{}) << "group " << pid;
  EXPECT_TRUE(pid_alive(stranger));
  EXPECT_EQ(ep_read_json(ledger_path)["processes"], Json::array());
  EXPECT_EQ(second->connect_control()->call_result("ping"), Json::parse(R"({"ok":true})"));

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  second->stop();
}

// A session listing that hangs is an engine child too: after a kill -9 of the
// daemon it is ended, with its group, by the next daemon on the data directory.
TEST(EngineProcessesE2e, AKilledDaemonsHangingSessionListEndsAtTheNextStart) {
  TempDir dir{"velto-engine-list"};
  const fs::path ws = dir.path() / "ws", script = dir.path() / "script.json", pid_file = dir.path() / "pid",
                 grandchild = dir.path() / "grandchild";
  fs::create_directories(ws);
  write_file(script, Json{{"pid_file", pid_file.string()},
                          {"session_list", {{"actions", Json::array({{{"grandchild", {{"pid_file", grandchild.string()}}}},
                                                                     {{"hang", true}}})}}}}
                         .dump());
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", ws.string()}, {"settings", Json::object()}}}).dump();
  cfg.data_files["settings.json"] = Json{{"opencodeEnabled", true}}.dump();
  cfg.path_prefix = {velto::e2e::fakes_dir()};
  cfg.env["FAKE_OPENCODE_SCRIPT"] = script.string();
  auto first = Daemon::start(cfg);
  auto client = first->connect_control();
  ASSERT_TRUE(client->send_request(1, "opencode_session_list", {{"workspaceId", "w1"}}));
  const int leader = wait_pid_file(pid_file);
  ASSERT_GT(wait_pid_file(grandchild), 0);
  ASSERT_TRUE(wait_until([&] { return process_group_members(leader).size() >= 2; }));

  const fs::path ledger_path = first->data_dir() / "engine-process-ledger.json";
  ASSERT_TRUE(wait_until([&] {
    Json ledger = ep_read_json(ledger_path);
    if (!ledger.is_object() || !ledger["processes"].is_array()) return false;
    for (const auto& row : ledger["processes"])
      if (row.value("pid", 0) == leader) return row.value("kind", "") == "opencode-session-list";
    return false;
  }));

  client->close();
  ::kill(first->pid(), SIGKILL);
  first->stop();
  EXPECT_GE(process_group_members(leader).size(), 2u);  // the listing outlived the daemon

  DaemonConfig again = cfg;
  again.data_files.clear();
  again.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", first->data_dir().string(),
                                            "--token", "test-token"};
  auto second = Daemon::start(again);
  EXPECT_TRUE(wait_until([&] { return process_group_members(leader).empty(); }));
  EXPECT_EQ(ep_read_json(ledger_path)["processes"], Json::array());
  second->stop();
}

}  // namespace
