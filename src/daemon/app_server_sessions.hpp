#pragma once
// The daemon's side of the Codex app-server sessions: the event sink that turns
// a runtime's messages into "app-server-event" notifications, and the lookup of
// a connected session by runtime key.

#include "appserver/session.hpp"
#include "daemon/daemon_state.hpp"

#include <memory>
#include <string>

namespace velto::daemon {

// Sends each message as an "app-server-event" on the daemon's broadcast.
appserver::AppServerEventSink app_server_event_sink(const EventSender& sender);

// The session under a runtime key, or "workspace not connected".
awaitable<Result<std::shared_ptr<AppServerSession>>> get_workspace_session(DaemonState& state,
                                                                           const std::string& runtime_key);

// The body of "respond_to_server_request".
awaitable<Result<Json>> respond_to_server_request(DaemonState& state, const std::string& workspace_id,
                                                  const Json& request_id, Json result);

}  // namespace velto::daemon
