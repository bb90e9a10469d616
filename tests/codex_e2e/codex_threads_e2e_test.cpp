// Thread methods and user messages against the scripted fake app-server of a
// workspace connected through the runtime pool; the runtime reload.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

struct ThreadsRig {
  TempDir dir{"velto-codex-threads"};
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws_id;

  ThreadsRig() {
    table["start"] = {{"pid_dir", (dir.path() / "pids").string()}};
    table["log"] = (dir.path() / "received.jsonl").string();
  }
  fs::path table_path() const { return dir.path() / "table.json"; }

  void start() {
    write_file(table_path(), table.dump());
    DaemonConfig cfg;
    dir.write("bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
    std::error_code ec;
    if (fs::exists("/usr/bin/python3")) fs::create_symlink("/usr/bin/python3", dir.path() / "bin" / "python3", ec);
    cfg.path_prefix = {dir.path() / "bin", fs::path(VELTO_SOURCE_DIR) / "tests" / "fakes"};
    cfg.env["FAKE_CODEX_SCRIPT"] = table_path().string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    fs::create_directories(dir.path() / "ws");
    Json info = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s);
    ws_id = info["id"].get<std::string>();
  }

  // The requests of one method the fake received, in order.
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    std::ifstream in(dir.path() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method && j.contains("id")) out.push_back(j);
    }
    return out;
  }
  size_t pid_count() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir.path() / "pids", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  ~ThreadsRig() {
    if (daemon) daemon->stop();
  }
};

