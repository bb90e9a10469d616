/*
 * Reports a failed turn's error unless the channel already counts the turn as ended, so a late
 * failure cannot end it twice.
 */
#include "engine/turn_failure.hpp"

namespace velto::engine {

bool report_turn_failure(EngineEventChannel& events, const std::string& workspace_id, const std::string& turn_id,
                         std::string message, std::optional<std::string> code) {
  if (events.turn_ended(turn_id)) return false;
  events.send(turn_id, TurnError{workspace_id, std::move(message), std::move(code)});
  return true;
}

}  // namespace velto::engine
