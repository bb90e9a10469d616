#pragma once
// Stopping Claude turns from outside: every turn of a session
// ("engine_interrupt") or one turn ("engine_interrupt_turn"). The session's
// interrupted flag goes up first, so that the turn which finds its child gone
// ends with "Session stopped." rather than as a failure.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_sessions.hpp"

#include <memory>
#include <string>

namespace velto::claude {

// The turns of the session whose children an interrupt ended: each is told
// once that it was stopped (several turns may be stopped together).
void note_interrupted_turn(const engine::ClaudeSession& s, const std::string& turn_id);
bool take_interrupted_turn(const engine::ClaudeSession& s, const std::string& turn_id);
// Whether a stop came for the turn before it registered a child: its own
// (taken), or that of the turn whose compaction it is.
bool take_turn_stop(const engine::ClaudeSession& s, const std::string& turn_id);
// Forgets every stop noted for the turn and its compactions: a stop lives
// only as long as the turn it stops.
void forget_turn_stops(const engine::ClaudeSession& s, const std::string& turn_id);

// Empties the session's per-turn tables (stream-conversion state, tool calls,
// pending approvals and questions); the context-size records stay.
void clear_claude_turn_tables(engine::ClaudeSession& s);

// Every running turn of the session: each child's tree is ended (the lock of
// the child table is not held meanwhile), then the per-turn tables are
// emptied. The first failure text, or success.
awaitable<Status> interrupt_claude_session(std::shared_ptr<engine::ClaudeSession> session);

// One turn alone: its child's tree (and that of a compaction it runs) is
// ended and the turn closed; a turn waiting for a decision, or begun without
// a child yet, ends when it wakes or would register one. A turn that is not
// running (ended, or never known) stops nothing.
awaitable<Status> interrupt_claude_turn(std::shared_ptr<engine::ClaudeSession> session, std::string turn_id);

}  // namespace velto::claude
