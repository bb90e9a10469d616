#pragma once
// The forwarding task of one Claude, Gemini or OpenCode turn: reads the engine
// session's channel, keeps the events of its own turn, converts each into its
// notification and publishes it; adds the final agent message of Claude and
// Gemini turns, switches to the engine's own thread id once the engine reports
// its session id, gives Gemini's and OpenCode's text and reasoning stretches
// their own item ids, and decides when the turn's stream is over.

#include "common/async.hpp"
#include "engine/event_channel.hpp"
#include "platform/child_groups.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::engine {

// Publishes one notification for a workspace (never waits, never fails).
using NotificationPublisher = std::function<void(const std::string& workspace_id, Json message)>;
// The same for a message that `write` appends to the line being made, as
// compact JSON text; `size_hint` is about how many bytes it writes.
using NotificationTextWriter = std::function<void(std::string& out)>;
using NotificationTextPublisher =
    std::function<void(const std::string& workspace_id, size_t size_hint, const NotificationTextWriter& write)>;

inline constexpr auto kForwarderOverallLimit = std::chrono::seconds(1800);
inline constexpr auto kClaudeForwarderGrace = std::chrono::seconds(35);
inline constexpr auto kGeminiForwarderGrace = std::chrono::seconds(8);

struct ForwarderState {
  EngineType engine = EngineType::Claude;  // Claude, Gemini or OpenCode
  std::string turn_id;
  std::string thread_id;          // replaced once the engine names its session
  std::string item_id;            // Gemini: the base item id
  std::string reasoning_item_id;  // Claude only
  std::unique_ptr<EngineEventReceiver> receiver;  // subscribed before the turn starts
  NotificationPublisher publish;
  // Optional: the notifications that carry the turn's text (its deltas, the
  // final agent message, the completed turn) are written through it straight
  // into their line; without it they go through `publish` as values.
  NotificationTextPublisher publish_text;
  // From the task's start; not renewed by events.
  std::chrono::steady_clock::duration overall_limit = kForwarderOverallLimit;
  // After the turn completed (Claude 35 s, Gemini 8 s; OpenCode stops at once).
  std::chrono::steady_clock::duration grace = std::chrono::steady_clock::duration::zero();
  // Let go once the turn's end has been published (a stopping daemon waits
  // for that before it goes).
  platform::StopReportHold end_report_hold;
};

// A state with the engine's own grace period.
ForwarderState make_forwarder_state(EngineType engine);

// Runs until the turn's stream is over (see the file comment). Takes the state
// through a shared pointer so that callers can spawn it without copying.
awaitable<void> forward_turn_events(std::shared_ptr<ForwarderState> state);

// Which item id a Gemini or OpenCode event goes under: a stretch of text or
// reasoning ends at a tool and at the start of an OpenCode step.
struct TurnSegmentState {
  enum class Kind { None, Text, Reasoning, OtherItem };
  std::optional<std::string> text_segment;
  std::optional<std::string> reasoning_segment;
  uint64_t text_count = 0;
  uint64_t reasoning_count = 0;
  Kind last = Kind::None;
};
std::string resolve_segment_item_id(TurnSegmentState& state, const EngineEvent& event, const std::string& base_item_id);

// The text in a result value: a non-blank string (trimmed), the joined texts
// of an array, or an object's text-like keys, at most 5 levels deep.
std::optional<std::string> extract_event_text(const Json& value, int depth = 0);

}  // namespace velto::engine
