#pragma once
// The Codex turn start that "send_user_message" and the Codex branch of
// "engine_send_message" share.

#include "appserver/codex_threads.hpp"
#include "common/awaitable.hpp"
#include "daemon/method_table.hpp"

#include <string>

namespace velto::daemon {

struct DaemonState;

// Acquires the workspace's app-server session (reusing a healthy one,
// replacing a stale one or connecting a new one), fills in the configured
// model when the collaboration mode needs one and the mode-enforcement
// setting, and starts the turn. The answer is the app-server's reply.
awaitable<MethodResult> codex_send_user_message(DaemonState& state, std::string workspace_id,
                                                appserver::UserMessageRequest request);

}  // namespace velto::daemon
