// The engine processes of a daemon that is killed while they run, one row per
// kind of process: Claude turns, a warm child and a terminal, a Gemini and an
// OpenCode turn; a hanging session listing; a workspace's Codex app-server
// that ends at the end of its input but leaves a grandchild in its process
// group; turns whose tools left a background job to init and a double-forked
// program (found by the mark they inherited). Each is listed in the data directory while it runs, and what is left
// of its group is ended by the next daemon on that data directory, while a
// process that has nothing to do with them keeps running. A git fetch whose
// remote never answers and a `gh` that hangs are listed the same way, and a
// daemon ended by SIGTERM ends them before it goes.

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"
#include "support/proc.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

Json ep_read_json(const fs::path& p) { return read_engine_ledger(p); }

// What a row started in the first daemon: the process group leaders and the
// kinds the ledger lists them under.
struct StartedGroups {
  std::vector<int> leaders;
  std::multiset<std::string> kinds;
  // Processes outside those groups that the next start ends too.
  std::vector<int> strays;
};

struct KilledDaemonRow {
  std::string name;
  // Settings and environment (both daemons).
  std::function<void(const fs::path& dir, DaemonConfig&)> configure;
  // Starts the processes; returns once every group has its grandchild.
  // Connections that must stay open until the kill go into `open`.
  std::function<StartedGroups(const fs::path& dir, Daemon&, std::vector<std::unique_ptr<Client>>& open)> start;
  // After the kill: checks that what the row expects outlived the daemon.
  std::function<void(const StartedGroups&)> outlived;
};

// A fake's table that starts a grandchild in its group at once and then holds
// (a turn after reading its prompt; a warm child waits for one). Its runs go
// to `<engine>.jsonl`.
void holding_script(const fs::path& dir, const std::string& engine) {
  const fs::path script = dir / (engine + ".json");
  write_file(script, Json{{"record", (dir / (engine + ".jsonl")).string()},
                          {"on_start", Json::array({{{"grandchild", Json::object()}}})},
                          {"on_message", Json::array({{{"hold", (dir / "never").string()}}})}}
                         .dump());
}

constexpr int kEngineTurns = 3;
// Three Claude turns, the warm child and the terminal, a Gemini and an
// OpenCode turn.
constexpr size_t kEngineChildren = kEngineTurns + 4;

KilledDaemonRow turns_row() {
  KilledDaemonRow row;
  row.name = "turns, a warm child and a terminal";
  row.configure = [](const fs::path& dir, DaemonConfig& cfg) {
    use_three_engine_fakes(cfg, dir);
    for (const char* engine : {"claude", "gemini", "opencode"}) holding_script(dir, engine);
  };
  row.start = [](const fs::path& dir, Daemon& daemon, std::vector<std::unique_ptr<Client>>& open) {
    auto& client = *open.emplace_back(daemon.connect_control());
    for (int i = 0; i < kEngineTurns; ++i) {
      client.call_result("engine_send_message", {{"workspaceId", "w1"},
                                                 {"engine", "claude"},
                                                 {"text", "turn " + std::to_string(i)},
                                                 {"sessionId", "S" + std::to_string(i)}});
    }
    for (const char* engine : {"gemini", "opencode"})
      client.call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "hang"}});
    client.call_result("engine_prewarm", {{"workspaceId", "w1"}});
    auto& terminal = *open.emplace_back(daemon.connect());
    EXPECT_TRUE(terminal.auth("test-token", std::string("claude-pty")));
    terminal.call_result("claude_pty_open",
                         {{"workspaceId", "w1"}, {"terminalId", "t1"}, {"cols", 80}, {"rows", 24}});
    StartedGroups started;
    EXPECT_TRUE(wait_until([&] {
      started.leaders.clear();
      for (const char* engine : {"claude", "gemini", "opencode"})
        for (const auto& s : read_records(dir / (std::string(engine) + ".jsonl")))
          started.leaders.push_back(s.at("pid").get<int>());
      if (started.leaders.size() < kEngineChildren) return false;
      for (int pid : started.leaders)
        if (process_group_members(pid).size() < 2) return false;
      return true;
    })) << started.leaders.size() << " children started";
    EXPECT_EQ(started.leaders.size(), kEngineChildren);
    started.kinds = {"claude-turn",     "claude-turn", "claude-turn",  "claude-prewarm",
                     "claude-terminal", "gemini-turn", "opencode-turn"};
    return started;
  };
  row.outlived = [](const StartedGroups& started) {
    // The turns and the warm child outlive the daemon with their
    // grandchildren (the terminal's hang-up may end its own group).
    size_t survivors = 0;
    for (int pid : started.leaders) survivors += process_group_members(pid).size();
    EXPECT_GE(survivors, 2 * (started.leaders.size() - 1));
  };
  return row;
}

