#pragma once
// The latency record of a thread's current turn and the `veltoTiming` stamp
// written into each of the turn's notifications.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::appserver {

using Json = nlohmann::json;

struct TurnTimingMark {
  std::optional<uint64_t> at_ms;
  std::optional<std::string> method;
};

struct TurnTiming {
  uint64_t request_started_at_ms = 0;
  std::optional<uint64_t> response_received_at_ms;
  TurnTimingMark first_runtime_event;
  TurnTimingMark first_stream_event;
  TurnTimingMark first_reasoning_event;
  TurnTimingMark first_assistant_item_event;
  TurnTimingMark first_agent_message_event;
  TurnTimingMark first_tool_event;
  TurnTimingMark first_text_delta;
  uint32_t event_count_before_first_text_delta = 0;
  uint32_t reasoning_event_count_before_first_text_delta = 0;
  uint32_t tool_event_count_before_first_text_delta = 0;
  std::vector<std::string> methods_before_first_text_delta;  // at most 12
};

bool is_agent_text_delta(const Json& message);
bool is_assistant_message_item(const Json& message);
bool is_tool_item(const Json& message);

// Applies the milestone rules of one notification received at `at_ms`.
void apply_turn_timing_milestones(TurnTiming& timing, const Json& message, uint64_t at_ms);
// The timing object for a notification received at `at_ms`.
Json turn_timing_json(const TurnTiming& timing, uint64_t at_ms);
// Writes the stamp into params.veltoTiming (merging into an object already there).
void record_turn_timing(Json& message, const TurnTiming& timing, uint64_t at_ms);

}  // namespace velto::appserver
