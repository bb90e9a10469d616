// Codex workspaces sharing one Codex home against the fake app-server that
// writes session files as today's codex does: each workspace's thread list,
// a turn cut by the end of its runtime, and what the session catalog shows of
// hidden and archived threads.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

struct SharedHomeRig {
  TempDir dir{"velto-codex-shared-home"};
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  SharedHomeRig() {
    table["start"] = {{"pid_dir", (dir.path() / "pids").string()}};
    table["write_rollouts"] = true;
    fs::create_directories(codex_home());
  }
  fs::path codex_home() const { return dir.path() / "codex-home"; }
  fs::path table_path() const { return dir.path() / "table.json"; }
  void write_table() const { write_file(table_path(), table.dump()); }

  void start() {
    write_table();
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir.path(), true);
    cfg.env["FAKE_CODEX_SCRIPT"] = table_path().string();
    cfg.env["CODEX_HOME"] = codex_home().string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }
  // Adds (and so connects) the workspace of a folder below ws/.
  std::pair<std::string, std::string> add(const std::string& rel) {
    fs::create_directories(dir.path() / "ws" / rel);
    const std::string path = fs::canonical(dir.path() / "ws" / rel).string();
    Json info = client->call_result("add_workspace", {{"path", path}}, 60s);
    return {info["id"].get<std::string>(), path};
  }
  // A new thread with one finished turn; its id.
  std::string thread_with_turn(const std::string& ws, const std::string& words) {
    Json started = client->call_result("start_thread", {{"workspaceId", ws}}, 60s);
    std::string id = started["result"]["thread"]["id"];
    Json sent = client->call_result("send_user_message", {{"workspaceId", ws}, {"threadId", id}, {"text", words}}, 60s);
    EXPECT_TRUE(sent["result"].contains("turn")) << sent.dump();
    return id;
  }
  // The ledger row of a workspace, or null.
  Json ledger_row(const std::string& id) const {
    std::ifstream in(daemon->data_dir() / "runtime-pool-ledger.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json ledger = Json::parse(text, nullptr, false);
    if (!ledger.is_object()) return Json();
    for (const auto& r : ledger["rows"])
      if (r["workspaceId"] == id) return r;
    return Json();
  }
  ~SharedHomeRig() {
    if (daemon) daemon->stop();
  }
};

std::set<std::string> ids_of(const Json& rows, const std::string& key) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r[key].get<std::string>());
  return out;
}

// Three workspaces of one Codex home, one inside another: each lists its own
// threads only, from the live app-server and from the files alike.
TEST(CodexSharedHomeE2e, ListThreadsKeepsToTheWorkspacesOwnThreads) {
  SharedHomeRig rig;
  rig.start();
  struct Space {
    std::string id, path, thread;
  };
  std::vector<Space> spaces;
  for (const char* rel : {"alpha", "beta", "alpha/inner"}) {
    auto [id, path] = rig.add(rel);
    spaces.push_back({id, path, rig.thread_with_turn(id, std::string("question in ") + rel)});
  }
  for (const auto& s : spaces) {
    Json live = rig.client->call_result("list_threads", {{"workspaceId", s.id}}, 60s);
    ASSERT_FALSE(live["result"].contains("partialSource")) << live.dump();
    EXPECT_EQ(ids_of(live["result"]["data"], "id"), std::set<std::string>{s.thread}) << s.path;
    EXPECT_EQ(ids_of(live["result"]["data"], "cwd"), std::set<std::string>{s.path});
  }

  // A live list too slow to wait for: the same sets from the session files.
  rig.table["replies"] = {{"thread/list", {{"delay_ms", 4000}, {"result", {{"data", Json::array()}}}}}};
  rig.write_table();
  ASSERT_EQ(rig.client->call_result("reload_codex_runtime_config", nullptr, 60s)["restartedSessions"], 3);
  for (const auto& s : spaces) {
    Json local = rig.client->call_result("list_threads", {{"workspaceId", s.id}}, 60s);
    ASSERT_EQ(local["result"]["partialSource"], "live-thread-list-unavailable") << local.dump();
    EXPECT_EQ(ids_of(local["result"]["data"], "id"), std::set<std::string>{s.thread}) << s.path;
    EXPECT_EQ(ids_of(local["result"]["data"], "cwd"), std::set<std::string>{s.path});
  }
}