KilledDaemonRow session_list_row() {
  KilledDaemonRow row;
  row.name = "a hanging session listing";
  row.configure = [](const fs::path& dir, DaemonConfig& cfg) {
    const fs::path script = dir / "opencode.json";
    write_file(script,
               Json{{"pid_file", (dir / "list.pid").string()},
                    {"session_list",
                     {{"actions", Json::array({{{"grandchild", {{"pid_file", (dir / "list-grandchild").string()}}}},
                                               {{"hang", true}}})}}}}
                   .dump());
    cfg.data_files["settings.json"] = Json{{"opencodeEnabled", true}}.dump();
    cfg.env["FAKE_OPENCODE_SCRIPT"] = script.string();
  };
  row.start = [](const fs::path& dir, Daemon& daemon, std::vector<std::unique_ptr<Client>>& open) {
    auto& client = *open.emplace_back(daemon.connect_control());
    EXPECT_TRUE(client.send_request(1, "opencode_session_list", {{"workspaceId", "w1"}}));
    StartedGroups started;
    const int leader = wait_pid_file(dir / "list.pid");
    EXPECT_GT(wait_pid_file(dir / "list-grandchild"), 0);
    EXPECT_TRUE(wait_until([&] { return process_group_members(leader).size() >= 2; }));
    started.leaders = {leader};
    started.kinds = {"opencode-session-list"};
    return started;
  };
  row.outlived = [](const StartedGroups& started) {
    EXPECT_GE(process_group_members(started.leaders.at(0)).size(), 2u);
  };
  return row;
}

// The app-server ends when the daemon's end closes its input; the grandchild
// it started stays in its process group, whose first process is then gone.
KilledDaemonRow app_server_row() {
  KilledDaemonRow row;
  row.name = "a workspace's app-server that has ended, leaving its group";
  row.configure = [](const fs::path& dir, DaemonConfig& cfg) {
    const fs::path script = dir / "codex.json";
    write_file(script, Json{{"start", {{"pid_file", (dir / "app-server.pid").string()}}},
                            {"on_start", Json::array({{{"grandchild",
                                                        {{"seconds", 620},
                                                         {"pid_file", (dir / "app-server-grandchild").string()}}}}})}}
                           .dump());
    cfg.env["FAKE_CODEX_SCRIPT"] = script.string();
  };
  row.start = [](const fs::path& dir, Daemon& daemon, std::vector<std::unique_ptr<Client>>& open) {
    auto& client = *open.emplace_back(daemon.connect_control());
    fs::create_directories(dir / "added");
    Json added = client.call_result("add_workspace", {{"path", (dir / "added").string()}}, 60s);
    EXPECT_EQ(added["connected"], true);
    StartedGroups started;
    const int leader = wait_pid_file(dir / "app-server.pid");
    EXPECT_GT(wait_pid_file(dir / "app-server-grandchild"), 0);
    EXPECT_TRUE(wait_until([&] { return process_group_members(leader).size() >= 2; }));
    started.leaders = {leader};
    started.kinds = {"codex-app-server"};
    return started;
  };
  row.outlived = [](const StartedGroups& started) {
    const int leader = started.leaders.at(0);
    EXPECT_TRUE(wait_pid_gone(leader, 30s)) << "the app-server did not end at the end of its input";
    EXPECT_EQ(process_group_members(leader).size(), 1u);  // its grandchild
  };
  return row;
}

