#pragma once
// The plan-mode driver of the message handler: under the strict-local
// collaboration profile it answers questions that code mode forbids, refuses
// writes in plan mode, interrupts stuck plan turns with a question to the
// user, asks whether to apply a finished plan, and withholds the rest of a
// blocked turn.

#include "appserver/session.hpp"

#include <optional>
#include <string>

namespace velto::appserver {

// Each returns the "collaboration/modeBlocked" event that replaces the message, or none.
awaitable<std::optional<Json>> auto_respond_blocked_user_input(AppServerSession& session, const Json& message);
std::optional<Json> block_plan_mode_write(AppServerSession& session, const Json& message);

void observe_plan_turn_activity(AppServerSession& session, const Json& message);
// The synthetic blocker request to emit, or none (may send "turn/interrupt").
awaitable<std::optional<Json>> enforce_plan_blocker(AppServerSession& session, const Json& message);
// The synthetic plan-apply request to emit, or none.
std::optional<Json> prompt_plan_apply(AppServerSession& session, const Json& message);
bool withhold_after_plan_block(AppServerSession& session, const Json& message);
void clear_thread_turn_entry(AppServerSession& session, const std::optional<std::string>& thread_id,
                             const std::optional<std::string>& method);

}  // namespace velto::appserver
