// The runtime pool end to end: workspaces added, connected, restarted and
// removed against the scripted fake `codex`, with the ledger file checked at
// every step, the recovery quarantine, and the sweep of a killed daemon's
// runtimes at the next start.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace velto::e2e;
namespace fs = std::filesystem;

fs::path pool_fakes_dir() { return velto::e2e::fakes_dir(); }

// One daemon with the fake codex first on PATH and its table in a file the
// test may rewrite between launches.
struct PoolRig {
  TempDir dir{"velto-pool-e2e"};
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  PoolRig() {
    table["start"] = {{"pid_dir", (dir.path() / "pids").string()}};
    table["log"] = (dir.path() / "received.jsonl").string();
  }
  fs::path file(const std::string& name) const { return dir.path() / name; }
  fs::path table_path() const { return dir.path() / "table.json"; }
  void write_table() { write_file(table_path(), table.dump()); }
  fs::path folder(const std::string& name) {
    fs::create_directories(dir.path() / "ws" / name);
    return fs::canonical(dir.path() / "ws" / name);
  }
  DaemonConfig config() {
    DaemonConfig cfg;
    // A quick `npm` for the launcher's prefix lookup: a real one costs seconds per launch.
    dir.write("bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
    // The fake's interpreter straight, not through a version-manager shim that
    // takes seconds to start on a loaded machine.
    std::error_code ec;
    if (fs::exists("/usr/bin/python3") && !fs::exists(dir.path() / "bin" / "python3"))
      fs::create_symlink("/usr/bin/python3", dir.path() / "bin" / "python3", ec);
    cfg.path_prefix.push_back(dir.path() / "bin");
    cfg.path_prefix.push_back(pool_fakes_dir());
    cfg.env["FAKE_CODEX_SCRIPT"] = table_path().string();
    return cfg;
  }
  void start(DaemonConfig cfg) {
    write_table();
    daemon = Daemon::start(std::move(cfg));
    client = daemon->connect_control();
  }
  void start() { start(config()); }

  // The app-servers started so far, by pid.
  std::vector<int> app_server_pids() const {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "pids", ec)) out.push_back(std::stoi(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path ledger_path() const { return daemon->data_dir() / "runtime-pool-ledger.json"; }
  Json ledger() const {
    std::ifstream in(ledger_path());
    if (!in) return Json();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text, nullptr, false);
  }
  // The ledger row of a workspace, or null.
  Json row(const std::string& id) const {
    Json l = ledger();
    if (!l.is_object()) return Json();
    for (const auto& r : l["rows"])
      if (r["workspaceId"] == id) return r;
    return Json();
  }
  bool wait_row(const std::string& id, const std::function<bool(const Json&)>& pred) const {
    return wait_until([&] {
      Json r = row(id);
      return pred(r);
    });
  }
  std::string add(const fs::path& folder) {
    Json info = client->call_result("add_workspace", {{"path", folder.string()}}, 60s);
    EXPECT_EQ(info["connected"], true);
    return info["id"].get<std::string>();
  }

  ~PoolRig() {
    if (daemon) daemon->stop();
  }
};

TEST(PoolE2e, AddRecordsTheRuntimeAndConnectReusesIt) {
  PoolRig rig;
  rig.start();
  const std::string id = rig.add(rig.folder("alpha"));
  auto connected = rig.client->wait_notification("app-server-event");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["params"]["message"]["method"], "codex/connected");
  EXPECT_EQ((*connected)["params"]["workspace_id"], id);