// Turns whose tools left a background job to init and a double-forked
// program in a session of its own: neither is in the turn's group nor below
// it, and both outlive the killed daemon.
KilledDaemonRow left_to_init_row() {
  KilledDaemonRow row;
  row.name = "turns whose tools left processes to init";
  row.configure = [](const fs::path& dir, DaemonConfig& cfg) {
    use_three_engine_fakes(cfg, dir);
    for (const std::string engine : {"claude", "gemini", "opencode"}) {
      Json actions = Json::array();
      for (const char* tool : {"background", "double_fork"})
        actions.push_back({{"grandchild", {{"tool", tool}, {"pid_file", (dir / (engine + "-" + tool)).string()}}}});
      actions.push_back({{"hold", (dir / "never").string()}});
      write_file(dir / (engine + ".json"),
                 Json{{"record", (dir / (engine + ".jsonl")).string()}, {"on_message", actions}}.dump());
    }
  };
  row.start = [](const fs::path& dir, Daemon& daemon, std::vector<std::unique_ptr<Client>>& open) {
    auto& client = *open.emplace_back(daemon.connect_control());
    StartedGroups started;
    for (const std::string engine : {"claude", "gemini", "opencode"}) {
      client.call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "serve"}});
      for (const char* tool : {"background", "double_fork"}) {
        const int pid = wait_pid_file(dir / (engine + "-" + tool));
        EXPECT_GT(pid, 0) << engine << " " << tool;
        started.strays.push_back(pid);
      }
      const auto runs = read_records(dir / (engine + ".jsonl"));
      EXPECT_EQ(runs.size(), 1u) << engine;
      if (!runs.empty()) started.leaders.push_back(runs.back().at("pid").get<int>());
    }
    started.kinds = {"claude-turn", "gemini-turn", "opencode-turn"};
    return started;
  };
  row.outlived = [](const StartedGroups& started) {
    for (int pid : started.strays) EXPECT_TRUE(pid_alive(pid)) << pid;
  };
  return row;
}

// The workspace folder `ws` becomes a repository with a remote "slow" whose
// connection never answers (its ssh command records its pid and sleeps) and
// a GitHub origin for which the fake `gh` hangs in `gh issue list`.
void hanging_network_world(const fs::path& dir, const fs::path& ws, DaemonConfig& cfg) {
  const std::string pid_file = (dir / "ssh.pid").string();
  write_file(dir / "slow-ssh",
             "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file +
                 "'\nexec sleep 600\n",
             true);
  velto::git_script::git_sh(ws, "git init -q -b main . && git remote add origin https://github.com/acme/tool.git && "
                                "git remote add slow ssh://example.invalid/r.git && git config core.sshCommand '" +
                                    (dir / "slow-ssh").string() + "'");
  write_file(dir / "gh.json",
             Json{{"commands", {{"issue list", {{"pid_file", (dir / "gh.pid").string()}, {"hang", true}}}}}}.dump());
  cfg.env["FAKE_GH_SCRIPT"] = (dir / "gh.json").string();
}

// Starts the hanging fetch and `gh`, each on a connection of its own (their
// replies never come), and answers their process groups once both run: git's,
// holding its ssh command, and gh's own.
StartedGroups start_hanging_network(const fs::path& dir, Client& fetch_client, Client& gh_client) {
  EXPECT_TRUE(fetch_client.send_request(1, "git_fetch", {{"workspaceId", "w1"}, {"remote", "slow"}}));
  EXPECT_TRUE(gh_client.send_request(2, "get_github_issues", {{"workspaceId", "w1"}}));
  StartedGroups started;
  const int ssh = wait_pid_file(dir / "ssh.pid");
  const int gh = wait_pid_file(dir / "gh.pid");
  EXPECT_GT(ssh, 0);
  EXPECT_GT(gh, 0);
  if (ssh <= 0 || gh <= 0) {
    // A command that ended instead of hanging has answered: its reply says why.
    for (Client* c : {&fetch_client, &gh_client})
      while (auto line = c->read_line(Duration(1000))) ADD_FAILURE() << *line;
  }
  const int fetch_group = velto::testing::proc_family(ssh).group;
  EXPECT_NE(fetch_group, ssh);  // git leads the group, its ssh command is in it
  started.leaders = {fetch_group, gh};
  started.kinds = {"git-network", "gh"};
  return started;
}

KilledDaemonRow hanging_network_row() {
  KilledDaemonRow row;
  row.name = "a git fetch and a gh that hang";
  row.configure = [](const fs::path& dir, DaemonConfig& cfg) { hanging_network_world(dir, dir / "ws", cfg); };
  row.start = [](const fs::path& dir, Daemon& daemon, std::vector<std::unique_ptr<Client>>& open) {
    auto& fetch_client = *open.emplace_back(daemon.connect_control());
    return start_hanging_network(dir, fetch_client, *open.emplace_back(daemon.connect_control()));
  };
  row.outlived = [](const StartedGroups& started) {
    for (int leader : started.leaders) EXPECT_FALSE(process_group_members(leader).empty()) << "group " << leader;
  };
  return row;
}

