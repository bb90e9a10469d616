/*
 * Maps each engine event to a JSON notification holding a method and its params. The event's
 * variant index picks a row of a table, whose function unpacks the concrete type and calls the
 * evn_build overload for it; the small evn_ helpers supply the envelope, the thread id and the
 * nulls. Text deltas and completed turns also have a direct text form that skips the JSON value,
 * as does the final agent message. Those texts repeat the builders' members by hand, so a change
 * to one form must be made in the other too.
 */
#include "engine/event_notification.hpp"

#include "common/text.hpp"
#include "json/writer.hpp"

#include <array>
#include <cmath>

namespace velto::engine {

namespace {

// Holds references only, so it must not outlive the arguments of the call that made it.
struct NotifyContext {
  const std::string& thread_id;
  const std::string& item_id;
  const std::optional<std::string>& turn_id;
};

Json evn_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json evn_value_or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }
Json evn_int_or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// JSON has no NaN or infinity, so a figure that is not finite is written as null, just like an
// absent one.
Json evn_number_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

Json evn_notification(std::string_view method, Json params) {
  Json n = Json::object();
  n["method"] = std::string(method);
  n["params"] = std::move(params);
  return n;
}

Json evn_params(const NotifyContext& c) {
  Json p = Json::object();
  p["threadId"] = c.thread_id;
  return p;
}

// Plain substring search, case included: the word lists are lower case, so callers lower the text
// first. A word matches inside a longer name, as "edit" does in "multiedit".
bool evn_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The item of a started or updated tool call.
Json evn_started_tool_item(const std::string& tool_id, const std::optional<std::string>& tool_name,
                           const std::optional<Json>& input) {
  Json item = Json::object();
  item["id"] = tool_id;
  item["status"] = "started";
  // The input goes out as "arguments" for every kind; command and file items repeat it below as
  // "input", while an MCP item names a server and a tool instead.
  item["arguments"] = evn_value_or_null(input);
  auto kind = classify_tool_kind(tool_name);
  item["type"] = std::string(tool_item_kind_text(kind));
  if (kind == ToolItemKind::McpToolCall) {
    item["server"] = "claude";
    // A call without a name is shown under its id, so "tool" is never null.
    item["tool"] = tool_name ? *tool_name : tool_id;
  } else {
    item["input"] = evn_value_or_null(input);
  }
  return item;
}

// ---------------------------------------------------------------- one builder per kind

Json evn_build(const SessionStarted& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["sessionId"] = e.session_id;
  // This turn id comes from the event itself, not from the context, and is written as null when
  // absent.
  p["turnId"] = evn_text_or_null(e.turn_id);
  p["engine"] = std::string(engine_type_name(e.engine));
  return evn_notification("thread/started", std::move(p));
}

Json evn_build(const TurnStarted& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["turnId"] = e.turn_id;
  return evn_notification("turn/started", std::move(p));
}

Json evn_build(const TextDelta& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["itemId"] = c.item_id;
  p["delta"] = e.text;
  return evn_notification("item/agentMessage/delta", std::move(p));
}

Json evn_build(const ReasoningDelta& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["itemId"] = c.item_id;
  p["delta"] = e.text;
  return evn_notification("item/reasoning/textDelta", std::move(p));
}

Json evn_build(const ToolStarted& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["item"] = evn_started_tool_item(e.tool_id, e.tool_name, e.input);
  return evn_notification("item/started", std::move(p));
}

Json evn_build(const ToolUpdated& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["item"] = evn_started_tool_item(e.tool_id, e.tool_name, e.input);
  return evn_notification("item/updated", std::move(p));
}

Json evn_build(const ToolCompleted& e, const NotifyContext& c) {
  Json input = nullptr;
  Json output_text = nullptr;
  if (e.output) {
    const Json& out = *e.output;
    // The output may be a wrapper object whose "_input" and "_output" members carry the call's two
    // halves. {"_input":{"cmd":"ls"},"_output":"a.txt"} gives the input {"cmd":"ls"} and the text
    // "a.txt". Without "_output" the whole value is the output, and without "_input" the input
    // stays null.
    const Json* value = &out;
    if (out.is_object()) {
      if (auto it = out.find("_input"); it != out.end()) input = *it;
      if (auto it = out.find("_output"); it != out.end()) value = &*it;
    }
    // A string is taken as it is, without quotes; other values become JSON text indented by two
    // spaces. The replace handler substitutes invalid UTF-8, where the default handler would throw
    // and lose the notification.
    output_text = value->is_string() ? value->get<std::string>()
                                     : value->dump(2, ' ', false, Json::error_handler_t::replace);
  }
  Json error = evn_text_or_null(e.error);
  auto kind = classify_tool_kind(e.tool_name);
  Json item = Json::object();
  item["id"] = e.tool_id;
  item["type"] = std::string(tool_item_kind_text(kind));
  item["error"] = error;
  // The presence of an error decides, not its text: an empty error string still means "failed".
  item["status"] = e.error ? "failed" : "completed";
  // Each kind has its own member for the output text: "output" for file changes,
  // "aggregatedOutput" as well for commands, "result" for MCP calls.
  switch (kind) {
    case ToolItemKind::FileChange:
      item["input"] = input;
      item["arguments"] = input;
      item["output"] = output_text;
      break;
    case ToolItemKind::CommandExecution:
      item["input"] = input;
      item["arguments"] = input;
      item["aggregatedOutput"] = output_text;
      item["output"] = output_text;
      break;
    case ToolItemKind::McpToolCall:
      item["server"] = "claude";
      item["tool"] = e.tool_name ? *e.tool_name : e.tool_id;
      item["arguments"] = input;
      item["result"] = output_text;
      break;
  }
  Json p = evn_params(c);
  p["item"] = std::move(item);
  // The item already holds its own copies of the text and the error, so both can be moved here;
  // moving them any earlier would empty the item's members.
  p["output"] = std::move(output_text);
  p["error"] = std::move(error);
  return evn_notification("item/completed", std::move(p));
}

Json evn_build(const ToolOutputDelta& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["itemId"] = e.tool_id;
  p["delta"] = e.delta;
  // Only file changes have a method of their own here; output of a tool classified as an MCP call
  // goes out under the command method.
  bool file = classify_tool_kind(e.tool_name) == ToolItemKind::FileChange;
  return evn_notification(file ? "item/fileChange/outputDelta" : "item/commandExecution/outputDelta",
                          std::move(p));
}

Json evn_build(const ApprovalRequest& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["turnId"] = c.item_id;
  p["itemId"] = c.item_id;
  p["toolName"] = e.tool_name;
  // Message and input are left out when absent, not written as null.
  if (e.message) p["message"] = *e.message;
  if (e.input) p["input"] = *e.input;
  Json n = evn_notification(approval_method(e.tool_name), std::move(p));
  // The request id sits beside "method" and "params", not inside the params.
  n["id"] = e.request_id;
  return n;
}

Json evn_build(const UserInputRequest& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["turnId"] = c.item_id;
  p["itemId"] = c.item_id;
  p["questions"] = e.questions;
  Json n = evn_notification("item/tool/requestUserInput", std::move(p));
  n["id"] = e.request_id;
  return n;
}

Json evn_build(const TurnCompleted& e, const NotifyContext& c) {
  Json p = evn_params(c);
  // A missing or blank turn id leaves "turnId" out altogether, and a present one is written
  // trimmed. append_engine_notification_text follows the same rule.
  if (c.turn_id) {
    auto t = trim_white_space(*c.turn_id);
    if (!t.empty()) p["turnId"] = std::string(t);
  }
  p["result"] = evn_value_or_null(e.result);
  p["assistantFinalBoundary"] = true;
  return evn_notification("turn/completed", std::move(p));
}

Json evn_build(const TurnError& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["error"] = e.message;
  p["code"] = evn_text_or_null(e.code);
  return evn_notification("turn/error", std::move(p));
}

Json evn_usage_figures(const UsageUpdate& e) {
  Json f = Json::object();
  f["inputTokens"] = evn_int_or_null(e.input_tokens);
  f["outputTokens"] = evn_int_or_null(e.output_tokens);
  f["cachedInputTokens"] = evn_int_or_null(e.cached_input_tokens);
  // Missing counts are null above but count as 0 in this sum. Cached tokens are not added: input
  // 100, output 20 and cached 80 give 120.
  f["totalTokens"] = e.input_tokens.value_or(0) + e.output_tokens.value_or(0);
  return f;
}

Json evn_build(const UsageUpdate& e, const NotifyContext& c) {
  Json u = Json::object();
  // One event carries one set of figures, so "total" and "last" are equal.
  u["total"] = evn_usage_figures(e);
  u["last"] = evn_usage_figures(e);
  u["modelContextWindow"] = evn_int_or_null(e.model_context_window);
  u["contextUsedTokens"] = evn_int_or_null(e.context_used_tokens);
  u["contextUsageSource"] = evn_text_or_null(e.context_usage_source);
  u["contextUsageFreshness"] = evn_text_or_null(e.context_usage_freshness);
  u["contextUsedPercent"] = evn_number_or_null(e.context_used_percent);
  u["contextRemainingPercent"] = evn_number_or_null(e.context_remaining_percent);
  // An absent list becomes null, while a present but empty one becomes an empty array, so a client
  // can tell the two apart.
  if (e.context_tool_usages) {
    Json list = Json::array();
    for (const auto& t : *e.context_tool_usages) {
      Json o = Json::object();
      o["name"] = t.name;
      if (t.server) o["server"] = *t.server;
      o["tokens"] = t.tokens;
      list.push_back(std::move(o));
    }
    u["contextToolUsages"] = std::move(list);
  } else {
    u["contextToolUsages"] = nullptr;
  }
  u["contextToolUsagesTruncated"] =
      e.context_tool_usages_truncated ? Json(*e.context_tool_usages_truncated) : Json(nullptr);
  if (e.context_category_usages) {
    Json list = Json::array();
    for (const auto& cat : *e.context_category_usages) {
      Json o = Json::object();
      o["name"] = cat.name;
      o["tokens"] = cat.tokens;
      // An absent percent leaves the member out; one that is present but not finite is written as
      // null.
      if (cat.percent) o["percent"] = evn_number_or_null(cat.percent);
      list.push_back(std::move(o));
    }
    u["contextCategoryUsages"] = std::move(list);
  } else {
    u["contextCategoryUsages"] = nullptr;
  }
  Json p = evn_params(c);
  p["tokenUsage"] = std::move(u);
  return evn_notification("thread/tokenUsage/updated", std::move(p));
}

Json evn_build(const ModelSwitched& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["requestedModel"] = e.requested_model;
  p["servedModel"] = e.served_model;
  return evn_notification("thread/model/switched", std::move(p));
}

Json evn_build(const Heartbeat& e, const NotifyContext& c) {
  Json p = evn_params(c);
  p["pulse"] = e.pulse;
  return evn_notification("processing/heartbeat", std::move(p));
}

Json evn_build(const RawEngineEvent& e, const NotifyContext& c) {
  // Raw events bypass evn_params, so the called function must put in whatever ids its notification
  // needs.
  return raw_event_to_notification(e, c.thread_id, c.item_id, c.turn_id);
}

// ---------------------------------------------------------------- the table

// One row per kind, in the kinds' order; the method is for the reader (""
// where the event itself decides).
struct EventKindRow {
  std::string_view method;
  Json (*build)(const EngineEvent&, const NotifyContext&);
};

// Gives every kind the same function signature so that the rows fit one array. std::get throws
// std::bad_variant_access if a row stands at another kind's index.
template <class T>
Json evn_build_row(const EngineEvent& e, const NotifyContext& c) {
  return evn_build(std::get<T>(e), c);
}

// Indexed by EngineEvent::index(), so the rows must follow the order of the variant's
// alternatives; note that ToolCompleted stands before ToolUpdated. A new kind needs its row at the
// same position, and the array's size comes from kEngineEventKinds.
constexpr std::array<EventKindRow, kEngineEventKinds> kEventKindRows{{
    {"thread/started", &evn_build_row<SessionStarted>},
    {"turn/started", &evn_build_row<TurnStarted>},
    {"item/agentMessage/delta", &evn_build_row<TextDelta>},
    {"item/reasoning/textDelta", &evn_build_row<ReasoningDelta>},
    {"item/started", &evn_build_row<ToolStarted>},
    {"item/completed", &evn_build_row<ToolCompleted>},
    {"item/updated", &evn_build_row<ToolUpdated>},
    {"", &evn_build_row<ToolOutputDelta>},
    {"", &evn_build_row<ApprovalRequest>},
    {"item/tool/requestUserInput", &evn_build_row<UserInputRequest>},
    {"turn/completed", &evn_build_row<TurnCompleted>},
    {"turn/error", &evn_build_row<TurnError>},
    {"thread/tokenUsage/updated", &evn_build_row<UsageUpdate>},
    {"thread/model/switched", &evn_build_row<ModelSwitched>},
    {"processing/heartbeat", &evn_build_row<Heartbeat>},
    {"", &evn_build_row<RawEngineEvent>},
}};

}  // namespace

