#pragma once
// The engine children of workspaces when the settings or the workspaces
// change under them: a change of the Claude program or of the proxy settings
// ends the warm Claude children started before it, in every workspace; a
// removed workspace's running Claude, Gemini and OpenCode turns stop as
// engine_interrupt stops them, and its warm Claude child ends.

#include "common/async.hpp"

#include <string>

namespace velto::daemon {

struct DaemonState;

// Pushes the current settings into the engine manager and ends every warm
// Claude child that was started from another program or environment; returns
// once they have exited.
awaitable<void> end_stale_warm_claude_children(DaemonState& state);

// Takes the workspace's engine sessions out of the engine manager, stops their
// running turns (each ends with "Session stopped.") and ends the warm Claude
// child; returns once their children have exited. A failure to end a child is
// written to standard error only.
awaitable<void> end_workspace_engine_sessions(DaemonState& state, const std::string& workspace_id);

}  // namespace velto::daemon