TEST(EngineProcessesE2e, AKilledDaemonsProcessGroupsEndAtTheNextStart) {
  for (const KilledDaemonRow& row :
       {turns_row(), session_list_row(), app_server_row(), hanging_network_row(), left_to_init_row()}) {
    SCOPED_TRACE(row.name);
    TempDir dir{"velto-engine-procs"};
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.path_prefix = {velto::e2e::fakes_dir()};
    row.configure(dir.path(), cfg);
    auto first = Daemon::start(cfg);
    std::vector<std::unique_ptr<Client>> open;
    const StartedGroups started = row.start(dir.path(), *first, open);
    ASSERT_FALSE(started.leaders.empty());

    // All of them are listed while they run. What a tool left to the daemon
    // is listed too, as a leftover, once the daemon has seen it (or not yet).
    const fs::path ledger_path = first->data_dir() / "engine-process-ledger.json";
    const std::set<int> leaders(started.leaders.begin(), started.leaders.end());
    const std::set<int> strays(started.strays.begin(), started.strays.end());
    std::multiset<std::string> kinds;
    std::set<int> listed, others;
    EXPECT_TRUE(wait_until([&] {
      Json ledger = read_engine_ledger(ledger_path);
      if (!ledger.is_object() || !ledger["processes"].is_array()) return false;
      kinds.clear();
      listed.clear();
      others.clear();
      for (const auto& r : ledger["processes"]) {
        const int pid = r.value("pid", 0);
        const std::string kind = r.value("kind", "");
        if (kind == "leftover" && strays.count(pid)) continue;
        kinds.insert(kind);
        (leaders.count(pid) ? listed : others).insert(pid);
      }
      return listed == leaders && others.empty();
    })) << "listed " << listed.size() << " of " << leaders.size() << ", " << others.size() << " others";
    EXPECT_EQ(kinds, started.kinds);

    // A process that has nothing to do with the daemon.
    const pid_t stranger = spawn_unrelated_sleep();
    ASSERT_GT(stranger, 0);

    for (auto& c : open) c->close();
    ::kill(first->pid(), SIGKILL);
    first->stop();
    row.outlived(started);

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
      for (int pid : started.leaders)
        if (!process_group_members(pid).empty()) return false;
      return true;
    })) << "processes left in the recorded groups";
    for (int pid : started.leaders) EXPECT_EQ(process_group_members(pid), std::vector<int>{}) << "group " << pid;
    for (int pid : started.strays) EXPECT_TRUE(wait_pid_gone(pid)) << "left to init: " << pid;
    EXPECT_TRUE(pid_alive(stranger));
    // The new daemon's own login shell is listed while it runs.
    EXPECT_TRUE(wait_until([&] { return ep_read_json(ledger_path)["processes"] == Json::array(); }))
        << ep_read_json(ledger_path).dump();
    EXPECT_EQ(second->connect_control()->call_result("ping"), Json::parse(R"({"ok":true})"));

    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    second->stop();
  }
}

// A command whose client has gone runs on; a daemon ended by SIGTERM ends it,
// whole group, before it goes, and leaves an unrelated process alone.
TEST(EngineProcessesE2e, ADaemonEndedBySigtermLeavesNoChildRunning) {
  TempDir dir{"velto-engine-procs"};
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      one_workspace_file(ws);
  cfg.path_prefix = {velto::e2e::fakes_dir()};
  hanging_network_world(dir.path(), ws, cfg);
  auto daemon = Daemon::start(cfg);
  auto fetch_client = daemon->connect_control();
  auto gh_client = daemon->connect_control();
  const StartedGroups started = start_hanging_network(dir.path(), *fetch_client, *gh_client);
  ASSERT_EQ(started.leaders.size(), 2u);
  fetch_client->close();
  gh_client->close();
  // The daemon has seen the connections go (another one is served after
  // them), and the commands run on.
  EXPECT_EQ(daemon->connect_control()->call_result("ping"), Json::parse(R"({"ok":true})"));
  for (int leader : started.leaders) EXPECT_FALSE(process_group_members(leader).empty()) << "group " << leader;
  const pid_t stranger = spawn_unrelated_sleep();
  ASSERT_GT(stranger, 0);

  ::kill(daemon->pid(), SIGTERM);
  daemon->stop();
  EXPECT_TRUE(wait_until([&] {
    for (int leader : started.leaders)
      if (!process_group_members(leader).empty()) return false;
    return true;
  })) << "processes left in the daemon's child groups";
  EXPECT_TRUE(pid_alive(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