std::string_view tool_item_kind_text(ToolItemKind k) {
  switch (k) {
    case ToolItemKind::McpToolCall: return "mcpToolCall";
    case ToolItemKind::CommandExecution: return "commandExecution";
    case ToolItemKind::FileChange: return "fileChange";
  }
  // Reached only for a value outside the enumerators; the switch has no default, which lets
  // compilers warn when a new kind lacks a case.
  return "mcpToolCall";
}

// The order of the two tests matters when a name matches both lists: "patch_command" is a command
// execution. "replace-" needs its hyphen, so "replace-text" is a file change but plain "replace"
// is an MCP call, as is an empty name.
ToolItemKind classify_tool_kind(const std::optional<std::string>& name) {
  std::string n = name ? ascii_lower(trim_white_space(*name)) : std::string();
  if (evn_contains_any(n, {"exec", "bash", "shell", "terminal", "command", "stdin"}))
    return ToolItemKind::CommandExecution;
  if (evn_contains_any(n, {"apply", "patch", "write", "edit", "replace-"})) return ToolItemKind::FileChange;
  return ToolItemKind::McpToolCall;
}

// Tests file words first, the reverse of classify_tool_kind, so "patch_command" asks for a
// file-change approval here. The name is not trimmed and the lists are shorter: "shell" gives the
// generic "approval/request".
std::string_view approval_method(std::string_view tool_name) {
  std::string n = ascii_lower(tool_name);
  if (evn_contains_any(n, {"apply", "patch", "write", "edit"})) return "item/fileChange/requestApproval";
  if (evn_contains_any(n, {"exec", "bash", "command"})) return "item/commandExecution/requestApproval";
  return "approval/request";
}

