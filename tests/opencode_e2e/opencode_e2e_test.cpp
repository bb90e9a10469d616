// OpenCode end to end: the scripted fake `opencode` (tests/fakes/opencode)
// first on the search path, turns through engine_send_message and
// engine_send_message_sync, notifications on a second control connection,
// the silence and idle limits, interrupts, broken children, and
// opencode_session_list from the fake's table.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kOpenCodeFakes = velto::e2e::fakes_dir();

// One daemon with one workspace, OpenCode switched on, the fake first on PATH.
struct OpenCodeRig {
  TempDir dir{"velto-opencode"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "opencode.jsonl";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  explicit OpenCodeRig(std::map<std::string, std::string> env = {}, bool enabled = true) {
    fs::create_directories(ws);
    set_script(Json::object());
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"opencodeEnabled", enabled}}.dump();
    cfg.path_prefix = {kOpenCodeFakes};
    // The connectivity check goes to a closed local port, never the network.
    cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
    for (auto& [k, v] : env) cfg.env[k] = v;
    cfg.env["FAKE_OPENCODE_SCRIPT"] = script.string();
    cfg.env["VELTO_DAEMON_TOKEN"] = "test-token";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~OpenCodeRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  void set_script(Json table) {
    table["record"] = record.string();
    table["env_keys"] = {"OPENCODE_HOME", "VELTO_DAEMON_TOKEN"};
    write_file(script, table.dump());
  }

  std::vector<Json> starts() const { return read_records(record); }

  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "opencode";
    return p;
  }
  Json sync_result(const Json& p) { return client->call_result("engine_send_message_sync", params(p), 60s); }
  std::string sync_error(const Json& p) { return client->call_error("engine_send_message_sync", params(p), 60s); }
};

std::vector<std::string> oc_argv(const Json& start) { return start.at("argv").get<std::vector<std::string>>(); }

TEST(OpenCodeE2e, TurnNotificationsCommandLineAndContinuedSession) {
  OpenCodeRig rig;
  // Every run reports the same session id, so the stored id does not depend
  // on which turn ends last.
  rig.set_script(Json{{"session_id", "ses_fixed1"}});
  auto watcher = rig.daemon->connect_control();
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "say hi"}, {"threadId", "T1"}}));
  std::string turn_id = reply.at("turn").at("id");
  EXPECT_EQ(turn_id.rfind("opencode-turn-", 0), 0u);
  EXPECT_EQ(reply.at("engine"), "opencode");
  EXPECT_EQ(reply.at("result"), (Json{{"turn", {{"id", turn_id}, {"status", "started"}}}}));
  EXPECT_EQ(reply.at("sessionId").get<std::string>().size(), 36u);  // a fresh UUID

  auto messages = collect_turn(*watcher);
  // step_start has no kind of its own: it passes through as a raw event.
  EXPECT_EQ(methods_of(messages), (std::vector<std::string>{"thread/started", "turn/started", "thread/started",
                                                            "opencode/raw", "item/agentMessage/delta",
                                                            "turn/completed"}));
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0]["params"]["sessionId"], "pending");
  EXPECT_EQ(messages[0]["params"]["threadId"], "T1");
  std::string ses = messages[2]["params"]["sessionId"];
  EXPECT_EQ(ses, "ses_fixed1");
  EXPECT_EQ(messages[4]["params"]["delta"], "hi from stub");
  EXPECT_EQ(messages[4]["params"]["threadId"], "opencode:" + ses);
  EXPECT_EQ(messages[4]["params"]["itemId"].get<std::string>().rfind("opencode-item-", 0), 0u);
  EXPECT_EQ(messages[5]["params"]["result"]["part"]["reason"], "stop");

  auto starts = rig.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(oc_argv(starts[0]),
            (std::vector<std::string>{"run", "--format", "json", "--model", "openai/gpt-5.3-codex"}));
  EXPECT_EQ(fs::path(starts[0].at("cwd").get<std::string>()), fs::canonical(rig.ws));
  EXPECT_FALSE(starts[0].at("stdin_tty").get<bool>());
  EXPECT_TRUE(starts[0]["env"]["VELTO_DAEMON_TOKEN"].is_null());
  EXPECT_TRUE(starts[0]["env"]["OPENCODE_HOME"].is_null());
  EXPECT_TRUE(wait_pid_gone(starts[0].at("pid").get<int>()));

  // A continued turn uses the session id a finished turn learned (the sync
  // call returns once its turn stored it; the turn above may still be ending)
  // with the given agent and variant.
  rig.sync_result({{"text", "first"}});
  rig.sync_result({{"text", "-again"}, {"continueSession", true}, {"agent", "build"}, {"variant", "high"}});
  EXPECT_EQ(oc_argv(rig.starts().back()),
            (std::vector<std::string>{"run", "--format", "json", "--model", "openai/gpt-5.3-codex", "--agent", "build",
                                      "--variant", "high", "--session", ses}));
  // The same model keeps the session; another one starts a new session.
  rig.sync_result({{"text", "x"}, {"continueSession", true}, {"sessionId", ses}, {"model", " openai/gpt-5.3-codex "}});
  EXPECT_EQ(oc_argv(rig.starts().back())[5], "--session");
  rig.sync_result({{"text", "x"}, {"continueSession", true}, {"sessionId", ses}, {"model", "stub/other"}});
  EXPECT_EQ(oc_argv(rig.starts().back()), (std::vector<std::string>{"run", "--format", "json", "--model", "stub/other"}));
  EXPECT_TRUE(rig.daemon->wait_stderr("OpenCode model switched for session " + ses +
                                      " (openai/gpt-5.3-codex -> stub/other), forcing new session"));
  // The connectivity check failed at the closed port: a warning, the turn went on.
  EXPECT_TRUE(rig.daemon->wait_stderr("OpenCode connectivity preflight warning: Error: Unable to connect."));

  // Values the command line would read as options are refused before anything runs.
  size_t before = rig.starts().size();
  const std::pair<Json, std::string> refused[] = {
      {{{"text", "x"}, {"continueSession", true}, {"sessionId", "--help"}}, "invalid sessionId for OpenCode session"},
      {{{"text", "x"}, {"continueSession", true}, {"sessionId", "a/../b"}}, "invalid sessionId for OpenCode session"},
      {{{"text", "x"}, {"model", "-m"}}, "invalid model for OpenCode"},
      {{{"text", "x"}, {"agent", "-a"}}, "invalid agent for OpenCode"},
  };
  for (const auto& [p, error] : refused) {
    EXPECT_EQ(rig.client->call_error("engine_send_message", rig.params(p)), error) << p.dump();
    EXPECT_EQ(rig.sync_error(p), error) << p.dump();
  }
  EXPECT_EQ(rig.starts().size(), before);
  EXPECT_EQ(rig.sync_error({{"text", "  "}}), "Prompt text cannot be empty");
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", {{"workspaceId", "nope"}, {"text", "x"}, {"engine", "opencode"}}),
            "Workspace not found");
}

