// Controlling running Claude turns end to end with the scripted fake `claude`
// (tests/fakes/claude): stopping a turn whose child has started children of
// its own, for the whole session and for one turn.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kCcFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

struct ControlRig {
  TempDir dir{"velto-claude-control"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  explicit ControlRig(std::map<std::string, std::string> env = {}) {
    fs::create_directories(ws);
    write_file(script, "{}");
    DaemonConfig cfg;
    cfg.env = std::move(env);
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"claudeBin", kCcFakeClaude}}.dump();
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~ControlRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "claude";
    return p;
  }

  // A turn that starts two sleeping grandchildren (one in the child's group,
  // one that left it), says something, then prints `then` (a refused file
  // change, a question) and hangs.
  void script_hanging_turn(const Json& then = Json::array()) {
    Json table = Json::parse(R"({"on_message": [
      {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"grandchild": {"pid_file": "G1"}},
      {"grandchild": {"pid_file": "G2", "own_session": true}},
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "working"}]}}}]})");
    for (const auto& action : then) table["on_message"].push_back(action);
    table["on_message"].push_back(Json{{"hang", true}});
    table["pid_file"] = (dir.path() / "child.pid").string();
    table["on_message"][1]["grandchild"]["pid_file"] = (dir.path() / "g1.pid").string();
    table["on_message"][2]["grandchild"]["pid_file"] = (dir.path() / "g2.pid").string();
    write_file(script, table.dump());
    for (const char* f : {"child.pid", "g1.pid", "g2.pid"}) fs::remove(dir.path() / f);
  }

  std::vector<int> wait_tree() {
    return {wait_pid_file(dir.path() / "child.pid"), wait_pid_file(dir.path() / "g1.pid"),
            wait_pid_file(dir.path() / "g2.pid")};
  }
};

bool cc_saw_text(const std::vector<Json>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.dump().find(text) != std::string::npos) return true;
  return false;
}

// One refused tool call: the call, its refusal, then the rest of the turn.
Json cc_refused_call(const std::string& id, const std::string& tool, Json input, const std::string& refusal) {
  Json use = Json::object();
  use["type"] = "tool_use";
  use["id"] = id;
  use["name"] = tool;
  use["input"] = std::move(input);
  Json call = Json::object();
  call["type"] = "assistant";
  call["session_id"] = "$session";
  call["message"] = Json{{"role", "assistant"}, {"content", Json::array({use})}};
  Json res = Json::object();
  res["type"] = "tool_result";
  res["tool_use_id"] = id;
  res["is_error"] = true;
  res["content"] = refusal;
  Json result = Json::object();
  result["type"] = "user";
  result["message"] = Json{{"role", "user"}, {"content", Json::array({res})}};
  return Json::array({Json{{"send", call}}, Json{{"send", result}}});
}

// A question to the user (the asking child goes on running meanwhile).
Json cc_question_call() {
  return Json::parse(R"([{"send": {"type": "assistant", "message": {"role": "assistant", "content": [
    {"type": "tool_use", "id": "toolu_q", "name": "AskUserQuestion", "input": {"questions": [
      {"question": "Which database?", "header": "DB", "multiSelect": false,
       "options": [{"label": "Postgres"}, {"label": "SQLite"}]}]}}]}}}])");
}

