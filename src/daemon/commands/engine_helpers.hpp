#pragma once
// Steps the engine commands share: copying the engine settings into the engine
// manager, finding an engine command's workspace folder, starting a turn's
// forwarding task that publishes its notifications as "app-server-event"s, and
// learning the engine's own session id from a turn's events.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/forwarder.hpp"

#include "records/engine_type.hpp"

#include <filesystem>
#include <optional>
#include <functional>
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

// Called once with the engine's own session id when a turn's stream names it.
using EngineSessionIdHook = std::function<void(const std::string& engine_session_id)>;

// Watches the turn's events on `receiver` (subscribed before the turn starts)
// and calls `hook` when the engine names its session id; ends with the turn.
void watch_engine_session_id(const asio::any_io_executor& ex, std::unique_ptr<engine::EngineEventReceiver> receiver,
                             std::string turn_id, EngineSessionIdHook hook);

// Whether the workspace's session of `engine` runs a turn (that turn, when
// `turn_id` is given), waiting in its line or for an approval included.
// Looks only; creates no session.
awaitable<bool> engine_runs_turn(DaemonState& state, const std::string& ws, EngineType engine,
                                 const std::optional<std::string>& turn_id);
// Whether a turn of the workspace's session of `engine` waits for the user
// (an approval or an answer). Looks only; creates no session.
awaitable<bool> engine_turn_waits_on_user(DaemonState& state, const std::string& ws, EngineType engine);

}  // namespace velto::daemon