// `opencode run` is given no image: an attached one is told as left out, to
// the turn's notifications (naming the turn) and in the sync answer.
TEST(OpenCodeE2e, AttachedImagesAreToldAsLeftOut) {
  OpenCodeRig rig;
  auto watcher = rig.daemon->connect_control();
  const Json images = {"/pics/a.png", " ", "data:image/png;base64,QUJD"};
  const Json told = {{{"index", 0}, {"image", "/pics/a.png"}, {"reason", "OpenCode turns take no image attachments"}},
                     {{"index", 2}, {"image", "data:image/png;base64,…"}, {"reason", "OpenCode turns take no image attachments"}}};
  auto reply = rig.client->call_result("engine_send_message",
                                       rig.params({{"text", "look"}, {"threadId", "T3"}, {"images", images}}));
  const std::string turn_id = reply["turn"]["id"];
  Json notices = Json::array();
  for (const auto& m : collect_turn(*watcher))
    if (m["method"] == "opencode/raw" && m["params"].value("type", "") == "image_skipped") {
      EXPECT_EQ(m["params"]["threadId"], "T3");
      EXPECT_EQ(m["params"]["turnId"], turn_id);
      Json p = m["params"];
      for (const char* key : {"type", "threadId", "turnId"}) p.erase(key);
      notices.push_back(p);
    }
  EXPECT_EQ(notices, told);
  auto answer = rig.sync_result({{"text", "look"}, {"images", images}});
  EXPECT_EQ(answer["text"], "hi from stub");
  EXPECT_EQ(answer["skippedImages"], told);
  EXPECT_FALSE(rig.sync_result({{"text", "look"}}).contains("skippedImages"));
}

TEST(OpenCodeE2e, DisabledEngineIsRefusedForMessagesButNotForSyncTurns) {
  OpenCodeRig rig({}, /*enabled=*/false);
  EXPECT_EQ(rig.client->call_error("engine_send_message", rig.params({{"text", "x"}})),
            "OpenCode CLI is disabled in CLI validation settings");
  EXPECT_EQ(rig.client->call_error("opencode_session_list", {{"workspaceId", "nope"}}),
            "OpenCode CLI is disabled in CLI validation settings");
  auto reply = rig.sync_result({{"text", "x"}, {"model", "Claude-3"}});
  EXPECT_EQ(reply.at("text"), "hi from stub");
  EXPECT_EQ(reply.at("engine"), "opencode");
  EXPECT_EQ(oc_argv(rig.starts().back())[4], "openai/gpt-5.3-codex");
}

