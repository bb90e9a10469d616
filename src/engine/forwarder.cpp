/*
 * Forwards the events of one turn from the engine's channel to the publish callbacks. A coroutine
 * receives each event, picks its item id, publishes it and then updates the thread id or decides
 * whether to stop. Along the way it gathers the answer text, so that a final agent message can
 * precede the completed notification. An error ends the loop at once, while a completed turn,
 * except for OpenCode, starts a grace period in which late events still go out.
 */
#include "engine/forwarder.hpp"

#include "common/growing_text.hpp"
#include "common/text.hpp"
#include "engine/event_notification.hpp"
#include "engine/output_limits.hpp"

#include <algorithm>

namespace velto::engine {

namespace {

constexpr std::string_view kPendingSessionId = "pending";

// About how long the compact text of a value is (its strings and keys, a few
// bytes for the rest); room for a notification line.
size_t fwd_size_hint(const Json& v) {
  // The extra two bytes are the quotes; escapes are not counted, so the result is an estimate and
  // not an upper bound.
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  size_t n = 8;
  if (v.is_object())
    for (const auto& [k, e] : v.items()) n += k.size() + 4 + fwd_size_hint(e);
  else if (v.is_array())
    for (const auto& e : v) n += 1 + fwd_size_hint(e);
  return n;
}

// Room for the line of a notification written as text: the envelope and ids,
// the text itself, and a little for its escapes.
size_t fwd_line_room(size_t text_bytes) { return 512 + text_bytes + text_bytes / 16; }

// The streamed text unless it is blank, else the text of the result (kept in
// `from_result`); none without either.
const std::string* fwd_final_text(const std::string& buffer, const TurnCompleted& done,
                                  std::optional<std::string>& from_result) {
  // The pointer refers to the caller's buffer or to from_result, so both must outlive its use.
  if (!trim_white_space(buffer).empty()) return &buffer;
  if (done.result) from_result = extract_event_text(*done.result, 0);
  return from_result ? &*from_result : nullptr;
}

// The thread id after a session-started event, or none to keep the current one.
std::optional<std::string> fwd_thread_after(EngineType forwarder, const SessionStarted& e) {
  if (e.session_id.empty() || e.session_id == kPendingSessionId) return std::nullopt;
  if (forwarder == EngineType::Claude) {
    // A Claude forwarder also accepts session ids of engines other than itself, Codex excepted,
    // and prefixes the id with the event's engine name. The other forwarders accept only their own
    // engine.
    if (e.engine == EngineType::Codex) return std::nullopt;
    return std::string(engine_type_name(e.engine)) + ":" + e.session_id;
  }
  if (e.engine != forwarder) return std::nullopt;
  return std::string(engine_type_name(forwarder)) + ":" + e.session_id;
}

}  // namespace

ForwarderState make_forwarder_state(EngineType engine) {
  ForwarderState s;
  s.engine = engine;
  if (engine == EngineType::Claude) s.grace = kClaudeForwarderGrace;
  if (engine == EngineType::Gemini) s.grace = kGeminiForwarderGrace;
  return s;
}

// Gives each unbroken stretch of text or reasoning its own item id. With base "m1", text,
// reasoning and text again give "m1", "m1:reasoning-seg-1" and "m1:text-1"; a tool event in
// between also ends a stretch. Events other than text and reasoning get the base id.
std::string resolve_segment_item_id(TurnSegmentState& st, const EngineEvent& event, const std::string& base) {
  using Kind = TurnSegmentState::Kind;
  if (std::holds_alternative<TextDelta>(event)) {
    if (st.last != Kind::Text || !st.text_segment) {
      st.text_segment = st.text_count == 0 ? base : base + ":text-" + std::to_string(st.text_count);
      ++st.text_count;
    }
    st.last = Kind::Text;
    st.reasoning_segment.reset();
    return *st.text_segment;
  }
  if (std::holds_alternative<ReasoningDelta>(event)) {
    if (st.last != Kind::Reasoning || !st.reasoning_segment) {
      ++st.reasoning_count;
      st.reasoning_segment = base + ":reasoning-seg-" + std::to_string(st.reasoning_count);
    }
    st.last = Kind::Reasoning;
    st.text_segment.reset();
    return *st.reasoning_segment;
  }
  // An OpenCode step begins: its text is a message of its own, whether the
  // command line printed the step's tool before or after the text.
  const auto* raw = std::get_if<RawEngineEvent>(&event);
  // The is_object test must come first, because value() throws on a JSON value that is not an
  // object.
  const bool new_step = raw && raw->engine == EngineType::OpenCode && raw->params.is_object() &&
                        raw->params.value("type", Json()) == "step_start";
  if (new_step || std::holds_alternative<ToolStarted>(event) || std::holds_alternative<ToolCompleted>(event) ||
      std::holds_alternative<ToolUpdated>(event) || std::holds_alternative<ToolOutputDelta>(event)) {
    st.text_segment.reset();
    st.reasoning_segment.reset();
    st.last = Kind::OtherItem;
  }
  return base;
}

std::optional<std::string> extract_event_text(const Json& value, int depth) {
  // Limits the recursion: depths 0 to 4 are examined, anything deeper counts as no text.
  if (depth >= 5) return std::nullopt;
  if (value.is_string()) {
    auto t = trim_white_space(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (value.is_array()) {
    // Elements without text leave no empty line: ["a", "", {"text":"b"}] gives "a", a newline and
    // "b".
    std::string joined;
    bool first = true;
    for (const auto& el : value) {
      auto t = extract_event_text(el, depth + 1);
      if (!t) continue;
      if (!first) joined += '\n';
      joined += *t;
      first = false;
    }
    if (trim_white_space(joined).empty()) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    // Direct strings win over nested values, so {"result":"x","text":"y"} gives "y". "content" and
    // "message" appear in both lists because they may hold a string or a structure.
    for (const char* key : {"text", "delta", "output_text", "outputText", "content", "message"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) {
        auto t = trim_white_space(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
      }
    }
    for (const char* key : {"result", "response", "content", "message", "output", "data", "payload"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto t = extract_event_text(*it, depth + 1)) return t;
    }
  }
  return std::nullopt;
}

awaitable<void> forward_turn_events(std::shared_ptr<ForwarderState> state) {
  using Clock = std::chrono::steady_clock;
  auto& st = *state;
  // Fixed once at the start; events do not extend it, and the grace deadline can only shorten the
  // wait.
  const auto overall = Clock::now() + st.overall_limit;
  std::optional<Clock::time_point> grace_deadline;
  std::string text_buffer;
  bool agent_text_streamed = false;
  TurnSegmentState segments;
  const std::optional<std::string> turn_id(st.turn_id);

  for (;;) {
    auto deadline = grace_deadline ? std::min(overall, *grace_deadline) : overall;
    auto item = co_await st.receiver->recv_until(deadline);
    if (!item || item->closed) break;
    if (!item->message) continue;  // items lost while lagging are skipped
    const EngineEventMessage& msg = *item->message;
    // The channel serves the whole session, so events of other turns are passed over.
    if (msg.turn_id != st.turn_id) continue;
    const EngineEvent& event = msg.event;

    std::string item_id = st.item_id;
    if (st.engine == EngineType::Claude && std::holds_alternative<ReasoningDelta>(event))
      item_id = st.reasoning_item_id;
    // Text and reasoning after a tool call are new items: a stretch never joins across a call.
    if (st.engine == EngineType::Gemini || st.engine == EngineType::OpenCode)
      item_id = resolve_segment_item_id(segments, event, st.item_id);

    if (auto* delta = std::get_if<TextDelta>(&event); delta && st.engine != EngineType::OpenCode) {
      // The final message keeps at most the cap; every delta still goes out.
      (void)append_capped(text_buffer, delta->text, kTurnAnswerCap);
      // Gemini's streamed segments already showed the answer, so a final message would repeat it.
      if (st.engine == EngineType::Gemini) agent_text_streamed = true;
    }
    auto* completed = std::get_if<TurnCompleted>(&event);
    if (completed && st.engine != EngineType::OpenCode) {
      std::optional<std::string> from_result;
      const std::string* final_text = fwd_final_text(text_buffer, *completed, from_result);
      bool send = final_text && !final_text->empty() && !(st.engine == EngineType::Gemini && agent_text_streamed);
      if (send && st.publish_text) {
        // The callback captures locals by reference, so publish_text must run it before returning.
        st.publish_text(completed->workspace_id, fwd_line_room(final_text->size()), [&](std::string& out) {
          append_final_agent_message_text(out, st.item_id, *final_text, st.thread_id);
        });
      } else if (send) {
        st.publish(completed->workspace_id, final_agent_message_notification(st.item_id, *final_text, st.thread_id));
      }
    }

    const auto* delta = std::get_if<TextDelta>(&event);
    // Only the two kinds append_engine_notification_text can write take this path, so its result
    // needs no check.
    if (st.publish_text && (delta || completed)) {
      const size_t room =
          fwd_line_room(delta ? delta->text.size() : (completed->result ? fwd_size_hint(*completed->result) : 0));
      st.publish_text(event_workspace_id(event), room, [&](std::string& out) {
        append_engine_notification_text(out, event, st.thread_id, item_id, turn_id);
      });
    } else {
      auto note = engine_event_to_notification(event, st.thread_id, item_id, turn_id);
      st.publish(note.workspace_id, std::move(note.message));
    }

    if (auto* started = std::get_if<SessionStarted>(&event)) {
      // Changed after publishing: the session-started notification still carries the old thread
      // id, later ones the new.
      if (auto next = fwd_thread_after(st.engine, *started)) st.thread_id = std::move(*next);
    }

    if (std::holds_alternative<TurnError>(event)) break;
    if (completed) {
      // Released before the grace period, so that whatever waits on the hold does not wait for
      // late events too; the release after the loop covers the other exits.
      st.end_report_hold.release();
      if (st.engine == EngineType::OpenCode) break;
      grace_deadline = Clock::now() + st.grace;
      continue;
    }
    // For Claude, the usage figures from the context command are the awaited late event, so their
    // arrival ends the grace period early.
    if (auto* usage = std::get_if<UsageUpdate>(&event); usage && st.engine == EngineType::Claude && grace_deadline &&
                                                        usage->context_usage_source == "context_command")
      break;
  }
  // Unsubscribes now, even if others still share the state, so that an idle cursor does not keep
  // messages queued. Clearing the callbacks frees what they captured.
  st.receiver.reset();
  st.publish = nullptr;
  st.publish_text = nullptr;
  st.end_report_hold.release();
}

}  // namespace velto::engine
