// Thread operations, the turn start of a user message and collaboration
// modes, on sessions connected directly to the scripted fake `codex`.

#include "appserver/codex_threads.hpp"
#include "appserver/fake_rig.hpp"
#include "platform/environment.hpp"

namespace velto::appserver::testing {
namespace {

using SessionPtr = std::shared_ptr<AppServerSession>;

// Turns a failed spawn into an exception carrying its error, so a test body goes on only with a
// session in hand. The session uses the rig's sink, and the rig must outlive it.
awaitable<SessionPtr> launch_for_threads(FakeRig& rig) {
  auto launch = rig.launch();
  auto s = co_await spawn_app_server_session(std::move(launch), rig.sink());
  if (!s) throw std::runtime_error("launch failed: " + s.error());
  co_return *s;
}

// The params of the n-th request of a method the fake received.
Json received_params(FakeRig& rig, const std::string& method, size_t n = 0) {
  // Index n counts from zero and covers requests only: a message without an id is a notification
  // and is passed over. Parsing with exceptions off gives a discarded value for a malformed line,
  // which fails the is_object check and is skipped too.
  size_t seen = 0;
  for (const auto& line : rig.received()) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method && j.contains("id")) {
      // The old count is compared before it goes up, so n = 2 returns the third matching request.
      if (seen++ == n) return j["params"];
    }
  }
  // Null means fewer than n + 1 such requests arrived. Tests compare against it to show that a
  // request was never sent.
  return nullptr;
}

// Uses the same filter as received_params, so a count of 3 means that indexes 0 to 2 can be read
// there.
size_t received_count(FakeRig& rig, const std::string& method) {
  size_t seen = 0;
  for (const auto& line : rig.received()) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method && j.contains("id")) ++seen;
  }
  return seen;
}

TEST(CodexThreadReaders, ThreadIdsParentsAndErrors) {
  EXPECT_EQ(thread_id_from_response(Json::parse(R"({"result":{"thread":{"id":"t1"}}})")), "t1");
  // The first present candidate decides, even when it is not a text.
  EXPECT_EQ(thread_id_from_response(Json::parse(R"({"result":{"threadId":5,"thread":{"id":"t1"}}})")), std::nullopt);
  // A result that is an array offers no candidate, so the id is taken from the top level of the
  // reply.
  EXPECT_EQ(thread_id_from_response(Json::parse(R"({"result":[],"thread_id":"top"})")), "top");
  EXPECT_EQ(parent_thread_id(Json::parse(R"({"result":{"thread":{"parent_id":"p"}}})")), "p");
  // The parent is not read from the top level, unlike the thread id two lines up.
  EXPECT_EQ(parent_thread_id(Json::parse(R"({"parentId":"p"})")), std::nullopt);
  EXPECT_EQ(error_message_of_response(Json::parse(R"({"error":{"message":"m"}})")), "m");
  EXPECT_EQ(error_message_of_response(Json::parse(R"({"error":"plain"})")), "plain");
  // An error object without a message does not end the search: the text under result.error is used
  // instead.
  EXPECT_EQ(error_message_of_response(Json::parse(R"({"error":{"code":1},"result":{"error":"inner"}})")), "inner");
  EXPECT_EQ(describe_thread_start_reply(Json::parse(R"({"id":1,"result":{}})")),
            "\nroot_keys=[\"id\", \"result\"]; result_keys=[]; has_error=false");
}