  ASSERT_EQ(rig.app_server_pids().size(), 1u);
  const int pid = rig.app_server_pids()[0];
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["lastGuardState"] == "ready"; }));
  Json r = rig.row(id);
  EXPECT_EQ(r["pid"], pid);
  EXPECT_EQ(r["engine"], "codex");
  EXPECT_EQ(r["state"], "graceful-idle");
  EXPECT_EQ(r["lifecycleState"], "active");
  EXPECT_EQ(r["startupState"], "ready");
  EXPECT_EQ(r["lastRecoverySource"], "workspace-add");
  EXPECT_EQ(r["runtimeGeneration"],
            "pid:" + std::to_string(pid) + ":startedAt:" + std::to_string(r["startedAtMs"].get<uint64_t>()));
  EXPECT_GE(r["processDiagnostics"]["totalProcesses"].get<int>(), 1);
  EXPECT_TRUE(r["userAction"].is_null());
  EXPECT_EQ(r.size(), 52u);
  EXPECT_EQ(rig.ledger()["diagnostics"].size(), 27u);

  // The file is the pretty form: two-space indent, no final line feed.
  std::ifstream in(rig.ledger_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("{\n  \"rows\": [\n    {\n      \"workspaceId\": ")) << text.substr(0, 80);
  EXPECT_EQ(text.back(), '}');

  // A connect of a connected workspace starts nothing.
  EXPECT_TRUE(rig.client->call_result("connect_workspace", {{"id", id}}).is_object());
  EXPECT_EQ(rig.app_server_pids().size(), 1u);
  auto list = rig.client->call_result("list_workspaces");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connected"], true);
}

// A workspace folder is stored absolute and in one spelling: a relative path
// is refused before anything starts, and other spellings of a stored folder
// answer its workspace without a second runtime.
TEST(PoolE2e, AddWorkspaceStoresOneAbsoluteSpellingPerFolder) {
  PoolRig rig;
  const fs::path folder = rig.folder("proj");
  const std::string dotted = (rig.folder("other") / ".." / "proj" / ".").string();
  rig.start();
  for (const char* relative : {"proj", "./proj", "ws/../ws/proj", ""}) {
    EXPECT_EQ(rig.client->call_error("add_workspace", {{"path", relative}}), "Path must be absolute.") << relative;
  }
  EXPECT_TRUE(rig.app_server_pids().empty());

  Json added = rig.client->call_result("add_workspace", {{"path", dotted}}, 60s);
  EXPECT_EQ(added["path"], folder.string());
  EXPECT_EQ(added["name"], "proj");
  for (const std::string& spelling : {folder.string() + "/.", folder.string() + "/", "/" + folder.string() + "//",
                                     (folder.parent_path() / "x" / ".." / "proj").string()}) {
    Json again = rig.client->call_result("add_workspace", {{"path", spelling}}, 60s);
    EXPECT_EQ(again["id"], added["id"]) << spelling;
  }
  EXPECT_EQ(rig.app_server_pids().size(), 1u);
  Json list = rig.client->call_result("list_workspaces");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], folder.string());
}

TEST(PoolE2e, ExplicitConnectOfAStoredWorkspaceStartsItsRuntime) {
  PoolRig rig;
  auto folder = rig.folder("stored");
  Json entry = {{"id", "w-stored"},   {"name", "stored"},   {"path", folder.string()}, {"codex_bin", nullptr},
                {"kind", "main"},     {"parentId", nullptr}, {"worktree", nullptr},     {"settings", Json::object()}};
  auto cfg = rig.config();
  cfg.data_files["workspaces.json"] = Json::array({entry}).dump();
  rig.start(cfg);
  EXPECT_TRUE(rig.app_server_pids().empty());
  rig.client->call_result("connect_workspace", {{"id", "w-stored"}}, 60s);
  ASSERT_EQ(rig.app_server_pids().size(), 1u);
  ASSERT_TRUE(rig.wait_row("w-stored", [](const Json& r) { return r.is_object() && r["lastGuardState"] == "recovered"; }));
  Json r = rig.row("w-stored");
  EXPECT_EQ(r["pid"], rig.app_server_pids()[0]);
  EXPECT_EQ(r["lastRecoverySource"], "explicit-connect");
  EXPECT_EQ(r["recentSpawnCount"], 1);
  EXPECT_EQ(rig.client->call_error("connect_workspace", {{"id", "nope"}}), "workspace not found");
}

