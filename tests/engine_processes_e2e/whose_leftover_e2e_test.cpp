// A leftover is ended for a turn or a workspace only when it provably is
// theirs: what a workspace's git hook leaves (`nohup … &`, `setsid -f env -i
// …`, as indexers do) and what the user starts from a workspace's terminal
// survive another workspace's Codex turn end and another workspace's
// removal, however busy that workspace was; and what a turn's tool hid (its
// environment cleared, started from the root folder) ends with its own
// workspace's removal, and only with that one.
//
// The workspaces' folders are `<dir>/ws` and `<dir>/ws2`: one names the other
// as a prefix without its "/".

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Two workspaces: "b" at <dir>/ws (listed first) and "a" at <dir>/ws2, a
// repository whose post-commit hook leaves two jobs running (their pids go
// to <dir>/hook-nohup and <dir>/hook-setsid).
DaemonConfig wl_two_workspaces(const fs::path& dir) {
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "ws2");
  velto::git_script::git_sh(dir / "ws2",
                            "git init -q -b main . && git config user.email t@e && git config user.name t && "
                            "echo a > a.txt && git add a.txt && git commit -q -m first && echo b >> a.txt");
  const std::string job = "sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 300' ";
  write_file(dir / "ws2" / ".git" / "hooks" / "post-commit",
             "#!/bin/sh\n"
             "nohup " + job + "'" + (dir / "hook-nohup").string() + "' >/dev/null 2>&1 &\n"
             "setsid -f env -i " + job + "'" + (dir / "hook-setsid").string() + "' >/dev/null 2>&1\n",
             true);
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      Json::array({Json{{"id", "b"}, {"name", "b"}, {"path", (dir / "ws").string()}, {"settings", Json::object()}},
                   Json{{"id", "a"}, {"name", "a"}, {"path", (dir / "ws2").string()}, {"settings", Json::object()}}})
          .dump();
  use_three_engine_fakes(cfg, dir);
  return cfg;
}

// The ledger lists every one of `pids` (what the daemon has taken in as left
// to it).
bool wl_listed(const fs::path& ledger, const std::vector<int>& pids) {
  std::set<int> listed;
  const Json j = read_engine_ledger(ledger);
  if (!j.is_object() || !j["processes"].is_array()) return false;
  for (const auto& row : j["processes"]) listed.insert(row.value("pid", 0));
  for (int pid : pids)
    if (!listed.count(pid)) return false;
  return true;
}

// Commits in "a" through the daemon; the pids of the hook's two jobs.
std::vector<int> wl_commit_with_hook_jobs(Client& client, const fs::path& dir) {
  client.call_result("stage_git_all", {{"workspaceId", "a"}}, 60s);
  client.call_result("commit_git", {{"workspaceId", "a"}, {"message", "second"}}, 60s);
  return {wait_pid_file(dir / "hook-nohup"), wait_pid_file(dir / "hook-setsid")};
}