TEST(OpenCodeE2e, SilenceAfterAnswerTextFinishesTheTurnAndIdleBeforeItFails) {
  // The idle limit counts from the child's start; a slow start must not reach
  // it before the quiet limit does, so each case has a daemon of its own.
  struct Case {
    const char* name;
    std::map<std::string, std::string> limits;
    const char* on_message;
    std::function<void(const std::vector<Json>&)> check;
  };
  const std::vector<Case> cases = {
      // Answer text, then silence with no completion: the child is ended and
      // the turn completes with the text it has.
      {"quiet after text",
       {{"VELTO_OPENCODE_QUIET_LIMIT_MS", "1500"}, {"VELTO_OPENCODE_IDLE_LIMIT_MS", "60000"},
        {"VELTO_OPENCODE_WAKE_MS", "200"}},
       R"([{"send": {"type": "text", "sessionID": "ses_quiet", "part": {"type": "text", "text": "partial answer"}}},
           {"hang": true}])",
       [](const std::vector<Json>& messages) {
         EXPECT_EQ(messages.back()["method"], "turn/completed");
         EXPECT_EQ(messages.back()["params"]["result"], (Json{{"text", "partial answer"}}));
       }},
      // Silence before any answer: heartbeats, then the idle limit fails the turn.
      {"idle before text",
       {{"VELTO_OPENCODE_QUIET_LIMIT_MS", "1500"}, {"VELTO_OPENCODE_IDLE_LIMIT_MS", "2500"},
        {"VELTO_OPENCODE_WAKE_MS", "200"}},
       R"([{"hang": true}])",
       [](const std::vector<Json>& messages) {
         auto methods = methods_of(messages);
         EXPECT_NE(std::find(methods.begin(), methods.end(), "processing/heartbeat"), methods.end());
         EXPECT_EQ(messages.back()["method"], "turn/error");
         EXPECT_EQ(messages.back()["params"]["error"],
                   "OpenCode output idle timeout (2s). No stdout/stderr activity; activeToolCalls=0, "
                   "sawTurnCompleted=false, responseChars=0.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodeRig rig(c.limits);
    rig.set_script(Json{{"on_message", Json::parse(c.on_message)}});
    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "go"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    c.check(messages);
    // The child ends with the turn: no process but the daemon is left. (On a
    // busy machine the idle limit can end a child that has not yet run a line
    // of its own, so it may never have told its pid.)
    EXPECT_TRUE(wait_until([&] { return marked_processes() == std::vector<int>{rig.daemon->pid()}; }))
        << marked_processes().size() << " processes of the test are running";
  }
}

// The text items of a turn's notifications: (item id, its text) in order.
std::vector<std::pair<std::string, std::string>> oc_text_items(const std::vector<Json>& messages) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& m : messages) {
    if (m["method"] != "item/agentMessage/delta") continue;
    const std::string id = m["params"]["itemId"];
    if (texts.empty() || texts.back().first != id) texts.emplace_back(id, "");
    texts.back().second += m["params"]["delta"].get<std::string>();
  }
  return texts;
}

TEST(OpenCodeE2e, AStepThatRunsAToolIsActivityNotSilence) {
  // Today's command line prints nothing while a step runs a tool: the answer
  // text comes first, the tool is reported once it has finished. The silence
  // in between is far longer than the quiet finish after answer text. (That
  // limit also runs between the first step's end and the next step's start,
  // so it stays well above a busy machine's pause between two lines.)
  OpenCodeRig rig({{"VELTO_OPENCODE_QUIET_LIMIT_MS", "2000"}, {"VELTO_OPENCODE_WAKE_MS", "50"}});
  rig.set_script(Json::parse(R"({"on_message": [
    {"step_start": true}, {"text": "Let me run the tests. ", "before_tools": true},
    {"tool": {"command": "make test", "ms": 5000}},
    {"step_finish": "tool-calls"},
    {"step_start": true}, {"text": "All passed."}, {"step_finish": "stop"}]})"));
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "run the tests"}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["method"], "turn/completed") << Json(messages).dump();
  auto methods = methods_of(messages);
  EXPECT_NE(std::find(methods.begin(), methods.end(), "item/completed"), methods.end()) << Json(methods).dump();
  // The text after the tool call is an agent message of its own.
  auto texts = oc_text_items(messages);
  ASSERT_EQ(texts.size(), 2u) << Json(messages).dump();
  EXPECT_EQ(texts[0].second, "Let me run the tests.");
  EXPECT_EQ(texts[1].second, "All passed.");
  EXPECT_EQ(texts[1].first, texts[0].first + ":text-1");
}