TEST(PoolE2e, LeasesFollowATurnAndACrashMidTurnEndsTheRuntime) {
  PoolRig rig;
  const std::string go = rig.file("go").string(), next = rig.file("next").string();
  rig.table["on_notification"]["initialized"] = Json::array(
      {{{"hold", go}},
       {{"send", {{"method", "turn/started"}, {"params", {{"threadId", "th1"}, {"turn", {{"id", "t1"}}}}}}}},
       {{"send", {{"method", "item/updated"}, {"params", {{"threadId", "th1"}, {"turnId", "t1"}, {"item", Json::object()}}}}}},
       {{"hold", next}},
       {{"crash", 3}}});
  rig.start();
  const std::string id = rig.add(rig.folder("turns"));
  write_file(go, "");
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["streamLeaseCount"] == 1; }));
  Json r = rig.row(id);
  EXPECT_EQ(r["turnLeaseCount"], 1);
  EXPECT_EQ(r["leaseSources"], Json::array({"turn:t1", "stream:t1"}));
  EXPECT_EQ(r["state"], "streaming");
  EXPECT_EQ(r["activeWorkReason"], "turn+stream");
  EXPECT_EQ(r["activeWorkProtected"], true);
  EXPECT_TRUE(r["activeWorkSinceMs"].is_number());

  write_file(next, "");
  auto ended = rig.client->wait_notification("app-server-event");
  while (ended && (*ended)["params"]["message"]["method"] != "runtime/ended")
    ended = rig.client->wait_notification("app-server-event");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["lifecycleState"] == "ended"; }));
  r = rig.row(id);
  EXPECT_TRUE(r["pid"].is_null());
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["lastExitReasonCode"], "process_exit");
  EXPECT_EQ(r["lastExitCode"], 3);
  EXPECT_EQ(r["userAction"], "retry");
  EXPECT_EQ(r["turnLeaseCount"], 0);
  EXPECT_EQ(r["startupState"], "cooldown");
  EXPECT_EQ(rig.ledger()["diagnostics"]["runtimeEndDiagnosticsRecorded"], 1);

  // The next turn starts a new app-server through the pool and runs there.
  const std::vector<int> before = rig.app_server_pids();
  ASSERT_EQ(before.size(), 1u);
  rig.table.erase("on_notification");
  rig.table["replies"] = {{"turn/start", {{"result", {{"turn", {{"id", "t2"}}}}}}}};
  rig.write_table();
  auto sent = rig.client->call_result("send_user_message", {{"workspaceId", id}, {"threadId", "th1"}, {"text", "again"}},
                                      60s);
  EXPECT_EQ(sent["result"]["turn"]["id"], "t2");
  const std::vector<int> after = rig.app_server_pids();
  ASSERT_EQ(after.size(), 2u);
  const int second = after[0] == before[0] ? after[1] : after[0];
  EXPECT_TRUE(pid_alive(second));
  ASSERT_TRUE(rig.wait_row(id, [&](const Json& r) { return r.is_object() && r["pid"] == second; }));
  EXPECT_EQ(rig.row(id)["lifecycleState"], "active");
}

// The ledger file as it stands: an atomic rewrite always gives it a new inode.
std::pair<ino_t, std::string> pool_ledger_file(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {0, ""};
  return {st.st_ino, read_file(p)};
}

// A long stream of one thread's messages leaves the ledger file as it was; a
// thread the file does not hold yet still reaches it.
TEST(PoolE2e, AThreadsStreamLeavesTheLedgerFileAsItWas) {
  PoolRig rig;
  const std::string go = rig.file("go").string(), next = rig.file("next").string();
  const Json delta = {{"method", "item/agentMessage/delta"},
                      {"params", {{"threadId", "th1"}, {"turnId", "t1"}, {"itemId", "i1"}, {"delta", "token $i"}}}};
  rig.table["on_notification"]["initialized"] = Json::array(
      {{{"hold", go}},
       {{"repeat", 3000}, {"template", delta}},
       {{"send", {{"method", "stream/end"}, {"params", {{"threadId", "th1"}}}}}},
       {{"hold", next}},
       {{"send", {{"method", "item/textDelta"}, {"params", {{"threadId", "th2"}, {"delta", "x"}}}}}}});
  rig.start();
  const std::string id = rig.add(rig.folder("stream"));
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["lastGuardState"] == "ready"; }));
  const auto before = pool_ledger_file(rig.ledger_path());

  write_file(go, "");
  auto events = collect_until(*rig.client, [](const Json& m) { return m.value("method", "") == "stream/end"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["method"], "stream/end");
  EXPECT_GE(events.size(), 3001u);
  const auto after = pool_ledger_file(rig.ledger_path());
  EXPECT_EQ(after.first, before.first) << "the ledger file was written again";
  EXPECT_EQ(after.second, before.second);

  write_file(next, "");
  EXPECT_TRUE(rig.wait_row(id, [](const Json& r) {
    return r.is_object() && r["leaseSources"] == Json::array({"stream:th2"}) && r["state"] == "streaming";
  }));
}