// A turn is running when its runtime ends (a restart for new settings, a
// crash): the turn ends once with "turn/error" carrying the end's reason, and
// the pool ledger lets go of its lease at once.
TEST(CodexSharedHomeE2e, ATurnCutByItsRuntimesEndEndsOnceAndFreesItsLease) {
  struct Case {
    const char* name;
    std::string reason_code, message;
  };
  const std::vector<Case> cases = {
      {"reload", "manual_shutdown",
       "[RUNTIME_ENDED] Managed runtime stopped after a restart for a settings change (source: settings_restart)."},
      {"compaction setting", "manual_shutdown",
       "[RUNTIME_ENDED] Managed runtime stopped after a restart for a settings change (source: settings_restart)."},
      {"crash", "process_exit", "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedHomeRig rig;
    const std::string go = (rig.dir.path() / "go").string();
    const Json turn = {{"id", "u-1"}, {"items", Json::array()}, {"status", "inProgress"}, {"error", nullptr}};
    rig.table["replies"] = {
        {"turn/start",
         {{"result", {{"turn", turn}}},
          {"then", Json::array({{{"send", {{"method", "turn/started"}, {"params", {{"threadId", "$threadId"}, {"turn", turn}}}}}},
                                {{"hold", go}},
                                {{"crash", 3}}})}}}};
    rig.start();
    const std::string ws = rig.add("work").first;
    Json sent = rig.client->call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "th-1"}, {"text", "run it"}},
                                        60s);
    ASSERT_EQ(sent["result"]["turn"]["id"], "u-1");
    ASSERT_TRUE(wait_until([&] { return rig.ledger_row(ws).value("turnLeaseCount", 0) == 1; }));

    if (std::string(c.name) == "reload") {
      ASSERT_EQ(rig.client->call_result("reload_codex_runtime_config", nullptr, 60s)["restartedSessions"], 1);
    } else if (std::string(c.name) == "compaction setting") {
      Json settings = rig.client->call_result("get_app_settings");
      settings["codexAutoCompactionEnabled"] = !settings.value("codexAutoCompactionEnabled", false);
      rig.client->call_result("update_app_settings", {{"settings", settings}}, 60s);
    } else {
      write_file(go, "");
    }
    // Everything the clients hear of the turn until the runtime's end is told.
    std::vector<Json> turn_errors;
    for (;;) {
      auto event = rig.client->wait_notification("app-server-event", 60s);
      ASSERT_TRUE(event) << "no runtime/ended";
      const Json& message = (*event)["params"]["message"];
      if (message["method"] == "turn/error") turn_errors.push_back(message["params"]);
      if (message["method"] == "runtime/ended") {
        EXPECT_EQ(message["params"]["affectedTurnIds"], Json::array({"u-1"}));
        break;
      }
    }
    EXPECT_EQ(turn_errors.size(), 1u);
    for (const Json& e : turn_errors) {
      EXPECT_EQ(e["threadId"], "th-1");
      EXPECT_EQ(e["turnId"], "u-1");
      EXPECT_EQ(e["error"]["message"], c.message);
      EXPECT_EQ(e["reasonCode"], c.reason_code);
      EXPECT_EQ(e["willRetry"], false);
    }

    ASSERT_TRUE(wait_until([&] {
      Json r = rig.ledger_row(ws);
      return r.is_object() && r["turnLeaseCount"] == 0 && r["leaseSources"].empty();
    })) << rig.ledger_row(ws).dump();
    EXPECT_NE(rig.ledger_row(ws)["state"], "acquired");
    // Nothing more of the turn follows: a round trip later no second end came.
    rig.client->call_result("list_workspaces");
    while (auto more = rig.client->next_notification(200ms))
      EXPECT_NE((*more)["params"]["message"].value("method", ""), "turn/error") << more->dump();
  }
}

// The hidden thread of a title generation is never a session, and a thread
// Codex archived (its file moved into archived_sessions) is listed archived.
TEST(CodexSharedHomeE2e, CatalogLeavesTitleThreadsOutAndShowsArchivedFilesArchived) {
  SharedHomeRig rig;
  rig.start();
  const std::string ws = rig.add("work").first;
  auto& c = *rig.client;
  const std::string kept = rig.thread_with_turn(ws, "keep this thread");
  const std::string archived = rig.thread_with_turn(ws, "archive this thread");
  EXPECT_EQ(c.call_result("generate_thread_title",
                          {{"workspaceId", ws}, {"threadId", kept}, {"userMessage", "keep this thread"}}, 60s),
            "ok");
  EXPECT_FALSE(c.call_result("archive_thread", {{"workspaceId", ws}, {"threadId", archived}}).contains("error"));
  size_t archived_files = 0;
  for (const auto& f : fs::directory_iterator(rig.codex_home() / "archived_sessions")) archived_files += f.is_regular_file();
  ASSERT_EQ(archived_files, 2u) << "the title thread and the archived one";

  auto codex_rows = [](const Json& page) {
    std::map<std::string, Json> out;
    for (const auto& e : page["data"])
      if (e["engine"] == "codex") out[e["sessionId"]] = e;
    return out;
  };
  const Json all_status = {{"status", "all"}};
  for (const char* method : {"list_workspace_sessions", "list_global_codex_sessions"}) {
    SCOPED_TRACE(method);
    Json params = {{"query", all_status}};
    if (std::string(method) == "list_workspace_sessions") params["workspaceId"] = ws;
    auto rows = codex_rows(c.call_result(method, params, 60s));
    ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
    EXPECT_FALSE(rows.at(kept).contains("archivedAt"));
    EXPECT_TRUE(rows.at(archived)["archivedAt"].is_number());
    params["query"] = {{"status", "archived"}};
    EXPECT_EQ(codex_rows(c.call_result(method, params, 60s)).size(), 1u);
    params["query"] = {{"status", "active"}};
    auto active = codex_rows(c.call_result(method, params, 60s));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(active.contains(kept));
  }
  Json summary = c.call_result("get_workspace_session_projection_summary", {{"workspaceId", ws}}, 60s);
  EXPECT_EQ(summary["archivedTotal"], 1) << summary.dump();
  EXPECT_EQ(summary["activeTotal"], 1);
}

}  // namespace
