// Engine events to client notifications: every kind's exact line, tool kinds,
// approval methods, completed tool items and raw pass-through.
#include "engine/event_notification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace velto::engine {
namespace {

// Uses fixed thread and item ids, so "thr" and "itm" in an expected line show where each one goes.
// The events here all carry workspace "w", which is checked on the way.
std::string notification_line(const EngineEvent& e, const std::optional<std::string>& turn = std::nullopt) {
  auto n = engine_event_to_notification(e, "thr", "itm", turn);
  EXPECT_EQ(n.workspace_id, "w");
  return n.message.dump();
}

// An event, the turn id passed beside it, and the full text expected. The turn id is given just
// for the completions, as the other events are tested without one.
struct KindCase {
  EngineEvent event;
  std::optional<std::string> turn_id;
  std::string line;
};

TEST(EngineNotification, EveryKindGivesItsExactLine) {
  // Has nothing but an output count. The missing input counts as zero in the sum, giving a total
  // of 5, but is itself written as null.
  UsageUpdate bare{.workspace_id = "w"};
  bare.output_tokens = 5;
  UsageUpdate full{.workspace_id = "w"};
  // The total is 10 + 2 = 12. The 4 cached tokens are shown separately and not added.
  full.input_tokens = 10;
  full.output_tokens = 2;
  full.cached_input_tokens = 4;
  full.model_context_window = 200000;
  full.context_used_tokens = 1234;
  full.context_usage_source = "context_command";
  full.context_usage_freshness = "fresh";
  full.context_used_percent = 12.5;
  // JSON has no NaN, so the value is written as null.
  full.context_remaining_percent = std::nan("");
  // The first tool has no server and its entry leaves the key out; the second names one.
  full.context_tool_usages = std::vector<ContextToolUsage>{{"Read", std::nullopt, 7}, {"list", "github", 9}};
  full.context_tool_usages_truncated = true;
  // An absent percentage is left out, while an infinite one keeps its key with null. The two cases
  // can thus be told apart in the output.
  full.context_category_usages =
      std::vector<ContextCategoryUsage>{{"System", 3, std::nullopt}, {"Tools", 4, 1.5}, {"Odd", 1, INFINITY}};

  // A tool result with _input and _output is unpacked into arguments and output. A tool without a
  // name is shown under its id. Request ids keep their JSON type, 7 as a number and "r-2" as a
  // string, and use the item id as turn id. An absent message or input is left out of an approval.
  // A completion trims its turn id, " t-1 " becoming "t-1", and leaves out a blank one, while its
  // absent result is written as null.
  const std::vector<KindCase> cases = {
      {SessionStarted{"w", "s-1", std::nullopt, EngineType::Gemini}, std::nullopt,
       R"({"method":"thread/started","params":{"engine":"gemini","sessionId":"s-1","threadId":"thr","turnId":null}})"},
      {TurnStarted{"w", "t-9"}, std::nullopt, R"({"method":"turn/started","params":{"threadId":"thr","turnId":"t-9"}})"},
      {TextDelta{"w", "Hi"}, std::nullopt,
       R"({"method":"item/agentMessage/delta","params":{"delta":"Hi","itemId":"itm","threadId":"thr"}})"},
      {ReasoningDelta{"w", "hmm"}, std::nullopt,
       R"({"method":"item/reasoning/textDelta","params":{"delta":"hmm","itemId":"itm","threadId":"thr"}})"},
      {ToolStarted{"w", "tool-1", "Bash", Json{{"command", "ls"}}}, std::nullopt,
       R"({"method":"item/started","params":{"item":{"arguments":{"command":"ls"},"id":"tool-1","input":{"command":"ls"},"status":"started","type":"commandExecution"},"threadId":"thr"}})"},
      {ToolCompleted{"w", "tool-2", "Edit", std::nullopt, Json{{"_input", {{"path", "a"}}}, {"_output", "done"}}},
       std::nullopt,
       R"({"method":"item/completed","params":{"error":null,"item":{"arguments":{"path":"a"},"error":null,"id":"tool-2","input":{"path":"a"},"output":"done","status":"completed","type":"fileChange"},"output":"done","threadId":"thr"}})"},
      {ToolUpdated{"w", "tool-3", std::nullopt, std::nullopt}, std::nullopt,
       R"({"method":"item/updated","params":{"item":{"arguments":null,"id":"tool-3","server":"claude","status":"started","tool":"tool-3","type":"mcpToolCall"},"threadId":"thr"}})"},
      {ToolOutputDelta{"w", "tool-4", "out", "apply_patch"}, std::nullopt,
       R"({"method":"item/fileChange/outputDelta","params":{"delta":"out","itemId":"tool-4","threadId":"thr"}})"},
      {ToolOutputDelta{"w", "tool-5", "out", std::nullopt}, std::nullopt,
       R"({"method":"item/commandExecution/outputDelta","params":{"delta":"out","itemId":"tool-5","threadId":"thr"}})"},
      {ApprovalRequest{"w", "Bash", std::nullopt, Json(7), std::nullopt}, std::nullopt,
       R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"itemId":"itm","threadId":"thr","toolName":"Bash","turnId":"itm"}})"},
      {ApprovalRequest{"w", "Write", "may I?", Json("r-2"), Json{{"file_path", "x"}}}, std::nullopt,
       R"({"id":"r-2","method":"item/fileChange/requestApproval","params":{"input":{"file_path":"x"},"itemId":"itm","message":"may I?","threadId":"thr","toolName":"Write","turnId":"itm"}})"},
      {UserInputRequest{"w", Json("q-1"), Json::array({Json{{"q", "?"}}})}, std::nullopt,
       R"({"id":"q-1","method":"item/tool/requestUserInput","params":{"itemId":"itm","questions":[{"q":"?"}],"threadId":"thr","turnId":"itm"}})"},
      {TurnCompleted{"w", Json{{"ok", true}}}, std::string(" t-1 "),
       R"({"method":"turn/completed","params":{"assistantFinalBoundary":true,"result":{"ok":true},"threadId":"thr","turnId":"t-1"}})"},
      {TurnCompleted{"w", std::nullopt}, std::string("  "),
       R"({"method":"turn/completed","params":{"assistantFinalBoundary":true,"result":null,"threadId":"thr"}})"},
      {TurnError{"w", "boom", "claude_stream_stalled"}, std::nullopt,
       R"({"method":"turn/error","params":{"code":"claude_stream_stalled","error":"boom","threadId":"thr"}})"},
      {TurnError{"w", "boom", std::nullopt}, std::nullopt,
       R"({"method":"turn/error","params":{"code":null,"error":"boom","threadId":"thr"}})"},
      {bare, std::nullopt,
       R"({"method":"thread/tokenUsage/updated","params":{"threadId":"thr","tokenUsage":{"contextCategoryUsages":null,"contextRemainingPercent":null,"contextToolUsages":null,"contextToolUsagesTruncated":null,"contextUsageFreshness":null,"contextUsageSource":null,"contextUsedPercent":null,"contextUsedTokens":null,"last":{"cachedInputTokens":null,"inputTokens":null,"outputTokens":5,"totalTokens":5},"modelContextWindow":null,"total":{"cachedInputTokens":null,"inputTokens":null,"outputTokens":5,"totalTokens":5}}}})"},
      {full, std::nullopt,
       R"({"method":"thread/tokenUsage/updated","params":{"threadId":"thr","tokenUsage":{"contextCategoryUsages":[{"name":"System","tokens":3},{"name":"Tools","percent":1.5,"tokens":4},{"name":"Odd","percent":null,"tokens":1}],"contextRemainingPercent":null,"contextToolUsages":[{"name":"Read","tokens":7},{"name":"list","server":"github","tokens":9}],"contextToolUsagesTruncated":true,"contextUsageFreshness":"fresh","contextUsageSource":"context_command","contextUsedPercent":12.5,"contextUsedTokens":1234,"last":{"cachedInputTokens":4,"inputTokens":10,"outputTokens":2,"totalTokens":12},"modelContextWindow":200000,"total":{"cachedInputTokens":4,"inputTokens":10,"outputTokens":2,"totalTokens":12}}}})"},
      {ModelSwitched{"w", "opus", "sonnet"}, std::nullopt,
       R"({"method":"thread/model/switched","params":{"requestedModel":"opus","servedModel":"sonnet","threadId":"thr"}})"},
      {Heartbeat{"w", 3}, std::nullopt, R"({"method":"processing/heartbeat","params":{"pulse":3,"threadId":"thr"}})"},
      {RawEngineEvent{"w", Json{{"x", 1}}, EngineType::OpenCode}, std::nullopt,
       R"({"method":"opencode/raw","params":{"x":1}})"},
  };
  // Collects the variant index of every event tested.
  std::set<size_t> kinds;
  for (const auto& c : cases) {
    kinds.insert(c.event.index());
    EXPECT_EQ(notification_line(c.event, c.turn_id), c.line) << "kind " << c.event.index();
  }
  // Fails when an event kind has no case above, so a new kind needs an expected line here too.
  EXPECT_EQ(kinds.size(), kEngineEventKinds);
}