TEST(PoolE2e, RepeatedAutomaticFailuresQuarantineAndAnExplicitConnectClearsIt) {
  PoolRig rig;
  auto folder = rig.folder("flaky");
  Json entry = {{"id", "w-flaky"},  {"name", "flaky"},    {"path", folder.string()}, {"codex_bin", nullptr},
                {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr},     {"settings", Json::object()}};
  auto cfg = rig.config();
  cfg.data_files["workspaces.json"] = Json::array({entry}).dump();
  rig.table["start"]["fail"] = 7;
  rig.start(cfg);

  const std::string third = rig.client->call_error("connect_workspace", {{"id", "w-flaky"}, {"recoverySource", "auto"}}, 60s);
  EXPECT_TRUE(third.starts_with("[RUNTIME_RECOVERY_QUARANTINED] Runtime recovery paused for workspace w-flaky (engine "
                                "codex) after 3 consecutive failures. Retry after 15s. Last error: "))
      << third;
  EXPECT_EQ(rig.app_server_pids().size(), 3u);
  // The quarantine is on disk by the time it is answered.
  Json quarantined = rig.row("w-flaky");
  EXPECT_EQ(quarantined["lifecycleState"], "quarantined");
  EXPECT_EQ(quarantined["startupState"], "quarantined");
  EXPECT_EQ(quarantined["lastGuardState"], "quarantined");
  EXPECT_EQ(quarantined["userAction"], "reconnect");

  const std::string gated = rig.client->call_error("connect_workspace", {{"id", "w-flaky"}, {"recoverySource", "auto"}});
  EXPECT_TRUE(gated.starts_with("[RUNTIME_RECOVERY_QUARANTINED] Runtime recovery paused for workspace w-flaky (engine "
                                "codex) after repeated failures. Retry after 1"))
      << gated;
  EXPECT_NE(gated.find("s. Last error: "), std::string::npos);
  EXPECT_EQ(rig.app_server_pids().size(), 3u);
  Json r = rig.row("w-flaky");
  EXPECT_EQ(r["lifecycleState"], "quarantined");
  EXPECT_EQ(r["userAction"], "reconnect");
  EXPECT_EQ(r["retryable"], true);
  EXPECT_EQ(r["lastGuardState"], "quarantined");
  EXPECT_EQ(r["lastRecoverySource"], "auto");

  rig.table["start"].erase("fail");
  rig.write_table();
  rig.client->call_result("connect_workspace", {{"id", "w-flaky"}}, 60s);
  EXPECT_EQ(rig.app_server_pids().size(), 4u);
  ASSERT_TRUE(rig.wait_row("w-flaky", [](const Json& r) { return r.is_object() && r["lastGuardState"] == "recovered"; }));
  EXPECT_EQ(rig.row("w-flaky")["lifecycleState"], "active");
}

// Every file of a folder tree with its bytes.
std::map<std::string, std::string> pool_tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