TEST(CodexThreadsE2e, ThreadMethodsAgainstTheAppServer) {
  ThreadsRig rig;
  rig.table["replies"] = {
      {"thread/start", {{"result", {{"thread", {{"id", "t-1"}}}}}}},
      {"thread/resume", {{"result", {{"thread", {{"id", "$threadId"}}}}}}},
      {"thread/fork", {{"result", {{"thread", {{"id", "t-2"}}}}}}},
      {"thread/archive", {{"error", {{"code", -1}, {"message", "already archived"}}}}},
      {"thread/list", {{"result", {{"data", Json::array({{{"id", "t-1"}}})}, {"nextCursor", nullptr}}}}},
      {"review/start", {{"result", {{"review", "ok"}}}}},
      {"turn/interrupt", {{"result", Json::object()}}},
      {"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}}},
  };
  rig.start();
  auto& c = *rig.client;
  const std::string ws = rig.ws_id;

  auto started = c.call_result("start_thread", {{"workspaceId", ws}, {"providerProfileId", " __disk__ "}});
  EXPECT_EQ(started["result"]["thread"]["id"], "t-1");
  EXPECT_EQ(rig.received("thread/start").at(0)["params"]["approvalPolicy"], "on-request");

  EXPECT_EQ(c.call_result("resume_thread", {{"workspaceId", ws}, {"threadId", "t-1"}})["result"]["thread"]["id"], "t-1");
  EXPECT_EQ(c.call_result("fork_thread", {{"workspaceId", ws}, {"threadId", "t-1"}, {"messageId", " m-3 "}})
                ["result"]["thread"]["id"],
            "t-2");
  EXPECT_EQ(rig.received("thread/fork").at(0)["params"], (Json{{"messageId", "m-3"}, {"threadId", "t-1"}}));
  // An app-server error is a result, not a failure.
  EXPECT_EQ(c.call_result("archive_thread", {{"workspaceId", ws}, {"threadId", "t-2"}})["error"]["message"],
            "already archived");
  auto live = c.call_result("list_threads", {{"workspaceId", ws}, {"limit", 2.5}});
  EXPECT_EQ(live["result"]["data"][0]["id"], "t-1");
  EXPECT_FALSE(live["result"].contains("partialSource"));
  EXPECT_EQ(rig.received("thread/list").at(0)["params"], (Json{{"cursor", nullptr}, {"limit", nullptr}}));

  EXPECT_EQ(c.call_result("start_review", {{"workspaceId", ws}, {"threadId", "t-1"}, {"target", nullptr}})["result"],
            (Json{{"review", "ok"}}));
  EXPECT_EQ(rig.received("review/start").at(0)["params"], (Json{{"target", nullptr}, {"threadId", "t-1"}}));
  EXPECT_TRUE(c.call_result("turn_interrupt", {{"workspaceId", ws}, {"threadId", "t-1"}, {"turnId", "u-0"}})
                  .contains("result"));
  EXPECT_EQ(rig.received("turn/interrupt").at(0)["params"], (Json{{"threadId", "t-1"}, {"turnId", "u-0"}}));

  // A user message in plan mode, then one without a mode: the thread keeps plan.
  auto sent = c.call_result("send_user_message", {{"workspaceId", ws},
                                                  {"threadId", "t-1"},
                                                  {"text", "plan the work"},
                                                  {"accessMode", "full-access"},
                                                  {"collaborationMode", {{"mode", "plan"}}},
                                                  {"images", Json::array({"https://x/y.png", 5})}});
  EXPECT_EQ(sent["result"]["turn"]["id"], "u-1");
  auto first = rig.received("turn/start").at(0)["params"];
  EXPECT_EQ(first["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(first["sandboxPolicy"], (Json{{"type", "readOnly"}}));
  EXPECT_EQ(first["approvalPolicy"], "on-request");
  EXPECT_EQ(first["input"], Json::parse(R"([{"type":"text","text":"plan the work"},{"type":"image","url":"https://x/y.png"}])"));
  c.call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "t-1"}, {"text", "go on"}});
  auto second = rig.received("turn/start").at(1)["params"];
  EXPECT_EQ(second["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(second["collaborationMode"]["fallbackReason"], "missing_mode_in_request_using_thread_state");
  c.call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "t-9"}, {"text", "code"}});
  auto third = rig.received("turn/start").at(2)["params"];
  EXPECT_EQ(third["collaborationMode"]["mode"], "default");
  EXPECT_EQ(third["sandboxPolicy"]["type"], "workspaceWrite");
  EXPECT_EQ(c.call_error("send_user_message", {{"workspaceId", ws}, {"threadId", "t-1"}, {"text", "  "}}),
            "empty user message");
}

TEST(CodexThreadsE2e, SlowLiveListFallsBackToLocalSessions) {
  ThreadsRig rig;
  rig.table["replies"] = {{"thread/list", {{"delay_ms", 4000}, {"result", {{"data", Json::array()}}}}}};
  rig.start();
  auto list = rig.client->call_result("list_threads", {{"workspaceId", rig.ws_id}, {"cursor", "codex-daemon-local:5"}});
  EXPECT_EQ(list["result"]["partialSource"], "live-thread-list-unavailable");
  EXPECT_EQ(list["result"]["data"], Json::array());
  EXPECT_EQ(list["result"]["nextCursor"], nullptr);
  EXPECT_EQ(rig.client->call_error("list_threads", {{"workspaceId", "nope"}}), "workspace not found");
}

TEST(CodexThreadsE2e, ReloadRestartsConnectedRuntimes) {
  ThreadsRig rig;
  rig.start();
  ASSERT_EQ(rig.pid_count(), 1u);
  auto swapped = rig.client->call_result("reload_codex_runtime_config", nullptr, 60s);
  EXPECT_EQ(swapped, (Json{{"message", nullptr}, {"restartedSessions", 1}, {"stage", "swapped"}, {"status", "applied"}}));
  EXPECT_EQ(rig.pid_count(), 2u);
  // The new runtime answers.
  EXPECT_TRUE(rig.client->call_result("model_list", {{"workspaceId", rig.ws_id}}).contains("result"));
}

TEST(CodexThreadsE2e, ReloadWithoutRuntimesIsANoop) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("reload_codex_runtime_config"),
            (Json{{"message", "No connected Codex sessions to reload."},
                  {"restartedSessions", 0},
                  {"stage", "noop"},
                  {"status", "applied"}}));
}

}  // namespace
