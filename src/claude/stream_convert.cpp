/*
 * Turns one parsed JSON line of the child's stream into engine events.
 * `convert_claude_stream_event` sends token usage first, then picks a handler by the line's
 * "type"; the handler returns at most one event and sends whatever must come earlier through
 * `emit_claude_event`. Tables in `ClaudeSession` carry state between lines: the tool call behind a
 * block index, names and inputs by id, text already streamed, approvals still waiting. Tool starts
 * fill the call tables and results use them up, while `close_claude_turn` clears the turn's text,
 * questions and approvals. A refused result can become an approval request or a notice.
 */
#include "claude/stream_convert.hpp"

#include "claude/approval.hpp"
#include "claude/approval_decision.hpp"
#include "common/growing_text.hpp"
#include "common/siphash.hpp"
#include "claude/stream_helpers.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string_view>

namespace velto::claude {

namespace {

using engine::ReasoningDelta;
using engine::RawEngineEvent;
using engine::SessionStarted;
using engine::TextDelta;
using engine::ToolCompleted;
using engine::ToolOutputDelta;
using engine::ToolStarted;
using engine::ToolUpdated;
using engine::TurnError;
using engine::UsageUpdate;
using engine::UserInputRequest;

// Used for a tool without a name, and for a call that has neither an id nor a block index.
constexpr std::string_view kUnknown = "unknown";

std::string cv_type_of(const Json& v) {
  const Json* t = json_member(v, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}
// Tells a "type" that is an empty string from one that is missing or not a string; `cv_type_of`
// gives an empty string for all of these.
bool cv_has_string_type(const Json& v) {
  const Json* t = json_member(v, "type");
  return t && t->is_string();
}

// "id" leads here because a call names itself with it. In `resolve_tool_result_id` it comes late,
// since a result's own "id" need not be that of the call.
std::optional<std::string> cv_tool_use_id_keys(const Json& block) {
  return first_text_field(block, {"id", "tool_use_id", "toolUseId", "tool_useId", "toolId", "tool_id"});
}

// A call without an id gets one made from its block index, so index 3 becomes "tool-block-3". The
// index is also recorded in `tool_blocks`, which is how a later result at the same index finds
// this made-up id.
std::optional<std::string> resolve_tool_use_id(const Json& block, std::optional<int64_t> index) {
  if (auto id = cv_tool_use_id_keys(block)) return id;
  if (index) return "tool-block-" + std::to_string(*index);
  return std::nullopt;
}

// The result content of an object: "content", else "tool_output".
const Json* cv_result_content(const Json& v) {
  if (const Json* c = json_member(v, "content")) return c;
  return json_member(v, "tool_output");
}

bool cv_error_flag(const Json& v) {
  // When "is_error" is present it decides alone: "isError" is not looked at, and a value that is
  // not a boolean counts as no error.
  if (const Json* e = json_member(v, "is_error")) return e->is_boolean() && e->get<bool>();
  const Json* e = json_member(v, "isError");
  return e && e->is_boolean() && e->get<bool>();
}

// ---------------------------------------------------------------- tool tables

void record_tool_name(ClaudeSession& s, const std::string& id, const std::string& name) {
  // Nothing is stored under an empty id, so calls without one cannot get mixed up in the table.
  if (id.empty() || name.empty()) return;
  s.tables.tool_names[id] = name;
}

void record_tool_input(ClaudeSession& s, const std::string& id, const Json& input) {
  if (id.empty()) return;
  s.tables.tool_inputs[id] = input;
}

void drop_tool_call_records(ClaudeSession& s, const std::string& id) {
  auto& calls = s.tables.tool_calls;
  std::erase_if(calls, [&](const engine::ClaudeToolCallRecord& r) { return r.tool_use_id == id; });
}

// Keeps one record per id, with the latest start at the back. `resolve_tool_result_id` and
// `gate_ask_user_question` search from the back and depend on that order.
void record_tool_call(ClaudeSession& s, const std::string& turn_id, const std::string& id, const std::string& name,
                      const std::optional<Json>& input) {
  if (id.empty() || name.empty()) return;
  std::optional<std::string> text;
  // The input is kept as compact text so that a result repeating it can be matched by a plain
  // string comparison.
  if (input) text = compact_json_text(*input);
  drop_tool_call_records(s, id);
  s.tables.tool_calls.push_back({turn_id, id, name, std::move(text)});
}

void record_tool_block(ClaudeSession& s, const std::string& turn_id, int64_t index, const std::string& id) {
  if (id.empty()) return;
  // The turn is part of the key because block indexes repeat from turn to turn. A new block at the
  // same index of the same turn replaces the old entry.
  s.tables.tool_blocks[{turn_id, index}] = id;
}

std::optional<std::string> lookup_tool_block(ClaudeSession& s, const std::string& turn_id,
                                             std::optional<int64_t> index) {
  if (!index) return std::nullopt;
  auto it = s.tables.tool_blocks.find({turn_id, *index});
  if (it == s.tables.tool_blocks.end()) return std::nullopt;
  return it->second;
}

// Removes the entry at the result's own index and also each entry of the turn that points to this
// call. Both are needed because a result can carry another index than the call's start did.
void forget_tool_block(ClaudeSession& s, const std::string& turn_id, const std::string& id,
                       std::optional<int64_t> index) {
  if (index) s.tables.tool_blocks.erase({turn_id, *index});
  if (id.empty()) return;
  std::erase_if(s.tables.tool_blocks, [&](const auto& e) { return e.first.first == turn_id && e.second == id; });
}

void forget_tool_input(ClaudeSession& s, const std::string& id) {
  s.tables.partial_inputs.erase(id);
  s.tables.tool_inputs.erase(id);
}

// Finds the call a result belongs to, from the strongest sign to the weakest: an explicit tool-use
// id, the block index, a looser id, the same name and input, the same name, and last the turn's
// latest call. After a "Read" call A and then a "Bash" call B, a result with only the name "Read"
// goes to A, and one with no name at all goes to B.
std::optional<std::string> resolve_tool_result_id(ClaudeSession& s, const std::string& turn_id, const Json& block,
                                                  std::optional<int64_t> index) {
  if (auto id = first_text_field(block, {"tool_use_id", "toolUseId", "tool_useId", "toolUseID"})) return id;
  if (auto id = lookup_tool_block(s, turn_id, index)) return id;
  if (auto id = first_text_field(block, {"tool_id", "toolId", "id"})) return id;
  const auto& calls = s.tables.tool_calls;
  if (auto name = tool_use_name(block)) {
    std::optional<std::string> input_text;
    if (auto input = tool_use_input(block)) input_text = compact_json_text(*input);
    // Tried before the name alone, so that of two open calls of one tool the one with the same
    // input is chosen, even if it is the older.
    if (input_text) {
      for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->turn_id == turn_id && it->tool_name == *name && it->input_text == input_text) return it->tool_use_id;
    }
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->turn_id == turn_id && it->tool_name == *name) return it->tool_use_id;
  }
  // With nothing else to go by, the call started last in this turn is taken. Calls of other turns
  // are never considered.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->turn_id == turn_id) return it->tool_use_id;
  return std::nullopt;
}

// ---------------------------------------------------------------- questions and refusals

}  // namespace

