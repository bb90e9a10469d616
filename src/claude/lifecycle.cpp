#include "claude/lifecycle.hpp"

#include "claude/context.hpp"
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <limits>

namespace velto::claude {

namespace {

using Clock = std::chrono::steady_clock;
using engine::ClaudeSession;
using engine::SendMessageParams;

bool lc_has_marker(const std::string& text) {
  return text.compare(0, kPromptTooLongMarker.size(), kPromptTooLongMarker) == 0;
}

// Takes the child of a turn out of the session's table (the caller owns it).
awaitable<std::unique_ptr<platform::Child>> lc_take_child(ClaudeSession& s, const std::string& turn_id) {
  auto g = co_await s.processes_lock.lock();
  auto it = s.active_processes.find(turn_id);
  if (it == s.active_processes.end()) co_return nullptr;
  auto child = std::move(it->second);
  s.active_processes.erase(it);
  co_return child;
}

// Step 1 of every lifecycle: a proactive compaction still running in the
// session is cancelled (its child ended), then the gate is passed once, so the
// turn starts only after a compaction phase has let go of it.
awaitable<void> lc_cancel_proactive(ClaudeSession& s) {
  co_await cancel_proactive_claude_compaction(s);
  AsyncMutex::Guard gate = co_await s.compaction_gate.lock();
  gate.release();
}

// The request a compaction or a retry runs: the session resumed.
awaitable<SendMessageParams> lc_resume_request(ClaudeSession& s, const SendMessageParams& r) {
  SendMessageParams c = r;
  c.continue_session = true;
  if (!r.session_id) c.session_id = co_await engine::get_claude_session_id(s);
  co_return c;
}

awaitable<Result<std::string>> lc_recover_prompt_too_long(std::shared_ptr<ClaudeSession> session,
                                                          const SendMessageParams& r, const std::string& turn_id) {
  ClaudeSession& s = *session;
  emit_compaction_status(s, turn_id, "compacting");
  SendMessageParams compact = co_await lc_resume_request(s, r);
  compact.text = std::string(kCompactPrompt);
  compact.images.reset();
  std::string compact_turn = turn_id + "::auto-compact";
  auto compacted = co_await send_claude_message(session, std::move(compact), std::move(compact_turn));
  if (!compacted) {
    std::string message = std::string(kAutoCompactFailedPrefix) + strip_prompt_too_long_marker(compacted.error());
    emit_compaction_status(s, turn_id, "compaction_failed", nlohmann::json{{"reason", message}});
    emit_claude_event(s, turn_id, engine::TurnError{s.workspace_id, message, std::nullopt});
    co_return err(std::move(message));
  }
  SendMessageParams retry = co_await lc_resume_request(s, r);
  auto again = co_await send_claude_message(session, std::move(retry), turn_id);
  if (again) co_return again;
  std::string final_text = std::string(kRetryAfterCompactFailedPrefix) + strip_prompt_too_long_marker(again.error());
  emit_claude_event(s, turn_id, engine::TurnError{s.workspace_id, final_text, std::nullopt});
  co_return err(std::move(final_text));
}

// After a successful turn: a /compact when the context reached the threshold.
awaitable<void> lc_proactive_phase(std::shared_ptr<ClaudeSession> session, const SendMessageParams& r,
                                   const std::string& turn_id) {
  ClaudeSession& s = *session;
  // A compaction turn never starts another one.
  if (trim_white_space(r.text).substr(0, kCompactPrompt.size()) == kCompactPrompt) co_return;
  const auto threshold = compact_threshold_tokens();
  auto gate = co_await s.compaction_gate.lock();
  const auto context = s.tables.last_context_tokens;
  const auto last = s.last_proactive_compaction_at;
  const auto post = s.post_compaction_context_tokens;
  std::optional<Clock::duration> since_last;
  if (last) since_last = Clock::now() - *last;
  if (!proactive_compaction_due(threshold, context, post, since_last, proactive_compact_interval())) co_return;
  auto id = co_await engine::get_claude_session_id(s);
  if (!id) co_return;

  s.last_proactive_compaction_at = Clock::now();
  SendMessageParams compact = r;
  compact.text = std::string(kCompactPrompt);
  compact.images.reset();
  compact.continue_session = true;
  compact.session_id = *id;
  compact.fork_session_id.reset();
  const std::string compact_turn = turn_id + "::proactive-compact";
  s.proactive_compaction_cancelled.store(false);
  s.active_proactive_compaction = compact_turn;
  auto compacted = co_await send_claude_message(session, std::move(compact), compact_turn);
  s.active_proactive_compaction.reset();
  if (!compacted) {
    // Cancelled by a new turn of the session, or failed: no event either way.
    s.proactive_compaction_cancelled.exchange(false);
    co_return;
  }
  auto report = co_await probe_claude_context(session, *id);
  s.post_compaction_context_tokens = report ? report->used_tokens : *context;
  if (report)
    s.tables.last_context_tokens = report->used_tokens;
  else
    s.tables.last_context_tokens.reset();
  emit_compaction_status(s, turn_id, "compact_boundary");
}

}  // namespace

// A new turn of the session cancels the proactive compaction that the last
// turn's task runs after it: its child ends, and that task goes on to its end.
awaitable<void> cancel_proactive_claude_compaction(ClaudeSession& s) {
  const std::string running = s.active_proactive_compaction.value_or(std::string());
  if (running.empty()) co_return;
  s.proactive_compaction_cancelled.store(true);
  std::unique_ptr<platform::Child> child = co_await lc_take_child(s, running);
  if (child) {
    Status ended = co_await kill_claude_turn_process(*child);
    (void)ended;
  }
  close_claude_turn(s, running);
}

std::chrono::milliseconds proactive_compact_interval() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_PROACTIVE_COMPACT_INTERVAL_MS", std::chrono::seconds(600));
  return limit;
}

bool proactive_compaction_due(std::optional<int64_t> threshold, std::optional<int64_t> context,
                              std::optional<int64_t> post_compaction,
                              std::optional<std::chrono::steady_clock::duration> since_last,
                              std::chrono::milliseconds interval) {
  if (!threshold || !context || *context < *threshold) return false;
  if (post_compaction) {
    // context >= post + growth, without overflow.
    if (*post_compaction > std::numeric_limits<int64_t>::max() - kProactiveCompactGrowthTokens) return false;
    if (*context < *post_compaction + kProactiveCompactGrowthTokens) return false;
  }
  if (since_last && std::chrono::duration_cast<std::chrono::milliseconds>(*since_last) < interval) return false;
  return true;
}

awaitable<Result<std::string>> run_claude_turn_lifecycle(std::shared_ptr<engine::ClaudeSession> session,
                                                         engine::SendMessageParams request, std::string turn_id) {
  co_await lc_cancel_proactive(*session);
  SendMessageParams first_request = request;
  auto outcome = co_await send_claude_message(session, std::move(first_request), turn_id);
  if (outcome) {
    co_await lc_proactive_phase(session, request, turn_id);
    co_return outcome;
  }
  if (!lc_has_marker(outcome.error())) co_return outcome;
  co_return co_await lc_recover_prompt_too_long(session, request, turn_id);
}

}  // namespace velto::claude
