#pragma once
// The end of a turn that failed before or while its engine child started (a
// bad image, a missing command line, a refused session id, a child that could
// not be spawned): the turn's forwarder and the clients behind it receive the
// turn's error with the failure text, as they would for a failure the child
// reported, instead of waiting for a stream that never comes.

#include "engine/event_channel.hpp"

#include <optional>
#include <string>

namespace velto::engine {

// Sends TurnError{workspace_id, message, code} for the turn unless the turn
// already ended visibly on this channel (its TurnCompleted or TurnError went
// out). Returns whether it sent one. Runtime thread only, like the channel.
bool report_turn_failure(EngineEventChannel& events, const std::string& workspace_id, const std::string& turn_id,
                         std::string message, std::optional<std::string> code = std::nullopt);

}  // namespace velto::engine
