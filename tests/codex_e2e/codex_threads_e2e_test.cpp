// Thread methods and user messages against the scripted fake app-server of a
// workspace connected through the runtime pool; the runtime reload.
#include "codex_e2e/fake_codex_log.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// State for one test: the temporary directory holds the reply script, the request log, the pid
// files and the workspace folder. A test fills `table` and `env` first and then calls start(),
// which writes the script to disk and copies the environment once, so later changes to either
// field do not reach the daemon.
struct ThreadsRig {
  TempDir dir{"velto-codex-threads"};
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws_id;
  std::map<std::string, std::string> env;

  // Sets just the keys all tests need. Tests add their own, such as "replies", by key; assigning a
  // whole new object to `table` would lose the pid directory and the log that the helpers below
  // read.
  ThreadsRig() {
    table["start"] = {{"pid_dir", (dir.path() / "pids").string()}};
    table["log"] = (dir.path() / "received.jsonl").string();
  }
  fs::path table_path() const { return dir.path() / "table.json"; }

  // The script is on disk before the daemon starts, because the daemon's environment points at it.
  void start() {
    write_file(table_path(), table.dump());
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir.path(), true);
    cfg.env["FAKE_CODEX_SCRIPT"] = table_path().string();
    // Copied last, so a test's variable wins over one set above under the same name.
    for (const auto& [k, v] : env) cfg.env[k] = v;
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    // fs::canonical throws for a path that does not exist, so the folder is made before
    // add_workspace.
    fs::create_directories(dir.path() / "ws");
    Json info = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s);
    ws_id = info["id"].get<std::string>();
  }

  // The requests of one method the fake received, in order.
  std::vector<Json> received(const std::string& method) const {
    // The log is read again on each call and covers the whole life of the rig, so index 0 is the
    // first request of that method since start().
    return fake_codex_requests(dir.path() / "received.jsonl", method);
  }
  // Counts the entries in the pid directory. The error_code overloads turn a missing directory
  // into 0 instead of an exception.
  size_t pid_count() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir.path() / "pids", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  // The body runs before the members are destroyed, so the daemon stops while its directory still
  // exists. The check covers a test that ends before start() has set the daemon.
  ~ThreadsRig() {
    if (daemon) daemon->stop();
  }
};

TEST(CodexThreadsE2e, ThreadMethodsAgainstTheAppServer) {
  ThreadsRig rig;
  // Message m-3 sits in turn u-2, which the thread/resume reply below carries; the fork further
  // down has to find its way from the one to the other.
  Json user_message = {{"type", "userMessage"}, {"id", "m-3"}};
  Json turn = {{"id", "u-2"}, {"items", Json::array({user_message})}};
  Json turns = Json::array({turn});
  rig.table["replies"] = {
      {"thread/start", {{"result", {{"thread", {{"id", "t-1"}, {"model", "gpt-t1"}}}}}}},
      {"thread/resume", {{"result", {{"thread", {{"id", "$threadId"}, {"turns", turns}}}}}}},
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

  // The profile id is padded with spaces on purpose, and the call must still succeed.
  auto started = c.call_result("start_thread", {{"workspaceId", ws}, {"providerProfileId", " __disk__ "}});
  EXPECT_EQ(started["result"]["thread"]["id"], "t-1");
  EXPECT_EQ(rig.received("thread/start").at(0)["params"]["approvalPolicy"], "on-request");

  // The scripted id is "$threadId", so getting t-1 back shows that the request's own thread id was
  // filled in.
  EXPECT_EQ(c.call_result("resume_thread", {{"workspaceId", ws}, {"threadId", "t-1"}})["result"]["thread"]["id"], "t-1");
  // The message id has to match without its surrounding spaces. The app-server is given a turn and
  // not a message: m-3 becomes lastTurnId u-2.
  EXPECT_EQ(c.call_result("fork_thread", {{"workspaceId", ws}, {"threadId", "t-1"}, {"messageId", " m-3 "}})
                ["result"]["thread"]["id"],
            "t-2");
  // The fork ends with the turn that holds the message.
  EXPECT_EQ(rig.received("thread/fork").at(0)["params"],
            (Json{{"cwd", fs::canonical(rig.dir.path() / "ws").string()}, {"lastTurnId", "u-2"}, {"threadId", "t-1"}}));
  // An app-server error is a result, not a failure.
  EXPECT_EQ(c.call_result("archive_thread", {{"workspaceId", ws}, {"threadId", "t-2"}})["error"]["message"],
            "already archived");
  // 2.5 is not a whole number, so the request below carries a null limit, not a rounded one. The
  // cursor left out here also goes as null.
  auto live = c.call_result("list_threads", {{"workspaceId", ws}, {"limit", 2.5}});
  EXPECT_EQ(live["result"]["data"][0]["id"], "t-1");
  // The field marks a list built from local sessions; without it the list is the live one.
  EXPECT_FALSE(live["result"].contains("partialSource"));
  EXPECT_EQ(rig.received("thread/list").at(0)["params"],
            (Json{{"cursor", nullptr}, {"cwd", fs::canonical(rig.dir.path() / "ws").string()}, {"limit", nullptr}}));

  EXPECT_EQ(c.call_result("start_review", {{"workspaceId", ws}, {"threadId", "t-1"}, {"target", nullptr}})["result"],
            (Json{{"review", "ok"}}));
  // The null target is passed on as an explicit null and not dropped.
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
  // The indexes 0, 1 and 2 follow the order of the sends in this test, so a new send placed
  // between them shifts the later ones.
  auto first = rig.received("turn/start").at(0)["params"];
  EXPECT_EQ(first["collaborationMode"]["mode"], "plan");
  // The request asked for full-access, yet plan mode decides: the sandbox is read-only and
  // approvals stay on-request.
  EXPECT_EQ(first["sandboxPolicy"], (Json{{"type", "readOnly"}}));
  EXPECT_EQ(first["approvalPolicy"], "on-request");
  // The images held a link and the number 5. The text comes first, the link follows as an image
  // item, and the number is dropped.
  EXPECT_EQ(first["input"], Json::parse(R"([{"type":"text","text":"plan the work"},{"type":"image","url":"https://x/y.png"}])"));
  c.call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "t-1"}, {"text", "go on"}});
  auto second = rig.received("turn/start").at(1)["params"];
  EXPECT_EQ(second["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(second["collaborationMode"]["fallbackReason"], "missing_mode_in_request_using_thread_state");
  // t-9 has had no message yet, so there is no plan mode to inherit and the turn gets the default
  // mode with a writable workspace.
  c.call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "t-9"}, {"text", "code"}, {"model", "gpt-9"}});
  auto third = rig.received("turn/start").at(2)["params"];
  EXPECT_EQ(third["collaborationMode"]["mode"], "default");
  EXPECT_EQ(third["sandboxPolicy"]["type"], "workspaceWrite");
  // Text of nothing but spaces counts as empty and fails the call itself, unlike an app-server
  // error, which arrives inside a result.
  EXPECT_EQ(c.call_error("send_user_message", {{"workspaceId", ws}, {"threadId", "t-1"}, {"text", "  "}}),
            "empty user message");
}