// An option without a non-empty text label is left out, since the label is what the user picks. A
// missing description becomes an empty string, and input that is not an array gives an empty
// array.
Json map_ask_user_question_options(const Json& options) {
  Json out = Json::array();
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    const Json* label = json_member(o, "label");
    if (!label || !label->is_string() || label->get_ref<const std::string&>().empty()) continue;
    const Json* desc = json_member(o, "description");
    Json option = Json::object();
    option["label"] = *label;
    option["description"] = desc && desc->is_string() ? *desc : Json("");
    out.push_back(std::move(option));
  }
  return out;
}

// The id depends on the tool-use id alone, so the same call gives the same request id each time:
// "ask-" and 16 hex digits. The byte 0xFF cannot occur in UTF-8 text and marks the end of the
// hashed id.
std::string ask_user_question_request_id(const std::string& tool_use_id) {
  std::string bytes = tool_use_id;
  bytes.push_back(static_cast<char>(0xFF));
  // Sixteen digits and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(bytes)));
  return std::string("ask-") + hex;
}

std::optional<EngineEvent> parse_ask_user_question(ClaudeSession& s, const std::string& tool_use_id, const Json& input,
                                                   const std::string& turn_id) {
  const Json* qs = json_member(input, "questions");
  // Without at least one question there is nothing to ask, and no request is recorded as pending.
  if (!qs || !qs->is_array() || qs->empty()) return std::nullopt;
  Json questions = Json::array();
  size_t position = 0;
  for (const auto& q : *qs) {
    Json out = Json::object();
    // Ids follow the position in the list: "q-0", "q-1" and so on.
    out["id"] = "q-" + std::to_string(position++);
    const Json* header = json_member(q, "header");
    out["header"] = header && header->is_string() ? *header : Json("");
    const Json* question = json_member(q, "question");
    out["question"] = question && question->is_string() ? *question : Json("");
    out["isOther"] = true;
    out["isSecret"] = false;
    const Json* multi = json_member(q, "multiSelect");
    if (!multi) multi = json_member(q, "multi_select");
    out["multiSelect"] = multi && multi->is_boolean() && multi->get<bool>();
    Json options = Json::array();
    if (const Json* opts = json_member(q, "options"); opts && opts->is_array()) options = map_ask_user_question_options(*opts);
    // A question with no usable option carries null and not an empty list.
    out["options"] = options.empty() ? Json(nullptr) : std::move(options);
    questions.push_back(std::move(out));
  }
  std::string request_id = ask_user_question_request_id(tool_use_id);
  // Kept with its turn so that `close_claude_turn` can drop the questions of a turn that ends.
  s.tables.pending_questions[request_id] = turn_id;
  return UserInputRequest{s.workspace_id, request_id, std::move(questions)};
}