// The texts below are what the compact writer gives for the values the
// builders above make: the same members, in the same (byte) order.
bool append_engine_notification_text(std::string& out, const EngineEvent& event, const std::string& thread_id,
                                     const std::string& item_id, const std::optional<std::string>& turn_id) {
  if (auto* e = std::get_if<TextDelta>(&event)) {
    // The members are written in byte order, delta, itemId, threadId, because the JSON object
    // sorts its keys that way.
    out += R"({"method":"item/agentMessage/delta","params":{"delta":)";
    json::write_escaped(out, e->text);
    out += R"(,"itemId":)";
    json::write_escaped(out, item_id);
    out += R"(,"threadId":)";
    json::write_escaped(out, thread_id);
    out += "}}";
    return true;
  }
  if (auto* e = std::get_if<TurnCompleted>(&event)) {
    out += R"({"method":"turn/completed","params":{"assistantFinalBoundary":true,"result":)";
    if (e->result)
      json::dump_compact_to(out, *e->result);
    else
      out += "null";
    out += R"(,"threadId":)";
    json::write_escaped(out, thread_id);
    if (turn_id) {
      auto t = trim_white_space(*turn_id);
      // The condition has to match the TurnCompleted builder's, or the two forms would differ for
      // a blank turn id.
      if (!t.empty()) {
        out += R"(,"turnId":)";
        json::write_escaped(out, t);
      }
    }
    out += "}}";
    return true;
  }
  return false;
}