TEST(CodexTurnPolicy, SandboxLanguageTimeoutAndInputs) {
  // The extra root is trimmed and listed ahead of the workspace, and the order matters because the
  // JSON arrays are compared element by element.
  auto p = build_turn_sandbox_policy("current", "/ws", std::string(" /spec "), "code", true);
  EXPECT_EQ(p.sandbox_policy,
            Json::parse(R"({"type":"workspaceWrite","writableRoots":["/spec","/ws"],"networkAccess":true})"));
  EXPECT_EQ(build_turn_sandbox_policy("full-access", "/ws", std::nullopt, "code", true).approval_policy, "never");
  // Plan mode outranks the requested access: even full-access becomes readOnly, and the override
  // is reported through its reason.
  auto plan = build_turn_sandbox_policy("full-access", "/ws", std::nullopt, "plan", true);
  EXPECT_EQ(plan.sandbox_policy, Json::parse(R"({"type":"readOnly"})"));
  EXPECT_EQ(plan.override_reason, "plan_readonly_violation");
  // A relative root such as "rel" is dropped, leaving the workspace as the only writable root.
  EXPECT_EQ(build_turn_sandbox_policy("current", "/ws", std::string("rel"), "code", true).sandbox_policy["writableRoots"],
            Json::array({"/ws"}));
  EXPECT_EQ(preferred_language_code(std::string(" ZH-Hans ")), "zh");
  EXPECT_EQ(preferred_language_code(std::string("fr")), std::nullopt);
  // A blank effort counts as none given and yields "low".
  EXPECT_EQ(build_turn_reasoning(std::string("  ")), Json::parse(R"({"effort":"low","summary":"concise"})"));
  EXPECT_EQ(build_user_input_items(" hi ", {" https://x/a.png ", "", "/tmp/b.png", "HTTP://up"}),
            Json::parse(R"([{"type":"text","text":"hi"},{"type":"image","url":"https://x/a.png"},
                            {"type":"localImage","path":"/tmp/b.png"},{"type":"localImage","path":"HTTP://up"}])"));
  // With only images there is no text item to carry the policy, so one has to be put in front of
  // them.
  Json images_only = build_user_input_items("", {"/a.png"});
  fallback_policy_instructions(images_only, "code");
  EXPECT_EQ(images_only[0]["type"], "text");
  EXPECT_TRUE(images_only[0]["text"].get<std::string>().starts_with("Execution policy (default mode)"));

  // Numbers are held between 30000 and 240000: "1" rises to 30000 and "999999" falls to 240000.
  // Unset, malformed ("12a") and overflowing values all give the default of 120000, while a
  // leading plus sign is accepted.
  const std::pair<std::optional<std::string>, int64_t> limits[] = {
      {std::nullopt, 120000}, {"+45000", 45000}, {"1", 30000}, {"999999", 240000}, {"12a", 120000},
      {"99999999999999999999999", 120000}};
  for (const auto& [value, ms] : limits) {
    if (value)
      platform::env_set("TOVIX_INITIAL_TURN_START_TIMEOUT_MS", *value);
    else
      platform::env_unset("TOVIX_INITIAL_TURN_START_TIMEOUT_MS");
    EXPECT_EQ(initial_turn_start_timeout().count(), ms) << value.value_or("unset");
  }
  // The variable belongs to the whole process, so it is cleared here to keep the last case from
  // reaching later tests.
  platform::env_unset("TOVIX_INITIAL_TURN_START_TIMEOUT_MS");
}

TEST(CodexCollaboration, ResolutionAndObject) {
  // Cleared first, because a profile inherited from the environment could change the modes and
  // policies expected below.
  platform::env_unset("TOVIX_CODEX_COLLABORATION_PROFILE");
  auto r = resolve_effective_collaboration_mode(Json(" PLAN "), std::nullopt);
  EXPECT_EQ(r.effective_mode, "plan");
  EXPECT_EQ(r.selected_mode, "plan");
  EXPECT_EQ(r.fallback_reason, std::nullopt);
  EXPECT_EQ(r.execution_policy.size(), 3u);
  // A mode that is not text counts as missing, and the "plan" under id does not stand in for it,
  // so the thread's "code" decides.
  r = resolve_effective_collaboration_mode(Json::parse(R"({"mode":5,"id":"plan"})"), std::string("code"));
  EXPECT_EQ(r.effective_mode, "code");
  EXPECT_EQ(r.fallback_reason, "missing_mode_in_request_using_thread_state");
  // An unknown mode is told apart from a missing one. The thread's mode takes over, but
  // selected_mode still reports what was asked for, in lower case.
  r = resolve_effective_collaboration_mode(Json("Nope"), std::string("plan"));
  EXPECT_EQ(r.fallback_reason, "invalid_mode_in_request_using_thread_state");
  EXPECT_EQ(r.selected_mode, "nope");
  // Blank text is a missing mode, not an invalid one; with no thread state either, the default is
  // code.
  r = resolve_effective_collaboration_mode(Json("   "), std::nullopt);
  EXPECT_EQ(r.fallback_reason, "missing_mode_in_request_default_code");

  // The padded upper-case value with an underscore also checks normalisation: it comes out as
  // "strict-local" in the last expectation.
  platform::env_set("TOVIX_CODEX_COLLABORATION_PROFILE", " STRICT_LOCAL ");
  r = resolve_effective_collaboration_mode(Json("default"), std::nullopt);
  EXPECT_TRUE(r.request_user_input_blocked);
  Json requested = Json::parse(R"({"mode":"default","extra":1,"settings":{"developer_instructions":"  Be brief. ","model":""}})");
  // The request's empty model gives way to the trimmed " gpt-x ". With no effort given,
  // reasoning_effort is left out altogether rather than set to null.
  Json built = collaboration_reasoning_effort(build_collaboration_settings(requested, r), std::string(" gpt-x "),
                                              std::nullopt);
  platform::env_unset("TOVIX_CODEX_COLLABORATION_PROFILE");
  EXPECT_EQ(built["mode"], "default");
  EXPECT_EQ(built["extra"], 1);
  EXPECT_EQ(built["selectedMode"], "default");
  EXPECT_EQ(built["fallbackReason"], nullptr);
  EXPECT_EQ(built["settings"]["model"], "gpt-x");
  EXPECT_FALSE(built["settings"].contains("reasoning_effort"));
  // The caller's instructions are trimmed and kept first, with the policy appended after a blank
  // line.
  EXPECT_EQ(built["settings"]["developer_instructions"], "Be brief.\n\n" + r.execution_policy[0]);
  EXPECT_EQ(built["settings"]["_tovix_runtime"]["request_user_input_policy"], "block");
  EXPECT_EQ(built["settings"]["_tovix_runtime"]["collaboration_profile"], "strict-local");
}

