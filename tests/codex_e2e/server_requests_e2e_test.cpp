// Requests the app-server sends to the daemon (approvals) reach the clients as
// app-server events, and a client's answer through "respond_to_server_request"
// reaches the app-server with its id unchanged, number or string.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {


class CodexServerRequestsE2e : public ::testing::Test {
 protected:
  TempDir dir{"velto-codex-server-requests"};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws;

  fs::path answers_path() const { return dir.path() / "answers.jsonl"; }

  // Starts the daemon with a fake app-server that, after answering
  // "thread/start", sends the given server requests; connects a workspace.
  void start(const Json& server_requests) {
    Json then = Json::array();
    for (const auto& r : server_requests) then.push_back({{"server_request", r}});
    Json table = {{"answers", answers_path().string()},
                  {"replies", {{"thread/start", {{"result", {{"thread", {{"id", "t-1"}}}}}, {"then", then}}}}}};
    write_file(dir.path() / "table.json", table.dump());
    dir.write("bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
    DaemonConfig cfg;
    cfg.path_prefix = {dir.path() / "bin", velto::e2e::fakes_dir()};
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "table.json").string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    fs::create_directories(dir.path() / "ws");
    ws = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s)["id"]
             .get<std::string>();
  }

  // The answers the fake app-server received, once there are `n` of them.
  std::vector<Json> answers(size_t n) const {
    std::vector<Json> out;
    wait_until([&] {
      out.clear();
      std::ifstream in(answers_path());
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
      return out.size() >= n;
    });
    return out;
  }

};

TEST_F(CodexServerRequestsE2e, AnswersReachTheAppServerWithTheirIdUnchanged) {
  const Json requests = Json::array({
      {{"id", 41}, {"method", "item/commandExecution/requestApproval"},
       {"params", {{"threadId", "t-1"}, {"itemId", "i-1"}, {"command", "ls"}}}},
      {{"id", "req-7"}, {"method", "item/fileChange/requestApproval"},
       {"params", {{"threadId", "t-1"}, {"itemId", "i-2"}}}},
  });
  start(requests);
  auto& c = *client;
  EXPECT_EQ(c.call_result("start_thread", {{"workspaceId", ws}})["result"]["thread"]["id"], "t-1");

  // Both requests reach the client as they were sent (other events of the
  // workspace may come between them).
  for (const auto& want : requests) {
    std::optional<Json> event;
    while ((event = c.wait_notification("app-server-event")) && (*event)["params"]["message"].value("method", "") != want["method"]) {
    }
    ASSERT_TRUE(event.has_value()) << "no event for " << want;
    EXPECT_EQ((*event)["params"]["workspace_id"], ws);
    EXPECT_EQ((*event)["params"]["message"], want);
  }

  // Answered in the other order, each with its own id type.
  EXPECT_EQ(c.call_result("respond_to_server_request",
                          {{"workspaceId", ws}, {"requestId", "req-7"}, {"result", {{"decision", "decline"}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(c.call_result("respond_to_server_request",
                          {{"workspaceId", ws}, {"requestId", 41}, {"result", {{"decision", "accept"}}}}),
            (Json{{"ok", true}}));

  // Refused answers write nothing to the app-server.
  struct Refused {
    Json params;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {{{"workspaceId", "nope"}, {"requestId", 41}, {"result", Json::object()}}, "workspace not connected"},
      {{{"workspaceId", ws}, {"result", Json::object()}}, "missing requestId"},
      {{{"workspaceId", ws}, {"requestId", true}, {"result", Json::object()}}, "missing requestId"},
      {{{"workspaceId", ws}, {"requestId", Json::array({41})}, {"result", Json::object()}}, "missing requestId"},
      {{{"workspaceId", ws}, {"requestId", 41}}, "missing `result`"},
      {{{"requestId", 41}, {"result", Json::object()}}, "missing or invalid `workspaceId`"},
  };
  for (const auto& r : refused) EXPECT_EQ(c.call_error("respond_to_server_request", r.params), r.error) << r.params;
  // A last answer, so that anything the refused ones wrote would come before it.
  EXPECT_EQ(c.call_result("respond_to_server_request",
                          {{"workspaceId", ws}, {"requestId", 0}, {"result", {{"decision", "cancel"}}}}),
            (Json{{"ok", true}}));

  const auto got = answers(3);
  ASSERT_EQ(got.size(), 3u) << "the app-server did not receive every answer";
  EXPECT_EQ(got[0], Json::parse(R"({"id":"req-7","method":"item/fileChange/requestApproval",
                                    "answer":{"id":"req-7","result":{"decision":"decline"}}})"));
  EXPECT_EQ(got[1], Json::parse(R"({"id":41,"method":"item/commandExecution/requestApproval",
                                    "answer":{"id":41,"result":{"decision":"accept"}}})"));
  EXPECT_EQ(got[2], Json::parse(R"({"id":0,"method":null,"answer":{"id":0,"result":{"decision":"cancel"}}})"));
}

}  // namespace