// Many providers end a reply that calls a tool with "stop", or with no reason
// (read as "unknown"): `opencode` goes on to the next step whenever a step ran
// a tool, so the turn does too, at either door, through a pause longer than
// the quiet finish. The text of each step is a message of its own, whether
// the step printed its tool before its text (a quick tool) or after it.
TEST(OpenCodeE2e, AStepThatRanAToolIsFollowedWhateverItsFinishReason) {
  struct Case {
    const char* name;
    Json reason;
    bool text_before_tool;
  };
  const Case cases[] = {
      {"tool-calls", "tool-calls", false}, {"stop", "stop", false},           {"unknown", "unknown", false},
      {"no reason", nullptr, false},       {"stop, text first", "stop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodeRig rig({{"VELTO_OPENCODE_QUIET_LIMIT_MS", "300"}, {"VELTO_OPENCODE_WAKE_MS", "50"}});
    Json first_text = {{"text", "Running the tests now."}};
    if (c.text_before_tool) first_text["before_tools"] = true;
    rig.set_script({{"on_message",
                     {{{"step_start", true}}, first_text, {{"tool", {{"command", "make test"}, {"ms", 10}}}},
                      {{"step_finish", c.reason}}, {{"sleep_ms", 600}}, {{"step_start", true}},
                      {{"text", "hi from stub"}}, {{"step_finish", "stop"}}}}});

    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "run the tests"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    auto methods = methods_of(messages);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/completed"), 1) << Json(methods).dump();
    EXPECT_EQ(messages.back()["method"], "turn/completed") << Json(messages).dump();
    EXPECT_EQ(messages.back()["params"]["result"]["part"]["reason"], "stop");
    // Two messages, each with its own item id.
    std::vector<std::string> texts;
    std::set<std::string> ids;
    for (const auto& [id, text] : oc_text_items(messages)) {
      texts.push_back(text);
      ids.insert(id);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Running the tests now.", "hi from stub"})) << Json(messages).dump();
    EXPECT_EQ(ids.size(), texts.size());

    EXPECT_EQ(rig.sync_result({{"text", "run the tests"}}).at("text"), "Running the tests now.hi from stub");
  }
}

TEST(OpenCodeE2e, ASlowModelAfterAToolCallKeepsTheTurnOpenAndOnlyALimitEndsIt) {
  // After a step that ended for tool calls, `opencode` sends the tools'
  // results to the model and prints nothing until the next step begins: a
  // provider that refuses for a while (and is retried) or answers slowly
  // keeps it silent far longer than the quiet finish after answer text.
  // Either door gets the whole answer; a turn that a limit ends fails,
  // never completing with the text before the tool.
  const std::string slow_reply = R"({"on_message": [
    {"step_start": true}, {"text": "Running the tests now."}, {"tool": {"command": "make test", "ms": 10}},
    {"step_finish": "tool-calls"}, {"sleep_ms": 2500},
    {"step_start": true}, {"text": "All 12 passed."}, {"step_finish": "stop"}]})";
  const std::string no_reply = R"({"on_message": [
    {"step_start": true}, {"text": "Running the tests now."}, {"tool": {"command": "make test", "ms": 10}},
    {"step_finish": "tool-calls"}, {"hang": true}]})";
  const std::string idle_error_head = "OpenCode output idle timeout (3s). No stdout/stderr activity;";
  struct Case {
    const char* name;
    std::map<std::string, std::string> limits;
    const std::string& script;
    std::function<void(OpenCodeRig&)> check;
  };
  const std::map<std::string, std::string> quiet_only = {{"VELTO_OPENCODE_QUIET_LIMIT_MS", "300"},
                                                         {"VELTO_OPENCODE_WAKE_MS", "50"}};
  // The idle limit counts from the last line, which came just before the silence.
  const std::map<std::string, std::string> idle_too = {{"VELTO_OPENCODE_QUIET_LIMIT_MS", "300"},
                                                       {"VELTO_OPENCODE_IDLE_LIMIT_MS", "3000"},
                                                       {"VELTO_OPENCODE_WAKE_MS", "50"}};
  auto async_turn = [](OpenCodeRig& rig) {
    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "run the tests"}}));
    return collect_turn(*watcher);
  };
  const std::vector<Case> cases = {
      {"slow reply, async", quiet_only, slow_reply,
       [&](OpenCodeRig& rig) {
         auto messages = async_turn(rig);
         ASSERT_FALSE(messages.empty());
         EXPECT_EQ(messages.back()["method"], "turn/completed") << Json(messages).dump();
         std::string deltas;
         for (const auto& m : messages)
           if (m["method"] == "item/agentMessage/delta") deltas += m["params"]["delta"].get<std::string>();
         EXPECT_EQ(deltas, "Running the tests now.All 12 passed.");
       }},
      {"slow reply, sync", quiet_only, slow_reply,
       [](OpenCodeRig& rig) {
         EXPECT_EQ(rig.sync_result({{"text", "run the tests"}}).at("text"), "Running the tests now.All 12 passed.");
       }},
      {"no reply, async", idle_too, no_reply,
       [&](OpenCodeRig& rig) {
         auto messages = async_turn(rig);
         ASSERT_FALSE(messages.empty());
         for (const auto& m : messages) EXPECT_NE(m["method"], "turn/completed") << m.dump();
         EXPECT_EQ(messages.back()["method"], "turn/error");
         EXPECT_EQ(messages.back()["params"]["error"].get<std::string>().rfind(idle_error_head, 0), 0u)
             << messages.back().dump();
       }},
      {"no reply, sync", idle_too, no_reply,
       [&](OpenCodeRig& rig) {
         EXPECT_EQ(rig.sync_error({{"text", "run the tests"}}).rfind(idle_error_head, 0), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodeRig rig(c.limits);
    rig.set_script(Json::parse(c.script));
    c.check(rig);
    // The child ends with the turn.
    EXPECT_TRUE(wait_until([&] { return marked_processes() == std::vector<int>{rig.daemon->pid()}; }))
        << marked_processes().size() << " processes of the test are running";
  }
}

TEST(OpenCodeE2e, AProviderErrorAfterAToolCallFailsTheTurnAtEitherDoor) {
  // Today's `opencode` retries a refused request after a tool call silently,
  // and once it gives up prints an error line and exits 1. Whatever its exit
  // status after that line, the turn fails at both doors, never completing
  // with the text before the tool.
  struct Case {
    int exit_code;
    std::string sync_error;
  };
  const std::vector<Case> cases = {{1, "OpenCode exited with status: exit code: 1"}, {0, "Rate limit reached"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    OpenCodeRig rig;
    Json table = Json::parse(R"({"on_message": [
      {"step_start": true}, {"text": "Running the tests now."}, {"tool": {"command": "make test", "ms": 10}},
      {"step_finish": "tool-calls"},
      {"send": {"type": "error", "sessionID": "$session", "error": {"name": "APIError",
        "data": {"message": "Rate limit reached", "statusCode": 429, "isRetryable": true}}}}]})");
    table["exit_code"] = c.exit_code;
    rig.set_script(table);
    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "run the tests"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    for (const auto& m : messages) EXPECT_NE(m["method"], "turn/completed") << m.dump();
    EXPECT_EQ(messages.back()["method"], "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], "Rate limit reached");
    EXPECT_EQ(rig.sync_error({{"text", "run the tests"}}), c.sync_error);
  }
}

TEST(OpenCodeE2e, PacedFirstTextStopsAtAnInterruptAndAtTheTotalLimit) {
  // A first text is sent on in pieces of a few sentences with a short pause
  // between them: this one would take about a minute.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "Sentence " + std::to_string(i) + " of a long first answer. ";
  Json table = {{"on_message", Json::array({{{"step_start", true}}, {{"text", long_text}}, {{"hang", true}}})}};

  OpenCodeRig rig(std::map<std::string, std::string>{{"VELTO_OPENCODE_TOTAL_LIMIT_MS", "1500"}});
  rig.set_script(table);
  EXPECT_EQ(rig.sync_error({{"text", "go"}}), "OpenCode timed out after 1s with no terminal event.");

  OpenCodeRig slow;
  slow.set_script(table);
  auto watcher = slow.daemon->connect_control();
  slow.client->call_result("engine_send_message", slow.params({{"text", "go"}}));
  size_t deltas = 0;
  collect_until(*watcher, [&](const Json& m) { return m.value("method", "") == "item/agentMessage/delta" && ++deltas == 3; });
  ASSERT_EQ(deltas, 3u);
  EXPECT_EQ(slow.client->call_result("engine_interrupt", {{"workspaceId", "w1"}, {"engine", "opencode"}}),
            (Json{{"ok", true}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.");
  for (const auto& m : messages) deltas += m.value("method", "") == "item/agentMessage/delta";
  // Far fewer pieces than the text has: the pacing stopped with the turn.
  EXPECT_LT(deltas, 500u);
}

// The command line re-quotes a message argument holding a blank before the
// model sees it; on standard input the text arrives byte for byte, however
// long (the fake answers with the prompt it read).
TEST(OpenCodeE2e, PromptsReachTheModelByteForByte) {
  OpenCodeRig rig;
  const std::string long_text(200 * 1024, 'q');
  const std::string texts[] = {"Say hi", "-p --help \"double\"", "two\n  lines\\x", "hello", long_text};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // A long answer is paced out piece by piece: the long prompt is checked
    // on the fake's side only.
    const bool echo = text.size() < 1000;
    rig.set_script(echo ? Json::parse(R"({"on_message": [{"step_start": true}, {"text": "$prompt"}, {"step_finish": "stop"}]})")
                        : Json{{"answer", "got it"}});
    EXPECT_EQ(rig.sync_result({{"text", text}}).at("text"), echo ? text : "got it");
    auto prompts = read_records(rig.record, "prompt");
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back()["argv_words"], 0);
    EXPECT_EQ(prompts.back()["length"], text.size());
    fs::remove(rig.record);
  }
  // A value that an argument would cut short at a NUL is refused, not cut.
  EXPECT_EQ(rig.sync_error({{"text", "x"}, {"agent", std::string("plan\0--x", 8)}}), "invalid agent for OpenCode");
}

TEST(OpenCodeE2e, InterruptEndsTheChildAndItsGrandchildren) {
  OpenCodeRig rig;
  struct Case {
    const char* name;
    const char* method;
    bool sync;
  };
  const Case cases[] = {
      {"session", "engine_interrupt", false},
      {"one turn", "engine_interrupt_turn", false},
      {"a waiting sync call", "engine_interrupt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"child.pid", "g1.pid", "g2.pid"}) fs::remove(rig.dir.path() / f);
    // Two sleeping grandchildren (one stays in the child's group, one leaves it),
    // some output, then the child hangs.
    Json table = Json::parse(R"({"on_message": [
      {"grandchild": {"pid_file": "G1"}},
      {"grandchild": {"pid_file": "G2", "own_session": true}},
      {"send": {"type": "step_start", "sessionID": "ses_int", "part": {"type": "step-start"}}},
      {"hang": true}]})");
    table["pid_file"] = (rig.dir.path() / "child.pid").string();
    table["on_message"][0]["grandchild"]["pid_file"] = (rig.dir.path() / "g1.pid").string();
    table["on_message"][1]["grandchild"]["pid_file"] = (rig.dir.path() / "g2.pid").string();
    rig.set_script(table);

    auto watcher = rig.daemon->connect_control();
    auto sync_client = rig.daemon->connect_control();
    std::string turn_id;
    if (c.sync) {
      ASSERT_TRUE(sync_client->send_request(7, "engine_send_message_sync", rig.params({{"text", "work"}})));
    } else {
      turn_id = rig.client->call_result("engine_send_message", rig.params({{"text", "work"}})).at("turn").at("id");
    }
    std::vector<int> pids = {wait_pid_file(rig.dir.path() / "child.pid"), wait_pid_file(rig.dir.path() / "g1.pid"),
                             wait_pid_file(rig.dir.path() / "g2.pid")};
    for (int pid : pids) ASSERT_GT(pid, 0);
    // The async turn has read its first line (and named its session) once the
    // raw step_start came through.
    while (!c.sync) {
      auto n = watcher->next_notification(60s);
      ASSERT_TRUE(n.has_value());
      if ((*n)["params"]["message"].value("method", "") == "opencode/raw") break;
    }

    Json p = {{"workspaceId", "w1"}, {"engine", "opencode"}};
    if (std::string(c.method) == "engine_interrupt_turn") p["turnId"] = turn_id;
    EXPECT_EQ(rig.client->call_result(c.method, p), (Json{{"ok", true}}));
    for (int pid : pids) EXPECT_TRUE(wait_pid_gone(pid)) << pid;

    if (c.sync) {
      auto line = sync_client->read_line(60s);
      ASSERT_TRUE(line);
      auto reply = Json::parse(*line);
      EXPECT_EQ(reply["id"], 7);
      EXPECT_EQ(reply["error"]["message"], "Session stopped.");
    } else {
      auto messages = collect_turn(*watcher);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back()["method"], "turn/error");
      EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.");
      EXPECT_EQ(messages.back()["params"]["threadId"], "opencode:ses_int");
    }
  }

  // A stop for a turn that is not running does not linger: the next failing
  // turn reports its own failure.
  EXPECT_EQ(rig.client->call_result("engine_interrupt_turn",
                                    {{"workspaceId", "w1"}, {"engine", "opencode"}, {"turnId", "no-such-turn"}}),
            (Json{{"ok", true}}));
  rig.set_script(Json{{"on_message", Json::array()}, {"exit_code", 3}});
  EXPECT_EQ(rig.sync_error({{"text", "x"}}), "OpenCode exited with status: exit code: 3");
}

// A turn is finished at its completion: an interrupt that comes while the
// child still runs after it stops neither the turn nor its child.
TEST(OpenCodeE2e, AnInterruptAfterTheCompletionLeavesTheTurnAndItsChild) {
  // A wind-down longer than the test, so that only the release ends the child.
  OpenCodeRig rig(std::map<std::string, std::string>{{"VELTO_WIND_DOWN_MS", "600000"}});
  const fs::path pid_file = rig.dir.path() / "child.pid", release = rig.dir.path() / "release";
  rig.set_script(Json{{"pid_file", pid_file.string()},
                      {"responses", Json::array({Json{{"contains", ""},
                                                      {"actions", Json::array({Json{{"default_turn", true}},
                                                                               Json{{"hold", release.string()}}})}}})}});
  auto watcher = rig.daemon->connect_control();
  const std::string turn_id =
      rig.client->call_result("engine_send_message", rig.params({{"text", "work"}})).at("turn").at("id");
  auto messages = collect_turn(*watcher);
  ASSERT_EQ(messages.back().value("method", ""), "turn/completed") << Json(messages).dump();
  const int pid = wait_pid_file(pid_file);
  for (const char* way : {"engine_interrupt", "engine_interrupt_turn"}) {
    SCOPED_TRACE(way);
    EXPECT_EQ(rig.client->call_result(way, rig.params({{"turnId", turn_id}})), (Json{{"ok", true}}));
    EXPECT_TRUE(pid_alive(pid));
  }
  write_file(release, "1");
  EXPECT_TRUE(wait_pid_gone(pid));
}

// A child that stays after its completion gets a short wind-down, then its
// group is ended: the session's next turn, a sync one too, runs at once; a
// child that exits non-zero or is killed after its completion gives the
// finished turn no second end.
TEST(OpenCodeE2e, AChildThatStaysOrFailsAfterItsCompletionHoldsNothing) {
  const std::vector<std::pair<std::string, Json>> cases{
      {"stays", Json::array({Json{{"hold", "/nonexistent/never"}}})},
      {"exits non-zero", Json::array({Json{{"stderr", "late trouble"}}, Json{{"exit", 3}}})},
      {"is killed", Json::array({Json{{"kill_self", "SIGKILL"}}})},
  };
  for (const auto& [name, after] : cases) {
    SCOPED_TRACE(name);
    OpenCodeRig rig;
    auto watcher = rig.daemon->connect_control();
    const fs::path pid_file = rig.dir.path() / "child.pid";
    Json actions = Json::array({Json{{"default_turn", true}}});
    for (const auto& a : after) actions.push_back(a);
    rig.set_script(Json{{"pid_file", pid_file.string()},
                        {"session_id", "ses_stays1"},
                        {"responses", Json::array({Json{{"contains", "hello"}, {"actions", actions}}})}});
    rig.client->call_result("engine_send_message", rig.params({{"text", "hello"}}));
    auto first = collect_turn(*watcher);
    ASSERT_EQ(first.back().value("method", ""), "turn/completed") << Json(first).dump();
    EXPECT_TRUE(wait_pid_gone(wait_pid_file(pid_file)));
    const Json go_on{{"continueSession", true}, {"sessionId", "ses_stays1"}};
    Json p = go_on;
    p["text"] = "next";
    EXPECT_EQ(rig.sync_result(p)["text"], "hi from stub");
    p["text"] = "and then";
    auto last = rig.client->call_result("engine_send_message", rig.params(p));
    auto rest = collect_turn(*watcher, last["turn"]["id"]);
    for (const auto& m : rest) EXPECT_NE(m.value("method", ""), "turn/error") << m.dump();
    EXPECT_EQ(rest.back().value("method", ""), "turn/completed");
  }
}

TEST(OpenCodeE2e, EveryTurnStoppedTogetherReportsItsOwnStop) {
  OpenCodeRig rig;
  rig.set_script(Json::parse(R"({"on_message": [
    {"send": {"type": "step_start", "sessionID": "$session", "part": {"type": "step-start"}}},
    {"hang": true}]})"));
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "one"}}));
  rig.client->call_result("engine_send_message", rig.params({{"text", "two"}}));
  // Both children are running once both raw step_start events came through.
  int raw = 0;
  while (raw < 2) {
    auto n = watcher->next_notification(60s);
    ASSERT_TRUE(n.has_value());
    if ((*n)["params"]["message"].value("method", "") == "opencode/raw") ++raw;
  }
  EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "w1"}, {"engine", "opencode"}}),
            (Json{{"ok", true}}));
  std::vector<std::string> errors;
  while (errors.size() < 2) {
    auto n = watcher->next_notification(60s);
    ASSERT_TRUE(n.has_value());
    Json m = (*n)["params"]["message"];
    if (m.value("method", "") == "turn/completed") ADD_FAILURE() << "a stopped turn completed: " << m.dump();
    if (m.value("method", "") == "turn/error") errors.push_back(m["params"]["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Session stopped.", "Session stopped."}));
  for (const auto& start : rig.starts()) EXPECT_TRUE(wait_pid_gone(start.at("pid").get<int>()));
}