TEST(PoolE2e, ASecondDaemonOnTheSameDataDirectoryStopsBeforeItChangesAnything) {
  PoolRig rig;
  rig.start();
  const std::string id = rig.add(rig.folder("first"));
  const int server = rig.app_server_pids().at(0);
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["lastGuardState"] == "ready"; }));
  const fs::path data = rig.daemon->data_dir();
  // A temporary file as a killed writer leaves it: a starting daemon removes those.
  write_file(data / ".settings.json.0b7e4f2a-1c1d-4a7e-9a55-3f0c2b9e8d11.tmp", "{}");
  const auto before = pool_tree_contents(data);

  struct Case {
    const char* name;
    std::string listen;
  };
  const std::vector<Case> cases = {{"the same port", "127.0.0.1:" + std::to_string(rig.daemon->port())},
                                   {"another port", "127.0.0.1:0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = run_daemon_once({"--listen", c.listen, "--data-dir", data.string(), "--token", "test-token"},
                                  {{"HOME", (rig.dir.path() / "home").string()}}, 20s);
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("velto_daemon cannot start: another velto_daemon is already running with the data "
                              "directory " + data.string() + " (pid " + std::to_string(rig.daemon->pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("listening"), std::string::npos) << second.err;
    EXPECT_TRUE(pid_alive(server));
    EXPECT_EQ(pool_tree_contents(data), before);
  }

  // The first daemon goes on with its runtime as before.
  auto list = rig.client->call_result("list_workspaces");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["connected"], true);
  rig.client->call_result("connect_workspace", {{"id", id}});
  EXPECT_EQ(rig.app_server_pids(), std::vector<int>{server});
  EXPECT_EQ(rig.row(id)["pid"], server);
}

TEST(PoolE2e, SettingsChangeRestartsConnectedRuntimeAndRollsBackWhenTheRestartFails) {
  PoolRig rig;
  rig.start();
  const std::string id = rig.add(rig.folder("settings"));
  const int first = rig.app_server_pids().at(0);
  Json settings = rig.client->call_result("get_app_settings");
  const bool before = settings["codexAutoCompactionEnabled"].get<bool>();
  settings["codexAutoCompactionEnabled"] = !before;
  rig.client->call_result("update_app_settings", {{"settings", settings}}, 60s);
  ASSERT_EQ(rig.app_server_pids().size(), 2u);
  const int second = rig.app_server_pids()[0] == first ? rig.app_server_pids()[1] : rig.app_server_pids()[0];
  EXPECT_TRUE(wait_until([&] { return !pid_alive(first); }));
  ASSERT_TRUE(rig.wait_row(id, [&](const Json& r) { return r.is_object() && r["pid"] == second; }));
  Json r = rig.row(id);
  EXPECT_EQ(r["lastReplaceReason"], "settings-restart");
  EXPECT_EQ(r["lastGuardState"], "ready");
  EXPECT_EQ(r["recentReplaceCount"], 1);
  EXPECT_EQ(rig.ledger()["diagnostics"]["forceKillCount"], 1);

  // A restart that cannot start the new runtime rolls the settings back and
  // keeps the running one.
  rig.table["start"]["fail"] = 9;
  rig.write_table();
  settings["codexAutoCompactionEnabled"] = before;
  std::string error = rig.client->call_error("update_app_settings", {{"settings", settings}}, 60s);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(rig.client->call_result("get_app_settings")["codexAutoCompactionEnabled"], !before);
  EXPECT_TRUE(pid_alive(second));
  EXPECT_EQ(rig.row(id)["pid"], second);
}

