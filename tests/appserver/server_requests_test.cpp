// Server requests answered through "respond_to_server_request", and plan-mode
// enforcement on a live session.

#include "daemon/app_server_sessions.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "fake_rig.hpp"

namespace velto::appserver::testing {
namespace {

Json line_json(const char* text) { return Json::parse(text); }

// The fragment may stand anywhere in a line, so a caller can give just the start of a message,
// such as `{"id":30,`, without knowing how it goes on.
bool has_line(const std::vector<std::string>& lines, std::string_view fragment) {
  for (const auto& l : lines) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Seven calls go through the registered method against one live session. The first four must
// succeed and the last three must each fail on a different check, so the replies are read by index
// further down.
TEST(RespondToServerRequest, AnswersKeepTheIdKindAndSyntheticIdsAreConsumed) {
  FakeRig rig;
  // One id is a number and the other is text. The answers must go back as `12` without quotes and
  // `"abc"` with them, since a child that gets the wrong kind could not match the answer to its
  // request.
  rig.table["on_notification"] = {
      {"initialized",
       Json::array({Json{{"send", line_json(R"({"id":12,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1"}})")}},
                    Json{{"send", line_json(R"({"id":"abc","method":"item/fileChange/requestApproval","params":{"threadId":"t1"}})")}}})}};
  daemon::DaemonState state;
  daemon::MethodTable table;
  daemon::register_app_server_methods(table);
  const daemon::MethodBody* body = table.find("respond_to_server_request");
  ASSERT_NE(body, nullptr);
  std::vector<Result<Json>> replies;
  // The order counts. Calls 0 and 3 carry the same synthetic id: the first uses up the entry in
  // `synthetic_requests`, so the second finds none and is written to the child like an ordinary
  // answer.
  const std::vector<Json> calls = {
      line_json(R"({"workspaceId":"ws-1","requestId":"velto-plan-blocker:9","result":{"answers":{}}})"),
      line_json(R"({"workspaceId":"ws-1","requestId":12,"result":{"decision":"accept"}})"),
      line_json(R"({"workspaceId":"ws-1","requestId":"abc","result":null})"),
      line_json(R"({"workspaceId":"ws-1","requestId":"velto-plan-blocker:9","result":{}})"),
      line_json(R"({"workspaceId":"ws-1","requestId":true,"result":{}})"),
      line_json(R"({"workspaceId":"ws-1","requestId":1})"),
      line_json(R"({"workspaceId":"other","requestId":1,"result":{}})"),
  };
  rig.run([&]() -> awaitable<void> {
    auto launch = rig.launch();
    auto s = co_await spawn_app_server_session(std::move(launch), rig.sink());
    if (!s) throw std::runtime_error(s.error());
    // The method finds its session by `workspaceId`, so the session has to be stored under "ws-1"
    // before the calls. Nothing is stored under "other", which the last call relies on.
    state.sessions.unsafe_value()["ws-1"] = *s;
    (*s)->synthetic_requests["velto-plan-blocker:9"] = "t1";
    EXPECT_TRUE(co_await rig.wait_for_event("item/fileChange/requestApproval"));
    // Each call is awaited before the next one starts. This keeps `replies` in step with `calls`
    // and makes sure the synthetic id is used up before it comes a second time.
    for (const auto& params : calls) replies.push_back(co_await (*body)(state, params));
    // This is the last answer the session writes, as the three calls after it are refused. Waiting
    // for it before the stop makes sure that the fake's log is complete when it is read below.
    EXPECT_TRUE(co_await rig.wait_for_received(R"({"id":"velto-plan-blocker:9","result":{}})"));
    co_await (*s)->stop(ShutdownSource::app_exit, false);
  });
  ASSERT_EQ(replies.size(), calls.size());
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(replies[i].ok()) << i << ": " << replies[i].error();
    EXPECT_EQ(*replies[i], line_json(R"({"ok":true})"));
  }
  // A `requestId` of `true` counts as missing. For the result it is the key that matters, not the
  // value: call 2 passes with `"result":null`, while call 5, with no such key, is refused.
  EXPECT_EQ(replies[4].error(), "missing requestId");
  EXPECT_EQ(replies[5].error(), "missing `result`");
  EXPECT_EQ(replies[6].error(), "workspace not connected");
  auto lines = rig.received();
  std::vector<std::string> answers;
  // Keeping just the lines with a "result" key leaves out the handshake, which the child receives
  // on the same stream.
  for (const auto& l : lines) {
    if (l.find("\"result\"") != std::string::npos) answers.push_back(l);
  }
  // The synthetic id is consumed the first time (nothing written), written the second.
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":12,"result":{"decision":"accept"}})",
                                               R"({"id":"abc","result":null})",
                                               R"({"id":"velto-plan-blocker:9","result":{}})"}));
}