TEST(ClaudeControlE2e, InterruptEndsTheWholeTreeAndTheTurnReportsTheStop) {
  ControlRig rig(std::map<std::string, std::string>{{"VELTO_CLAUDE_APPROVAL_WAIT_MS", "600000"},
                                                    {"VELTO_CLAUDE_QUESTION_WAIT_MS", "600000"}});
  const Json approval = cc_refused_call("toolu_edit", "Edit", {{"file_path", "/x/a.txt"}, {"old_string", "a"}},
                                        "Claude requested permissions to write to /x/a.txt, but you haven't granted it yet.");
  const Json question = cc_question_call();
  struct Case {
    const char* name;
    const char* method;
    bool with_turn_id;
    bool with_engine;
    Json then = Json::array();          // what the turn prints before it hangs
    std::string held_at = "working";    // the turn is under way once this came through
    std::string active = "claude";      // the active engine meanwhile
  };
  const std::vector<Case> cases = {
      // With another engine active (Codex, the default) and no engine named,
      // a Claude turn waiting at an approval has no child, yet it runs: the
      // stop still reaches it.
      {"session, held at an approval, Codex active", "engine_interrupt", false, false, approval,
       "item/fileChange/requestApproval", "codex"},
      {"one turn, held at an approval, Codex active", "engine_interrupt_turn", true, false, approval,
       "item/fileChange/requestApproval", "codex"},
      {"session, active engine", "engine_interrupt", false, false},
      {"one turn, named engine", "engine_interrupt_turn", true, true},
      // A turn held at an approval (its child already ended) or at a question
      // (its child still running) is running too: the stop ends the wait.
      {"session, held at an approval", "engine_interrupt", false, true, approval, "item/fileChange/requestApproval"},
      {"one turn, held at an approval", "engine_interrupt_turn", true, true, approval, "item/fileChange/requestApproval"},
      {"session, held at a question", "engine_interrupt", false, true, question, "item/tool/requestUserInput"},
      {"one turn, held at a question", "engine_interrupt_turn", true, true, question, "item/tool/requestUserInput"},
  };
  std::string active = rig.client->call_result("get_active_engine");
  ASSERT_EQ(active, "codex");  // the default
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.active != active) {
      ASSERT_EQ(rig.client->call_result("switch_engine", {{"engineType", c.active}}), (Json{{"ok", true}}));
      active = c.active;
    }
    rig.script_hanging_turn(c.then);
    auto watcher = rig.daemon->connect_control();
    auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "work"}}));
    std::string turn_id = reply.at("turn").at("id");
    auto pids = rig.wait_tree();
    for (int pid : pids) ASSERT_GT(pid, 0);
    std::vector<Json> seen;
    while (!cc_saw_text(seen, c.held_at)) {
      auto n = watcher->next_notification(60s);
      ASSERT_TRUE(n.has_value());
      if (n->value("method", "") == "app-server-event") seen.push_back((*n)["params"]["message"]);
    }

    Json p = {{"workspaceId", "w1"}};
    if (c.with_engine) p["engine"] = " Claude ";
    if (std::string(c.method) == "engine_interrupt_turn") p["turnId"] = c.with_turn_id ? turn_id : "no-such-turn";
    EXPECT_EQ(rig.client->call_result(c.method, p), (Json{{"ok", true}}));
    for (int pid : pids) EXPECT_TRUE(wait_pid_gone(pid)) << pid;

    // Well before the approval and question waits (ten minutes) end.
    auto messages = collect_turn(*watcher, "", 60s);
    if (messages.empty()) {
      ADD_FAILURE() << "the turn did not end: the stop did not reach it";
      continue;
    }
    EXPECT_EQ(messages.back().value("method", ""), "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.");
  }
}

TEST(ClaudeControlE2e, InterruptWithoutRunningTurnsAnswersOk) {
  ControlRig rig;
  // No Claude session was ever made: nothing is created, the answer is ok.
  for (const char* engine : {"claude", "codex", "gemini", "opencode", "nonsense"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "nowhere"}, {"engine", engine}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(rig.client->call_result("engine_interrupt_turn",
                                      {{"workspaceId", "nowhere"}, {"turnId", "t"}, {"engine", engine}}),
              (Json{{"ok", true}}));
  }
  EXPECT_FALSE(rig.client->call_error("engine_interrupt_turn", {{"workspaceId", "w1"}}).empty());
  EXPECT_FALSE(rig.client->call_error("engine_interrupt", Json::object()).empty());

  // A finished turn leaves nothing to stop; the next turn still completes.
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "hi"}}));
  auto first = collect_turn(*watcher);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().value("method", ""), "turn/completed");
  EXPECT_EQ(rig.client->call_result("engine_interrupt", rig.params(Json::object())), (Json{{"ok", true}}));
}