// A runtime that does not answer its check in time while it runs a turn: one
// that answers a later check is kept (its turn goes on), one that answers
// none (hung, so its turn can never end) is restarted after a bounded wait.
// The call that checked it answers either way: the hung runtime's message
// goes to the new runtime, whichever of the call's check and the health
// watch's (they run at once) finds it hung first.
TEST(PoolE2e, ARuntimeSlowToAnswerIsKeptAndAHungOneRestarted) {
  struct Case {
    const char* name;
    bool hung;
    int callers;  // calls sent at once, each on a connection of its own
  };
  for (const Case c : {Case{"slow", false, 1}, Case{"hung", true, 1}, Case{"hung, two callers", true, 2}}) {
    SCOPED_TRACE(c.name);
    PoolRig rig;
    const Json started{{"send", {{"method", "turn/started"}, {"params", {{"threadId", "th1"}, {"turn", {{"id", "t1"}}}}}}}};
    const Json item{{"send", {{"method", "item/updated"},
                              {"params", {{"threadId", "th1"}, {"turnId", "t1"}, {"item", Json::object()}}}}}};
    const Json models{{"result", {{"data", Json::array()}}}};
    // The turn starts once the workspace is connected.
    const Json go{{"hold", rig.file("go").string()}};
    Json turn_start{{"result", {{"turn", {{"id", "t2"}}}}}};
    if (c.hung) {
      // Hung as a stuck process is: asleep, reading nothing, using no
      // processor time (a runtime at work is not hung).
      rig.table["on_notification"]["initialized"] = Json::array({go, started, item, {{"sleep_ms", 3600000}}});
    } else {
      rig.table["on_notification"]["initialized"] = Json::array({go, started, item});
      Json late = models;
      late["delay_ms"] = 5000;
      rig.table["replies"]["model/list"] = Json::array({late, models});
      // The slow runtime's turn ends on its own once the next one started.
      turn_start["then"] = Json::array(
          {{{"send", {{"method", "turn/completed"}, {"params", {{"threadId", "th1"}, {"turn", {{"id", "t1"}}}}}}}}});
    }
    rig.table["replies"]["turn/start"] = turn_start;
    // The check's own limits: the quick one, which the late answer misses
    // (the harness's generous one would wait for it), and a hung limit well
    // past the late answer.
    auto cfg = rig.config();
    cfg.env["VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS"] = "3000";
    cfg.env["VELTO_CODEX_HUNG_LIMIT_MS"] = "20000";
    rig.start(cfg);
    const std::string id = rig.add(rig.folder(c.name));
    write_file(rig.file("go"), "");
    ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["streamLeaseCount"] == 1; }));
    // A runtime started next answers at once.
    rig.table.erase("on_notification");
    rig.write_table();
    auto watcher = rig.daemon->connect_control();

    std::vector<std::unique_ptr<Client>> callers;
    for (int i = 0; i < c.callers; ++i) callers.push_back(rig.daemon->connect_control());
    std::vector<Json> sent(callers.size());
    {
      std::vector<std::thread> calls;
      for (size_t i = 0; i < callers.size(); ++i)
        calls.emplace_back([&, i] {
          try {
            sent[i] = callers[i]->call("send_user_message",
                                       {{"workspaceId", id}, {"threadId", "th1"}, {"text", "next"}}, 100s);
          } catch (const std::exception& e) {
            sent[i] = e.what();
          }
        });
      for (auto& t : calls) t.join();
    }
    bool answered = true;
    for (const Json& one : sent) {
      if (one.contains("result")) {
        EXPECT_EQ(one["result"]["result"]["turn"]["id"], "t2");
        continue;
      }
      ADD_FAILURE() << "no answer: " << one.dump() << "\ndaemon stderr:\n" << rig.daemon->stderr_text();
      answered = false;
    }
    if (!answered) continue;
    // One new runtime for every call: none restarts the runtime another has
    // just started.
    EXPECT_EQ(rig.app_server_pids().size(), c.hung ? 2u : 1u) << rig.daemon->stderr_text();
    // The hung runtime's turn ended with it; the slow one's ran on until it
    // ended on its own.
    std::optional<Json> t1_end;
    while (auto event = watcher->next_notification(60s)) {
      if (event->value("method", "") != "app-server-event") continue;
      const Json& message = (*event)["params"]["message"];
      const std::string method = message.value("method", "");
      if ((method == "turn/error" || method == "turn/completed") && message["params"].value("threadId", "") == "th1") {
        t1_end = message;
        break;
      }
    }
    ASSERT_TRUE(t1_end) << rig.daemon->stderr_text();
    EXPECT_EQ((*t1_end)["method"], c.hung ? "turn/error" : "turn/completed") << t1_end->dump();
    if (c.hung) {
      EXPECT_NE(t1_end->dump().find("RUNTIME_ENDED"), std::string::npos) << t1_end->dump();
    }
  }
}

