/*
 * Reads the workspace id from whichever kind an event holds; the reference points into the event
 * itself.
 */
#include "engine/engine_event.hpp"

namespace velto::engine {

const std::string& event_workspace_id(const EngineEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.workspace_id; }, event);
}

}  // namespace velto::engine
