#pragma once
// The events of a running Claude, Gemini or OpenCode turn, and the channel on
// which an engine session carries them to the forwarding tasks.
//
// Every kind starts with the id of the workspace whose session produced it. A
// message on the channel pairs the event with the id of the producing turn;
// forwarders keep only the messages of their own turn.

#include "records/engine_type.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::engine {

using Json = nlohmann::json;

struct ContextToolUsage {
  std::string name;
  std::optional<std::string> server;
  int64_t tokens = 0;
};

struct ContextCategoryUsage {
  std::string name;
  int64_t tokens = 0;
  std::optional<double> percent;
};

// The engine's session is announced; `session_id` is "pending" or empty while
// the engine has not reported its own.
struct SessionStarted {
  std::string workspace_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  EngineType engine = EngineType::Claude;
};
struct TurnStarted {
  std::string workspace_id;
  std::string turn_id;
};
struct TextDelta {
  std::string workspace_id;
  std::string text;
};
struct ReasoningDelta {
  std::string workspace_id;
  std::string text;
};
struct ToolStarted {
  std::string workspace_id;
  std::string tool_id;
  std::string tool_name;
  std::optional<Json> input;
};
// `output` may be {"_input": ..., "_output": ...} when the producer learns the
// call's input only at its end.
struct ToolCompleted {
  std::string workspace_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> error;
  std::optional<Json> output;
};
struct ToolUpdated {
  std::string workspace_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::optional<Json> input;
};
struct ToolOutputDelta {
  std::string workspace_id;
  std::string tool_id;
  std::string delta;
  std::optional<std::string> tool_name;
};
struct ApprovalRequest {
  std::string workspace_id;
  std::string tool_name;
  std::optional<std::string> message;
  Json request_id;
  std::optional<Json> input;
};
struct UserInputRequest {
  std::string workspace_id;
  Json request_id;
  Json questions;
};
struct TurnCompleted {
  std::string workspace_id;
  std::optional<Json> result;
};
struct TurnError {
  std::string workspace_id;
  std::string message;
  std::optional<std::string> code;
};
struct UsageUpdate {
  std::string workspace_id;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cached_input_tokens;
  std::optional<int64_t> model_context_window;
  std::optional<int64_t> context_used_tokens;
  std::optional<std::string> context_usage_source;  // "context_command" for the /context figures
  std::optional<std::string> context_usage_freshness;
  std::optional<double> context_used_percent;
  std::optional<double> context_remaining_percent;
  std::optional<std::vector<ContextToolUsage>> context_tool_usages;
  std::optional<bool> context_tool_usages_truncated;
  std::optional<std::vector<ContextCategoryUsage>> context_category_usages;
};
struct ModelSwitched {
  std::string workspace_id;
  std::string requested_model;
  std::string served_model;
};
// `pulse` counts the heartbeats of the turn, 1 for the first.
struct Heartbeat {
  std::string workspace_id;
  uint64_t pulse = 0;
};
// An engine event no other kind expresses, as the engine wrote it.
struct RawEngineEvent {
  std::string workspace_id;
  Json params;
  EngineType engine = EngineType::Claude;
};

// The kinds, in this order (the index is the kind).
using EngineEvent = std::variant<SessionStarted, TurnStarted, TextDelta, ReasoningDelta, ToolStarted, ToolCompleted,
                                 ToolUpdated, ToolOutputDelta, ApprovalRequest, UserInputRequest, TurnCompleted,
                                 TurnError, UsageUpdate, ModelSwitched, Heartbeat, RawEngineEvent>;

inline constexpr size_t kEngineEventKinds = std::variant_size_v<EngineEvent>;

// The workspace id every kind carries.
const std::string& event_workspace_id(const EngineEvent& event);

// One message of an engine session's channel.
struct EngineEventMessage {
  std::string turn_id;
  EngineEvent event;
  // The Claude turn's latency record, when the producer attached one.
  std::optional<Json> timing;
};

}  // namespace velto::engine