TEST(CodexThreadsE2e, SlowLiveListFallsBackToLocalSessions) {
  ThreadsRig rig;
  // The delay of 4000 ms must outlast the daemon's wait for the live list, or the fallback would
  // not be reached.
  rig.table["replies"] = {{"thread/list", {{"delay_ms", 4000}, {"result", {{"data", Json::array()}}}}}};
  rig.start();
  // A local cursor with no sessions behind it gives an empty page and no next cursor, not an
  // error.
  auto list = rig.client->call_result("list_threads", {{"workspaceId", rig.ws_id}, {"cursor", "codex-daemon-local:5"}});
  EXPECT_EQ(list["result"]["partialSource"], "live-thread-list-unavailable");
  EXPECT_EQ(list["result"]["data"], Json::array());
  EXPECT_EQ(list["result"]["nextCursor"], nullptr);
  EXPECT_EQ(rig.client->call_error("list_threads", {{"workspaceId", "nope"}}), "workspace not found");
}

TEST(CodexThreadsE2e, ReloadRestartsConnectedRuntimes) {
  ThreadsRig rig;
  rig.start();
  // One runtime is the baseline: the reload then reports one restarted session and the count goes
  // to two, since the first pid file stays.
  ASSERT_EQ(rig.pid_count(), 1u);
  auto swapped = rig.client->call_result("reload_codex_runtime_config", nullptr, 60s);
  EXPECT_EQ(swapped, (Json{{"message", nullptr}, {"restartedSessions", 1}, {"stage", "swapped"}, {"status", "applied"}}));
  EXPECT_EQ(rig.pid_count(), 2u);
  // The new runtime answers.
  EXPECT_TRUE(rig.client->call_result("model_list", {{"workspaceId", rig.ws_id}}).contains("result"));
}

TEST(CodexThreadsE2e, ReloadWithoutRuntimesIsANoop) {
  // No rig here: with no workspace added, no runtime is connected. The status is still "applied";
  // the stage and the zero count tell the two outcomes apart.
  auto d = Daemon::start();
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("reload_codex_runtime_config"),
            (Json{{"message", "No connected Codex sessions to reload."},
                  {"restartedSessions", 0},
                  {"stage", "noop"},
                  {"status", "applied"}}));
}