TEST(ClaudeControlE2e, RefusedToolCallsBecomeApprovalRequestsAndTheWaitEnds) {
  ControlRig rig(std::map<std::string, std::string>{{"VELTO_CLAUDE_APPROVAL_WAIT_MS", "300"}});
  const std::string refusal = "Claude requested permissions to write to /x/a.txt, but you haven't granted it yet.";
  const Json init = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
  Json edit_turn = Json::array({init});
  for (auto& a : cc_refused_call("toolu_edit", "Edit", {{"file_path", "/x/a.txt"}, {"old_string", "a"}}, refusal))
    edit_turn.push_back(a);
  edit_turn.push_back(Json::parse(R"({"hang": true})"));
  Json bash_turn = Json::array({init});
  for (auto& a : cc_refused_call("toolu_bash", "Bash", {{"command", "rm a && rm b"}}, "Permission denied for Bash"))
    bash_turn.push_back(a);
  bash_turn.push_back(
      Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "done"}})"));
  Json table = Json::object();
  table["responses"] = Json::array();
  table["responses"].push_back(Json{{"contains", "edit"}, {"actions", edit_turn}});
  table["responses"].push_back(Json{{"contains", "bash"}, {"actions", bash_turn}});
  table["pid_file"] = (rig.dir.path() / "child.pid").string();
  write_file(rig.script, table.dump());

  // A refused file change: an approval request, the child stopped, and the
  // turn ends when no decision comes within the wait, its refused call's
  // item completed (declined) first.
  {
    auto watcher = rig.daemon->connect_control();
    auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "edit it"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    const Json* request = nullptr;
    for (const auto& m : messages)
      if (m.value("method", "") == "item/fileChange/requestApproval") request = &m;
    ASSERT_NE(request, nullptr) << Json(messages).dump();
    EXPECT_EQ((*request)["id"], "toolu_edit");
    EXPECT_NE(request->dump().find("/x/a.txt"), std::string::npos);
    std::vector<Json> completed;
    for (const auto& m : messages)
      if (m.value("method", "") == "item/completed") completed.push_back(m["params"]["item"]);
    ASSERT_EQ(completed.size(), 1u) << Json(messages).dump();
    EXPECT_EQ(completed[0]["id"], "toolu_edit");
    EXPECT_NE(completed[0].dump().find("Declined"), std::string::npos) << completed[0].dump();
    EXPECT_EQ(messages.back().value("method", ""), "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], "Approval timed out before Claude could resume.");
    EXPECT_TRUE(wait_pid_gone(std::stoi(read_file(rig.dir.path() / "child.pid"))));
  }
  // A refused compound command: a blocked-command notice; the turn goes on.
  {
    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "bash it"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    const Json* blocked = nullptr;
    for (const auto& m : messages)
      if (m.value("method", "") == "collaboration/modeBlocked") blocked = &m;
    ASSERT_NE(blocked, nullptr) << Json(messages).dump();
    EXPECT_EQ((*blocked)["params"]["blockedMethod"], "item/commandExecution/requestApproval");
    EXPECT_EQ((*blocked)["params"]["requestId"], "toolu_bash");
    EXPECT_EQ(messages.back().value("method", ""), "turn/completed");
    // Its item ended before the turn, failed with the refusal.
    const Json* done = nullptr;
    for (const auto& m : messages)
      if (m.value("method", "") == "item/completed" && m["params"]["item"].value("id", "") == "toolu_bash") done = &m;
    ASSERT_NE(done, nullptr) << Json(messages).dump();
    EXPECT_NE((*done)["params"]["item"].dump().find("Permission denied for Bash"), std::string::npos)
        << done->dump();
  }
}

TEST(ClaudeControlE2e, AskUserQuestionIsParsedAndGatedInDefaultMode) {
  // Nobody answers: the turn reads on after a short wait.
  ControlRig rig(std::map<std::string, std::string>{{"VELTO_CLAUDE_QUESTION_WAIT_MS", "200"}});
  Json table = Json::parse(R"({"on_message": [
    {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_q", "name": "AskUserQuestion", "input": {"questions": [
        {"question": "Which database?", "header": "DB", "multiSelect": false,
         "options": [{"label": "Postgres", "description": "relational"}, {"label": "SQLite"}]}]}}]}}},
    {"send": {"type": "error", "error": {"message": "AskUserQuestion requires permission in default mode"}}},
    {"exit": 1}]})");
  write_file(rig.script, table.dump());
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "ask me"}, {"accessMode", "default"}}));
  auto messages = collect_turn(*watcher);
  const Json* question = nullptr;
  const Json* blocked = nullptr;
  for (const auto& m : messages) {
    if (m.value("method", "") == "item/tool/requestUserInput") question = &m;
    if (m.value("method", "") == "collaboration/modeBlocked") blocked = &m;
  }
  ASSERT_NE(question, nullptr) << Json(messages).dump();
  const Json& q = (*question)["params"]["questions"];
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["id"], "q-0");
  EXPECT_EQ(q[0]["question"], "Which database?");
  EXPECT_EQ(q[0]["isOther"], true);
  EXPECT_EQ(q[0]["options"], Json::parse(R"([{"label":"Postgres","description":"relational"},{"label":"SQLite","description":""}])"));
  EXPECT_EQ((*question)["id"].get<std::string>().rfind("ask-", 0), 0u);
  ASSERT_NE(blocked, nullptr) << Json(messages).dump();
  EXPECT_EQ((*blocked)["params"]["blockedMethod"], "item/tool/requestUserInput");
  EXPECT_EQ((*blocked)["params"]["reasonCode"], "claude_ask_user_question_permission_denied");
  EXPECT_EQ((*blocked)["params"]["requestId"], "toolu_q");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/error");
}

