// The pure readers, builders and rules of the app-server handling.

#include "appserver/launch_args.hpp"
#include "appserver/messages.hpp"
#include "appserver/plan_rules.hpp"
#include "appserver/turn_timing.hpp"

#include <gtest/gtest.h>

namespace velto::appserver {
namespace {

// Turns a JSON literal into the parsed message that the readers below take, so each case can show
// its input as plain text.
Json j(const char* text) { return Json::parse(text); }

// An id may be an unsigned number or decimal text with an optional leading plus.
// 18446744073709551615 is the largest uint64_t, so the next number up must give no id instead of
// wrapping to 0. Blanks, signs without digits, fractions, negatives and messages that are not
// objects give none either.
TEST(AppServerIds, MessageIdForms) {
  struct Case {
    const char* message;
    std::optional<uint64_t> id;
  } cases[] = {
      {R"({"id":7})", 7},
      {R"({"id":"7"})", 7},
      {R"({"id":"+7"})", 7},
      {R"({"id":"18446744073709551615"})", 18446744073709551615ull},
      {R"({"id":"18446744073709551616"})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"id":"+"})", std::nullopt},
      {R"({"id":"-7"})", std::nullopt},
      {R"({"id":"7.0"})", std::nullopt},
      {R"({"id":" 7"})", std::nullopt},
      {R"({"id":-7})", std::nullopt},
      {R"({"id":7.5})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_message_id(j(c.message)), c.id) << c.message;
}

TEST(AppServerIds, ThreadAndTurnIds) {
  // Spaces around the id survive here, while extract_request_thread_id below trims them. A caller
  // that compares ids from both readers has to allow for that.
  EXPECT_EQ(extract_thread_id(j(R"({"params":{"threadId":" a ","thread_id":"b"}})")), " a ");
  EXPECT_EQ(extract_thread_id(j(R"({"params":{"turn":{"thread_id":"c"}}})")), "c");
  // A threadId that is not text is passed over and the search goes on to params.thread.id.
  EXPECT_EQ(extract_thread_id(j(R"({"params":{"threadId":5,"thread":{"id":"d"}}})")), "d");
  EXPECT_EQ(extract_thread_id(j(R"({"params":{}})")), std::nullopt);
  // Turn ids follow a stricter rule than thread ids: a turnId of the wrong type ends the search,
  // so the usable params.turn.id is not consulted.
  EXPECT_EQ(extract_turn_id(j(R"({"params":{"turnId":3,"turn":{"id":"x"}}})")), std::nullopt);
  EXPECT_EQ(extract_turn_id(j(R"({"params":{"turn":{"id":"x"}}})")), "x");
  EXPECT_EQ(extract_request_thread_id(j(R"({"thread_id":"  t1 "})")), "t1");
  // Text that is empty after trimming counts as no id.
  EXPECT_EQ(extract_request_thread_id(j(R"({"threadId":"  "})")), std::nullopt);
}

TEST(AppServerRuntimeEnd, PruneScopeAndEvent) {
  // The age limit is inclusive. At 601000 the entry stamped 1000 is exactly 600000 ms old and
  // stays, while the one stamped 999 is 600001 ms old and goes.
  AbandonedRequests table{{1, {"a", std::nullopt, 1000}}, {2, {"b", std::nullopt, 999}}};
  prune_abandoned_requests(table, 601000);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.count(1));

  ActiveTurns active;
  // The turn id arrives as " u2 " and is expected as "u2" in the scope, so it is trimmed on the
  // way.
  apply_turn_lifecycle(active, j(R"({"method":"turn/started","params":{"threadId":"b","turn":{"id":" u2 "}}})"));
  apply_turn_lifecycle(active, j(R"({"method":"turn/started","params":{"threadId":"a","turnId":"u1"}})"));
  // A turn that starts without an id still marks its thread as affected: "c" shows up among the
  // threads but adds nothing to the turn ids.
  apply_turn_lifecycle(active, j(R"({"method":"turn/started","params":{"threadId":"c"}})"));
  // Completing a turn on a thread that was not active must leave the table unchanged, so "zz" may
  // not appear in the scope.
  apply_turn_lifecycle(active, j(R"({"method":"turn/completed","params":{"threadId":"zz"}})"));
  AbandonedRequests abandoned{{9, {"turn/start", "d", 1}}};
  // The scope merges three sources: threads with active turns (a, b, c), the thread of an
  // abandoned request (d) and the extra list passed in (e). The expected order is a before b
  // although b started first, so it does not depend on arrival.
  auto scope = build_runtime_end_scope(active, abandoned, {"e"});
  EXPECT_EQ(scope.affected_thread_ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(scope.affected_turn_ids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(scope.had_active_lease);

  RuntimeEndedReport report{"ws", process_exit_reason(std::nullopt, -2, std::nullopt), std::nullopt, std::nullopt,
                            42, scope, 3};
  Json ev = build_runtime_ended_event(report);
  EXPECT_EQ(ev["params"]["message"], "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code -2.");
  // The process id was not given, so the generation falls back to "unknown" and the start time of
  // 42 is what tells this run from another.
  EXPECT_EQ(ev["params"]["runtimeGeneration"], "pid:unknown:startedAt:42");
  EXPECT_EQ(ev["params"]["runtime_process_id"], nullptr);
  EXPECT_EQ(ev["params"]["pending_request_count"], 3);
  EXPECT_EQ(ev["params"]["affectedActiveTurns"][1]["turn_id"], "u2");

  // A stop on request names who asked: the daemon's own restarts say which.
  const std::pair<ShutdownSource, const char*> stops[] = {
      {ShutdownSource::settings_restart, "a restart for a settings change (source: settings_restart)."},
      {ShutdownSource::worktree_rename, "a restart for a worktree rename (source: worktree_rename)."},
      {ShutdownSource::thread_rewind, "a restart for a thread rewind (source: thread_rewind)."},
      {ShutdownSource::no_answer, "a restart because it stopped answering (source: no_answer)."},
      {ShutdownSource::app_exit, "manual shutdown (source: app_exit)."},
      {ShutdownSource::user_manual_shutdown, "manual shutdown (source: user_manual_shutdown)."},
  };
  for (const auto& [source, said] : stops) {
    const std::string text(shutdown_source_text(source));
    // A requested stop can be noticed through the process exit or through the end of standard
    // output. Both paths must give the same message and code, and the source must win over the
    // exit code 0 passed with it.
    for (const auto& reason : {process_exit_reason(text, 0, std::nullopt), stdout_eof_reason(text)}) {
      EXPECT_EQ(reason.message, std::string("[RUNTIME_ENDED] Managed runtime stopped after ") + said);
      EXPECT_EQ(reason.reason_code, "manual_shutdown");
    }
  }
  EXPECT_EQ(process_exit_reason(std::nullopt, std::nullopt, "SIGKILL").exit_signal, "SIGKILL");
  EXPECT_EQ(stdout_eof_reason("manual_shutdown").reason_code, "manual_shutdown");
}

TEST(AppServerLateReplies, TurnStartedAndTurnError) {
  AbandonedRequest req{"turn/start", " t1 ", 0};
  // The blank message is replaced by the default text while the code -32000 is kept. The thread id
  // " t1 " comes from the abandoned request, since the reply itself names no thread, and is
  // trimmed.
  auto failed = build_turn_start_failed_event(j(R"({"id":7,"error":{"code":-32000,"message":" "}})"), req);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["params"]["threadId"], "t1");
  EXPECT_EQ((*failed)["params"]["error"],
            j(R"({"code":-32000,"message":"Turn failed to start","lateResponse":true,"late_response":true})"));
  // An error need not be an object: text is used as the message directly, and the number 5 becomes
  // "5".
  EXPECT_EQ((*build_turn_start_failed_event(j(R"({"error":"bad"})"), req))["params"]["error"]["message"], "bad");
  EXPECT_EQ((*build_turn_start_failed_event(j(R"({"error":5})"), req))["params"]["error"]["message"], "5");
  // An error object without a message does not end the search; the text in result.error is used
  // next.
  EXPECT_EQ(reply_error_message(j(R"({"error":{"x":1},"result":{"error":"r"}})")), "r");
  auto started = build_late_turn_started_event(j(R"({"result":{"turn":{"threadId":"t1"}}})"));
  ASSERT_TRUE(started);
  // A missing turn id is written as empty text and the event is still built, whereas a blank
  // thread id below yields no event at all.
  EXPECT_EQ((*started)["params"]["turnId"], "");
  EXPECT_FALSE(build_late_turn_started_event(j(R"({"result":{"turn":{"threadId":"  "}}})")));
}

TEST(AppServerCompaction, UsageAndGate) {
  // Cached tokens are added to the input, and counts may be text: 100000 + 40000 = 140000. The
  // message gives no context window, so 70 percent means a fallback window of 200000.
  auto usage = context_usage_percent(j(
      R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":100000,"cachedInputTokens":"40000"}}}})"));
  EXPECT_TRUE(usage.first);
  EXPECT_DOUBLE_EQ(usage.second, 70.0);
  // A window of zero or less cannot be divided by sensibly; with "-5" the reader reports no usage.
  EXPECT_FALSE(context_usage_percent(
                   j(R"({"method":"token_count","params":{"info":{"last_token_usage":{"input_tokens":1,"model_context_window":"-5"}}}})"))
                   .first);
  // The unreadable context_window beside the token counts is skipped and the one in info is used:
  // 500 of 1000 is 50 percent.
  EXPECT_DOUBLE_EQ(context_usage_percent(j(R"({"method":"token_count","params":{"info":{"model_context_window":1000,"last_token_usage":{"input_tokens":500,"context_window":"x"}}}})"))
                       .second,
                   50.0);

  // The calls below share this state and depend on their order, because a trigger leaves an
  // in-flight mark that later calls see.
  AutoCompactionState st;
  const std::pair<bool, double> high{true, 95.0};
  EXPECT_FALSE(should_trigger_auto_compaction(st, "x", {true, 70.0}, 60, true, 1000000));
  EXPECT_TRUE(should_trigger_auto_compaction(st, "x", high, 92, true, 1000000));
  EXPECT_FALSE(should_trigger_auto_compaction(st, "x", high, 92, true, 1060000));  // in flight
  EXPECT_FALSE(should_trigger_auto_compaction(st, "x", high, 92, true, 1120000));  // exactly 120 s: still in flight
  // The first trigger was at 1000000, so this call is 120001 ms later and one past the limit. It
  // triggers again and sets a new mark at 1120001.
  EXPECT_TRUE(should_trigger_auto_compaction(st, "x", high, 92, true, 1120001));   // stale mark cleared
  // By now the mark from 1120001 is 179999 ms old and stale, so the refusal comes from the turn
  // that has just started.
  EXPECT_FALSE(should_trigger_auto_compaction(st, "turn/started", high, 92, true, 1300000));
  // Same usage and same time as the refused call above; the thread/compacted message makes the
  // difference and lets the trigger through.
  EXPECT_TRUE(should_trigger_auto_compaction(st, "thread/compacted", high, 92, true, 1300000));
  // Long after the last trigger and with high usage, the false flag alone must hold compaction
  // back.
  EXPECT_FALSE(should_trigger_auto_compaction(st, "x", high, 92, false, 2000000));

  // The prefix is checked after leading blanks are dropped, and the colon belongs to it: "claudex"
  // remains a Codex thread.
  EXPECT_FALSE(is_codex_thread_id("  claude:x"));
  EXPECT_FALSE(is_codex_thread_id("gemini-pending-1"));
  EXPECT_TRUE(is_codex_thread_id("claudex"));
  // Matching ignores letter case and needs more than the closed-channel phrase, which on its own
  // is not ignorable.
  EXPECT_TRUE(is_ignorable_stderr_line("x RMCP::transport::worker Transport Channel Closed AuthRequired(y"));
  EXPECT_FALSE(is_ignorable_stderr_line("transport channel closed"));
}

TEST(AppServerRuntimeKeys, KeysProvidersAndIdentifiers) {
  EXPECT_EQ(codex_runtime_key("w", std::nullopt), "w");
  // The name __disk__ is trimmed and treated like no provider, so both share the bare workspace
  // key. Other providers get a key of their own.
  EXPECT_EQ(codex_runtime_key("w", " __disk__ "), "w");
  EXPECT_EQ(codex_runtime_key("w", " p1 "), "codex::w::p1");
  EXPECT_EQ(provider_runtime_unavailable_error("p").error,
            "Codex provider-scoped runtime is unavailable in daemon mode for provider p; use desktop runtime or "
            "select disk .codex provider.");
  EXPECT_EQ(valid_identifier_or_none(" ab_c-1 "), "ab_c-1");
  for (const char* bad : {"-a", "a b", "a.b", "é", "  "}) EXPECT_EQ(valid_identifier_or_none(bad), std::nullopt) << bad;
}

// A started file change or git push or commit counts as a write, and the completed form of the
// same item does not. Command arrays are joined, stripped of quotes and lowercased, so "GIT" and
// 'Commit' become git commit. A toolType of the wrong type hides a valid tool_type.
TEST(AppServerPlanRules, WriteClassifier) {
  struct Case {
    const char* message;
    std::optional<std::string> write;
  } cases[] = {
      {R"({"method":"item/fileChange/requestApproval"})", "item/fileChange/requestApproval"},
      {R"({"method":"item/started","params":{"item":{"type":"FileChange"}}})", "item/tool/apply_patch"},
      {R"({"method":"item/completed","params":{"item":{"type":"fileChange"}}})", std::nullopt},
      {R"({"method":"item/started","params":{"item":{"type":"commandExecution","command":"git push origin"}}})",
       "item/tool/commandExecution:git push origin"},
      {R"({"method":"item/updated","params":{"item":{"kind":"command","command":["\"GIT\"","'Commit'"]}}})",
       "item/tool/commandExecution:git commit"},
      {R"({"method":"item/started","params":{"item":{"type":"commandExecution","command":"git status"}}})", std::nullopt},
      {R"({"method":"item/started","params":{"item":{"type":"commandExecution","command":"git -C x push"}}})", std::nullopt},
      {R"({"method":"item/started","params":{"item":{"toolType":5,"tool_type":"fileChange"}}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_plan_write_request(j(c.message)), c.write) << c.message;
}

TEST(AppServerPlanRules, BlockersQuestionsAndDeliverables) {
  auto item = [](const char* body) {
    // The joined string is a temporary that lives until the end of this full expression, long
    // enough for the parse to finish reading its c_str().
    return j((std::string(R"({"method":"item/completed","params":{"item":)") + body + "}}").c_str());
  };
  // A known phrase in the result decides the blocker ahead of the general failed status, which
  // alone gives kBlockerCheckFailed as shown below.
  EXPECT_EQ(detect_plan_blocker(item(R"({"status":"failed","result":"fatal: not a git repository"})")),
            std::string(kBlockerNotGitRepo));
  // Phrases are found anywhere in the text, letter case aside and without word boundaries:
  // "Dismissing" contains "missing".
  EXPECT_EQ(detect_plan_blocker(item(R"({"error":{"m":"Dismissing"}})")), std::string(kBlockerMissingPath));
  EXPECT_EQ(detect_plan_blocker(item(R"({"status":"Failed "})")), std::string(kBlockerCheckFailed));
  EXPECT_EQ(detect_plan_blocker(item(R"({"status":"completed"})")), std::nullopt);
  EXPECT_TRUE(contains_blocker_phrase("这里出现阻塞，请你选择"));
  EXPECT_TRUE(contains_blocker_phrase("没有前端代码，无法分析"));
  EXPECT_FALSE(contains_blocker_phrase("only docs"));
  EXPECT_EQ(detect_plain_text_question("Could you share your repo URL"), std::string(kBlockerNeedInput));
  EXPECT_EQ(detect_plain_text_question("please provide the path?"), std::nullopt);
  EXPECT_EQ(detect_plain_text_question("   "), std::nullopt);
  // Steps 1, 2 and 3 must all be present, each at the start of a line; indentation and CRLF
  // endings are accepted. Numbers such as 10, 11 and 12 do not stand in for them.
  EXPECT_TRUE(mentions_plan_deliverables("1. a\n2. b\r\n  3. c"));
  EXPECT_FALSE(mentions_plan_deliverables("1. a\n2. b"));
  EXPECT_FALSE(mentions_plan_deliverables("10. a\n11. b\n12. c"));
  EXPECT_TRUE(is_failed_tool_result(j(R"({"status":"CANCELLED"})")));
  EXPECT_TRUE(is_failed_tool_result(j(R"({"error":{"a":"Timed Out"}})")));
  EXPECT_TRUE(classify_plan_tool_kind(j(R"({"type":"commandExecution"})")));
  // Leaf values are gathered through nested arrays and objects, one per line, with null and blank
  // text left out.
  EXPECT_EQ(json_value_text(j(R"({"b":[1," ",true],"a":null})")), "1\ntrue");
  auto blocker = build_plan_blocker_request("t", std::nullopt, "velto-plan-blocker:1", std::string(kBlockerCheckFailed));
  EXPECT_EQ(blocker["params"]["turnId"], "");
  EXPECT_EQ(blocker["params"]["questions"][0]["options"][0]["label"], "直接补充关键信息 (Recommended)");
}

TEST(AppServerTurnTiming, MilestonesCountsAndStamp) {
  TurnTiming t;
  // The steps below replay one turn in time order; the timing object gathers state, so moving a
  // call changes the counts and the differences checked at the end.
  t.request_started_at_ms = 1000;
  t.response_received_at_ms = 900;  // earlier than the request: the difference is 0
  Json first = j(R"({"method":"item/reasoning/delta","params":{"threadId":"t"}})");
  apply_turn_timing_milestones(t, first, 1100);
  for (int i = 0; i < 13; ++i) {
    // Thirteen different method names push the list past its limit of 12, so the size checked
    // below shows the cap and not the removal of duplicates.
    apply_turn_timing_milestones(t, Json{{"method", "m" + std::to_string(i)}, {"params", Json::object()}}, 1200);
  }
  apply_turn_timing_milestones(t, j(R"({"method":"item/started","params":{"item":{"type":"mcpToolCall"}}})"), 1250);
  apply_turn_timing_milestones(t, j(R"({"method":"item/agentMessage/delta","params":{"delta":"x"}})"), 1300);
  apply_turn_timing_milestones(t, j(R"({"method":"later","params":{}})"), 1400);
  EXPECT_EQ(t.methods_before_first_text_delta.size(), 12u);
  // One reasoning event, thirteen numbered ones and one tool call make 15. The first text delta is
  // not counted, nor is anything after it.
  EXPECT_EQ(t.event_count_before_first_text_delta, 15u);
  EXPECT_EQ(t.reasoning_event_count_before_first_text_delta, 1u);
  EXPECT_EQ(t.tool_event_count_before_first_text_delta, 1u);
  // An existing stamp is merged: unknown keys stay, and keys the recorder owns, such as source,
  // are overwritten.
  Json message = j(R"({"method":"x","params":{"veltoTiming":{"keep":1,"source":"old"}}})");
  record_turn_timing(message, t, 1500);
  const Json& stamp = message["params"]["veltoTiming"];
  EXPECT_EQ(stamp["keep"], 1);
  EXPECT_EQ(stamp["source"], "codex-app-server");
  EXPECT_EQ(stamp["turnStartRequestToResponseMs"], 0);
  EXPECT_EQ(stamp["firstTextDeltaReceivedAtMs"], 1300);
  // Measured from the first event at 1100 to the delta at 1300.
  EXPECT_EQ(stamp["firstRuntimeEventToFirstTextDeltaMs"], 200);
  // No assistant item event was seen, and a text delta does not count as one, so the difference is
  // null and not 0.
  EXPECT_EQ(stamp["firstAssistantItemEventToFirstTextDeltaMs"], nullptr);
  // The response time is used as recorded, 1500 - 900 = 600, even though it lies before the
  // request.
  EXPECT_EQ(stamp["turnStartResponseToThisEventMs"], 600);
  // With params that are not an object there is no place for the stamp, so the message must stay
  // exactly as it was.
  Json no_params = j(R"({"method":"x","params":[1]})");
  record_turn_timing(no_params, t, 1500);
  EXPECT_EQ(no_params, j(R"({"method":"x","params":[1]})"));
  // A command execution counts as a tool only when it also carries a tool name.
  EXPECT_FALSE(is_tool_item(j(R"({"method":"item/started","params":{"item":{"type":"commandExecution"}}})")));
  EXPECT_TRUE(is_tool_item(j(R"({"method":"item/started","params":{"item":{"type":"commandExecution","toolName":"x"}}})")));
  EXPECT_TRUE(is_assistant_message_item(j(R"({"method":"item/completed","params":{"item":{"type":"Agent_Message"}}})")));
}

TEST(AppServerLaunchArgs, SplittingAndTheHint) {
  // Quotes group words and are removed, a backslash keeps a double quote inside double quotes, and
  // the empty pair '' at the end yields no word.
  auto words = parse_codex_args("--model o3 -c 'a=b c' \"x\\\"y\" ''");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, (std::vector<std::string>{"--model", "o3", "-c", "a=b c", "x\"y"}));
  EXPECT_EQ(parse_codex_args("--model \"o3").error(), "Invalid Codex args: missing closing quote");
  const std::string hint = "developer_instructions=\"" + std::string(kInternalSpecHint) + "\"";
  EXPECT_EQ(*build_codex_launch_args(std::nullopt, true), (std::vector<std::string>{"-c", hint, "app-server"}));
  // User arguments come first, and a dangling -c does not swallow the hint's own -c. The
  // app-server word must stay last.
  EXPECT_EQ(*build_codex_launch_args("--x -c", true), (std::vector<std::string>{"--x", "-c", "-c", hint, "app-server"}));
  // Each form already sets the instructions: as a separate value, joined with --config=, with
  // blanks around the key, or as a bare word. The hint must then be left out so that it does not
  // override the user's choice.
  for (const char* has : {"-c developer_instructions=x", "--config=' instructions '=y", "-c ' instructions =z'",
                          "developer_instructions=q"}) {
    auto args = build_codex_launch_args(has, true);
    ASSERT_TRUE(args.ok()) << has;
    EXPECT_EQ(args->back(), "app-server");
    EXPECT_EQ(std::count(args->begin(), args->end(), hint), 0) << has;
  }
  EXPECT_EQ(*build_codex_launch_args("a", false), (std::vector<std::string>{"a", "app-server"}));
  // Pins the length in bytes, so any edit to the hint that changes its size has to be made here as
  // well.
  EXPECT_EQ(kInternalSpecHint.size(), 457u);
}

}  // namespace
}  // namespace velto::appserver
