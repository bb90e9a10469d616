#pragma once
// Steps the engine commands share: copying the engine settings into the engine
// manager, finding an engine command's workspace folder, and starting a turn's
// forwarding task that publishes its notifications as "app-server-event"s.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/forwarder.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace velto::daemon {

struct DaemonState;

inline constexpr std::string_view kEngineWorkspaceNotFound = "Workspace not found";

// Pushes `claudeBin` (Claude) and `codexBin` with `codexArgs` (Codex) into the
// manager, so that a changed setting counts from the next engine command on.
awaitable<void> prepare_engine_manager(DaemonState& state);

// The folder of a workspace (id compared exactly), or "Workspace not found".
awaitable<Result<std::filesystem::path>> resolve_engine_workspace(DaemonState& state, const std::string& workspace_id);

// Starts the forwarder of one turn, detached on the runtime; its notifications
// go out on the daemon's event broadcast. The receiver must already be
// subscribed; `publish` is filled in here.
void start_turn_forwarder(DaemonState& state, const asio::any_io_executor& ex,
                          std::shared_ptr<engine::ForwarderState> forwarder);

}  // namespace velto::daemon