namespace {

// ---------------------------------------------------------------- tool results

std::optional<EngineEvent> complete_tool_call(ClaudeSession& s, const std::string& id,
                                              const std::optional<std::string>& output, bool is_error) {
  // The text of a failed call goes out as its error and not as its output. Whitespace alone does
  // not count as an error text.
  if (!is_error) return build_tool_completed_event(s, id, output, std::nullopt);
  std::optional<std::string> error;
  if (output && !trim_white_space(*output).empty()) error = output;
  return build_tool_completed_event(s, id, std::nullopt, error);
}

constexpr std::string_view kFileApprovalMessage =
    "Approve to let the GUI apply this file change locally. Preview currently supports structured file tools plus "
    "safe single-path file commands.";

Json permission_denied_notice(const std::string& id, const std::string& tool, const std::string& raw_error,
                              const std::string& turn_id) {
  Json o = Json::object();
  // Each of these fields is written under both spellings, so a reader of either one finds it.
  auto both = [&](const char* camel, const char* snake, const std::string& v) {
    o[camel] = v;
    o[snake] = v;
  };
  o["type"] = "permission_denied";
  o["source"] = "claude_permission_denied";
  both("blockedMethod", "blocked_method", "item/commandExecution/requestApproval");
  both("effectiveMode", "effective_mode", "code");
  both("reasonCode", "reason_code", "claude_command_execution_permission_denied");
  o["reason"] = "Claude blocked a command-execution tool before any recoverable GUI approval request could start.";
  o["suggestion"] =
      "Claude default mode cannot recover blocked Bash/command tools through the GUI approval bridge yet. Retry in "
      "full-access or rewrite the action to use supported file tools.";
  both("requestId", "request_id", id);
  both("toolName", "tool_name", tool);
  both("rawError", "raw_error", raw_error);
  both("turnId", "turn_id", turn_id);
  return o;
}

// Decides what a tool result means: a refusal turned into another event, a call that stays open
// for an approval, or a plain completion. Each way out also forgets the block entry, so later text
// at that index is no longer taken for this call's output.
std::optional<EngineEvent> settle_tool_result(ClaudeSession& s, const std::string& turn_id, const std::string& id,
                                              const std::optional<std::string>& output, bool is_error,
                                              std::optional<int64_t> index) {
  // A result without output is tried as a refusal too, with an empty error text, because a refusal
  // is not certain to carry the error flag.
  if (is_error || !output)
    if (auto mapped = map_permission_denied_to_approval(s, turn_id, id, output.value_or(std::string()))) {
      forget_tool_block(s, turn_id, id, index);
      return mapped;
    }
  // The mapping above returns none both for a result that is no refusal and for one whose approval
  // request it has just sent. The pending entry tells the two apart; without this check the call
  // would complete while the user is still being asked.
  if ((is_error || !output) && is_pending_file_approval(s, Json(id))) {
    // The tool call stays open while its approval is pending.
    forget_tool_block(s, turn_id, id, index);
    return std::nullopt;
  }
  auto event = complete_tool_call(s, id, output, is_error);
  forget_tool_block(s, turn_id, id, index);
  return event;
}

// Records the call in the tables before any event is built, since results, refusals and updates on
// later lines find it only there. With `ask_check`, a question tool that has an input gives a user
// input request in place of the tool start.
std::optional<EngineEvent> start_tool_call(ClaudeSession& s, const std::string& turn_id, const Json& obj,
                                           bool ask_check) {
  std::string name = tool_use_name(obj).value_or(std::string(kUnknown));
  auto index = block_index(obj);
  std::string id = resolve_tool_use_id(obj, index).value_or(std::string(kUnknown));
  auto input = tool_use_input(obj);
  if (index) record_tool_block(s, turn_id, *index, id);
  record_tool_name(s, id, name);
  // A start without an input leaves one recorded earlier for the same id as it was.
  if (input) record_tool_input(s, id, *input);
  record_tool_call(s, turn_id, id, name, input);
  if (ask_check && name == "AskUserQuestion" && input) return parse_ask_user_question(s, id, *input, turn_id);
  return ToolStarted{s.workspace_id, id, name, input};
}

// ---------------------------------------------------------------- line kinds

EngineEvent cv_pass_through(ClaudeSession& s, const Json& line) {
  return RawEngineEvent{s.workspace_id, line, velto::EngineType::Claude};
}

std::optional<EngineEvent> cv_user(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  const Json* msg = json_member(line, "message");
  const Json* content = msg ? json_member(*msg, "content") : nullptr;
  // A user line that is not a list of blocks has no tool result to settle and goes on unchanged.
  if (!content || !content->is_array() || content->empty()) return cv_pass_through(s, line);
  for (const auto& block : *content) {
    if (cv_type_of(block) != "tool_result" || !cv_has_string_type(block)) continue;
    auto index = block_index(block);
    auto id = resolve_tool_result_id(s, turn_id, block, index);
    // A result whose call cannot be found is passed over; if no block can be settled, the whole
    // line goes out raw.
    if (!id || id->empty()) continue;
    bool is_error = tool_result_is_error(block, line);
    auto output = tool_result_output(block, line);
    return settle_tool_result(s, turn_id, *id, output, is_error, index);
  }
  return cv_pass_through(s, line);
}

// Accepts both shapes of an error: {"error":{"message":"m","code":"c"}} gives "m" with code "c",
// and {"error":"m"} gives "m" without a code. Failing both, the line's own "message" is taken if
// it is text, and a fixed text comes last.
std::optional<EngineEvent> cv_error(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  const Json* err = json_member(line, "error");
  const Json* value = err;
  if (err) {
    if (const Json* m = json_member(*err, "message")) value = m;
  }
  std::string message;
  if (value && value->is_string()) {
    message = value->get<std::string>();
  } else if (const Json* m = json_member(line, "message"); m && m->is_string()) {
    message = m->get<std::string>();
  } else {
    message = "Unknown error";
  }
  std::optional<std::string> code;
  if (err) {
    if (const Json* c = json_member(*err, "code"); c && c->is_string()) code = c->get<std::string>();
  }
  // A refusal in the default mode: what the client can do about it goes first.
  if (auto gated = gate_ask_user_question(s, turn_id, message)) emit_claude_event(s, turn_id, std::move(*gated));
  return TurnError{s.workspace_id, std::move(message), std::move(code)};
}

bool cv_is_init_subtype(const Json& line) {
  const Json* st = json_member(line, "subtype");
  return st && st->is_string() && equals_ascii_ignore_case(st->get_ref<const std::string&>(), "init");
}

std::optional<EngineEvent> cv_system(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  // Checked before the session id: a line that lists tools or servers may carry an id too, and
  // turning it into a session start would lose the lists.
  if (cv_is_init_subtype(line) || json_member(line, "tools") || json_member(line, "mcp_servers") ||
      json_member(line, "mcpServers"))
    return cv_pass_through(s, line);
  const Json* sid = json_member(line, "session_id");
  if (!sid) sid = json_member(line, "sessionId");
  // An empty id or the word "pending" does not name a session yet, so neither may announce one.
  if (sid && sid->is_string() && !sid->get_ref<const std::string&>().empty() && *sid != "pending")
    return SessionStarted{s.workspace_id, sid->get<std::string>(), turn_id, velto::EngineType::Claude};
  // Of the remaining system lines only those that tell of a compaction go on; the others give no
  // event.
  if (classify_compaction_status(line)) return cv_pass_through(s, line);
  return std::nullopt;
}

std::optional<EngineEvent> cv_agent_message(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  const Json* role = nullptr;
  if (const Json* m = json_member(line, "message")) role = json_member(*m, "role");
  if (!role) role = json_member(line, "role");
  std::string r = role && role->is_string() ? ascii_lower(role->get_ref<const std::string&>()) : std::string();
  // Only an explicit "user" role is left out; a line without a role counts as the agent's.
  if (r == "user") return std::nullopt;
  auto text = extract_message_text(line);
  if (!text) return std::nullopt;
  // The line holds the complete text, part of which may have been streamed already, so only the
  // unsent rest goes out. An empty rest means that all of it was sent before.
  std::string delta = take_message_delta(s, turn_id, *text);
  if (delta.empty()) return std::nullopt;
  return TextDelta{s.workspace_id, std::move(delta)};
}

// Handles a complete message in a fixed order: reasoning is sent at once, then new text is
// returned, and the tool blocks are looked at only when no new text is left. The first tool block
// reached gives the returned event.
std::optional<EngineEvent> cv_assistant(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  const Json* msg = json_member(line, "message");
  const Json* content = msg ? json_member(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  // The reasoning goes out first, and only what was not streamed for its block.
  if (auto reasoning = collect_reasoning_blocks(*content)) {
    // The delta must be taken even if it turns out empty, because taking it also moves the record
    // of streamed reasoning past this block.
    std::string delta = take_reasoning_delta(s, turn_id, *reasoning);
    if (!delta.empty()) emit_claude_event(s, turn_id, ReasoningDelta{s.workspace_id, std::move(delta)});
  }
  if (auto text = collect_text_blocks(*content)) {
    std::string delta = take_message_delta(s, turn_id, *text);
    if (!delta.empty()) return TextDelta{s.workspace_id, std::move(delta)};
  }
  for (const auto& block : *content) {
    std::string type = cv_type_of(block);
    if (type == "tool_result") {
      auto index = block_index(block);
      auto id = resolve_tool_result_id(s, turn_id, block, index);
      // Unlike in `cv_user`, a result without a known call ends the line here with no event.
      if (!id || id->empty()) return std::nullopt;
      std::optional<std::string> output;
      if (const Json* c = cv_result_content(block)) output = tool_output_text(*c);
      return settle_tool_result(s, turn_id, *id, output, cv_error_flag(block), index);
    }
    if (type == "tool_use") return start_tool_call(s, turn_id, block, true);
  }
  return std::nullopt;
}

std::optional<EngineEvent> cv_tool_result_line(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  auto index = block_index(line);
  auto id = resolve_tool_result_id(s, turn_id, line, index);
  if (!id || id->empty()) return std::nullopt;
  std::optional<std::string> output;
  if (const Json* c = cv_result_content(line)) output = tool_output_text(*c);
  return settle_tool_result(s, turn_id, *id, output, cv_error_flag(line), index);
}

std::optional<EngineEvent> cv_text_delta(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  auto text = stream_delta_text(line);
  if (!text) text = extract_message_text(line);
  if (!text || text->empty()) return std::nullopt;
  // The fragment is recorded as sent, so the complete message that follows yields only what is
  // missing.
  merge_streamed_turn_text(s, turn_id, *text);
  return TextDelta{s.workspace_id, std::move(*text)};
}

std::optional<EngineEvent> cv_reasoning_delta(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  std::optional<std::string> text;
  // The reasoning field is tried first, then the general delta text, since both forms arrive under
  // the same line types.
  if (auto t = reasoning_delta_text(line)) text = std::string(*t);
  if (!text) text = stream_delta_text(line);
  if (!text) return std::nullopt;
  merge_streamed_reasoning(s, turn_id, *text);
  return ReasoningDelta{s.workspace_id, std::move(*text)};
}

using LineHandler = std::optional<EngineEvent> (*)(ClaudeSession&, const std::string&, const Json&);

// The dispatch of a line by its "type".
const std::map<std::string_view, LineHandler>& cv_dispatch_table() {
  // Built once and then only read. The keys are views of string literals and so stay valid, and
  // the lambdas capture nothing, which lets them convert to plain function pointers.
  static const std::map<std::string_view, LineHandler> table = {
      {"user", &cv_user},
      {"error", [](ClaudeSession& s, const std::string& t, const Json& l) { return cv_error(s, t, l); }},
      {"system", &cv_system},
      {"result",
       [](ClaudeSession& s, const std::string&, const Json& l) -> std::optional<EngineEvent> {
         return cv_pass_through(s, l);
       }},
      {"message", &cv_agent_message},
      {"assistant_message", &cv_agent_message},
      {"assistant", &cv_assistant},
      {"tool_use",
       [](ClaudeSession& s, const std::string& t, const Json& l) { return start_tool_call(s, t, l, true); }},
      {"tool_result", &cv_tool_result_line},
      {"text_delta", &cv_text_delta},
      {"message_delta", &cv_text_delta},
      {"output_text_delta", &cv_text_delta},
      {"assistant_message_delta", &cv_text_delta},
      {"thinking_delta", &cv_reasoning_delta},
      {"reasoning_delta", &cv_reasoning_delta},
      {"stream_event", &convert_content_block_event},
  };
  return table;
}

// ---------------------------------------------------------------- usage

const Json* cv_first_of(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = json_member(o, k)) return v;
  return nullptr;
}

// Looks at the object's own keys first and then goes down into each wrapper in turn, at any depth.
// For {"payload":{"data":{"context_window":W}}} it recurses twice and returns W.
const Json* find_context_window_object(const Json& o) {
  if (const Json* v = cv_first_of(o, {"context_window", "contextWindow"})) return v;
  for (const char* nest : {"payload", "data", "hook"})
    if (const Json* n = json_member(o, nest))
      if (const Json* v = find_context_window_object(*n)) return v;
  return nullptr;
}

const Json* find_usage_object(const Json& o) {
  if (const Json* v = cv_first_of(o, {"usage", "usage_delta", "usageDelta"})) return v;
  for (const char* nest : {"payload", "data"})
    if (const Json* n = json_member(o, nest))
      if (const Json* v = find_usage_object(*n)) return v;
  return nullptr;
}

// Kept apart from `find_usage_object` because the caller prefers usage found inside a message and
// reports a different source for it.
const Json* find_message_usage_object(const Json& o) {
  if (const Json* m = json_member(o, "message"))
    if (const Json* v = cv_first_of(*m, {"usage", "usage_delta", "usageDelta"})) return v;
  for (const char* nest : {"payload", "data"})
    if (const Json* n = json_member(o, nest))
      if (const Json* v = find_message_usage_object(*n)) return v;
  return nullptr;
}

// A missing side counts as nothing, not as a failure: 100 and none give 100, and none twice gives
// none. A sum that does not fit in 64 bits also gives none, so no wrapped number gets out.
std::optional<int64_t> cv_checked_add(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (a && b) {
    int64_t r;
    if (__builtin_add_overflow(*a, *b, &r)) return std::nullopt;
    return r;
  }
  return a ? a : b;
}

// The first key that is present decides. If its value is not a valid count the result is none, and
// the other spellings are not tried.
std::optional<int64_t> cv_count_of(const Json& u, std::initializer_list<const char*> keys) {
  const Json* v = cv_first_of(u, keys);
  return v ? token_count(*v) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- public

uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The one way by which this code sends an event itself. The event is noted for the turn line
// first, because the next statement moves it away.
void emit_claude_event(ClaudeSession& session, const std::string& turn_id, EngineEvent event,
                       std::optional<Json> timing) {
  engine::note_session_started(*session.turn_line, turn_id, event);
  session.events->send(engine::EngineEventMessage{turn_id, std::move(event), std::move(timing)});
}

std::optional<int64_t> block_index(const Json& value) {
  const Json* v = json_member(value, "index");
  if (!v) return std::nullopt;
  // The JSON library calls an unsigned number an integer too, so the signed case has to exclude
  // it. A value above the signed 64-bit maximum then gives none instead of turning negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// Accepts a whole number from zero to the signed 64-bit maximum, as a number or as decimal text.
// "+5" gives 5 and "-0" gives 0, while "-5", "5.0", " 5" and an empty string give none.
std::optional<int64_t> token_count(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i >= 0) return i;
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      neg = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // The sign is already off, but `from_chars` would accept another minus: "+-5" has to fail
    // here.
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // After the digit check this catches numbers that are too large for 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) {
      // "-9223372036854775808" fits as a negative value only: not a count anyway.
      return std::nullopt;
    }
    if (neg && n != 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<double> percentage_value(const Json& value) {
  double d;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so "12.5" passes and "12.5%" does not.
    if (end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // `strtod` also reads "nan" and "inf", which are turned down here. There is no upper bound: a
  // value above 100 passes.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

UsageCounts extract_usage_update(const Json& u) {
  UsageCounts c;
  c.input = cv_count_of(u, {"input_tokens", "inputTokens"});
  c.output = cv_count_of(u, {"output_tokens", "outputTokens"});
  int64_t creation =
      cv_count_of(u, {"cache_creation_input_tokens", "cacheCreationInputTokens", "cache_creation_tokens"}).value_or(0);
  int64_t read = cv_count_of(u, {"cache_read_input_tokens", "cacheReadInputTokens", "cache_read_tokens"}).value_or(0);
  // Tokens written to the cache and read from it are reported as one number: 200 and 1000 give
  // 1200. When both are zero or missing the field stays unset, so it is never reported as 0.
  if (creation > 0 || read > 0) c.cached = cv_checked_add(creation, read);
  return c;
}

// True if one of the listed fields speaks of a compaction. Case, spaces and hyphens are evened out
// first and the words are searched inside the value, so "Compact-Boundary" becomes
// "compact_boundary" and a longer value such as "session compacted" matches too.
bool classify_compaction_status(const Json& event) {
  for (const char* k : {"subtype", "subType", "event", "event_type", "eventType", "name", "kind", "status", "phase",
                        "state", "type"}) {
    const Json* v = json_member(event, k);
    if (!v || !v->is_string()) continue;
    std::string t = ascii_lower(trim_white_space(v->get_ref<const std::string&>()));
    for (char& c : t)
      if (c == ' ' || c == '-') c = '_';
    for (std::string_view word :
         {"compaction_failed", "compact_failed", "compactfailure", "compact_boundary", "compacted", "compacting"})
      if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

// Sends at most one usage update for a line. Figures from a context window object are preferred
// and marked "live"; otherwise usage counts are used and marked "estimated". A line with neither
// sends nothing.
void emit_usage_from_line(ClaudeSession& s, const std::string& turn_id, const Json& line) {
  UsageUpdate u;
  UsageCounts counts;
  std::optional<int64_t> used;
  bool have = false;
  if (const Json* w = find_context_window_object(line)) {
    if (const Json* size = cv_first_of(*w, {"context_window_size", "contextWindowSize"})) {
      auto n = token_count(*size);
      // A window of zero is ignored, as no share of it could be worked out.
      if (n && *n > 0) u.model_context_window = n;
    }
    if (const Json* p = cv_first_of(*w, {"used_percentage", "usedPercentage"})) u.context_used_percent = percentage_value(*p);
    if (const Json* p = cv_first_of(*w, {"remaining_percentage", "remainingPercentage"}))
      u.context_remaining_percent = percentage_value(*p);
    const Json* current = cv_first_of(*w, {"current_usage", "currentUsage"});
    // Token counts for when the context window object holds none of its own, taken from the
    // message if it has usage and else from the line.
    auto fallback_counts = [&]() {
      const Json* m = find_message_usage_object(line);
      if (!m) m = find_usage_object(line);
      return m ? extract_usage_update(*m) : UsageCounts{};
    };
    if (current) {
      // An object gives the counts, and the size in use is input plus cached: 1000 and 200 give
      // 1200. A plain number is the size itself, and the counts come from elsewhere in the line.
      counts = current->is_object() ? extract_usage_update(*current) : fallback_counts();
      if (auto n = token_count(*current)) {
        used = n;
      } else if (current->is_object()) {
        used = cv_checked_add(counts.input, counts.cached);
        if (counts.input && counts.cached && !used) used = std::nullopt;
      }
      have = true;
    } else if (u.model_context_window || u.context_used_percent || u.context_remaining_percent) {
      // Only the window size or percentages are known here, so `used` stays unset and is not
      // estimated from the counts.
      counts = fallback_counts();
      have = true;
    }
    if (have) {
      u.context_usage_source = "context_window";
      u.context_usage_freshness = "live";
    } else {
      u.model_context_window.reset();
      u.context_used_percent.reset();
      u.context_remaining_percent.reset();
    }
  }
  if (!have) {
    const Json* m = find_message_usage_object(line);
    const char* source = "message_usage";
    if (!m) {
      m = find_usage_object(line);
      source = "top_level_usage";
    }
    if (!m) return;
    counts = extract_usage_update(*m);
    // Output tokens are not part of this estimate; it covers the input and its cached part.
    used = cv_checked_add(counts.input, counts.cached);
    u.context_usage_source = source;
    u.context_usage_freshness = "estimated";
  }
  u.input_tokens = counts.input;
  u.output_tokens = counts.output;
  u.cached_input_tokens = counts.cached;
  u.context_used_tokens = used;
  // Remembered for the session even after this line, while an unknown size leaves the last known
  // one in place.
  if (used) record_context_tokens(s, *used);
  // An update in which nothing was found would tell the client nothing and is not sent.
  if (used || u.model_context_window || u.input_tokens || u.output_tokens || u.cached_input_tokens ||
      u.context_used_percent || u.context_remaining_percent) {
    u.workspace_id = s.workspace_id;
    emit_claude_event(s, turn_id, std::move(u));
  }
}

bool is_valid_claude_stream_event(const Json& line) {
  static const std::map<std::string_view, bool> kTypes = {
      {"user", true},          {"error", true},           {"system", true},          {"result", true},
      {"message", true},       {"tool_use", true},        {"assistant", true},       {"text_delta", true},
      {"tool_result", true},   {"stream_event", true},    {"message_delta", true},   {"thinking_delta", true},
      {"reasoning_delta", true}, {"output_text_delta", true}, {"assistant_message", true},
      {"assistant_message_delta", true}};
  const Json* t = json_member(line, "type");
  // Being in the table is enough; the stored value is not read. The table repeats the keys of
  // `cv_dispatch_table`, so a new line type belongs in both.
  return t && t->is_string() && kTypes.count(t->get_ref<const std::string&>()) > 0;
}

// Names the model that answered. A "fallback" block in the content wins over the message's own
// "model", because it tells which model took over. The message is looked for on the line itself
// and then inside its "event".
std::optional<std::string> claude_served_model(const Json& line) {
  const Json* msg = json_member(line, "message");
  if (!msg) {
    if (const Json* ev = json_member(line, "event")) msg = json_member(*ev, "message");
  }
  if (!msg) return std::nullopt;
  if (const Json* content = json_member(*msg, "content"); content && content->is_array()) {
    for (const auto& el : *content) {
      const Json* t = json_member(el, "type");
      const Json* to = json_member(el, "to");
      if (t && t->is_string() && *t == "fallback" && to) {
        const Json* model = json_member(*to, "model");
        if (model && model->is_string() && !model->get_ref<const std::string&>().empty()) return model->get<std::string>();
        // Only the first such block is considered; if it names no model, the message's own is
        // used.
        break;
      }
    }
  }
  const Json* model = json_member(*msg, "model");
  if (model && model->is_string() && !model->get_ref<const std::string&>().empty()) return model->get<std::string>();
  return std::nullopt;
}

std::optional<EngineEvent> convert_claude_stream_event(ClaudeSession& session, const std::string& turn_id,
                                                       const Json& line) {
  // Runs before the type is looked at, so usage is sent ahead of the returned event and also for a
  // line of unknown or missing type.
  emit_usage_from_line(session, turn_id, line);
  const Json* type = json_member(line, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& table = cv_dispatch_table();
  auto it = table.find(type->get_ref<const std::string&>());
  // A type without a handler is not lost: the client gets the line as it came.
  if (it == table.end()) return cv_pass_through(session, line);
  return it->second(session, turn_id, line);
}

// Handles the block events inside a "stream_event" line. A block start opens a call and ties its
// index to it; the deltas that follow carry only that index, so `tool_blocks` decides whether they
// belong to a tool or to the answer.
std::optional<EngineEvent> convert_content_block_event(ClaudeSession& s, const std::string& turn_id,
                                                       const Json& line) {
  const Json* inner = json_member(line, "event");
  if (!inner) return std::nullopt;
  auto index = block_index(*inner);
  std::string inner_type = cv_type_of(*inner);
  if (inner_type == "content_block_start") {
    if (const Json* block = json_member(*inner, "content_block")) {
      std::string bt = cv_type_of(*block);
      if (bt == "tool_use") {
        std::string name = tool_use_name(*block).value_or(std::string(kUnknown));
        std::string id = resolve_tool_use_id(*block, index).value_or(std::string(kUnknown));
        auto input = tool_use_input(*block);
        if (index) record_tool_block(s, turn_id, *index, id);
        record_tool_name(s, id, name);
        if (input) record_tool_input(s, id, *input);
        record_tool_call(s, turn_id, id, name, input);
        // A question tool also gives a plain start here. The question itself is built in
        // `start_tool_call`, from a line that carries the input whole.
        return ToolStarted{s.workspace_id, id, name, input};
      }
      if (bt == "tool_result") {
        auto id = resolve_tool_result_id(s, turn_id, *block, index);
        if (!id || id->empty()) return std::nullopt;
        // Tied before the content is looked at: if the block starts without content, the text
        // deltas at this index are then sent as output of the right call.
        if (index) record_tool_block(s, turn_id, *index, *id);
        const Json* content = cv_result_content(*block);
        if (!content) return std::nullopt;
        return settle_tool_result(s, turn_id, *id, tool_output_text(*content), cv_error_flag(*block), index);
      }
    }
  }
  const Json* delta = json_member(*inner, "delta");
  if (inner_type == "content_block_delta" && delta && cv_type_of(*delta) == "input_json_delta") {
    const Json* pj = json_member(*delta, "partial_json");
    std::string fragment = pj && pj->is_string() ? pj->get<std::string>() : std::string();
    if (auto id = lookup_tool_block(s, turn_id, index)) {
      // Most fragments leave the input unfinished and give no value; the code then falls through
      // and returns none. An update goes out only when the joined text parses.
      if (auto value = append_partial_input(s, *id, fragment))
        return ToolUpdated{s.workspace_id, *id, lookup_tool_name(s, *id), std::move(*value)};
    }
  }
  if (!delta || !cv_has_string_type(*delta)) return std::nullopt;
  std::string dt = cv_type_of(*delta);
  if (dt == "tool_use") {
    const Json* n = json_member(*delta, "name");
    // The name and the input may stand beside the delta instead of in it, so the inner event is
    // tried second.
    if (!n) n = json_member(*inner, "name");
    std::string name = n && n->is_string() ? n->get<std::string>() : std::string(kUnknown);
    std::string id = cv_tool_use_id_keys(*delta).value_or(index ? "tool-block-" + std::to_string(*index)
                                                                 : std::string(kUnknown));
    std::optional<Json> input;
    if (const Json* in = json_member(*delta, "input"))
      input = *in;
    else if (const Json* in2 = json_member(*inner, "input"))
      input = *in2;
    if (index) record_tool_block(s, turn_id, *index, id);
    record_tool_name(s, id, name);
    if (input) record_tool_input(s, id, *input);
    record_tool_call(s, turn_id, id, name, input);
    return ToolStarted{s.workspace_id, id, name, input};
  }
  if (dt == "text_delta") {
    const Json* t = json_member(*delta, "text");
    if (!t || !t->is_string()) return std::nullopt;
    const std::string& text = t->get_ref<const std::string&>();
    // Text at an index that belongs to a tool call is that tool's output. It returns before the
    // merge below, since counting it as answer text would spoil the comparison with the complete
    // message.
    if (auto id = lookup_tool_block(s, turn_id, index)) {
      std::string trimmed(trim_white_space_end(text));
      if (!trimmed.empty()) return ToolOutputDelta{s.workspace_id, *id, std::move(trimmed), lookup_tool_name(s, *id)};
    }
    merge_streamed_turn_text(s, turn_id, text);
    return TextDelta{s.workspace_id, text};
  }
  if (dt == "tool_result") {
    auto id = resolve_tool_result_id(s, turn_id, *delta, index);
    if (!id || id->empty()) return std::nullopt;
    std::optional<std::string> output;
    if (const Json* c = cv_result_content(*delta)) output = tool_output_text(*c);
    return settle_tool_result(s, turn_id, *id, output, cv_error_flag(*delta), index);
  }
  if (dt == "thinking_delta" || dt == "reasoning_delta") {
    auto t = reasoning_delta_text(*delta);
    if (!t) return std::nullopt;
    merge_streamed_reasoning(s, turn_id, *t);
    return ReasoningDelta{s.workspace_id, std::string(*t)};
  }
  return std::nullopt;
}

// Leaves the entry in place, so it can be asked again while the call is open.
// `build_tool_completed_event` is what removes it.
std::optional<std::string> lookup_tool_name(ClaudeSession& s, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto it = s.tables.tool_names.find(id);
  if (it == s.tables.tool_names.end()) return std::nullopt;
  return it->second;
}

namespace {

// Gives the part of a complete block that was not streamed yet and updates the record to match.
// Three cases: the block continues what was streamed, the stream is already at or past the block's
// end, or the two differ.
std::string take_block_delta(engine::ClaudeTurnText& entry, const std::string& text) {
  // What was streamed, of which only the first `kept.size()` bytes are known
  // once the answer is past its cap.
  const std::string_view kept = entry.kept_streamed();
  const size_t streamed = entry.streamed_size();
  // Each complete message is one content block: it is compared with what was
  // streamed since the block before it, never with the whole turn, so a text
  // after a tool call (or one that repeats an earlier block) is sent once.
  const std::string_view t(text);
  // With "Hel" streamed and "Hello" complete, "lo" is returned. With nothing streamed the whole
  // text is. Past the cap only the kept start can be compared, and the rest is cut by length.
  if (t.size() >= streamed && t.substr(0, kept.size()) == kept) {
    std::string delta = text.substr(streamed);
    entry.append(delta);
    // The next complete block is compared only with what is streamed from here on.
    entry.start_stretch();
    return delta;
  }
  const size_t common = std::min(kept.size(), t.size());
  // More was streamed than this block holds, as when "AB" went out before the complete blocks "A"
  // and "B". Only the length of "A" is taken off, so "B" can still be matched.
  if (streamed >= t.size() && kept.substr(0, common) == t.substr(0, common)) {
    entry.take_from_stretch(t.size());
    return std::string();
  }
  // The block does not match the stream, so it is sent in full; a repeated text is preferred to a
  // lost one.
  entry.append(text);
  entry.start_stretch();
  return text;
}

}  // namespace

// The index operator makes an empty record for a turn seen for the first time, for which the whole
// text then counts as new.
std::string take_message_delta(ClaudeSession& s, const std::string& turn_id, const std::string& text) {
  return take_block_delta(s.tables.turn_text[turn_id], text);
}

std::string take_reasoning_delta(ClaudeSession& s, const std::string& turn_id, const std::string& text) {
  return take_block_delta(s.tables.turn_reasoning[turn_id], text);
}

void merge_streamed_turn_text(ClaudeSession& s, const std::string& turn_id, std::string_view fragment) {
  if (fragment.empty()) return;
  // Streamed fragments follow one another: they are appended. (An overlap
  // merge would fold "Hel" + "lo" into "Helo", and the complete message that
  // follows would then be sent again in full.)
  s.tables.turn_text[turn_id].append(fragment);
}

// Reasoning has its own record, because it is streamed between pieces of the answer and would
// break the comparison of the text.
void merge_streamed_reasoning(ClaudeSession& s, const std::string& turn_id, std::string_view fragment) {
  if (!fragment.empty()) s.tables.turn_reasoning[turn_id].append(fragment);
}

// True for a line that can send an event before the returned one: an "assistant" line may send its
// reasoning first, and the three searches are those `emit_usage_from_line` uses. It may be true
// for a line that sends nothing.
bool line_may_emit_first(const Json& line) {
  const Json* t = json_member(line, "type");
  if (t && t->is_string() && *t == "assistant") return true;
  return find_context_window_object(line) || find_message_usage_object(line) || find_usage_object(line);
}

std::optional<Json> append_partial_input(ClaudeSession& s, const std::string& id, const std::string& fragment) {
  if (id.empty() || fragment.empty()) return std::nullopt;
  // The fragments gather here under the call's id until `forget_tool_input` removes them.
  std::string& acc = s.tables.partial_inputs[id];
  // An input that streams on past the cap is no longer kept or parsed.
  if (!append_capped(acc, fragment, engine::kTurnLineCap)) return std::nullopt;
  // Only a text that ends a JSON object can be a whole input: the others are
  // not parsed, so a long input does not cost a full parse per fragment.
  if (!trim_white_space_end(acc).ends_with('}')) return std::nullopt;
  // A closing brace does not prove that the object is whole: {"a":{"b":1} ends in one but still
  // lacks the outer brace. Parsing without exceptions gives a discarded value for it, and the next
  // fragment is awaited.
  Json value = Json::parse(acc, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Ends a call: its name and input move from the tables into the event and its remaining records
// are dropped. A second completion of the same id would therefore have neither name nor input, so
// anything that needs them must read them first.
std::optional<EngineEvent> build_tool_completed_event(ClaudeSession& s, const std::string& id,
                                                      std::optional<std::string> output,
                                                      std::optional<std::string> error) {
  if (id.empty()) return std::nullopt;
  std::optional<std::string> name;
  if (auto it = s.tables.tool_names.find(id); it != s.tables.tool_names.end()) {
    name = std::move(it->second);
    s.tables.tool_names.erase(it);
  }
  std::optional<Json> input;
  if (auto it = s.tables.tool_inputs.find(id); it != s.tables.tool_inputs.end()) {
    input = std::move(it->second);
    s.tables.tool_inputs.erase(it);
  }
  drop_tool_call_records(s, id);
  forget_tool_input(s, id);
  std::optional<Json> out;
  if (output) {
    // With a known input the output is wrapped as {"_input":...,"_output":...}, and without one it
    // is a plain string. A call that ends without output carries neither.
    if (input) {
      Json o = Json::object();
      o["_input"] = std::move(*input);
      o["_output"] = std::move(*output);
      out = std::move(o);
    } else {
      out = Json(std::move(*output));
    }
  }
  return ToolCompleted{s.workspace_id, id, std::move(name), std::move(error), std::move(out)};
}

namespace {

// The error of a refused call's item: the refusal in `claude`'s words.
std::string refusal_error_text(std::string_view raw_error) {
  std::string_view t = trim_white_space(raw_error);
  if (t.empty()) return std::string(kBlockedCallError);
  return std::string(t);
}

}  // namespace

// A call the user approved in this turn that `claude` refused once more: its
// item fails with the refusal instead of asking again (a grant the command
// line does not honour would otherwise ask for ever).
std::optional<EngineEvent> refused_after_approval(ClaudeSession& s, const std::string& turn_id, const std::string& id,
                                                  const std::string& name, const std::optional<Json>& input,
                                                  const std::string& raw_error) {
  auto it = s.tables.approved_calls.find(turn_id);
  if (it == s.tables.approved_calls.end()) return std::nullopt;
  // The key is made from name and input and not from the id, because a repeated attempt is a new
  // call with a new id.
  const std::string key = approval_call_key(name, input);
  if (std::find(it->second.begin(), it->second.end(), key) == it->second.end()) return std::nullopt;
  return build_tool_completed_event(s, id, std::nullopt, std::string(kRefusedAgainError) + raw_error);
}

// Sorts a refused call by its tool. None means either that it was no refusal this code handles or
// that an approval request went out; in the second case the call's id is in
// `pending_file_approvals`.
std::optional<EngineEvent> map_permission_denied_to_approval(ClaudeSession& s, const std::string& turn_id,
                                                             const std::string& id, const std::string& raw_error) {
  auto name = lookup_tool_name(s, id);
  // The kind of a call is judged by its name, so an unknown call cannot be mapped.
  if (!name) return std::nullopt;
  std::optional<Json> input;
  // Copied, not moved: `build_tool_completed_event` takes the stored input when the call ends.
  if (auto it = s.tables.tool_inputs.find(id); it != s.tables.tool_inputs.end()) input = it->second;
  switch (is_command_execution_tool(input, *name, raw_error)) {
    case RefusedToolClass::Neither:
      return std::nullopt;
    case RefusedToolClass::CommandExecution: {
      // The client cannot approve it: the call's item ends failed with the
      // refusal, and the client is told why.
      if (auto done = build_tool_completed_event(s, id, std::nullopt, refusal_error_text(raw_error)))
        emit_claude_event(s, turn_id, std::move(*done));
      return RawEngineEvent{s.workspace_id, permission_denied_notice(id, *name, raw_error, turn_id),
                            velto::EngineType::Claude};
    }
    case RefusedToolClass::FileChange:
      // The order of the checks matters. A call approved before must fail rather than ask again,
      // and a turn in `unattended_turns` must fail rather than wait for an answer.
      if (auto failed = refused_after_approval(s, turn_id, id, *name, input, raw_error)) return failed;
      if (s.tables.unattended_turns.count(turn_id))
        return build_tool_completed_event(s, id, std::nullopt, std::string(kUnaskedCallError));
      // Recorded before the request is sent, so that an answer finds it and `settle_tool_result`
      // sees that the call stays open.
      s.tables.pending_file_approvals[id] = turn_id;
      emit_claude_event(s, turn_id,
                        engine::ApprovalRequest{s.workspace_id, *name, std::string(kFileApprovalMessage), Json(id),
                                                std::move(input)});
      return std::nullopt;
  }
  return std::nullopt;
}

// Deals with a refusal that arrives as an error line and so names no call. It returns the event
// that should go out before the turn's error, or none if the text is no refusal or the tool is of
// no known class.
std::optional<EngineEvent> gate_ask_user_question(ClaudeSession& s, const std::string& turn_id,
                                                  const std::string& failure_text) {
  if (!is_permission_denied_text(failure_text)) return std::nullopt;
  std::string id, name;
  {
    const auto& calls = s.tables.tool_calls;
    // The error gives no id, so the call started last in this turn is taken as the refused one.
    // Without such a call there is nothing to explain.
    auto it = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& r) { return r.turn_id == turn_id; });
    if (it == calls.rend()) return std::nullopt;
    id = it->tool_use_id;
    name = it->tool_name;
  }
  std::optional<Json> input;
  if (auto it = s.tables.tool_inputs.find(id); it != s.tables.tool_inputs.end()) input = it->second;
  // Builds the notice for either kind of blocked call; `user_input` chooses the texts for a
  // question, otherwise those for a command.
  auto notice = [&](bool user_input) -> EngineEvent {
    Json o = Json::object();
    auto both = [&](const char* camel, const char* snake, const std::string& v) {
      o[camel] = v;
      o[snake] = v;
    };
    o["type"] = "permission_denied";
    o["source"] = "claude_permission_denied";
    both("blockedMethod", "blocked_method",
         user_input ? "item/tool/requestUserInput" : "item/commandExecution/requestApproval");
    both("effectiveMode", "effective_mode", "code");
    both("reasonCode", "reason_code",
         user_input ? "claude_ask_user_question_permission_denied" : "claude_command_execution_permission_denied");
    o["reason"] = user_input
                      ? "Claude denied AskUserQuestion before any approval request reached the GUI."
                      : "Claude blocked a command-execution tool before any recoverable GUI approval request could start.";
    o["suggestion"] =
        user_input ? "Claude default mode remains gated. Use Plan mode when the workflow needs AskUserQuestion or "
                     "other interactive clarification."
                   : "Claude default mode cannot recover blocked Bash/command tools through the GUI approval bridge "
                     "yet. Retry in full-access or rewrite the action to use supported file tools.";
    both("requestId", "request_id", id);
    both("toolName", "tool_name", name);
    both("rawError", "raw_error", failure_text);
    return RawEngineEvent{s.workspace_id, std::move(o), velto::EngineType::Claude};
  };
  // The same order as in `map_permission_denied_to_approval`, but the request is returned and
  // `cv_error` sends it.
  auto file_change = [&]() -> EngineEvent {
    if (auto failed = refused_after_approval(s, turn_id, id, name, input, failure_text)) return std::move(*failed);
    if (s.tables.unattended_turns.count(turn_id)) {
      if (auto done = build_tool_completed_event(s, id, std::nullopt, std::string(kUnaskedCallError)))
        return std::move(*done);
    }
    s.tables.pending_file_approvals[id] = turn_id;
    return engine::ApprovalRequest{s.workspace_id, name, std::string(kFileApprovalMessage), Json(id), input};
  };
  // A call the client cannot approve: the notice goes out and the call's item
  // ends failed with the refusal, before the turn's end.
  auto blocked = [&](bool user_input) -> EngineEvent {
    EngineEvent told = notice(user_input);
    // Sent here, while the notice is returned, so the client sees the call fail before it reads
    // why.
    if (auto done = build_tool_completed_event(s, id, std::nullopt, refusal_error_text(failure_text)))
      emit_claude_event(s, turn_id, std::move(*done));
    return told;
  };
  auto cls = classify_approval_tool(name);
  if (!cls) return std::nullopt;
  switch (*cls) {
    case ApprovalToolClass::UserInput:
      return blocked(true);
    case ApprovalToolClass::FileChange:
      return file_change();
    case ApprovalToolClass::CommandExecution:
      // A shell command that only handles a single file is treated as a file change, which the
      // client can approve; other commands can only be reported as blocked.
      if (input)
        if (auto cmd = extract_command_text(*input); cmd && is_single_path_file_command(*cmd)) return file_change();
      return blocked(false);
  }
  return std::nullopt;
}

// A request id may come back as a number or as text, so both are brought to the same key: 7 and "
// 7 " both look up "7". Other types give an empty key, which is never pending.
bool is_pending_file_approval(ClaudeSession& s, const Json& request_id) {
  std::string key;
  if (request_id.is_number()) {
    key = request_id.dump();
  } else if (request_id.is_string()) {
    key = std::string(trim_white_space(request_id.get_ref<const std::string&>()));
  }
  if (key.empty()) return false;
  return s.tables.pending_file_approvals.count(key) > 0;
}

// The table is keyed by request, so the turn has to be looked for among the values.
bool has_pending_file_approval(ClaudeSession& s, const std::string& turn_id) {
  for (const auto& [req, turn] : s.tables.pending_file_approvals)
    if (turn == turn_id) return true;
  return false;
}

// Ends a turn for the session: open requests are settled first, then the turn's entries leave each
// table below. Other turns keep theirs, so closing one turn does not disturb another.
void close_claude_turn(ClaudeSession& s, const std::string& turn_id) {
  // What the turn asked and what was answered is settled now.
  std::vector<std::string> settled = pending_claude_requests(s, &turn_id);
  for (const auto& [key, turn] : s.tables.answered_approvals)
    if (turn == turn_id) settled.push_back(key);
  // Must run before the erasing below, since the list was gathered from entries that are about to
  // go.
  settle_claude_requests(s, settled);
  s.tables.approved_calls.erase(turn_id);
  s.tables.unattended_turns.erase(turn_id);
  s.tables.turn_text.erase(turn_id);
  s.tables.turn_reasoning.erase(turn_id);
  // These tables are keyed by request and not by turn, so they are searched by value.
  std::erase_if(s.tables.pending_questions, [&](const auto& e) { return e.second == turn_id; });
  std::erase_if(s.tables.pending_file_approvals, [&](const auto& e) { return e.second == turn_id; });
  s.tables.approval_resolutions.erase(turn_id);
  s.tables.approval_grants.erase(turn_id);
  s.tables.turn_session_grants.erase(turn_id);
  std::erase_if(s.tables.answered_approvals, [&](const auto& e) { return e.second == turn_id; });
}

void record_context_tokens(ClaudeSession& s, int64_t tokens) {
  // A negative number is ignored and the last good one stays.
  if (tokens >= 0) s.tables.last_context_tokens = tokens;
}

}  // namespace velto::claude