TEST(CodexThreads, StartResumeForkArchiveList) {
  FakeRig rig;
  // An array of replies is used up one per request, so the three thread/start calls below get
  // success, an error and a numeric id, in that order.
  rig.table["replies"] = {
      {"thread/start", Json::array({{{"result", {{"thread", {{"id", "t-new"}}}}}},
                                    {{"error", {{"message", "quota"}}}},
                                    {{"result", {{"threadId", 7}}}}})},
      {"thread/resume", {{"result", {{"thread", {{"id", "t-child"}, {"parentId", "t-plan"}}}}}}},
      {"thread/fork", {{"result", {{"threadId", "t-fork"}}}}},
      {"thread/archive", {{"error", {{"message", "gone"}}}}},
  };
  rig.run([&]() -> awaitable<void> {
    auto s = co_await launch_for_threads(rig);
    auto started = co_await start_thread_on(s);
    EXPECT_TRUE(started.ok());
    EXPECT_EQ(received_params(rig, "thread/start"),
              (Json{{"approvalPolicy", "on-request"}, {"cwd", rig.dir.path().string()}}));
    auto failed = co_await start_thread_on(s);
    EXPECT_EQ(failed.ok() ? "" : failed.error(), "thread/start failed: quota");
    // The numeric threadId 7 yields no usable id, so a reply without any error still fails, and
    // the message describes the reply's shape.
    auto invalid = co_await start_thread_on(s);
    EXPECT_TRUE(!invalid.ok() && invalid.error().starts_with("invalid_thread_start_response: \nroot_keys=[\"id\", "
                                                             "\"result\"]; result_keys=[\"threadId\"]; has_error=false"));

    // The mode has to be recorded before the resume: the reply names "t-child" with parent
    // "t-plan", and the child takes over the parent's mode.
    s->set_thread_collaboration_mode("t-plan", std::string("plan"));
    auto resumed = co_await resume_thread_on(s, "t-old");
    EXPECT_TRUE(resumed.ok());
    EXPECT_EQ(s->get_thread_collaboration_mode("t-child"), "plan");

    // A blank message id means a fork of the whole thread, so the request below carries no message
    // field.
    auto forked = co_await fork_thread_on(s, "t-plan", std::string("   "));
    EXPECT_TRUE(forked.ok());
    EXPECT_EQ(received_params(rig, "thread/fork"), (Json{{"cwd", rig.dir.path().string()}, {"threadId", "t-plan"}}));
    EXPECT_EQ(s->get_thread_collaboration_mode("t-fork"), "plan");
    // A message the resumed thread does not hold: no fork of the whole thread.
    auto unknown = co_await fork_thread_on(s, "t-plan", std::string(" m1 "));
    EXPECT_EQ(unknown.ok() ? "" : unknown.error(), "fork target message m1 not found in codex thread t-plan");
    // Index 1 would be a second fork request; null proves the refusal came before anything was
    // sent.
    EXPECT_EQ(received_params(rig, "thread/fork", 1), Json(nullptr));

    // Unlike thread/start, an error reply to an archive is handed back as an ok result holding the
    // error, and the thread's recorded mode is dropped all the same.
    auto archived = co_await archive_thread_on(s, "t-fork");
    EXPECT_TRUE(archived.ok() && (*archived)["error"]["message"] == "gone");
    EXPECT_EQ(s->get_thread_collaboration_mode("t-fork"), std::nullopt);

    auto listed = co_await list_threads_on(s, std::nullopt, std::nullopt);
    EXPECT_TRUE(listed.ok());
    // An absent cursor and limit are sent as explicit nulls, not left out.
    EXPECT_EQ(received_params(rig, "thread/list"),
              (Json{{"cursor", nullptr}, {"cwd", rig.dir.path().string()}, {"limit", nullptr}}));
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

TEST(CodexThreads, UserMessageWithAndWithoutMode) {
  FakeRig rig;
  // Two calls use these three replies: the first takes one, the second takes the refusal and then
  // the success of its retry.
  rig.table["replies"] = {
      {"turn/start", Json::array({{{"result", {{"turn", {{"id", "u1"}}}}}},
                                  {{"error", {{"message", "turn/start.collaborationMode requires experimentalApi "
                                                          "capability"}}}},
                                  {{"result", {{"turn", {{"id", "u3"}}}}}}})},
  };
  rig.run([&]() -> awaitable<void> {
    auto s = co_await launch_for_threads(rig);
    UserMessageRequest req;
    req.thread_id = "t1";
    req.text = "  build it ";
    req.collaboration_mode = Json("plan");
    req.preferred_language = "english";
    req.configured_model = " gpt-conf ";
    auto first = co_await send_user_message_on(s, req);
    EXPECT_TRUE(first.ok());
    Json p = received_params(rig, "turn/start", 0);
    EXPECT_EQ(p["collaborationMode"]["mode"], "plan");
    EXPECT_EQ(p["collaborationMode"]["settings"]["model"], "gpt-conf");
    EXPECT_EQ(p["sandboxPolicy"], Json::parse(R"({"type":"readOnly"})"));
    EXPECT_EQ(p["input"], Json::parse(R"([{"type":"text","text":"build it"}])"));
    EXPECT_EQ(p["preferredLanguage"], "en");
    // The configured model goes only into the mode's settings; the turn's own model stays null
    // because the request named none.
    EXPECT_EQ(p["model"], nullptr);
    EXPECT_EQ(s->get_thread_collaboration_mode("t1"), "plan");

    // Without a mode in the request the thread's recorded mode holds; the
    // app-server refuses the mode, so the turn is sent again with the policy in the text.
    req.collaboration_mode.reset();
    auto second = co_await send_user_message_on(s, req);
    EXPECT_TRUE(second.ok() && (*second)["result"]["turn"]["id"] == "u3");
    // The refusal is remembered on the session, not just for this turn.
    EXPECT_FALSE(s->collaboration_mode_supported);
    // Index 1 is the refused attempt and index 2 the retry.
    Json retried = received_params(rig, "turn/start", 2);
    EXPECT_FALSE(retried.contains("collaborationMode"));
    EXPECT_TRUE(retried["input"][0]["text"].get<std::string>().ends_with("\n\nUser request:\nbuild it"));

    UserMessageRequest empty;
    empty.thread_id = "t1";
    empty.text = "   ";
    // Whitespace alone with no images is refused locally, which is why the count below stays at 3.
    auto refused = co_await send_user_message_on(s, empty);
    EXPECT_EQ(refused.ok() ? "" : refused.error(), "empty user message");
    EXPECT_EQ(received_count(rig, "turn/start"), 3u);
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

TEST(CodexCollaboration, TheModesModelIsTheTurnsElseTheThreadsElseTheConfigured) {
  using O = std::optional<std::string>;
  struct Case {
    O turn, thread, configured, chosen;
  };
  // Blank entries count as absent and the winner is trimmed: a turn of " " falls through to the
  // thread's " h ", giving "h". If all three are blank or unset, no model is chosen.
  for (const auto& c : std::vector<Case>{{"t", "h", "c", "t"},
                                         {std::nullopt, "h", "c", "h"},
                                         {" ", " h ", "c", "h"},
                                         {std::nullopt, std::nullopt, "c", "c"},
                                         {"", "", " ", std::nullopt},
                                         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}})
    EXPECT_EQ(collaboration_model(c.turn, c.thread, c.configured), c.chosen)
        << c.turn.value_or("-") << "/" << c.thread.value_or("-") << "/" << c.configured.value_or("-");
}

TEST(CodexThreads, ThreadNotFoundResumesAndRetries) {
  FakeRig rig;
  // Both wordings of the error must be recognised, and two failures in a row must not exhaust the
  // retries.
  rig.table["replies"] = {
      {"turn/start", Json::array({{{"error", {{"message", "Thread not found: t9"}}}},
                                  {{"error", {{"message", "thread_not_found"}}}},
                                  {{"result", {{"turn", {{"id", "u9"}}}}}}})},
  };
  rig.run([&]() -> awaitable<void> {
    auto s = co_await launch_for_threads(rig);
    UserMessageRequest req;
    req.thread_id = "t9";
    req.text = "go";
    auto r = co_await send_user_message_on(s, req);
    EXPECT_TRUE(r.ok() && (*r)["result"]["turn"]["id"] == "u9");
    EXPECT_EQ(received_params(rig, "thread/resume"), (Json{{"cwd", rig.dir.path().string()}, {"threadId", "t9"}}));
    // A single call made all three attempts: two refused, the third answered with "u9".
    EXPECT_EQ(received_count(rig, "turn/start"), 3u);
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

}  // namespace
}  // namespace velto::appserver::testing
