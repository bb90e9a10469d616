/*
 * Turns the messages of one turn into a latency record and writes that record back into them as
 * JSON. The predicates classify a message by its method and its item, apply_turn_timing_milestones
 * uses them to fill the caller's TurnTiming, and record_turn_timing renders it through
 * turn_timing_json into the message's params. The milestones must be applied before the stamp is
 * written if a message's stamp is to count that message too. The TurnTiming is the only state
 * carried from one message to the next.
 */
#include "appserver/turn_timing.hpp"

#include "appserver/messages.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <limits>

namespace velto::appserver {

namespace {

bool is_item_event(const std::optional<std::string>& m) {
  return m && (*m == "item/started" || *m == "item/updated" || *m == "item/completed");
}

// The pointer leads into the message itself, so it holds only while the message lives unchanged.
// Null when params or its item is missing or not an object.
const Json* timing_item(const Json& message) {
  auto p = message.find("params");
  if (p == message.end() || !p->is_object()) return nullptr;
  auto it = p->find("item");
  if (it == p->end() || !it->is_object()) return nullptr;
  return &*it;
}

// The item's "type" when present, else its "kind"; none when that is not a text.
std::optional<std::string> item_kind_text(const Json& item) {
  // "kind" is looked up only when "type" is absent: a "type" that is present but null gives none,
  // even beside a usable "kind".
  auto it = item.find("type");
  if (it == item.end()) it = item.find("kind");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Stops at the largest value, since wrapping to 0 would make a very long turn look like one
// without events.
void saturating_inc(uint32_t& n) {
  if (n < std::numeric_limits<uint32_t>::max()) ++n;
}

// The first call wins. Time and method are set together, so the method is the one of the message
// that set the time, or none if that message had no method.
void mark(TurnTimingMark& m, uint64_t at, const std::optional<std::string>& method) {
  if (m.at_ms) return;
  m.at_ms = at;
  m.method = method;
}

Json opt_time(const std::optional<uint64_t>& t) { return t ? Json(*t) : Json(nullptr); }
Json opt_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }
// Null when either time is unknown. The times are unsigned, so a later time that lies before the
// earlier one gives 0 rather than a huge wrapped number: 150 and 100 give 50, 100 and 150 give 0.
Json diff(const std::optional<uint64_t>& later, const std::optional<uint64_t>& earlier) {
  if (!later || !earlier) return nullptr;
  return *later > *earlier ? *later - *earlier : 0;
}

}  // namespace

bool is_agent_text_delta(const Json& message) {
  auto m = message_method(message);
  if (!m || *m != "item/agentMessage/delta") return false;
  auto p = message.find("params");
  if (p == message.end() || !p->is_object()) return false;
  auto d = p->find("delta");
  // "text" stands in only when "delta" is absent, not when it has the wrong type.
  if (d == p->end()) d = p->find("text");
  if (d == p->end() || !d->is_string()) return false;
  // A delta of nothing but white space does not count, so the first text delta marks the first
  // text a reader could see.
  return !trim_white_space(d->get_ref<const std::string&>()).empty();
}

bool is_assistant_message_item(const Json& message) {
  if (!is_item_event(message_method(message))) return false;
  const Json* item = timing_item(message);
  if (!item) return false;
  auto kind = item_kind_text(*item);
  if (!kind) return false;
  // Dropping "-" and "_" and lowering ASCII letters lets one comparison cover several spellings:
  // "agentMessage", "agent_message" and "agent-message" all become "agentmessage". The whole word
  // must match.
  std::string norm;
  for (char c : *kind) {
    if (c == '-' || c == '_') continue;
    norm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return norm == "assistantmessage" || norm == "agentmessage";
}

// Looser than the assistant check: the kind need only contain "tool" or "call", so "mcpToolCall"
// and "function_call" both pass. Failing that, a text under one of the tool name keys is enough,
// even for an item without a kind.
bool is_tool_item(const Json& message) {
  if (!is_item_event(message_method(message))) return false;
  const Json* item = timing_item(message);
  if (!item) return false;
  std::string kind = ascii_lower(item_kind_text(*item).value_or(""));
  if (kind.find("tool") != std::string::npos || kind.find("call") != std::string::npos) return true;
  for (const char* k : {"tool", "toolName", "tool_name"}) {
    auto it = item->find(k);
    if (it != item->end() && it->is_string()) return true;
  }
  return false;
}

// The marks are tried for each message, but the counters and the method list stop at the first
// text delta. A first tool event that comes after the text is therefore still marked, though not
// counted.
void apply_turn_timing_milestones(TurnTiming& t, const Json& message, uint64_t at) {
  auto method = message_method(message);
  bool reasoning = method && method->rfind("item/reasoning/", 0) == 0;
  bool tool = is_tool_item(message);
  mark(t.first_runtime_event, at, method);
  mark(t.first_stream_event, at, method);
  if (reasoning) mark(t.first_reasoning_event, at, method);
  if (is_assistant_message_item(message)) mark(t.first_assistant_item_event, at, method);
  // Blank deltas count here, so this mark can be earlier than the one for the first text delta.
  if (method && *method == "item/agentMessage/delta") mark(t.first_agent_message_event, at, method);
  if (tool) mark(t.first_tool_event, at, method);
  // Must come before the counting: once the text has begun, the "before first text" figures are
  // final.
  if (t.first_text_delta.at_ms) return;
  if (is_agent_text_delta(message)) {
    mark(t.first_text_delta, at, method);
    // The delta itself is left out of the counts. A reasoning event, a tool event and then a text
    // delta give 2 events, 1 of them reasoning and 1 tool.
    return;
  }
  saturating_inc(t.event_count_before_first_text_delta);
  if (reasoning) saturating_inc(t.reasoning_event_count_before_first_text_delta);
  if (tool) saturating_inc(t.tool_event_count_before_first_text_delta);
  auto& list = t.methods_before_first_text_delta;
  // The size is tested before the push, so a list of 11 may still grow to 12. Repeated methods are
  // listed once and later new ones are dropped, while the event counters above go on.
  if (method && list.size() <= 11 && std::find(list.begin(), list.end(), *method) == list.end()) {
    list.push_back(*method);
  }
}

// Times not reached yet, and the spans that need them, come out as null, so the set of keys is the
// same for each stamp. With a request at 1000, a response at 1200 and the first text at 1900, the
// request took 200 ms and the text followed 700 ms after the response.
Json turn_timing_json(const TurnTiming& t, uint64_t at) {
  // Both are wrapped only to fit diff; neither is ever none.
  std::optional<uint64_t> request = t.request_started_at_ms;
  std::optional<uint64_t> now = at;
  const auto& resp = t.response_received_at_ms;
  // The JSON library makes an object of this list because each entry is a pair that begins with a
  // text. One entry of another shape would turn the whole into an array.
  return Json{
      {"source", "codex-app-server"},
      {"turnStartRequestStartedAtMs", t.request_started_at_ms},
      {"turnStartResponseReceivedAtMs", opt_time(resp)},
      {"firstRuntimeEventReceivedAtMs", opt_time(t.first_runtime_event.at_ms)},
      {"firstStreamEventReceivedAtMs", opt_time(t.first_stream_event.at_ms)},
      {"firstReasoningEventReceivedAtMs", opt_time(t.first_reasoning_event.at_ms)},
      {"firstAssistantItemEventReceivedAtMs", opt_time(t.first_assistant_item_event.at_ms)},
      {"firstAgentMessageEventReceivedAtMs", opt_time(t.first_agent_message_event.at_ms)},
      {"firstToolEventReceivedAtMs", opt_time(t.first_tool_event.at_ms)},
      {"firstTextDeltaReceivedAtMs", opt_time(t.first_text_delta.at_ms)},
      {"stdoutReceivedAtMs", at},
      {"turnStartRequestToResponseMs", diff(resp, request)},
      {"turnStartResponseToFirstStreamEventMs", diff(t.first_stream_event.at_ms, resp)},
      {"turnStartResponseToFirstRuntimeEventMs", diff(t.first_runtime_event.at_ms, resp)},
      {"turnStartResponseToFirstTextDeltaMs", diff(t.first_text_delta.at_ms, resp)},
      {"firstRuntimeEventToFirstTextDeltaMs", diff(t.first_text_delta.at_ms, t.first_runtime_event.at_ms)},
      {"firstRuntimeEventToFirstAssistantItemEventMs",
       diff(t.first_assistant_item_event.at_ms, t.first_runtime_event.at_ms)},
      {"firstAssistantItemEventToFirstTextDeltaMs",
       diff(t.first_text_delta.at_ms, t.first_assistant_item_event.at_ms)},
      {"turnStartResponseToThisEventMs", diff(now, resp)},
      {"firstStreamEventMethod", opt_text(t.first_stream_event.method)},
      {"firstRuntimeEventMethod", opt_text(t.first_runtime_event.method)},
      {"firstReasoningEventMethod", opt_text(t.first_reasoning_event.method)},
      {"firstAssistantItemEventMethod", opt_text(t.first_assistant_item_event.method)},
      {"firstAgentMessageEventMethod", opt_text(t.first_agent_message_event.method)},
      {"firstToolEventMethod", opt_text(t.first_tool_event.method)},
      {"firstTextDeltaMethod", opt_text(t.first_text_delta.method)},
      {"eventCountBeforeFirstTextDelta", t.event_count_before_first_text_delta},
      {"reasoningEventCountBeforeFirstTextDelta", t.reasoning_event_count_before_first_text_delta},
      {"toolEventCountBeforeFirstTextDelta", t.tool_event_count_before_first_text_delta},
      {"methodsBeforeFirstTextDelta", t.methods_before_first_text_delta},
  };
}

// A message without an object under params is left as it is.
void record_turn_timing(Json& message, const TurnTiming& timing, uint64_t at) {
  if (!message.is_object()) return;
  auto p = message.find("params");
  if (p == message.end() || !p->is_object()) return;
  Json stamp = turn_timing_json(timing, at);
  auto existing = p->find("veltoTiming");
  if (existing != p->end() && existing->is_object()) {
    // Keys of the stamp replace those of the same name, and other keys already in the object stay.
    // An existing value that is not an object is replaced as a whole.
    for (auto it = stamp.begin(); it != stamp.end(); ++it) (*existing)[it.key()] = std::move(it.value());
  } else {
    (*p)["veltoTiming"] = std::move(stamp);
  }
}

}  // namespace velto::appserver