TEST(OpenCodeE2e, FailedChildrenFailTheTurn) {
  OpenCodeRig rig;
  struct Case {
    const char* name;
    Json table;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signal death after answer text",
       Json::parse(R"({"on_message": [
         {"send": {"type": "text", "sessionID": "ses_s", "part": {"text": "half"}}},
         {"kill_self": "SIGKILL"}]})"),
       "OpenCode exited with status: signal: 9 (SIGKILL)"},
      {"exit code with a plain line and stderr",
       Json::parse(R"({"on_message": [{"raw": "Warning: no config"}, {"stderr": "boom"}], "exit_code": 2})"),
       "Warning: no config\nboom"},
      // What today's command line writes for an unknown session: coloured.
      {"coloured stderr",
       Json::parse(R"({"on_message": [{"stderr": "\u001b[91m\u001b[1mError: \u001b[0mSession not found"}],
                       "exit_code": 1})"),
       "Error: Session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.set_script(c.table);
    auto watcher = rig.daemon->connect_control();
    // This turn's end: the last case's turns may still be heard of.
    const std::string turn = rig.client->call_result("engine_send_message", rig.params({{"text", "x"}})).at("turn").at("id");
    auto messages = collect_turn(*watcher, turn);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["method"], "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], c.error);
    EXPECT_EQ(rig.sync_error({{"text", "x"}}), c.error);
  }
  // Today's command line reports an unknown model as an error event and exits
  // 1: the event reaches the client (and ends its forwarding), the call fails
  // with the exit status.
  Json unknown_model = Json::parse(R"({"on_message": [{"send": {"type": "error", "sessionID": "ses_e",
    "error": {"name": "UnknownError", "data": {"message": "Unexpected server error."}}}}], "exit_code": 1})");
  rig.set_script(unknown_model);
  auto watcher = rig.daemon->connect_control();
  const std::string turn = rig.client->call_result("engine_send_message", rig.params({{"text", "x"}})).at("turn").at("id");
  auto messages = collect_turn(*watcher, turn);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["method"], "turn/error");
  EXPECT_EQ(messages.back()["params"]["error"], "Unexpected server error.");
  EXPECT_EQ(rig.sync_error({{"text", "x"}}), "OpenCode exited with status: exit code: 1");
}