TEST(PoolE2e, WorkspaceSettingsChangeReplacesTheRuntime) {
  PoolRig rig;
  rig.start();
  const std::string id = rig.add(rig.folder("wsettings"));
  const int first = rig.app_server_pids().at(0);
  Json info = rig.client->call_result("update_workspace_settings",
                                      {{"id", id}, {"settings", {{"codexArgs", "--profile p1"}, {"visibleThreadRootCount", 0}}}},
                                      60s);
  EXPECT_EQ(info["settings"]["visibleThreadRootCount"], 1);
  EXPECT_EQ(info["connected"], true);
  ASSERT_EQ(rig.app_server_pids().size(), 2u);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(first); }));
  // The replaced runtime's end (told by its keeper, maybe late) is recorded
  // before the replacement settles: the row ends with the new runtime's state.
  ASSERT_TRUE(rig.wait_row(id, [&](const Json& r) {
    return r.is_object() && r["pid"] != first && r["startupState"] == "ready" && r["lastGuardState"] == "ready";
  })) << rig.row(id).dump();
  EXPECT_EQ(rig.row(id)["lastReplaceReason"], "workspace-settings");
  // A change that does not shape the launch restarts nothing.
  rig.client->call_result("update_workspace_settings", {{"id", id}, {"settings", {{"codexArgs", "--profile p1"}, {"sidebarCollapsed", true}}}});
  EXPECT_EQ(rig.app_server_pids().size(), 2u);
}

TEST(PoolE2e, RemovingAWorkspaceEndsItsWholeProcessTree) {
  PoolRig rig;
  const std::string gc = rig.file("grandchild.pid").string();
  rig.table["on_notification"]["initialized"] =
      Json::array({{{"grandchild", {{"pid_file", gc}, {"own_session", true}}}}});
  rig.start();
  const std::string id = rig.add(rig.folder("doomed"));
  const int server = rig.app_server_pids().at(0);
  const int grandchild = wait_pid_file(gc);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(pid_alive(grandchild));

  rig.client->call_result("remove_workspace", {{"id", id}}, 60s);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(server) && !pid_alive(grandchild); }));
  EXPECT_TRUE(rig.row(id).is_null());
  EXPECT_EQ(rig.client->call_result("list_workspaces").size(), 0u);
  EXPECT_EQ(rig.client->call_error("remove_workspace", {{"id", id}}), "workspace not found");
}

TEST(PoolE2e, StartupSweepEndsAKilledDaemonsRuntimesButNotAProcessThatReusedARecordedPid) {
  PoolRig rig;
  const std::string gc = rig.file("grandchild.pid").string();
  rig.table["on_notification"]["initialized"] = Json::array({{{"grandchild", {{"pid_file", gc}}}}});
  rig.table["on_eof"] = Json::array({{{"hold", rig.file("never").string()}}});
  rig.start();
  const std::string id = rig.add(rig.folder("orphaned"));
  const int server = rig.app_server_pids().at(0);
  const int grandchild = wait_pid_file(gc);
  ASSERT_TRUE(rig.wait_row(id, [](const Json& r) { return r.is_object() && r["pid"].is_number(); }));

  // An unrelated process whose pid a second row claims.
  const pid_t stranger = spawn_unrelated_sleep();
  ASSERT_GT(stranger, 0);

  ::kill(rig.daemon->pid(), SIGKILL);
  rig.daemon->stop();
  ASSERT_TRUE(pid_alive(server));
  ASSERT_TRUE(pid_alive(grandchild));

  Json ledger = rig.ledger();
  Json stranger_row = ledger["rows"][0];
  stranger_row["workspaceId"] = "w-stranger";
  stranger_row["pid"] = stranger;
  ledger["rows"].push_back(stranger_row);
  auto cfg = rig.config();
  cfg.data_files["runtime-pool-ledger.json"] = ledger.dump(2);
  rig.start(cfg);

  // Both ended before the daemon listened (a killed process may take a moment to go).
  EXPECT_TRUE(wait_until([&] { return !pid_alive(server) && !pid_alive(grandchild); }, 30000ms));
  EXPECT_TRUE(pid_alive(stranger));
  Json after = rig.ledger();
  EXPECT_EQ(after["rows"], Json::array());
  EXPECT_EQ(after["diagnostics"]["orphanEntriesFound"], 2);
  EXPECT_EQ(after["diagnostics"]["orphanEntriesCleaned"], 2);
  EXPECT_EQ(after["diagnostics"]["forceKillCount"], 1);
  EXPECT_TRUE(after["diagnostics"]["lastOrphanSweepAtMs"].is_number());

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