void append_final_agent_message_text(std::string& out, const std::string& item_id, std::string_view text,
                                     const std::string& thread_id) {
  // The member order id, status, text, type and then threadId is what the sorted object of
  // final_agent_message_notification gives.
  out += R"({"method":"item/completed","params":{"item":{"id":)";
  json::write_escaped(out, item_id);
  out += R"(,"status":"completed","text":)";
  json::write_escaped(out, text);
  out += R"(,"type":"agentMessage"},"threadId":)";
  json::write_escaped(out, thread_id);
  out += "}}";
}

Json final_agent_message_notification(const std::string& item_id, const std::string& text,
                                      const std::string& thread_id) {
  // Value form of the message that append_final_agent_message_text writes; the members of both
  // must stay the same.
  Json item = Json::object();
  item["id"] = item_id;
  item["status"] = "completed";
  item["text"] = text;
  item["type"] = "agentMessage";
  Json params = Json::object();
  params["item"] = std::move(item);
  params["threadId"] = thread_id;
  return evn_notification("item/completed", std::move(params));
}

EngineNotification engine_event_to_notification(const EngineEvent& event, const std::string& thread_id,
                                                 const std::string& item_id,
                                                 const std::optional<std::string>& turn_id) {
  NotifyContext ctx{thread_id, item_id, turn_id};
  // The context refers to this function's arguments, which is enough because the builder runs to
  // its end before the return.
  return EngineNotification{event_workspace_id(event), kEventKindRows[event.index()].build(event, ctx)};
}

}  // namespace velto::engine