TEST(OpenCodeE2e, SyncTurnAnswersItsText) {
  OpenCodeRig rig;
  rig.set_script(Json{{"answer", "the answer"}});
  auto reply = rig.sync_result({{"text", "q"}});
  std::string turn_sid = reply.at("sessionId");
  EXPECT_EQ(turn_sid.size(), 36u);
  EXPECT_EQ(reply, (Json{{"engine", "opencode"}, {"sessionId", turn_sid}, {"text", "the answer"}}));
  // No stored session id yet from a sync turn without continuation: the id the
  // stream reported is stored, and a continued call without an id uses it.
  auto second = rig.sync_result({{"text", "q"}, {"continueSession", true}});
  EXPECT_TRUE(second.at("sessionId").is_string());
  EXPECT_EQ(second.at("sessionId").get<std::string>().rfind("ses_", 0), 0u);
}

TEST(OpenCodeE2e, SessionListFromTheTable) {
  OpenCodeRig rig;
  const std::string long_title(70, 't');
  rig.set_script(Json{{"sessions",
                       {{{"id", "ses_a1"}, {"title", "hi from stub"}, {"updated", "2:42 AM"}},
                        {{"id", "ses_b2"}, {"title", long_title}, {"updated", "12/14/2026"}},
                        {{"id", "ses_c3"}, {"title", ""}, {"updated", "3:01 PM"}}}}});
  auto rows = rig.client->call_result("opencode_session_list", {{"workspaceId", "w1"}});
  EXPECT_EQ(rows, (Json{{{"sessionId", "ses_a1"}, {"title", "hi from stub"}, {"updatedLabel", "2:42 AM"}},
                        {{"sessionId", "ses_b2"}, {"title", long_title}, {"updatedLabel", "12/14/2026"}},
                        {{"sessionId", "ses_c3"}, {"title", "Untitled"}, {"updatedLabel", "3:01 PM"}}}));
  // The table, then the JSON list that tells the folder of each session.
  auto starts = rig.starts();
  ASSERT_GE(starts.size(), 2u);
  auto start = starts[starts.size() - 2];
  EXPECT_EQ(oc_argv(start), (std::vector<std::string>{"session", "list", "--max-count", "100000"}));
  EXPECT_EQ(fs::path(start.at("cwd").get<std::string>()), fs::canonical(rig.ws));
  EXPECT_EQ(oc_argv(starts.back()),
            (std::vector<std::string>{"session", "list", "--max-count", "100000", "--format", "json"}));
  EXPECT_EQ(fs::path(starts.back().at("cwd").get<std::string>()), fs::canonical(rig.ws));

  // Every session, past the 100 that the command line prints unless told how many.
  Json many = Json::array();
  for (int i = 0; i < 105; ++i) many.push_back({{"id", "ses_" + std::to_string(i)}, {"title", "t"}, {"updated", "1:00 PM"}});
  rig.set_script(Json{{"sessions", many}});
  EXPECT_EQ(rig.client->call_result("opencode_session_list", {{"workspaceId", "w1"}}).size(), 105u);

  // A failure with a coloured message. (The table's parsing is the unit tests'.)
  const std::string esc = "\x1b";
  rig.set_script(Json{{"session_list",
                       {{"raw", ""}, {"exit_code", 1}, {"stderr", esc + "[91m" + esc + "[1mError: " + esc + "[0mno db\n"}}}});
  EXPECT_EQ(rig.client->call_error("opencode_session_list", {{"workspaceId", "w1"}}),
            "opencode session list failed: Error: no db");
}