// Today's app-server refuses a collaboration mode without `settings.model`
// ("Invalid request: missing field `model`"): the mode names the turn's model,
// else the thread's, else the configured one; with none known the turn goes
// without a mode and carries its policy in the text.
TEST(CodexThreadsE2e, ATurnsCollaborationModeAlwaysNamesAModel) {
  ThreadsRig rig;
  rig.table["replies"] = {
      {"thread/start", {{"result", {{"thread", {{"id", "t-1"}, {"model", "gpt-thread"}}}}}}},
      {"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}}},
  };
  rig.start();
  auto& c = *rig.client;
  const std::string ws = rig.ws_id;
  // Takes `extra` by value, so the three common keys are set on a copy. The reply has arrived
  // before the log is read, so the last turn/start belongs to this call.
  auto send = [&](const std::string& thread, Json extra = Json::object()) {
    extra["workspaceId"] = ws;
    extra["threadId"] = thread;
    extra["text"] = "hello";
    Json reply = c.call_result("send_user_message", extra);
    EXPECT_EQ(reply["result"]["turn"]["id"], "u-1") << reply.dump();
    return rig.received("turn/start").back()["params"];
  };

  // No model anywhere: no mode, its policy in the text.
  Json bare = send("t-9");
  EXPECT_FALSE(bare.contains("collaborationMode"));
  // Looks for the end of the text rather than comparing all of it, so the wording of the policy in
  // front can change.
  EXPECT_NE(bare["input"][0]["text"].get<std::string>().find("User request:\nhello"), std::string::npos);

  // The workspace's configuration names one.
  write_file(rig.daemon->home() / ".codex" / "config.toml", "# mine\nmodel = \"gpt-conf\"\n");
  // The file was written while the daemon was running, and the next turn picks it up without a
  // reload.
  EXPECT_EQ(send("t-9")["collaborationMode"]["settings"]["model"], "gpt-conf");
  EXPECT_EQ(c.call_result("get_config_model", {{"workspaceId", ws}}), (Json{{"model", "gpt-conf"}}));

  // The thread's own model comes before it, the turn's before both.
  c.call_result("start_thread", {{"workspaceId", ws}});
  // config.toml still names gpt-conf, so gpt-thread, taken from the thread/start reply, shows the
  // order of the two.
  EXPECT_EQ(send("t-1")["collaborationMode"]["settings"]["model"], "gpt-thread");
  Json chosen = send("t-1", {{"model", "gpt-turn"}, {"collaborationMode", {{"mode", "plan"}}}});
  EXPECT_EQ(chosen["collaborationMode"]["settings"]["model"], "gpt-turn");
  EXPECT_EQ(chosen["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(chosen["model"], "gpt-turn");
}

// "account/read" goes with `{}` as its params (the app-server refuses null),
// and the answer carries the account the app-server reports.
TEST(CodexThreadsE2e, AccountReadCarriesTheAppServersAccount) {
  ThreadsRig rig;
  rig.table["replies"] = {
      {"account/read",
       {{"result", {{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}, {"userId", nullptr}}}}}};
  rig.start();
  // The answer is the account object itself, without a "result" around it, and the null userId of
  // the reply is left out.
  EXPECT_EQ(rig.client->call_result("account_read", {{"workspaceId", rig.ws_id}}),
            (Json{{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}}));
  EXPECT_EQ(rig.received("account/read").at(0)["params"], Json::object());
}

// The thread list from the session files that today's codex writes: an
// archived thread stays out, and a thread is shown by its first words, not by
// the AGENTS.md instructions Codex injects as the first user item.
TEST(CodexThreadsE2e, LocalFallbackShowsLiveThreadsByTheUsersFirstWords) {
  ThreadsRig rig;
  const fs::path codex_home = rig.dir.path() / "codex-home";
  // Has to be set before start(), which copies `env` into the daemon's configuration.
  rig.env["CODEX_HOME"] = codex_home.string();
  rig.table["write_rollouts"] = true;
  // A live list that answers too late: the list falls back to the files.
  rig.table["replies"] = {{"thread/list", {{"delay_ms", 3000}, {"result", {{"data", Json::array()}}}}}};
  rig.start();
  fs::create_directories(codex_home);
  auto& c = *rig.client;
  const std::string ws = rig.ws_id;
  std::vector<std::string> threads;
  for (const char* words : {"first question here", "second question here"}) {
    Json started = c.call_result("start_thread", {{"workspaceId", ws}});
    // No thread/start reply is scripted in this test, so the ids are taken from the answers and
    // not written out.
    threads.push_back(started["result"]["thread"]["id"]);
    Json sent = c.call_result("send_user_message", {{"workspaceId", ws}, {"threadId", threads.back()}, {"text", words}});
    ASSERT_TRUE(sent["result"].contains("turn")) << sent.dump();
  }
  EXPECT_FALSE(c.call_result("archive_thread", {{"workspaceId", ws}, {"threadId", threads[0]}}).contains("error"));
  // Shows that archiving left its mark on disk; otherwise the single entry below could have
  // another cause.
  ASSERT_TRUE(fs::exists(codex_home / "archived_sessions"));

  Json list = c.call_result("list_threads", {{"workspaceId", ws}}, 60s);
  ASSERT_EQ(list["result"]["partialSource"], "live-thread-list-unavailable") << list.dump();
  const Json& data = list["result"]["data"];
  // Two threads were started and one archived, so one is left. The assertion stops the test before
  // data[0] is read from an empty list.
  ASSERT_EQ(data.size(), 1u) << data.dump();
  EXPECT_EQ(data[0]["id"], threads[1]);
  EXPECT_EQ(data[0]["preview"], "second question here");
  EXPECT_EQ(data[0]["title"], "second question here");
}

}  // namespace
