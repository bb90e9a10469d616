// What a turn's commands leave behind: a background job that its shell left
// to init (in the shell's process group), a double-forked program (in a
// session of its own) and a job of that program that cleared its environment
// and was left to init (tied to the turn by its session only) end with the turn's interrupt, the removal of its
// workspace or worktree and the daemon's graceful stop (by SIGTERM, SIGINT or
// SIGHUP), whatever the engine; an unrelated
// process is left alone. Every turn stopped so, running or waiting in its
// session's line, ends once with "Session stopped." (two Claude sessions at
// once included, and a Gemini turn whose child printed a warning on its
// error stream), and a turn waiting in line never starts.

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"
#include "platform/keeper.hpp"
#include "platform/proc_table.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <set>

using namespace velto::e2e;
using velto::platform::ProcStat;
using velto::platform::read_proc_cmdline;
using velto::platform::read_proc_stat;
namespace fs = std::filesystem;

namespace {

// A turn of `engine` that says what it is about to do, runs a tool that
// backgrounds a process, one that double-forks and one that double-forks a
// shell whose job clears its environment and is left to init (their pids go
// to `<tag>-background`, `<tag>-double-fork` and `<tag>-env-cleared`), and
// then runs until it is ended.
Json lb_tool_turn(const std::string& engine, const fs::path& dir, const std::string& tag) {
  Json actions = Json::array();
  if (engine == "claude") {
    actions.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}});
    actions.push_back({{"send",
                        {{"type", "assistant"},
                         {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Running the tests now."}}})}}}}}});
  } else if (engine == "gemini") {
    actions.push_back({{"stderr",
                        "Warning: 256-color support not detected. Using a terminal with at least 256-color support "
                        "is recommended for a better visual experience."}});
    actions.push_back({{"send", {{"type", "init"}, {"session_id", "$session"}, {"model", "gemini-x"}}}});
    actions.push_back({{"send",
                        {{"type", "message"}, {"role", "assistant"}, {"content", "Running the tests now."}, {"delta", true}}}});
  } else {
    // A step stays open, so the turn does not finish on quiet after its text.
    actions.push_back({{"send",
                        {{"type", "step_start"},
                         {"sessionID", "$session"},
                         {"part", {{"id", "p1"}, {"messageID", "m1"}, {"sessionID", "$session"}, {"type", "step-start"}}}}}});
    actions.push_back({{"send",
                        {{"type", "text"},
                         {"sessionID", "$session"},
                         {"part",
                          {{"id", "p2"},
                           {"messageID", "m1"},
                           {"sessionID", "$session"},
                           {"type", "text"},
                           {"text", "Running the tests now."}}}}}});
  }
  for (const char* tool : {"background", "double_fork", "env_cleared"}) {
    std::string name = tool;
    std::replace(name.begin(), name.end(), '_', '-');
    actions.push_back({{"grandchild", {{"tool", tool}, {"pid_file", (dir / (tag + "-" + name)).string()}}}});
  }
  actions.push_back({{"hang", true}});
  return Json{{"on_message", actions}, {"record", (dir / (engine + ".jsonl")).string()}};
}

struct LeftBehindRig {
  TempDir dir{"velto-left-behind"};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  // Where the turns run: the workspace, or a worktree of it.
  std::string workspace = "w1";

  explicit LeftBehindRig(bool in_worktree, std::optional<fs::path> executable = std::nullopt) {
    const fs::path ws = dir.path() / "ws";
    DaemonConfig cfg = one_workspace_with_engine_fakes(dir.path());
    cfg.executable = std::move(executable);
    write_file(dir.path() / "codex.json", "{}");
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "codex.json").string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    if (in_worktree) {
      velto::git_script::git_sh(ws, "git init -q -b main . && git commit -q --allow-empty -m start");
      workspace = client->call_result("add_worktree", {{"parentId", "w1"}, {"branch", "feat"}, {"baseRef", "main"}}, 60s)
                      .at("id");
    }
  }
  ~LeftBehindRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  fs::path table(const std::string& engine) const { return dir.path() / (engine + ".json"); }
  size_t starts(const std::string& engine) const { return read_records(dir.path() / (engine + ".jsonl")).size(); }

  // Starts a turn; with a `tag`, waits until its tools' processes run and
  // adds their pids to `left`. Gives the turn's answer (its `turn.id` and
  // `sessionId`).
  Json send(const std::string& engine, const std::optional<std::string>& session, const std::string& tag,
            std::vector<int>* left) {
    if (left) write_file(table(engine), lb_tool_turn(engine, dir.path(), tag).dump());
    Json p = {{"workspaceId", workspace}, {"engine", engine}, {"text", "run the tests"}};
    if (session) p["sessionId"] = *session;
    Json answer = client->call_result("engine_send_message", p, 60s);
    if (left) {
      for (const char* kind : {"-background", "-double-fork", "-env-cleared"}) {
        const int pid = wait_pid_file(dir.path() / (tag + kind));
        EXPECT_GT(pid, 0) << tag << kind;
        left->push_back(pid);
      }
    }
    return answer;
  }
};

bool lb_turn_ended(const Json& m) {
  const auto method = m.value("method", "");
  return method == "turn/completed" || method == "turn/error";
}

TEST(LeftBehindE2e, WhatATurnsToolsLeftBehindEndsWithEveryWayOfStoppingIt) {
  const std::map<std::string, int> signals = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  const std::vector<std::string> ways = {"engine_interrupt", "engine_interrupt_turn", "remove_workspace",
                                         "remove_worktree",  "SIGTERM",               "SIGINT",
                                         "SIGHUP"};
  for (const auto& way : ways) {
    SCOPED_TRACE(way);
    LeftBehindRig rig(way == "remove_worktree");
    auto watcher = rig.daemon->connect_control();
    std::vector<int> left;
    std::map<std::string, std::string> running;  // turn id -> engine
    std::map<std::string, std::string> sessions;  // engine -> the session a turn waits in
    // Two Claude sessions at once, a Gemini and an OpenCode turn.
    running[rig.send("claude", "S0", "claude-0", &left).at("turn").at("id")] = "claude";
    sessions["claude"] = "S0";
    running[rig.send("claude", "S1", "claude-1", &left).at("turn").at("id")] = "claude";
    for (const char* engine : {"gemini", "opencode"}) {
      const Json answer = rig.send(engine, std::nullopt, engine, &left);
      running[answer.at("turn").at("id")] = engine;
      sessions[engine] = answer.at("sessionId");
    }
    // A turn waiting behind each running one of its session (a turn that
    // names no session begins a new one, so it names the running one's).
    for (const auto& [engine, session] : sessions) {
      write_file(rig.table(engine), Json{{"record", (rig.dir.path() / (engine + ".jsonl")).string()},
                                         {"on_message", Json::array({{{"hang", true}}})}}
                                        .dump());
      rig.send(engine, session, "", nullptr);
    }
    const size_t turns = running.size() + 3;
    ASSERT_EQ(left.size(), 12u);
    const int stranger = spawn_unrelated_sleep();
    ASSERT_GT(stranger, 0);

    if (way == "engine_interrupt") {
      for (const char* engine : {"claude", "gemini", "opencode"})
        EXPECT_EQ(rig.client->call_result(way, {{"workspaceId", rig.workspace}, {"engine", engine}}),
                  (Json{{"ok", true}}));
    } else if (way == "engine_interrupt_turn") {
      for (const auto& [turn, engine] : running)
        EXPECT_EQ(rig.client->call_result(way, {{"workspaceId", rig.workspace}, {"engine", engine}, {"turnId", turn}}),
                  (Json{{"ok", true}}));
    } else if (way.starts_with("remove_")) {
      EXPECT_EQ(rig.client->call_result(way, {{"id", rig.workspace}}, 60s), (Json{{"ok", true}}));
    } else {
      ::kill(rig.daemon->pid(), signals.at(way));
    }

    // Every turn, running or waiting, ends once and says it was stopped.
    size_t ends = 0;
    auto messages = collect_until(*watcher, [&](const Json& m) { return lb_turn_ended(m) && ++ends == turns; });
    EXPECT_EQ(ends, turns);
    std::set<std::string> ended;
    for (const auto& m : messages) {
      if (!lb_turn_ended(m)) continue;
      EXPECT_TRUE(ended.insert(m["params"].value("threadId", "")).second) << "ended twice: " << m.dump();
      EXPECT_EQ(m.value("method", ""), "turn/error") << m.dump();
      EXPECT_EQ(m["params"]["error"], "Session stopped.") << m.dump();
    }
    for (int pid : left) EXPECT_TRUE(wait_pid_gone(pid)) << "left behind: " << pid;
    EXPECT_TRUE(pid_alive(stranger));
    // The waiting turns never started (the opencode fake also runs for other
    // commands than turns, so its runs are not counted).
    EXPECT_EQ(rig.starts("claude"), 2u);
    EXPECT_EQ(rig.starts("gemini"), 1u);
    for (int pid : left)
      if (pid > 0 && pid_alive(pid)) ::kill(pid, SIGKILL);
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
  }
}

// A turn's keeper is the small keeper program beside the daemon's executable;
// a daemon whose folder holds no such program (copied alone) runs its own
// executable as the keeper instead, and what the turn leaves is kept below it
// and ended with it all the same.
TEST(LeftBehindE2e, TheKeeperIsTheProgramBesideTheDaemonOrElseTheDaemonItself) {
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "a daemon alone in its folder" : "the keeper beside the daemon");
    TempDir lone{"velto-lone-daemon"};
    std::optional<fs::path> executable;
    fs::path keeper_exe = daemon_executable().parent_path() / velto::platform::kKeeperProgramName;
    if (alone) {
      executable = lone.path() / daemon_executable().filename();
      std::error_code ec;
      fs::create_hard_link(daemon_executable(), *executable, ec);
      if (ec) fs::copy_file(daemon_executable(), *executable);
      keeper_exe = *executable;
    }
    LeftBehindRig rig(false, executable);
    std::vector<int> left;
    rig.send("claude", std::nullopt, "kept", &left);
    ASSERT_EQ(left.size(), 3u);
    // The double-forked program was handed to the nearest child subreaper.
    const int keeper = read_proc_stat(left[1]).value_or(ProcStat{}).ppid;
    ASSERT_GT(keeper, 1);
    EXPECT_NE(keeper, rig.daemon->pid());
    EXPECT_EQ(read_proc_stat(keeper).value_or(ProcStat{}).ppid, rig.daemon->pid());
    EXPECT_EQ(read_proc_cmdline(keeper).value_or(std::vector<std::string>{""}).front(), velto::platform::kKeeperTitle);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe", ec), keeper_exe);
    EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "w1"}, {"engine", "claude"}}),
              (Json{{"ok", true}}));
    for (int pid : left) EXPECT_TRUE(wait_pid_gone(pid)) << "left behind: " << pid;
    for (int pid : left)
      if (pid > 0 && pid_alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
