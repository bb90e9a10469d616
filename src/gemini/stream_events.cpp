/*
 * Classifies one JSON value of the `gemini` stream at a time and pulls the usable text, ids, tool
 * calls and thoughts out of many differently shaped lines. Classification goes from item wrappers
 * over exact type words to loose word fragments, and the extractors look at named fields before
 * they search nested values down to a fixed depth. The turn loop asks each line first for a
 * session id (until it has one), then for tool calls, then for its event, and for thoughts when
 * that event is no reasoning. The only state kept between lines is the caller's
 * GeminiToolCallStates, so one turn must pass the same map for all its lines.
 */
#include "gemini/stream_events.hpp"

#include "common/text.hpp"
#include "gemini/json_text.hpp"

#include <array>

namespace velto::gemini {

namespace {

using engine::ReasoningDelta;
using engine::TextDelta;
using engine::ToolCompleted;
using engine::ToolStarted;
using engine::TurnCompleted;
using engine::TurnError;

// Entries are lower case because they are compared with the trimmed, lower-cased type. The empty
// entry matches nothing: gs_is_item_wrapper skips it.
constexpr std::array<std::string_view, 10> kItemWrapperTypes{
    "response_item",          "response.item",              "response_item_added",
    "response.output_item.added", "response_output_item_added", "response.output_item.delta",
    "response_output_item_delta", "response.output_item.done",  "response_output_item_done",
    ""};

// Compared with the lower-cased type after the exact words have had their turn, so "Result" or
// "DONE" ends a turn as well as "result" does.
constexpr std::array<std::string_view, 9> kCompletionWords{
    "done", "final", "result", "complete", "completed", "turn.complete", "turn_completed", "response_complete",
    "response.completed"};

bool gs_is_item_wrapper(const std::string& l) {
  for (auto w : kItemWrapperTypes)
    if (!w.empty() && l == w) return true;
  // Spellings outside the list still count when both words occur, as in "response.item.started".
  return l.find("response") != std::string::npos && l.find("item") != std::string::npos;
}

bool gs_one_of(std::string_view t, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (t == w) return true;
  return false;
}

bool gs_contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The role of a message event, lower-cased (the empty text when absent or no string).
std::string gs_role(const Json& v) {
  const Json* role = gj_member(v, "role");
  if (!role || !role->is_string()) return {};
  return ascii_lower(role->get_ref<const std::string&>());
}

// No text gives no event, so callers can return this directly without testing the extraction
// first.
std::optional<EngineEvent> gs_text(const std::string& ws, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return EngineEvent(TextDelta{ws, std::move(*text)});
}

std::optional<EngineEvent> gs_reasoning(const std::string& ws, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return EngineEvent(ReasoningDelta{ws, std::move(*text)});
}

// A message-like value: reasoning when it is marked as a thought, else text.
std::optional<EngineEvent> gs_message_like(const std::string& ws, const Json& item, const std::string& role) {
  if (is_gemini_thought_part(item, role)) return gs_reasoning(ws, extract_gemini_reasoning_text(item));
  return gs_text(ws, extract_gemini_event_text(item));
}

EngineEvent gs_error_event(const std::string& ws, const Json& event) {
  auto message = gemini_first_non_empty_str(event, {"error", "message"});
  // When neither field gives a message, the whole event goes out as compact JSON, so the error
  // still says something.
  return TurnError{ws, message ? *message : gj_compact(event), std::nullopt};
}

std::optional<EngineEvent> gs_tool_use(const std::string& ws, const Json& event) {
  auto id = gemini_first_non_empty_str(event, {"tool_id", "toolId", "id"});
  // A start without an id is dropped: the id is what ties a later result to this call.
  if (!id) return std::nullopt;
  ToolStarted t;
  t.workspace_id = ws;
  t.tool_id = std::move(*id);
  t.tool_name = gemini_first_non_empty_str(event, {"tool_name", "toolName", "name"}).value_or("tool");
  if (const Json* input = gj_first_present(event, {"parameters", "args", "input"})) t.input = *input;
  return EngineEvent(std::move(t));
}

std::optional<EngineEvent> gs_tool_result(const std::string& ws, const Json& event) {
  auto id = gemini_first_non_empty_str(event, {"tool_id", "toolId", "id"});
  if (!id) return std::nullopt;
  ToolCompleted t;
  t.workspace_id = ws;
  t.tool_id = std::move(*id);
  // The status only fills in for a missing error text: "failed" alone gives "Tool execution
  // failed", while a given "error" or "message" is kept as it stands.
  std::string status = ascii_lower(gj_string_or_empty(gj_member(event, "status")));
  t.error = gemini_first_non_empty_str(event, {"error", "message"});
  if (!t.error && (gs_contains(status, "fail") || gs_contains(status, "error"))) t.error = "Tool execution failed";
  if (const Json* out = gj_first_present(event, {"output", "result", "response"})) t.output = *out;
  // The name stays unset when the line has none. The turn loop then fills it in from the start
  // that had the same tool id.
  if (const Json* name = gj_member(event, "tool_name"); name && name->is_string()) t.tool_name = name->get<std::string>();
  return EngineEvent(std::move(t));
}

}  // namespace

// ---------------------------------------------------------------- classification

std::optional<EngineEvent> parse_gemini_stream_event(const std::string& ws, const Json& event) {
  const Json* type = gj_member(event, "type");
  if (!type || !type->is_string()) return std::nullopt;
  // Two forms are used below: the type as sent for the exact words, the trimmed lower-case one for
  // wrappers, completion words and fragments. "Text" thus misses the exact list but is still read
  // as text through the fragment "text".
  const std::string& t = type->get_ref<const std::string&>();
  const std::string l = ascii_lower(trim_white_space(t));

  // Item wrappers: the item is classified on its own, or read as a message.
  if (!l.empty() && gs_is_item_wrapper(l)) {
    const Json* found =
        gj_first_present(event, {"payload", "item", "output_item", "outputItem", "message", "part", "data", "response"});
    // Without any of these members the event stands in as its own item, for wrappers that carry
    // role and content directly.
    const Json& item = found ? *found : event;
    bool done = false;
    if (const Json* it = gj_member(item, "type"); it && it->is_string()) {
      std::string il = ascii_lower(trim_white_space(it->get_ref<const std::string&>()));
      // Recursing only into a different type keeps an event that is its own item from calling
      // itself without end. An item that yields nothing here is still tried as a message below.
      if (!il.empty() && il != l)
        if (auto r = parse_gemini_stream_event(ws, item)) return r;
    }
    std::string role;
    if (const Json* r = gj_member(item, "role"); r && r->is_string() && !r->get_ref<const std::string&>().empty()) {
      role = ascii_lower(r->get_ref<const std::string&>());
      // Echoed user and system items must not be sent as the model's answer, so the message
      // reading is skipped for them.
      if (role == "system" || role == "user") done = true;
    }
    if (!done)
      if (auto r = gs_message_like(ws, item, role)) return r;
  }

  // Exact type words decide.
  if (gs_one_of(t, {"text", "text_delta", "content_delta", "message_delta", "output_text_delta", "assistant_message",
                    "assistant_message_delta"}))
    return gs_text(ws, extract_gemini_event_text(event));
  if (gs_one_of(t, {"thought", "thinking", "reasoning", "thought_delta", "thinking_delta", "reasoning_delta"}))
    return gs_reasoning(ws, extract_gemini_reasoning_text(event));
  // Both types drop user and system text. A "gemini" event is then always read as text, while a
  // "message" may turn out to be reasoning through its role, kind, channel or flags.
  if (t == "message" || t == "gemini") {
    std::string role = gs_role(event);
    if (role == "system" || role == "user") return std::nullopt;
    if (t == "gemini") return gs_text(ws, extract_gemini_event_text(event));
    return gs_message_like(ws, event, role);
  }
  if (t == "result") return parse_gemini_result_event(ws, event);
  if (t == "error") return gs_error_event(ws, event);
  if (t == "tool_use") return gs_tool_use(ws, event);
  if (t == "tool_result") return gs_tool_result(ws, event);

  if (l.empty()) return std::nullopt;
  for (auto w : kCompletionWords)
    if (l == w) return parse_gemini_result_event(ws, event);
  // Tested before the text fragments, so a type that holds both, such as "thought_message",
  // becomes reasoning and does not leak into the answer.
  if (gs_contains(l, "reason") || gs_contains(l, "think") || gs_contains(l, "thought"))
    return gs_reasoning(ws, extract_gemini_reasoning_text(event));
  // "content_delta" needs its own test because it contains neither fragment. Only other spellings
  // such as "Content_Delta" get here, as the exact word was handled above.
  if (l == "content_delta" || gs_contains(l, "message") || gs_contains(l, "text"))
    return gs_text(ws, extract_gemini_event_text(event));
  return std::nullopt;
}

std::optional<std::string> extract_gemini_event_text(const Json& value) {
  // Plain string fields win over "content"; the recursive search is used only when neither gives
  // text directly.
  if (auto t = gemini_first_non_empty_str(value, {"delta", "text", "message"})) return t;
  std::optional<std::string> text;
  if (const Json* content = gj_member(value, "content")) {
    // A streamed piece of text keeps its blanks: the command line splits its
    // answer between words, so "hi from " and "stub" make "hi from stub".
    if (content->is_string() && !trim_white_space(content->get_ref<const std::string&>()).empty())
      return content->get<std::string>();
    // Content that is an array or object is searched from depth 0. If it holds no text, the whole
    // value is searched the same way.
    text = extract_gemini_text_delta(*content, 0);
  }
  if (!text) text = extract_gemini_text_delta(value, 0);
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> extract_gemini_text_delta(const Json& value, unsigned depth) {
  // Depths 0 to 4 are read, so text nested more deeply is ignored and the recursion stays bounded.
  if (depth > 4) return std::nullopt;
  if (value.is_string()) return gj_nonblank_text(&value);
  if (value.is_array()) {
    std::string joined;
    bool any = false;
    for (const Json& el : value) {
      // Elements without text leave no blank line: the array ["a", {}, "b"] gives "a" and "b"
      // joined by a single newline.
      auto t = extract_gemini_text_delta(el, depth + 1);
      if (!t) continue;
      if (any) joined += '\n';
      joined += *t;
      any = true;
    }
    if (!any) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    if (auto t = gemini_first_non_empty_str(value, {"delta", "text", "message", "content"})) return t;
    // Unlike an array, an object gives the text of one member only: the first key in this order
    // that yields something. This avoids repeating an answer that is present under two keys.
    for (std::string_view k : {"content", "message", "part", "parts", "result", "output", "response", "data", "payload"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (auto t = extract_gemini_text_delta(*m, depth + 1)) return t;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_gemini_reasoning_text(const Json& value) {
  // Ordinary text comes first, then a summary in the value itself, then its single thought fields,
  // and last the deep search. With {"thought": {"subject": "Plan", "description": "read files"}}
  // the first two find nothing and the third gives "Plan: read files".
  if (auto t = extract_gemini_event_text(value)) return t;
  if (auto t = gemini_thought_summary_text(value)) return t;
  for (std::string_view k : {"thought", "currentThought", "latestThought"}) {
    const Json* m = gj_member(value, k);
    if (!m) continue;
    if (auto t = gemini_thought_summary_text(*m)) return t;
  }
  return extract_gemini_thoughts(value, 0);
}

EngineEvent parse_gemini_result_event(const std::string& ws, const Json& event) {
  std::optional<std::string> status;
  if (auto s = gj_nonblank_text(gj_member(event, "status"))) status = ascii_lower(*s);
  const Json* error = gj_member(event, "error");
  // Either sign is enough: a non-null "error" fails the turn even when the status says "success",
  // and a failing status needs no "error".
  bool failed = (status && (*status == "error" || *status == "failed" || *status == "canceled" ||
                            *status == "cancelled")) ||
                (error && !error->is_null());
  if (failed) {
    std::optional<std::string> message;
    if (error) message = extract_gemini_text_delta(*error, 0);
    if (!message) message = gj_nonblank_text(gj_member(event, "message"));
    // The last resort names the status if there is one, for example "Gemini result status:
    // canceled".
    if (!message)
      message = status ? "Gemini result status: " + *status : std::string("Gemini returned an error result.");
    return TurnError{ws, std::move(*message), std::nullopt};
  }
  std::optional<std::string> text;
  // Any string is taken here, even an empty one, and it stops the search in "response" and
  // "result".
  if (const Json* t = gj_member(event, "text"); t && t->is_string()) text = t->get<std::string>();
  if (!text)
    if (const Json* r = gj_member(event, "response")) text = extract_gemini_text_delta(*r, 0);
  if (!text)
    if (const Json* r = gj_member(event, "result")) text = extract_gemini_text_delta(*r, 0);
  // The text found is put at the top level, where the turn loop can read it when no deltas made up
  // a reply; the original event stays under "raw". Without text the event itself is the result.
  if (text) return TurnCompleted{ws, Json{{"raw", event}, {"text", *text}}};
  return TurnCompleted{ws, event};
}

std::optional<std::string> extract_gemini_session_id(const Json& value, unsigned depth) {
  if (depth > 3) return std::nullopt;
  if (value.is_array()) {
    for (const Json& el : value)
      if (auto id = extract_gemini_session_id(el, depth + 1)) return id;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // A refused candidate such as "pending" does not end the search: the "session" object and the
  // nested members are still tried.
  if (auto c = gemini_first_non_empty_str(value, {"session_id", "sessionId"}))
    if (auto id = accept_gemini_session_id(*c)) return id;
  // A bare "id" is trusted as a session id only inside "session"; elsewhere it may belong to
  // something else, such as a tool call.
  if (const Json* session = gj_member(value, "session"); session && session->is_object())
    if (auto c = gemini_first_non_empty_str(*session, {"session_id", "sessionId", "id"}))
      if (auto id = accept_gemini_session_id(*c)) return id;
  if (depth < 3) {
    for (std::string_view k : {"result", "payload", "data", "message", "event", "metadata", "thread", "turn"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (auto id = extract_gemini_session_id(*m, depth + 1)) return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> accept_gemini_session_id(std::string_view candidate) {
  auto t = trim_white_space(candidate);
  // "pending" is the placeholder the turn sends in its first SessionStarted, before the real id is
  // known.
  if (t.empty() || equals_ascii_ignore_case(t, "pending")) return std::nullopt;
  // Separators and ".." are refused so that an id cannot be read as a path.
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos ||
      t.find("..") != std::string_view::npos)
    return std::nullopt;
  // The id may later reach the command line after "--resume": never an
  // option, never a truncated text.
  if (t.front() == '-' || t.find('\0') != std::string_view::npos) return std::nullopt;
  // The ends are already trimmed, so this looks for white space inside the id. Two- and three-byte
  // UTF-8 sequences are decoded, for example E2 80 83 to U+2003, which is refused. Four-byte ones
  // need no decoding, since Unicode has no white space above U+FFFF; they pass byte by byte as
  // U+FFFD.
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      // Decode enough to test for white space; invalid bytes are not white space.
      if ((c & 0xE0) == 0xC0 && i + 1 < t.size()) {
        cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(t[i + 1]) & 0x3F);
        len = 2;
      } else if ((c & 0xF0) == 0xE0 && i + 2 < t.size()) {
        cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(t[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(t[i + 2]) & 0x3F);
        len = 3;
      } else {
        cp = 0xFFFD;
      }
    }
    if (is_unicode_white_space(cp)) return std::nullopt;
    i += len;
  }
  return std::string(t);
}

// ---------------------------------------------------------------- tool calls

const Json* find_gemini_tool_calls(const Json& value, unsigned depth) {
  // Depths 0 to 6 are searched. The pointer returned points into the given value, so it is good
  // only while that value lives unchanged.
  if (depth >= 7) return nullptr;
  if (value.is_object()) {
    for (std::string_view k : {"toolCalls", "tool_calls"}) {
      const Json* a = gj_member(value, k);
      // An empty array does not count, so a filled one further down can still be found.
      if (a && a->is_array() && !a->empty()) return a;
    }
    for (std::string_view k : {"message", "messages", "item", "items", "content", "data", "payload", "result",
                               "response", "event", "turn"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (const Json* found = find_gemini_tool_calls(*m, depth + 1)) return found;
    }
    // The usual containers were tried first so that they win; now every member is searched,
    // whatever its name.
    for (const auto& [k, v] : value.items())
      if (const Json* found = find_gemini_tool_calls(v, depth + 1)) return found;
    return nullptr;
  }
  if (value.is_array()) {
    // From the back, so that in a list of messages the latest one with calls is used.
    for (auto it = value.rbegin(); it != value.rend(); ++it)
      if (const Json* found = find_gemini_tool_calls(*it, depth + 1)) return found;
  }
  return nullptr;
}

std::vector<EngineEvent> parse_gemini_tool_call_event(const std::string& ws, const Json& event,
                                                      GeminiToolCallStates& states) {
  std::vector<EngineEvent> out;
  const Json* calls = find_gemini_tool_calls(event, 0);
  if (!calls) return out;
  size_t position = 0;
  for (const Json& c : *calls) {
    // Counted before the check for an object, so skipped elements also take a number and the
    // made-up ids below follow the place in the array.
    ++position;
    if (!c.is_object()) continue;
    // A second element without an id becomes "gemini-tool-call-2". The id is the key into the
    // states, so a repeated report matches its earlier one only if the call keeps its place.
    std::string tool_id = gemini_first_non_empty_str(c, {"id", "toolId", "tool_use_id", "toolUseId", "callId", "call_id"})
                              .value_or("gemini-tool-call-" + std::to_string(position));
    std::string tool_name = gemini_first_non_empty_str(c, {"displayName", "name", "toolName", "tool"}).value_or("tool");
    std::optional<Json> input;
    if (const Json* i = gj_first_present(c, {"args", "input", "parameters", "arguments"})) input = *i;
    std::optional<Json> result;
    // A null "result" must not count as one, because having a result is enough to finish the call.
    if (const Json* r = gj_member(c, "result"); r && !r->is_null())
      result = *r;
    else if (const Json* o = gj_first_present(c, {"output", "response"}))
      result = *o;
    auto display = gemini_first_non_empty_str(c, {"resultDisplay", "result_display", "display"});
    if (!result && display) result = Json(*display);
    std::optional<std::string> status;
    if (auto s = gemini_first_non_empty_str(c, {"status", "phase", "state"})) status = ascii_lower(*s);
    bool terminal = status && gs_one_of(*status, {"done", "error", "failed", "success", "failure", "complete",
                                                  "canceled", "completed", "succeeded", "cancelled"});
    bool failed_status = status && (gs_contains(*status, "fail") || gs_contains(*status, "error"));
    // For the two time fields being there is enough, while the flags must also hold a true value.
    bool ended = gj_member(c, "endedAt") || gj_member(c, "completedAt") ||
                 gemini_json_flag(gj_first_present(c, {"completed", "isCompleted", "done"}));
    bool finished = ended || terminal || result.has_value();
    std::optional<std::string> error = gemini_first_non_empty_str(c, {"error", "message"});
    if (!error && failed_status) error = "Tool execution failed";
    std::optional<Json> output;
    // The completion carries the input too when it is known: input {"path": "a"} and result "ok"
    // give {"_input": {"path": "a"}, "_output": "ok"}. Without an input the result goes out bare.
    if (!input)
      output = result;
    else if (result)
      output = Json{{"_input", *input}, {"_output", *result}};
    else if (error)
      output = Json{{"_input", *input}};

    GeminiToolCallState& state = states[tool_id];
    // A call first seen when already finished gives both events from one line, the start before
    // the completion.
    if (!state.started) {
      out.push_back(ToolStarted{ws, tool_id, tool_name, input});
      state.started = true;
    }
    if (!finished) continue;
    // The signature covers error, output and status. A finished call repeated unchanged on later
    // lines is reported once; if its output grows or its status changes, a new completion goes
    // out.
    Json sig = Json::object();
    sig["error"] = error ? Json(*error) : Json(nullptr);
    sig["output"] = output ? *output : Json(nullptr);
    sig["status"] = status ? Json(*status) : Json(nullptr);
    std::string signature = gj_compact(sig);
    if (state.last_completion == signature) continue;
    state.last_completion = signature;
    out.push_back(ToolCompleted{ws, tool_id, tool_name, error, output});
  }
  return out;
}

// ---------------------------------------------------------------- thoughts

bool is_gemini_reasoning_word(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (t.empty()) return false;
  return gs_contains(t, "reason") || gs_contains(t, "think") || gs_contains(t, "thought");
}

bool gemini_json_flag(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // The JSON library calls unsigned numbers integers too, so they are left to the next branch.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>() != 0;
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    // Numbers beyond the signed 64-bit range count as false instead of wrapping round.
    return u != 0 && u <= static_cast<uint64_t>(INT64_MAX);
  }
  if (value->is_string()) {
    std::string t = ascii_lower(trim_white_space(value->get_ref<const std::string&>()));
    return t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return false;
}

bool is_gemini_thought_part(const Json& part, std::string_view role) {
  if (is_gemini_reasoning_word(role)) return true;
  for (std::string_view k : {"kind", "channel"}) {
    const Json* m = gj_member(part, k);
    if (m && m->is_string() && is_gemini_reasoning_word(m->get_ref<const std::string&>())) return true;
  }
  const Json* is_thought = gj_member(part, "isThought");
  // The second spelling is read only when the first is absent, so "isThought": false is not
  // overruled by "is_thought": true.
  if (!is_thought) is_thought = gj_member(part, "is_thought");
  if (gemini_json_flag(is_thought)) return true;
  const Json* is_reasoning = gj_member(part, "isReasoning");
  if (!is_reasoning) is_reasoning = gj_member(part, "is_reasoning");
  return gemini_json_flag(is_reasoning);
}

std::optional<std::string> gemini_thought_summary_text(const Json& thought) {
  if (!thought.is_object()) return std::nullopt;
  auto heading = gemini_first_non_empty_str(thought, {"subject", "title"});
  auto body = gemini_first_non_empty_str(thought, {"description", "detail", "text", "message"});
  // A subject "Plan" with the description "read files" gives "Plan: read files"; with only one of
  // the two, that one stands alone.
  if (heading && body) return *heading + ": " + *body;
  if (heading) return heading;
  return body;
}

std::optional<std::string> extract_gemini_thoughts(const Json& value, unsigned depth) {
  // Same depth limit and search order as find_gemini_tool_calls, with the thought fields of each
  // object looked at before its members.
  if (depth >= 7) return std::nullopt;
  if (value.is_object()) {
    if (const Json* thoughts = gj_member(value, "thoughts"); thoughts && thoughts->is_array() && !thoughts->empty()) {
      // Starts at the last entry, so the newest thought that has a summary is the one returned.
      for (auto it = thoughts->rbegin(); it != thoughts->rend(); ++it)
        if (auto t = gemini_thought_summary_text(*it)) return t;
    }
    for (std::string_view k : {"thought", "currentThought", "latestThought"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (auto t = gemini_thought_summary_text(*m)) return t;
    }
    for (std::string_view k : {"message", "messages", "item", "items", "content", "data", "payload", "result",
                               "response", "event", "turn"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (auto t = extract_gemini_thoughts(*m, depth + 1)) return t;
    }
    for (const auto& [k, v] : value.items())
      if (auto t = extract_gemini_thoughts(v, depth + 1)) return t;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (auto it = value.rbegin(); it != value.rend(); ++it)
      if (auto t = extract_gemini_thoughts(*it, depth + 1)) return t;
  }
  return std::nullopt;
}

std::vector<std::string> collect_gemini_turn_reasoning(const std::vector<GeminiHistoryMessage>& messages,
                                                       size_t earlier_user_messages) {
  std::vector<std::string> out;
  size_t users = 0;
  for (const auto& m : messages) {
    if (equals_ascii_ignore_case(m.role, "user")) {
      // Only the turn's own exchange: after its own user message, up to the next one.
      if (++users > earlier_user_messages + 1) break;
      continue;
    }
    // Skips what comes before the turn's own user message, and every record in the exchange that
    // is not reasoning.
    if (users != earlier_user_messages + 1 || !equals_ascii_ignore_case(m.kind, "reasoning")) continue;
    auto t = trim_white_space(m.text);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace velto::gemini