void wl_end(const std::vector<int>& pids) {
  for (int pid : pids)
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Workspace "b" runs a Codex turn whose command hides what it leaves (its
// environment cleared); while it runs, a commit in "a" leaves the hook's
// jobs. The turn's end ends what its command left, and nothing of "a".
TEST(WhoseLeftoverE2e, ACodexTurnEndEndsNoOtherWorkspacesHookJobs) {
  TempDir dir{"velto-whose-leftover"};
  DaemonConfig cfg = wl_two_workspaces(dir.path());
  const fs::path turn_left = dir.path() / "codex-left", release = dir.path() / "end-turn";
  Json then = Json::array();
  then.push_back({{"send", {{"method", "turn/started"}, {"params", {{"threadId", "$threadId"}, {"turn", {{"id", "u-1"}}}}}}}});
  then.push_back({{"grandchild", {{"tool", "setsid_env_cleared"}, {"pid_file", turn_left.string()}}}});
  then.push_back({{"hold", release.string()}});
  then.push_back({{"send",
                   {{"method", "turn/completed"},
                    {"params", {{"threadId", "$threadId"}, {"turn", {{"id", "u-1"}, {"status", "completed"}}}}}}}});
  Json table;
  table["replies"]["thread/start"] = {{"result", {{"thread", {{"id", "t-1"}}}}}};
  table["replies"]["turn/start"] = {{"result", {{"turn", {{"id", "u-1"}}}}}, {"then", then}};
  write_file(dir.path() / "codex.json", table.dump());
  cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "codex.json").string();
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();

  client->call_result("start_thread", {{"workspaceId", "b"}}, 60s);
  client->call_result("send_user_message", {{"workspaceId", "b"}, {"threadId", "t-1"}, {"text", "run it"}}, 60s);
  const int left = wait_pid_file(turn_left);
  ASSERT_GT(left, 0);
  const std::vector<int> jobs = wl_commit_with_hook_jobs(*client, dir.path());
  for (int pid : jobs) ASSERT_GT(pid, 0);
  // The daemon has taken in the hook's jobs (left to it by git) while the
  // turn runs.
  const fs::path ledger = daemon->data_dir() / "engine-process-ledger.json";
  EXPECT_TRUE(wait_until([&] { return wl_listed(ledger, jobs); })) << read_engine_ledger(ledger).dump();

  write_file(release, "");
  const auto turn = collect_turn(*client, "u-1");
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.back().value("method", ""), "turn/completed");
  EXPECT_TRUE(wait_pid_gone(left)) << "what the turn's command left outlived the turn";
  for (int pid : jobs) EXPECT_TRUE(pid_alive(pid)) << "a hook job of the other workspace ended with the turn: " << pid;
  wl_end(jobs);
  wl_end({left});
}

// Workspace "b" is busy (its Codex app-server runs); "a" has its hook's jobs
// and a process its Claude terminal left. Removing "b" ends none of them.
TEST(WhoseLeftoverE2e, RemovingAWorkspaceEndsNothingOfAnothersHooksOrTerminal) {
  TempDir dir{"velto-whose-leftover"};
  DaemonConfig cfg = wl_two_workspaces(dir.path());
  const fs::path terminal_left = dir.path() / "terminal-left";
  cfg.data_files["settings.json"] =
      Json{{"claudeBin", (fs::path(VELTO_SOURCE_DIR) / "tests/fakes/pty/claude").string()}}.dump();
  cfg.env["FAKE_PTY_CLAUDE_ON_START"] = "leave nohup_env_cleared " + terminal_left.string();
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  client->call_result("connect_workspace", {{"id", "b"}}, 60s);

  auto terminal = daemon->connect();
  ASSERT_TRUE(terminal->auth("test-token", std::string("claude-pty")));
  terminal->call_result("claude_pty_open", {{"workspaceId", "a"}, {"terminalId", "term-1"}, {"cols", 80}, {"rows", 24}});
  std::vector<int> left = wl_commit_with_hook_jobs(*client, dir.path());
  left.push_back(wait_pid_file(terminal_left));
  for (int pid : left) ASSERT_GT(pid, 0);
  const fs::path ledger = daemon->data_dir() / "engine-process-ledger.json";
  EXPECT_TRUE(wait_until([&] { return wl_listed(ledger, left); })) << read_engine_ledger(ledger).dump();

  EXPECT_EQ(client->call_result("remove_workspace", {{"id", "b"}}, 60s), (Json{{"ok", true}}));
  for (int pid : left) EXPECT_TRUE(pid_alive(pid)) << "ended with another workspace's removal: " << pid;
  wl_end(left);
}