TEST(EngineNotification, ToolKindsAndApprovalMethods) {
  // Names are trimmed and compared without case. Whole names and parts both count: "bash_write" is
  // a command although it contains "write", and "replace-all" is a file change while plain
  // "replace" is not. Unknown, blank and absent names fall to McpToolCall.
  const std::vector<std::pair<std::optional<std::string>, ToolItemKind>> kinds = {
      {"Bash", ToolItemKind::CommandExecution},     {"  exec_command \t", ToolItemKind::CommandExecution},
      {"bash_write", ToolItemKind::CommandExecution}, {"MultiEdit", ToolItemKind::FileChange},
      {"ApplyPatch", ToolItemKind::FileChange},     {"TodoWrite", ToolItemKind::FileChange},
      {"replace-all", ToolItemKind::FileChange},    {"replace", ToolItemKind::McpToolCall},
      {"Read", ToolItemKind::McpToolCall},          {"WebFetch", ToolItemKind::McpToolCall},
      {"mcp__github__list", ToolItemKind::McpToolCall}, {"   ", ToolItemKind::McpToolCall},
      {std::nullopt, ToolItemKind::McpToolCall},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(classify_tool_kind(name), kind) << name.value_or("<none>");

  // Approval methods follow rules of their own, not the kinds above: "bash_write" asks for a file
  // change here, and "replace-all" gets the general request. Changing one set of rules must not be
  // taken to change the other.
  const std::vector<std::pair<std::string, std::string>> approvals = {
      {"Bash", "item/commandExecution/requestApproval"},
      {"bash_write", "item/fileChange/requestApproval"},
      {"Shell", "approval/request"},
      {"terminal", "approval/request"},
      {"replace-all", "approval/request"},
  };
  for (const auto& [name, method] : approvals) EXPECT_EQ(approval_method(name), method) << name;
}

TEST(EngineNotification, CompletedToolOutputsAndFailures) {
  // The return type is deduced as a value, so the params are copied out before the temporary
  // notification is destroyed.
  auto params = [](ToolCompleted e) { return engine_event_to_notification(e, "thr", "itm", std::nullopt).message["params"]; };

  // A plain string is the output itself. For a command it appears in the item as both
  // aggregatedOutput and output, and once more beside the item. With no _input there are no
  // arguments to show.
  auto done = params(ToolCompleted{"w", "t", "Bash", std::nullopt, Json("done")});
  EXPECT_EQ(done["item"]["status"], "completed");
  EXPECT_EQ(done["item"]["aggregatedOutput"], "done");
  EXPECT_EQ(done["item"]["output"], "done");
  EXPECT_EQ(done["output"], "done");
  EXPECT_TRUE(done["item"]["input"].is_null());

  // The presence of an error decides the status, even when output came with it. The text is given
  // inside the item and beside it.
  auto failed = params(ToolCompleted{"w", "t", "Bash", std::string("boom"), Json("done")});
  EXPECT_EQ(failed["item"]["status"], "failed");
  EXPECT_EQ(failed["item"]["error"], "boom");
  EXPECT_EQ(failed["error"], "boom");

  // A non-string output value is written pretty-printed with two spaces.
  auto pretty = params(ToolCompleted{"w", "t", std::nullopt, std::nullopt, Json{{"a", 2}}});
  // An object without _output counts as the output as a whole. With no tool name the item is of
  // the MCP kind, which holds its output in "result" and takes the id "t" as its name.
  EXPECT_EQ(pretty["item"]["result"], "{\n  \"a\": 2\n}");
  EXPECT_EQ(pretty["item"]["tool"], "t");
  // An _output that is present but null becomes the text "null"; with no output at all, the field
  // is a JSON null.
  auto null_output = params(ToolCompleted{"w", "t", "Read", std::nullopt, Json{{"_output", nullptr}}});
  EXPECT_EQ(null_output["output"], "null");
  auto absent = params(ToolCompleted{"w", "t", "Read", std::nullopt, std::nullopt});
  EXPECT_TRUE(absent["output"].is_null());
  EXPECT_TRUE(absent["item"]["arguments"].is_null());
}

// One raw event and its expected line. The engine matters, because the same params can become a
// notice for one and pass through unchanged for another.
struct RawCase {
  EngineType engine;
  Json params;
  std::string line;
};

TEST(EngineNotification, RawEventsPassThroughOrBecomeNotices) {
  // Compaction notices are made for Claude alone; Gemini's compact_boundary passes through raw.
  // "Auto-Compact Failed" is recognised despite its capitals, blank and dash. An error beside
  // "compacted" does not make it a failure. For the reason, a null "reason" ends the search, so
  // the default text is used and not "why"; an error object is written as compact JSON. A turn_id
  // in the event is kept with its blanks, and the item id stands in when there is none.
  const std::vector<RawCase> cases = {
      {EngineType::Claude, Json::parse(R"({"type":"system","subtype":"compact_boundary"})"),
       R"({"method":"thread/compacted","params":{"threadId":"thr","turnId":"itm"}})"},
      {EngineType::Claude, Json::parse(R"({"subtype":"compacted","turn_id":" t-7 "})"),
       R"({"method":"thread/compacted","params":{"threadId":"thr","turnId":" t-7 "}})"},
      {EngineType::Claude, Json::parse(R"({"subtype":"status","status":"compacting","usage_percent":91})"),
       R"({"method":"thread/compacting","params":{"threadId":"thr","usagePercent":91}})"},
      {EngineType::Claude, Json::parse(R"({"event":"Auto-Compact Failed"})"),
       R"({"method":"thread/compactionFailed","params":{"reason":"Automatic context compaction failed","threadId":"thr"}})"},
      {EngineType::Claude, Json::parse(R"({"subtype":"compacted","error":{"code":1}})"),
       R"({"method":"thread/compacted","params":{"threadId":"thr","turnId":"itm"}})"},
      {EngineType::Claude, Json::parse(R"({"type":"compaction_failed","reason":null,"message":"why"})"),
       R"({"method":"thread/compactionFailed","params":{"reason":"Automatic context compaction failed","threadId":"thr"}})"},
      {EngineType::Claude, Json::parse(R"({"type":"compaction_failed","error":{"z":1,"a":[1,2]}})"),
       R"({"method":"thread/compactionFailed","params":{"reason":"{\"a\":[1,2],\"z\":1}","threadId":"thr"}})"},
      {EngineType::Gemini, Json::parse(R"({"subtype":"compact_boundary"})"),
       R"({"method":"gemini/raw","params":{"subtype":"compact_boundary"}})"},
      {EngineType::Claude,
       Json::parse(R"({"source":"CLAUDE_PERMISSION_DENIED","blocked_method":"item/fileChange/requestApproval"})"),
       R"({"method":"collaboration/modeBlocked","params":{"blockedMethod":"item/fileChange/requestApproval","blocked_method":"item/fileChange/requestApproval","effectiveMode":"code","effective_mode":"code","reason":"Claude denied the interactive tool before GUI approval could start.","reasonCode":"claude_permission_denied","reason_code":"claude_permission_denied","requestId":"itm","request_id":"itm","suggestion":"Use Plan mode for this Claude workflow until the approval bridge is implemented.","threadId":"thr","thread_id":"thr"}})"},
      {EngineType::Claude,
       Json::parse(R"({"source":"claude_permission_denied","blockedMethod":"item/tool/requestUserInput","message":["x",1],"request_id":null,"effective_mode":"plan","suggestion":5})"),
       R"({"method":"collaboration/modeBlocked","params":{"blockedMethod":"item/tool/requestUserInput","blocked_method":"item/tool/requestUserInput","effectiveMode":"plan","effective_mode":"plan","reason":"[\"x\",1]","reasonCode":"claude_permission_denied","reason_code":"claude_permission_denied","requestId":null,"request_id":null,"suggestion":"Use Plan mode for this Claude workflow until the approval bridge is implemented.","threadId":"thr","thread_id":"thr"}})"},
      {EngineType::Claude,
       Json::parse(R"({"source":"claude_permission_denied","blockedMethod":7,"blocked_method":"item/tool/requestUserInput"})"),
       R"({"method":"claude/raw","params":{"blockedMethod":7,"blocked_method":"item/tool/requestUserInput","source":"claude_permission_denied"}})"},
      {EngineType::Claude, Json("compacting"), R"({"method":"claude/raw","params":"compacting"})"},
      {EngineType::Codex, Json::array({1}), R"({"method":"codex/raw","params":[1]})"},
  };
  // In the modeBlocked lines every name is written in camel and snake case. A missing mode becomes
  // "code" and a missing request id the item id, but a request_id that is present as null stays
  // null. The array message is written as JSON text, and the number given as suggestion is
  // replaced by the default. A blockedMethod of 7 is not passed over for the snake-case key, so
  // that event stays raw.
  for (const auto& c : cases) {
    // Params that are no object, such as the string "compacting" or an array, go through
    // untouched, even where the text looks like a notice.
    EngineEvent e = RawEngineEvent{"w", c.params, c.engine};
    EXPECT_EQ(notification_line(e), c.line) << c.params.dump();
  }
}

}  // namespace
}  // namespace velto::engine