// A refused call of an engine_send_message_sync turn, which no client is
// asked about, is declined at once and the turn goes on to its answer; a stop
// that found nothing running changes nothing for a later turn.
TEST(ClaudeControlE2e, ASyncTurnDeclinesItsApprovalsAtOnceAndAStaleStopChangesNothing) {
  // A wait long enough that a sync turn that waited would fail the test.
  ControlRig rig(std::map<std::string, std::string>{{"VELTO_CLAUDE_APPROVAL_WAIT_MS", "600000"}});
  const fs::path record = rig.dir.path() / "record.jsonl";
  const Json init = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
  const std::string target = (rig.dir.path() / "out.txt").string();
  Json edit_turn = Json::array({init});
  const std::string refusal = "Claude requested permissions to write to " + target + ", but you haven't granted it yet.";
  for (auto& a : cc_refused_call("toolu_edit", "Write", {{"file_path", target}, {"content", "x"}}, refusal))
    edit_turn.push_back(a);
  // Like today's `claude`, the child goes on after a refusal: the model has
  // it as the call's result.
  edit_turn.push_back(Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role":
    "assistant", "content": [{"type": "text", "text": "left the file alone"}]}}})"));
  edit_turn.push_back(
      Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "left"}})"));
  Json table = Json::object();
  table["record"] = record.string();
  table["transcripts"] = true;  // a session id of its own, and a session to resume
  table["responses"] = Json::array();
  table["responses"].push_back(Json{{"contains", "write it"}, {"actions", edit_turn}});
  write_file(rig.script, table.dump());

  Json reply = rig.client->call_result(
      "engine_send_message_sync", rig.params({{"text", "write it"}, {"accessMode", "default"}}));
  EXPECT_EQ(reply.value("text", ""), "left the file alone") << reply.dump();
  EXPECT_FALSE(fs::exists(target));
  // The child that had the refusal answered: nothing was stopped or resumed.
  size_t turns = 0;
  for (const auto& start : read_records(record, "start")) {
    const auto argv = start["argv"].get<std::vector<std::string>>();
    turns += std::find(argv.begin(), argv.end(), "--input-format") != argv.end();
  }
  EXPECT_EQ(turns, 1u);

  // A stop while nothing runs, then a turn whose approval nobody answers in
  // time: it times out, it was not stopped.
  ControlRig waits(std::map<std::string, std::string>{{"VELTO_CLAUDE_APPROVAL_WAIT_MS", "300"}});
  write_file(waits.script, table.dump());
  auto watcher = waits.daemon->connect_control();
  waits.client->call_result("engine_send_message", waits.params({{"text", "hi"}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/completed");
  for (const char* method : {"engine_interrupt", "engine_interrupt_turn"}) {
    Json p = waits.params(Json::object());
    if (std::string(method) == "engine_interrupt_turn") p["turnId"] = "claude-turn-none";
    EXPECT_EQ(waits.client->call_result(method, p), (Json{{"ok", true}}));
  }
  waits.client->call_result("engine_send_message", waits.params({{"text", "write it"}, {"accessMode", "default"}}));
  messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/error");
  EXPECT_EQ(messages.back()["params"]["error"], "Approval timed out before Claude could resume.")
      << Json(messages).dump();
}

}  // namespace
