// What a finished turn left running (a dev server an agent started) runs on
// after the turn, in every engine that lets it (Claude, Gemini, OpenCode),
// and ends with its workspace's removal (remove_workspace, remove_worktree),
// with the daemon's stop, and, after the daemon was killed outright, with the
// next start, also what hides the daemon's mark (a cleared environment, a
// title written over it); an unrelated process is left alone.

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const char* const kFtEngines[] = {"claude", "gemini", "opencode"};
const char* const kFtTools[] = {"background",        "double_fork",        "env_cleared",
                                "nohup_env_cleared", "setsid_env_cleared", "retitled"};
constexpr const char* kFtPrompt = "start the dev server";

// A turn of `engine` whose tools leave processes running (their pids go to
// `<engine>-<tool>`) and that then finishes with its engine's result line.
Json ft_finished_turn(const std::string& engine, const fs::path& dir) {
  Json actions = Json::array();
  for (const char* tool : kFtTools)
    actions.push_back({{"grandchild", {{"tool", tool}, {"pid_file", (dir / (engine + "-" + tool)).string()}}}});
  Json table = {{"record", (dir / (engine + ".jsonl")).string()}};
  if (engine == "claude") {
    actions.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}});
    actions.push_back({{"send",
                        {{"type", "assistant"},
                         {"session_id", "$session"},
                         {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Started."}}})}}}}}});
    actions.push_back({{"send", {{"type", "result"}, {"subtype", "success"}, {"session_id", "$session"}, {"result", "Started."}}}});
  } else {
    actions.push_back({{"default_turn", true}});
  }
  // Only the turn runs the tools (Claude's context probe after it does not).
  table["responses"] = Json::array({{{"contains", kFtPrompt}, {"actions", actions}}});
  return table;
}

Json ft_read_json(const fs::path& p) { return read_engine_ledger(p); }

// The kinds of the ledger's rows whose process has ended, its mark kept.
std::multiset<std::string> ft_reaped_kinds(const fs::path& ledger) {
  std::multiset<std::string> kinds;
  const Json j = ft_read_json(ledger);
  if (!j.is_object() || !j["processes"].is_array()) return kinds;
  for (const auto& row : j["processes"])
    if (row.value("reaped", false)) kinds.insert(row.value("kind", ""));
  return kinds;
}

TEST(FinishedTurnE2e, WhatAFinishedTurnLeftRunsOnUntilItsWorkspaceOrTheDaemonGoes) {
  for (const std::string way : {"remove_workspace", "remove_worktree", "SIGTERM", "SIGKILL, then a start"}) {
    SCOPED_TRACE(way);
    TempDir dir{"velto-finished-turn"};
    const fs::path ws = dir.path() / "ws";
    DaemonConfig cfg = one_workspace_with_engine_fakes(dir.path());
    auto daemon = Daemon::start(cfg);
    auto client = daemon->connect_control();
    auto watcher = daemon->connect_control();
    std::string workspace = "w1";
    if (way == "remove_worktree") {
      velto::git_script::git_sh(ws, "git init -q -b main . && git commit -q --allow-empty -m start");
      workspace = client->call_result("add_worktree", {{"parentId", "w1"}, {"branch", "feat"}, {"baseRef", "main"}}, 60s)
                      .at("id");
    }

    std::vector<int> left;
    for (const char* engine : kFtEngines) {
      SCOPED_TRACE(engine);
      write_file(dir.path() / (std::string(engine) + ".json"), ft_finished_turn(engine, dir.path()).dump());
      const Json answer = client->call_result(
          "engine_send_message", {{"workspaceId", workspace}, {"engine", engine}, {"text", kFtPrompt}}, 60s);
      const auto messages = collect_turn(*watcher, answer.at("turn").at("id"));
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().value("method", ""), "turn/completed") << messages.back().dump();
      for (const char* tool : kFtTools) {
        const int pid = wait_pid_file(dir.path() / (std::string(engine) + "-" + tool));
        ASSERT_GT(pid, 0) << tool;
        left.push_back(pid);
      }
    }
    // Each turn's engine process has ended, its mark kept for what it left,
    // which still runs (below the turn's keeper, which carries the mark).
    const fs::path ledger = daemon->data_dir() / "engine-process-ledger.json";
    const std::multiset<std::string> turns{"claude-turn", "gemini-turn", "opencode-turn"};
    EXPECT_TRUE(wait_until([&] { return ft_reaped_kinds(ledger) == turns; }))
        << ft_read_json(ledger).dump();
    for (int pid : left) EXPECT_TRUE(pid_alive(pid)) << "ended with its turn: " << pid;
    const int stranger = spawn_unrelated_sleep();
    ASSERT_GT(stranger, 0);

    std::unique_ptr<Daemon> second;
    if (way.starts_with("remove_")) {
      EXPECT_EQ(client->call_result(way, {{"id", workspace}}, 60s), (Json{{"ok", true}}));
      // Done before the removal answers.
      for (int pid : left) EXPECT_FALSE(pid_alive(pid)) << "outlived its workspace: " << pid;
    } else if (way == "SIGTERM") {
      ::kill(daemon->pid(), SIGTERM);
      daemon->stop();
    } else {
      // What hides its mark stays below its turn's keeper, which carries the
      // mark the ledger keeps for the turn (checked above).
      client->close();
      watcher->close();
      ::kill(daemon->pid(), SIGKILL);
      daemon->stop();
      for (int pid : left) EXPECT_TRUE(pid_alive(pid)) << "a killed daemon ended nothing: " << pid;
      DaemonConfig again = cfg;
      again.data_files.clear();
      again.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", daemon->data_dir().string(),
                                                "--token", "test-token"};
      second = Daemon::start(again);
    }
    for (int pid : left) EXPECT_TRUE(wait_pid_gone(pid)) << "left running: " << pid;
    EXPECT_TRUE(pid_alive(stranger));
    if (second) {
      EXPECT_TRUE(wait_until([&] { return ft_read_json(ledger)["processes"] == Json::array(); }))
          << ft_read_json(ledger).dump();
    }
    for (int pid : left)
      if (pid_alive(pid)) ::kill(pid, SIGKILL);
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
  }
}

}  // namespace