// A hanging command line is answered within its limit (shortened here; the
// listings above keep the default, so a slow start cannot end them).
TEST(OpenCodeE2e, HangingSessionListIsAnsweredWithinItsLimit) {
  OpenCodeRig rig(std::map<std::string, std::string>{{"VELTO_OPENCODE_CLI_TIMEOUT_MS", "5000"}});
  Json hang = Json{{"session_list", {{"actions", Json::array({Json{{"hang", true}}})}}}};
  hang["pid_file"] = (rig.dir.path() / "list.pid").string();
  rig.set_script(hang);
  auto waiting = rig.daemon->connect_control();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiting->send_request(5, "opencode_session_list", {{"workspaceId", "w1"}}));
  int list_pid = wait_pid_file(rig.dir.path() / "list.pid");
  // The workspace's other requests are answered while the command line hangs.
  EXPECT_EQ(rig.client->call_error("opencode_session_list", {{"workspaceId", "nope"}}), "Workspace not found");
  auto line = waiting->read_line(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["error"]["message"], "Failed to execute opencode session list: timed out after 5s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(wait_pid_gone(list_pid));
}

}  // namespace

// A client that names a new session by the id opencode reported for it (as
// soon as thread/started brought it) queues behind that session's first turn.
TEST(OpenCodeE2e, ATurnNamingANewSessionByItsReportedIdWaitsForItsFirstTurn) {
  OpenCodeRig rig;
  auto watcher = rig.daemon->connect_control();
  const fs::path release = rig.dir.path() / "release";
  Json script = Json::parse(R"({"session_id": "ses_reported1", "responses": [
    {"contains": "FIRST", "actions": [{"step_start": true}, {"hold": ")" + release.string() + R"("},
                                       {"text": "first done"}, {"step_finish": "stop"}]}]})");
  rig.set_script(script);
  Json first = rig.client->call_result("engine_send_message", rig.params({{"text", "FIRST"}}));
  ASSERT_NE(first.value("sessionId", ""), "ses_reported1");
  ASSERT_TRUE(wait_session_reported(*watcher, "ses_reported1"));
  rig.client->call_result("engine_send_message",
                          rig.params({{"text", "SECOND"}, {"sessionId", "ses_reported1"}, {"continueSession", true}}));
  auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& r : read_records(rig.record, "stdin")) out.push_back(r.value("data", ""));
    return out;
  };
  // The second turn's child does not start while the first one holds.
  EXPECT_FALSE(wait_until([&] { return prompts().size() > 1; }, 2s));
  write_file(release, "1");
  EXPECT_EQ(count_completed_turns(*watcher, 2), 2u);
  EXPECT_EQ(prompts(), (std::vector<std::string>{"FIRST", "SECOND"}));
}