// Four threads share one session, one case each: "tp" tries a write in plan mode, "tc" asks a
// question in default mode, "tb" gets stuck in plan mode and "ta" finishes its plan.
TEST(PlanModeEnforcement, BlocksWritesQuestionsAndStuckPlanTurns) {
  FakeRig rig;
  auto send = [](const char* text) { return Json{{"send", line_json(text)}}; };
  rig.table["on_notification"] = {
      {"initialized",
       Json::array({
           Json{{"hold", rig.file("go").string()}},
           // A write in a plan thread, then the rest of that turn.
           send(R"({"id":30,"method":"item/commandExecution/requestApproval","params":{"threadId":"tp"}})"),
           send(R"({"method":"item/agentMessage/delta","params":{"threadId":"tp","delta":"hi"}})"),
           send(R"({"method":"turn/completed","params":{"threadId":"tp","turnId":"u1"}})"),
           // A question in a code thread.
           send(R"({"id":7,"method":"item/tool/requestUserInput","params":{"threadId":"tc"}})"),
           // A plan turn that runs into a missing repository.
           send(R"({"method":"turn/started","params":{"threadId":"tb","turn":{"id":"u3"}}})"),
           send(R"({"method":"item/completed","params":{"threadId":"tb","item":{"type":"commandExecution","status":"completed","result":"fatal: not a git repository"}}})"),
           send(R"({"method":"turn/plan/updated","params":{"threadId":"tb","plan":[1]}})"),
           // A plan turn that finishes with a plan.
           send(R"({"method":"turn/started","params":{"threadId":"ta","turn":{"id":"u4"}}})"),
           send(R"({"method":"turn/plan/updated","params":{"threadId":"ta","plan":[1,2]}})"),
           send(R"({"method":"turn/completed","params":{"threadId":"ta","turnId":"u4"}})"),
           send(R"({"method":"test/done","params":{}})"),
       })}};
  // The spaces and capitals are part of the test: the blocking below is expected in spite of them.
  // The variable belongs to the whole process, so it is unset after the run to keep it from later
  // tests.
  platform::env_set("TOVIX_CODEX_COLLABORATION_PROFILE", " Strict-Local ");
  rig.run([&]() -> awaitable<void> {
    auto launch = rig.launch();
    auto s = co_await spawn_app_server_session(std::move(launch), rig.sink());
    if (!s) throw std::runtime_error(s.error());
    // The fake is still held on the file "go" here. Without that hold its messages could be
    // handled before the threads have a mode, and nothing would be blocked.
    for (const char* t : {"tp", "tb", "ta"}) (*s)->set_thread_collaboration_mode(t, "plan");
    (*s)->set_thread_collaboration_mode("tc", "Default");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // which lets the fake go on.
    std::ofstream(rig.file("go")) << "1";
    EXPECT_TRUE(co_await rig.wait_for_event("test/done"));
    // What the session writes to the child arrives on another path than the events, so "test/done"
    // does not show that these two lines have been received. Each needs its own wait.
    EXPECT_TRUE(co_await rig.wait_for_received("turn/interrupt"));
    EXPECT_TRUE(co_await rig.wait_for_received(R"({"id":7,"result":{"answers":{}}})"));
    // The blocked turn keeps its state until it ends; the others are gone.
    EXPECT_EQ((*s)->plan_states.count("tp") + (*s)->plan_states.count("ta"), 0u);
    co_await (*s)->stop(ShutdownSource::app_exit, false);
  });
  platform::env_unset("TOVIX_CODEX_COLLABORATION_PROFILE");

  std::vector<std::string> seen;
  // Each event becomes "method thread", or the method alone when it names no thread. The end
  // report is left out, so the list holds what clients saw during the run.
  for (const auto& [ws, m] : rig.events) {
    if (m.value("method", "") == "runtime/ended") continue;
    std::string thread = m.contains("params") && m["params"].is_object() ? m["params"].value("threadId", "") : "";
    seen.push_back(m.value("method", "") + (thread.empty() ? "" : " " + thread));
  }
  // Comparing the whole list also proves what is absent. The delta of "tp" after its block is
  // gone, though its "turn/completed" passes. For "tb" a question stands where the failed command
  // was, and its later plan update is dropped. "ta" gets its question after its turn has
  // completed.
  EXPECT_EQ(seen, (std::vector<std::string>{"codex/connected", "collaboration/modeBlocked tp", "turn/completed tp",
                                            "collaboration/modeBlocked tc", "turn/started tb",
                                            "item/tool/requestUserInput tb", "turn/started ta",
                                            "turn/plan/updated ta", "turn/completed ta",
                                            "item/tool/requestUserInput ta", "test/done",
                                            // The stop ends the turn still running with its runtime.
                                            "turn/error tb"}));
  auto blocked = rig.events_of("collaboration/modeBlocked");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0]["params"]["blockedMethod"], "item/commandExecution/requestApproval");
  EXPECT_EQ(blocked[0]["params"]["reasonCode"], "plan_readonly_violation");
  // This also passes when the key is absent, because `[]` on a Json object that is not const adds
  // a missing key as null.
  EXPECT_EQ(blocked[0]["params"]["requestId"], nullptr);
  EXPECT_EQ(blocked[1]["params"]["reasonCode"], "request_user_input_blocked_in_default_mode");
  EXPECT_EQ(blocked[1]["params"]["request_id"], 7);
  auto questions = rig.events_of("item/tool/requestUserInput");
  ASSERT_EQ(questions.size(), 2u);
  // The two kinds of synthetic id share one counter: the blocker question takes 1 and the apply
  // question 2.
  EXPECT_EQ(questions[0]["id"], "velto-plan-blocker:1");
  EXPECT_EQ(questions[0]["params"]["turnId"], "u3");
  EXPECT_EQ(questions[0]["params"]["questions"][0]["options"][0]["label"], "提供正确仓库路径 (Recommended)");
  EXPECT_EQ(questions[1]["id"], "velto-plan-apply:2");
  EXPECT_EQ(questions[1]["params"]["itemId"], "plan-apply-velto-plan-apply:2");
  // The interrupt has id 2 because `initialize` took 1. Synthetic questions do not use up the ids
  // of requests to the child.
  EXPECT_TRUE(has_line(rig.received(), R"({"id":2,"method":"turn/interrupt","params":{"threadId":"tb","turnId":"u3"}})"));
  // The fake saw no answer for the refused write.
  EXPECT_FALSE(has_line(rig.received(), R"({"id":30,)"));
}

}  // namespace
}  // namespace velto::appserver::testing
