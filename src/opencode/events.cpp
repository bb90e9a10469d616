/*
 * Translates the JSON events of an `opencode` run into engine events and pulls text, tool output
 * and session ids out of them. The parser branches on the exact `type` first, then on words inside
 * it, and passes on as raw events those it cannot place. A field may sit at the top level, in
 * `part` or in `part.state`, so small lookup helpers try the places in a fixed order and treat a
 * missing or wrongly typed one as absent. OpenCodeSteps alone keeps state between calls and must
 * see the events in stream order.
 */
#include "opencode/events.hpp"

#include "common/text.hpp"

namespace velto::opencode {

namespace {

using namespace velto::engine;

// The member `key` of an object value, whatever its type; null when absent.
const Json* oc_member(const Json* value, const char* key) {
  // Taking null lets lookups be chained: the `state` of a missing `part` is simply null. The
  // result points into `value`, so it is good only while that JSON lives unchanged.
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The text at `key`: present only when the member is a string.
std::optional<std::string_view> oc_text_at(const Json* value, const char* key) {
  const Json* m = oc_member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  // This is a view of the string inside the JSON, not a copy; whatever outlives the event must
  // copy it first.
  return std::string_view(m->get_ref<const std::string&>());
}

// A signed 64-bit integer member; floats, larger integers and other types are absent.
std::optional<int64_t> oc_int_at(const Json* value, const char* key) {
  const Json* m = oc_member(value, key);
  if (!m) return std::nullopt;
  // is_number_integer() is also true for unsigned values, hence the second test. A parsed -5 is
  // taken here and a parsed 5 below, while 5.0 is a float and counts as absent.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// The first present member among `keys` of the given values, in order.
std::optional<Json> oc_first_value(std::initializer_list<std::pair<const Json*, const char*>> sources) {
  // A member holding JSON null counts as present and ends the search, so a null in an earlier
  // place hides a value in a later one.
  for (const auto& [value, key] : sources)
    if (const Json* m = oc_member(value, key)) return *m;
  return std::nullopt;
}

std::optional<std::string> oc_first_string(std::initializer_list<std::pair<const Json*, const char*>> sources) {
  // A member that is not a string is passed over here, but an empty string is accepted and
  // returned.
  for (const auto& [value, key] : sources)
    if (auto t = oc_text_at(value, key)) return std::string(*t);
  return std::nullopt;
}

// The three places a tool event may keep its fields. The pointers lead into the event, which must
// outlive the view, and `part` and `state` are null when missing. `part` must stay declared before
// `state`, because members are initialised in that order and `state` is looked up through `part`.
struct OcToolView {
  const Json* event;
  const Json* part;
  const Json* state;
  explicit OcToolView(const Json& e) : event(&e), part(oc_member(&e, "part")), state(oc_member(part, "state")) {}
};

std::string oc_status_word(const OcToolView& v) {
  // With no status anywhere the word is "started", which classify_opencode_status_word does not
  // count as finished. Lower-casing is needed because that function compares with lower-case
  // words.
  auto s = first_non_empty_str(
      {oc_text_at(v.event, "status"), oc_text_at(v.state, "status"), oc_text_at(v.part, "status")});
  return ascii_lower(s ? *s : std::string("started"));
}

std::optional<std::string> oc_tool_use_name(const OcToolView& v) {
  return first_non_empty_str({oc_text_at(v.event, "name"), oc_text_at(v.event, "tool_name"),
                              oc_text_at(v.part, "name"), oc_text_at(v.part, "tool_name"),
                              oc_text_at(v.part, "tool"), oc_text_at(v.state, "name")});
}

std::optional<std::string> oc_tool_id(const OcToolView& v) {
  // The order decides when several ids are present: a part with "id" p1 and "callID" c9 gives p1,
  // unless the event itself carries an id.
  return first_non_empty_str({oc_text_at(v.event, "tool_id"), oc_text_at(v.event, "id"), oc_text_at(v.part, "id"),
                              oc_text_at(v.part, "callID"), oc_text_at(v.part, "callId"),
                              oc_text_at(v.part, "call_id"), oc_text_at(v.part, "toolCallID"),
                              oc_text_at(v.state, "id")});
}

std::optional<Json> oc_tool_output(const OcToolView& v) {
  if (const Json* out = oc_member(v.event, "output")) return *out;
  return oc_first_value({{v.event, "result"}, {v.part, "output"}, {v.state, "output"}});
}

EngineEvent oc_turn_error(const std::string& workspace_id, const Json& event) {
  std::optional<std::string> chosen;
  // Text in `error` comes first, then `message`, then the message inside an `error` object, then
  // the one in its `data`. So an event whose `error` is {"data":{"message":"quota"}} reports
  // "quota".
  if (auto e = oc_text_at(&event, "error"))
    chosen = std::string(*e);
  else if (auto m = oc_text_at(&event, "message"))
    chosen = std::string(*m);
  else if (const Json* e = oc_member(&event, "error")) {
    if (auto m = oc_text_at(e, "message"))
      chosen = std::string(*m);
    else if (auto dm = oc_text_at(oc_member(e, "data"), "message"))
      chosen = std::string(*dm);
  }
  std::string message = chosen ? std::string(trim_white_space(*chosen)) : std::string();
  // A blank text that was chosen is not replaced by a later source; it ends in the general
  // message, so a turn error never goes out with empty text.
  if (message.empty()) message = std::string(kUnknownOpenCodeError);
  std::optional<std::string> code;
  if (auto c = oc_text_at(&event, "code")) code = std::string(*c);
  return TurnError{workspace_id, std::move(message), std::move(code)};
}

// A snake_case count, or the camelCase one only when the snake_case member is missing.
std::optional<int64_t> oc_usage_count(const Json& event, const char* snake, const char* camel) {
  // Presence decides, not type: with "input_tokens" null and "inputTokens" 7 the count is absent,
  // not 7.
  if (oc_member(&event, snake)) return oc_int_at(&event, snake);
  return oc_int_at(&event, camel);
}

std::optional<std::string_view> oc_step_reason(const Json& event) {
  auto reason = oc_text_at(&event, "reason");
  if (!reason) reason = oc_text_at(oc_member(&event, "part"), "reason");
  return reason;
}

std::optional<EngineEvent> oc_step_finish(const std::string& workspace_id, const Json& event) {
  // Just these four reasons end the turn. Another one, such as "tool-calls", means more steps may
  // follow, so the event is read for its token counts instead.
  if (auto r = oc_step_reason(event); r && (*r == "completed" || *r == "complete" || *r == "stop" || *r == "done"))
    return TurnCompleted{workspace_id, event};
  return opencode_step_usage(workspace_id, event);
}

}  // namespace

std::optional<EngineEvent> opencode_step_usage(const std::string& workspace_id, const Json& event) {
  const Json* part = oc_member(&event, "part");
  const Json* tokens = oc_member(part, "tokens");
  UsageUpdate u;
  u.workspace_id = workspace_id;
  u.input_tokens = oc_int_at(tokens, "input");
  u.output_tokens = oc_int_at(tokens, "output");
  u.cached_input_tokens = oc_int_at(oc_member(tokens, "cache"), "read");
  // With no count at all there is no event, but a single 0 is enough to send one. This differs
  // from the `usage` type, which gives an update even when its counts are all absent.
  if (!u.input_tokens && !u.output_tokens && !u.cached_input_tokens) return std::nullopt;
  return u;
}

namespace {

EngineEvent oc_tool_use(const std::string& workspace_id, const Json& event) {
  OcToolView v(event);
  std::string status = oc_status_word(v);
  std::string name = oc_tool_use_name(v).value_or("unknown");
  std::string id = oc_tool_id(v).value_or("tool-1");
  auto input = oc_first_value({{v.event, "input"}, {v.part, "input"}, {v.state, "input"}});
  // Until the status word says finished the call is reported as started, and output it already
  // carries is left out; parse_opencode_tool_event reads that part.
  if (!classify_opencode_status_word(status)) return ToolStarted{workspace_id, std::move(id), std::move(name), std::move(input)};
  auto output = oc_tool_output(v);
  auto error = oc_first_string({{v.event, "error"}, {v.part, "error"}, {v.state, "error"}});
  std::optional<Json> shown;
  if (input) {
    Json wrapped = Json::object();
    // Input and output travel together in one value: input {"a":1} without output becomes
    // {"_input":{"a":1},"_output":null}. When there is no input, the output goes out unwrapped.
    wrapped["_input"] = std::move(*input);
    wrapped["_output"] = output ? std::move(*output) : Json(nullptr);
    shown = std::move(wrapped);
  } else {
    shown = std::move(output);
  }
  return ToolCompleted{workspace_id, std::move(id), std::move(name), std::move(error), std::move(shown)};
}

// A result event means the call has ended, so no status is read. A name that cannot be found stays
// absent, where oc_tool_use would put "unknown", and the output is passed on without the input
// wrapper.
EngineEvent oc_tool_result(const std::string& workspace_id, const Json& event) {
  OcToolView v(event);
  std::string id = oc_tool_id(v).value_or("tool-1");
  auto name = first_non_empty_str({oc_text_at(v.event, "name"), oc_text_at(v.event, "tool_name"),
                                   oc_text_at(v.part, "name"), oc_text_at(v.state, "name")});
  auto error = oc_first_string({{v.event, "error"}, {v.part, "error"}});
  return ToolCompleted{workspace_id, std::move(id), std::move(name), std::move(error), oc_tool_output(v)};
}

std::optional<EngineEvent> oc_text_event(const std::string& workspace_id, std::optional<std::string> text) {
  // An event of a known text type that holds no text is dropped, not passed on as raw.
  if (!text) return std::nullopt;
  return TextDelta{workspace_id, std::move(*text)};
}

std::optional<std::string> oc_session_id_search(const Json& value, unsigned depth) {
  // The outermost value has depth 0 and values at the limit itself are still searched; the limit
  // bounds the recursion on deeply nested events.
  if (depth > kSessionIdSearchDepth) return std::nullopt;
  if (value.is_object()) {
    for (const char* key : {"session_id", "sessionId", "sessionID"}) {
      auto t = oc_text_at(&value, key);
      if (!t) continue;
      auto trimmed = trim_white_space(*t);
      // A blank id and the placeholder "pending" do not count; the search goes on with the other
      // spellings and then the members.
      if (!trimmed.empty() && trimmed != "pending") return std::string(trimmed);
    }
    // Members are entered only after all three keys failed at this level, so an id here wins over
    // one nested inside it.
    for (const auto& [key, member] : value.items())
      if (auto found = oc_session_id_search(member, depth + 1)) return found;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& el : value)
      if (auto found = oc_session_id_search(el, depth + 1)) return found;
  }
  return std::nullopt;
}

// The position of the first `count` UTF-8 characters of `text`.
size_t oc_char_boundary_after(std::string_view text, size_t count) {
  size_t i = 0;
  while (count > 0 && i < text.size()) {
    // Steps over the lead byte, then over the continuation bytes, whose top bits are 10. For "aé"
    // a count of 2 goes from 0 to 1 to 3. A count past the end stops at the size of the text.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

}  // namespace

// Absent and blank candidates are passed over, and the winner comes back trimmed: nothing, "  "
// and " a " in that order give "a".
std::optional<std::string> first_non_empty_str(std::initializer_list<std::optional<std::string_view>> candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    auto t = trim_white_space(*c);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// True for words that say a call is over, whether it went well or badly. The match is on parts of
// words, so "completed" and "cancelled" count while "running" does not. The word must already be
// in lower case.
bool classify_opencode_status_word(std::string_view word) {
  for (std::string_view w : {"complete", "success", "done", "fail", "error", "cancel", "timeout"})
    if (word.find(w) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string> extract_opencode_part_text(const Json& event) {
  const Json* part = oc_member(&event, "part");
  return first_non_empty_str({oc_text_at(&event, "delta"), oc_text_at(&event, "text"), oc_text_at(part, "delta"),
                              oc_text_at(part, "text"), oc_text_at(part, "content")});
}

std::optional<std::string> extract_opencode_message_text(const Json& event) {
  const Json* message = oc_member(&event, "message");
  if (auto t = first_non_empty_str({oc_text_at(message, "text"), oc_text_at(message, "content"),
                                    oc_text_at(oc_member(&event, "output"), "text"),
                                    oc_text_at(oc_member(&event, "result"), "text")}))
    return t;
  const Json* content = oc_member(message, "content");
  // A `content` that is plain text was handled above; this covers the form where it is a list of
  // blocks.
  if (content && content->is_array()) {
    std::string joined;
    for (const auto& el : *content) {
      auto t = first_non_empty_str({oc_text_at(&el, "text"), oc_text_at(&el, "delta"), oc_text_at(&el, "content")});
      if (t) joined += *t;
    }
    auto trimmed = trim_white_space(joined);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> extract_opencode_event_payload(const Json& value, unsigned depth) {
  // Depths 0 to 3 are read, so callers start at 0 and text nested deeper is not found.
  if (depth >= 4) return std::nullopt;
  if (auto t = extract_opencode_part_text(value)) return t;
  if (auto t = extract_opencode_message_text(value)) return t;
  // Wrappers are opened in this order and the first text found wins. In
  // {"payload":{"data":{"text":"hi"}}} the text turns up at depth 2.
  for (const char* key : {"event", "payload", "data", "output", "result", "message", "part"})
    if (const Json* m = oc_member(&value, key))
      if (auto t = extract_opencode_event_payload(*m, depth + 1)) return t;
  if (value.is_array())
    for (const auto& el : value)
      if (auto t = extract_opencode_event_payload(el, depth + 1)) return t;
  return std::nullopt;
}

std::optional<std::string> extract_opencode_output_text(const Json& value) {
  if (value.is_string()) {
    auto t = trim_white_space(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& el : value)
      if (auto t = extract_opencode_output_text(el); t && !t->empty()) texts.push_back(std::move(*t));
  } else if (value.is_object()) {
    // Gathers the text of each key instead of stopping at the first, in this order and not the
    // object's own: "stdout" a and "stderr" b give "a\nb". Numbers, booleans and null add nothing.
    for (const char* key : {"stdout", "stderr", "output", "result", "text", "content", "message"})
      if (const Json* m = oc_member(&value, key))
        if (auto t = extract_opencode_output_text(*m); t && !t->empty()) texts.push_back(std::move(*t));
  }
  if (texts.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  return joined;
}

std::optional<EngineEvent> parse_opencode_event_line(const std::string& workspace_id, const Json& event) {
  auto type_text = oc_text_at(&event, "type");
  // Without a text `type` there is nothing to branch on, so the line gives no event, not even a
  // raw one.
  if (!type_text) return std::nullopt;
  const std::string type(*type_text);
  if (type == "text" || type == "content_delta") return oc_text_event(workspace_id, extract_opencode_part_text(event));
  if (type == "text_delta" || type == "message_delta" || type == "output_text_delta" ||
      type == "assistant_message_delta") {
    auto t = extract_opencode_part_text(event);
    if (!t) t = extract_opencode_message_text(event);
    return oc_text_event(workspace_id, std::move(t));
  }
  if (type == "message" || type == "assistant_message")
    return oc_text_event(workspace_id, extract_opencode_message_text(event));
  if (type == "reasoning_delta") {
    auto t = extract_opencode_part_text(event);
    if (!t) return std::nullopt;
    return ReasoningDelta{workspace_id, std::move(*t)};
  }
  if (type == "done" || type == "turn_done" || type == "completed" || type == "turn_complete" ||
      type == "turn_completed")
    return TurnCompleted{workspace_id, event};
  if (type == "result") {
    // Presence is enough here, whatever the type of the member; a `result` event with neither key
    // is passed on raw and does not end the turn.
    if (oc_member(&event, "result") || oc_member(&event, "text")) return TurnCompleted{workspace_id, event};
    return RawEngineEvent{workspace_id, event, EngineType::OpenCode};
  }
  if (type == "error") return oc_turn_error(workspace_id, event);
  if (type == "usage") {
    UsageUpdate u;
    u.workspace_id = workspace_id;
    u.input_tokens = oc_usage_count(event, "input_tokens", "inputTokens");
    u.output_tokens = oc_usage_count(event, "output_tokens", "outputTokens");
    u.cached_input_tokens = oc_usage_count(event, "cached_tokens", "cachedTokens");
    u.model_context_window = oc_usage_count(event, "model_context_window", "modelContextWindow");
    return u;
  }
  if (type == "step_finish") return oc_step_finish(workspace_id, event);
  if (type == "tool_use") return oc_tool_use(workspace_id, event);
  if (type == "tool_result") return oc_tool_result(workspace_id, event);

  // Catches completion types not listed above, such as "turn.completed". It must stay ahead of the
  // text search below, or such an event carrying text would come out as a text delta and the
  // turn's end would be missed.
  if (type.find("turn") != std::string::npos && type.find("complete") != std::string::npos)
    return TurnCompleted{workspace_id, event};
  const std::string lower = ascii_lower(type);
  // Unlisted tool types skip the text search and go out raw, so that a tool's output is not shown
  // as the assistant's words.
  const bool toolish = lower.find("tool") != std::string::npos;
  if (!toolish) {
    if (lower.find("delta") != std::string::npos || lower.find("message") != std::string::npos ||
        lower.find("text") != std::string::npos) {
      auto t = extract_opencode_part_text(event);
      if (!t) t = extract_opencode_message_text(event);
      if (t) return TextDelta{workspace_id, std::move(*t)};
    }
    // The last resort for text, which also looks inside wrapper members; an event with no text
    // there either ends up raw.
    if (auto t = extract_opencode_event_payload(event, 0)) return TextDelta{workspace_id, std::move(*t)};
  }
  return RawEngineEvent{workspace_id, event, EngineType::OpenCode};
}

// Returns true only when a step that ran a tool finishes. Start, tool_use and finish return false,
// false, true and leave the step open; a following start and finish with reason "stop" return
// false twice and close it.
bool OpenCodeSteps::see(const Json& event) {
  auto type = oc_text_at(&event, "type");
  if (!type) return false;
  if (*type == "step_start") {
    open_ = true;
    // The mark belongs to one step, so a tool seen before this start does not count for the new
    // one.
    ran_tool_ = false;
    return false;
  }
  if (*type == "tool_use" || *type == "tool_result") {
    ran_tool_ = true;
    return false;
  }
  if (*type != "step_finish") return false;
  // The next step takes the tools' results to the model: the turn is still
  // busy in between, however long the model takes to answer.
  const bool ran_tool = ran_tool_;
  ran_tool_ = false;
  // The reason "tool-calls" keeps the step open even when no tool event was seen, but the return
  // value still depends on the tool events alone. An absent reason compares unequal.
  open_ = ran_tool || oc_step_reason(event) == std::optional<std::string_view>("tool-calls");
  return ran_tool;
}

std::optional<OpenCodeToolOutput> parse_opencode_tool_event(const Json& event) {
  auto type = oc_text_at(&event, "type");
  if (!type || *type != "tool_use") return std::nullopt;
  OcToolView v(event);
  // Only calls still under way pass: the output of a finished one already goes out with
  // ToolCompleted from parse_opencode_event_line.
  if (classify_opencode_status_word(oc_status_word(v))) return std::nullopt;
  auto name = oc_tool_use_name(v);
  if (!name) return std::nullopt;
  const std::string lower = ascii_lower(*name);
  bool writes = false;
  // Matches parts of names, after lower-casing, so "Bash" and "multiedit" both pass while "read"
  // does not.
  for (std::string_view w : {"exec", "bash", "command", "apply", "patch", "write", "edit"})
    if (lower.find(w) != std::string::npos) writes = true;
  if (!writes) return std::nullopt;
  auto id = oc_tool_id(v);
  if (!id) return std::nullopt;
  auto output = oc_tool_output(v);
  if (!output) return std::nullopt;
  auto text = extract_opencode_output_text(*output);
  if (!text) return std::nullopt;
  return OpenCodeToolOutput{std::move(*id), std::move(*name), std::move(*text)};
}

std::optional<std::string> extract_opencode_session_id(const Json& value) { return oc_session_id_search(value, 0); }

std::string merge_stream_text(const std::string& existing, const std::string& incoming) {
  if (incoming.empty()) return existing;
  if (existing.empty()) return incoming;
  // Covers a piece that was already received, which must not be added twice; the next line covers
  // a resend that holds everything so far and takes its place.
  if (existing.find(incoming) != std::string::npos) return existing;
  if (incoming.find(existing) != std::string::npos) return incoming;
  // The longest start of `incoming` (at a character boundary) that ends `existing`.
  std::vector<size_t> boundaries;
  // Collects the end of each whole character and leaves out 0, so that an overlap never splits a
  // multi-byte character.
  for (size_t i = 1; i <= incoming.size(); ++i)
    if (i == incoming.size() || (static_cast<unsigned char>(incoming[i]) & 0xC0) != 0x80) boundaries.push_back(i);
  // Goes from the longest overlap to the shortest. For "hello wor" and "world", lengths 5 and 4
  // fail and "wor" matches at 3, so "ld" is added to give "hello world".
  for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it) {
    size_t p = *it;
    // A longer start cannot end `existing`, and the subtraction in the next test would wrap round.
    if (p > existing.size()) continue;
    if (existing.compare(existing.size() - p, p, incoming, 0, p) == 0) return existing + incoming.substr(p);
  }
  return existing + incoming;
}

std::vector<std::string> split_opencode_text_chunks(const std::string& text) {
  // Characters are counted as Unicode scalar values (UTF-8 lead bytes).
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  // Text under 180 characters goes out whole; the limit is in characters, so multi-byte text is
  // not split sooner than ASCII.
  if (chars < 180) return {text};
  std::vector<std::string> pieces;
  std::string current;
  size_t current_chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The boundary is measured from the cut-off start, so `i` is added back to get a place in
    // `text`.
    size_t next = oc_char_boundary_after(std::string_view(text).substr(i), 1) + i;
    std::string_view ch(text.data() + i, next - i);
    current.append(ch);
    ++current_chars;
    i = next;
    // Whole characters are compared because the last three marks take several bytes each in UTF-8.
    bool sentence_end = ch == "\n" || ch == "!" || ch == "." || ch == "?" || ch == "\u3002" || ch == "\uFF01" ||
                        ch == "\uFF1F";
    // A sentence end cuts only from 64 characters on, and 140 cuts regardless: 200 letters without
    // a mark give pieces of 140 and 60. Nothing is dropped, so the pieces joined again are the
    // text.
    if ((current_chars >= 64 && sentence_end) || current_chars == 140) {
      pieces.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it must be cleared before the next
      // piece is collected.
      current.clear();
      current_chars = 0;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.size() < 2) return {text};
  return pieces;
}

}  // namespace velto::opencode