// What the user puts in the background from a Claude terminal and leaves
// running (here a job that keeps the terminal's mark and a session of its
// own) is the user's: it outlives the terminal's close and its workspace's
// removal, and ends with the daemon's stop.
TEST(WhoseLeftoverE2e, WhatATerminalLeftOutlivesItsCloseAndItsWorkspaceAndEndsWithTheStop) {
  TempDir dir{"velto-whose-leftover"};
  DaemonConfig cfg = wl_two_workspaces(dir.path());
  const fs::path terminal_left = dir.path() / "terminal-left";
  cfg.data_files["settings.json"] =
      Json{{"claudeBin", (fs::path(VELTO_SOURCE_DIR) / "tests/fakes/pty/claude").string()}}.dump();
  cfg.env["FAKE_PTY_CLAUDE_ON_START"] = "leave double_fork " + terminal_left.string();
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  auto terminal = daemon->connect();
  ASSERT_TRUE(terminal->auth("test-token", std::string("claude-pty")));
  const Json opened =
      terminal->call_result("claude_pty_open", {{"workspaceId", "a"}, {"terminalId", "term-1"}, {"cols", 80}, {"rows", 24}});
  const int left = wait_pid_file(terminal_left);
  ASSERT_GT(left, 0);
  const fs::path ledger = daemon->data_dir() / "engine-process-ledger.json";
  EXPECT_TRUE(wait_until([&] { return wl_listed(ledger, {left}); })) << read_engine_ledger(ledger).dump();

  terminal->call_result("claude_pty_close", {{"sessionId", opened["sessionId"]}, {"leaseToken", opened["leaseToken"]}});
  EXPECT_TRUE(pid_alive(left)) << "ended with its terminal's close";
  EXPECT_EQ(client->call_result("remove_workspace", {{"id", "a"}}, 60s), (Json{{"ok", true}}));
  EXPECT_TRUE(pid_alive(left)) << "ended with its workspace's removal";
  daemon->stop();
  EXPECT_TRUE(wait_pid_gone(left)) << "outlived the daemon's stop";
  wl_end({left});
}

// Both workspaces run Claude turns whose tools leave a process from the root
// folder with a cleared environment; "a"'s turn still runs when "b"'s has
// finished. Removing "b" ends what "b"'s turn left, and only that; removing
// "a" then ends "a"'s.
TEST(WhoseLeftoverE2e, AHiddenLeftoverOutsideItsFolderEndsWithItsOwnWorkspace) {
  TempDir dir{"velto-whose-leftover"};
  DaemonConfig cfg = wl_two_workspaces(dir.path());
  const fs::path a_left = dir.path() / "a-left", b_left = dir.path() / "b-left", release = dir.path() / "a-go";
  auto turn = [](const fs::path& pid_file, std::optional<fs::path> hold) {
    Json actions = Json::array();
    actions.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}});
    actions.push_back({{"grandchild", {{"tool", "root_setsid_env_cleared"}, {"pid_file", pid_file.string()}}}});
    if (hold) actions.push_back({{"hold", hold->string()}});
    actions.push_back({{"send", {{"type", "result"}, {"subtype", "success"}, {"session_id", "$session"}, {"result", "Started."}}}});
    return actions;
  };
  write_file(dir.path() / "claude.json",
             Json{{"responses", Json::array({{{"contains", "start in a"}, {"actions", turn(a_left, release)}},
                                              {{"contains", "start in b"}, {"actions", turn(b_left, std::nullopt)}}})}}
                 .dump());
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  auto watcher = daemon->connect_control();

  const Json a_turn = client->call_result(
      "engine_send_message", {{"workspaceId", "a"}, {"engine", "claude"}, {"text", "start in a"}}, 60s);
  const int a_pid = wait_pid_file(a_left);
  const Json b_turn = client->call_result(
      "engine_send_message", {{"workspaceId", "b"}, {"engine", "claude"}, {"text", "start in b"}}, 60s);
  const auto b_messages = collect_turn(*watcher, b_turn.at("turn").at("id"));
  ASSERT_FALSE(b_messages.empty());
  EXPECT_EQ(b_messages.back().value("method", ""), "turn/completed");
  const int b_pid = wait_pid_file(b_left);
  ASSERT_GT(a_pid, 0);
  ASSERT_GT(b_pid, 0);

  EXPECT_EQ(client->call_result("remove_workspace", {{"id", "b"}}, 60s), (Json{{"ok", true}}));
  EXPECT_FALSE(pid_alive(b_pid)) << "what b's turn hid outlived its workspace";
  EXPECT_TRUE(pid_alive(a_pid)) << "what a's running turn left ended with b";

  write_file(release, "");
  const auto a_messages = collect_turn(*watcher, a_turn.at("turn").at("id"));
  ASSERT_FALSE(a_messages.empty());
  EXPECT_TRUE(pid_alive(a_pid)) << "a finished turn's leftover ended with its turn";
  EXPECT_EQ(client->call_result("remove_workspace", {{"id", "a"}}, 60s), (Json{{"ok", true}}));
  EXPECT_FALSE(pid_alive(a_pid)) << "what a's turn hid outlived its workspace";
  wl_end({a_pid, b_pid});
}

}  // namespace
