/*
 * Keeps the in-memory state of the managed runtimes, one entry per engine and workspace, and
 * projects it into the ledger file. Notifications, ready reports and runtime ends change an
 * entry's leases, foreground work and exit fields; a row is then built from the entry, serialized
 * with the pool's counters and given to the ledger writer. State changes write on the calling
 * thread, while notification traffic goes through the writer's own thread and is skipped when the
 * text is unchanged. Failures are counted per key apart from the entries, and the third in a row
 * closes a gate for a while. No function here takes a lock on the pool.
 */
#include "runtime/pool.hpp"

#include "common/text.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

namespace velto::runtime {

namespace {

// Length of the sliding window for spawns, replacements and forced kills. Both ends count: at time
// 100000 the cutoff is 70000, and an event stamped exactly 70000 is still recent.
constexpr uint64_t kWindowMs = 30000;
// The failure counter stops at this value, so the third failure in a row and each one after it
// lead to quarantine until the recovery state is erased.
constexpr uint8_t kFailureLimit = 3;
constexpr uint64_t kCooldownMs = 15000;
constexpr std::chrono::milliseconds kRecoveryPause{250};
// Renewing active work and beginning foreground work leave this one eviction reason in place,
// where they drop others. A new lease, a ready runtime and a runtime's end clear it as well.
constexpr std::string_view kManualReleaseReason = "manual-release-waiting-for-active-work";
constexpr std::string_view kLateEvent = "replacement-late-event";
constexpr std::string_view kLateEventMessage = "runtime end event ignored because generation no longer matches";

// Compares against the maximum minus `b` before adding, so the test itself can't wrap. A deadline
// that would overflow becomes the largest value, which reads as never reached.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Looks only inside `params`, first at the flat keys in the given order, then at the `id` of the
// nested object. A flat key that is present but not a string ends the flat search without ending
// the lookup: `{"turnId": null, "turn_id": "a", "turn": {"id": "b"}}` gives "b", not "a".
std::optional<std::string> pool_string_at(const Json& message, std::initializer_list<const char*> keys,
                                          const char* nested) {
  const Json* params = nullptr;
  if (message.is_object()) {
    auto it = message.find("params");
    if (it != message.end() && it->is_object()) params = &*it;
  }
  if (!params) return std::nullopt;
  for (const char* k : keys) {
    auto it = params->find(k);
    if (it != params->end()) {
      if (it->is_string()) return it->get<std::string>();
      break;  // the first present key decides
    }
  }
  auto n = params->find(nested);
  if (n != params->end() && n->is_object()) {
    auto id = n->find("id");
    if (id != n->end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> notification_turn_id(const Json& m) { return pool_string_at(m, {"turnId", "turn_id"}, "turn"); }
std::optional<std::string> notification_thread_id(const Json& m) {
  return pool_string_at(m, {"threadId", "thread_id"}, "thread");
}

// Of these three only `turn/started` takes a lease; the other two release it.
bool is_turn_lease_method(std::string_view m) { return m == "turn/started" || m == "turn/completed" || m == "turn/error"; }
bool is_stream_lease_method(std::string_view m) {
  return m == "item/updated" || m == "item/completed" || m == "item/textDelta" || m == "item/messageDelta" ||
         m == "item/reasoning/textDelta" || m == "item/reasoning/summaryTextDelta";
}

// The fields are reset as one group. A leftover start or event time would still show in the row as
// active work, because the row falls back on them when there is no lease.
void clear_foreground(RuntimePoolEntry& e) {
  e.foreground_work_state.reset();
  e.foreground_work_source.reset();
  e.foreground_work_thread_id.reset();
  e.foreground_work_turn_id.reset();
  e.foreground_work_since_ms.reset();
  e.foreground_work_timeout_at_ms.reset();
  e.foreground_work_last_event_at_ms.reset();
  e.foreground_work_timed_out = false;
}

// The foreground work ends with a message of its thread (and turn, when both carry one).
bool foreground_matches(const RuntimePoolEntry& e, const std::optional<std::string>& thread,
                        const std::optional<std::string>& turn) {
  // Without a thread id on both sides nothing matches, so work is never ended by a message that
  // can't be tied to a thread.
  if (!e.foreground_work_thread_id || !thread) return false;
  // Only the message's id is trimmed here, and a blank one doesn't rule out a match: the decision
  // then rests on the turn.
  std::string_view t = trim_white_space(*thread);
  if (!t.empty() && t != *e.foreground_work_thread_id) return false;
  if (e.foreground_work_turn_id && turn) {
    std::string_view u = trim_white_space(*turn);
    if (!u.empty() && u != *e.foreground_work_turn_id) return false;
  }
  return true;
}

// Drops the write's status: the state in memory stays in force whether or not the file could be
// written.
void persist_quietly(RuntimePool& pool) { (void)persist_runtime_ledger(pool); }

}  // namespace

// Wall-clock milliseconds, so the stamps in the ledger still mean something to a later process. A
// clock set before 1970 gives 0 instead of a huge unsigned number.
uint64_t pool_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// ------------------------------------------------------------------ wake signal

void WakeSignal::notify_all() {
  // Set before the wakers run, because a woken waiter reads this flag to tell a signal from a
  // timeout. It isn't reset here, so later waits return at once.
  fired_ = true;
  // The list is emptied before the calls, so a waker that leads to a new registration can't
  // disturb the loop.
  auto wakers = std::move(wakers_);
  wakers_.clear();
  for (auto& w : wakers) w();
}

// Gives true when the signal fired and false when `limit` passed first. The signal must outlive
// the wait, since `fired_` is read again after the coroutine resumes.
awaitable<bool> WakeSignal::wait(std::chrono::milliseconds limit) {
  if (fired_) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(limit);
  // The waker stays in the list after a timed-out wait. Holding the timer weakly lets the timer go
  // with its coroutine, and a later signal finds nothing to cancel.
  std::weak_ptr<asio::steady_timer> weak = timer;
  wakers_.push_back([weak] {
    if (auto t = weak.lock()) t->cancel();
  });
  // A cancelled timer reports an error code; catching it here keeps the wake-up from being thrown
  // as an exception. The code itself isn't examined, as `fired_` holds the answer.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return fired_;
}

// ------------------------------------------------------------------ pool and entries

RuntimePool::RuntimePool(const std::filesystem::path& data_dir)
    : ledger_path(data_dir / kRuntimeLedgerFileName),
      ledger_writer(std::make_shared<RuntimeLedgerWriter>(ledger_path)) {}

std::shared_ptr<RuntimePool> new_runtime_pool(const std::filesystem::path& data_dir) {
  return std::make_shared<RuntimePool>(data_dir);
}

// Trims and lowers ASCII letters only, so " Codex " gives "codex". An empty or blank name also
// gives "codex".
std::string normalize_engine_key(std::string_view engine) {
  std::string_view t = trim_white_space(engine);
  if (t.empty()) return "codex";
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The engine goes into the key exactly as passed, for example "codex::w1". Callers must use one
// spelling for the same engine, because lookups don't normalize it.
std::string runtime_pool_key(std::string_view engine, std::string_view workspace_id) {
  std::string k(engine);
  k += "::";
  k += workspace_id;
  return k;
}

// An entry that exists is returned as it is, even if the workspace was renamed or moved since;
// `update_runtime_entry_identity` brings those fields up to date.
RuntimePoolEntry& runtime_pool_entry_or_insert(RuntimePool& pool, const workspaces::WorkspaceEntry& ws,
                                               std::string_view engine) {
  auto key = runtime_pool_key(engine, ws.id);
  auto it = pool.entries.find(key);
  if (it != pool.entries.end()) return it->second;
  RuntimePoolEntry e;
  e.workspace_id = ws.id;
  e.workspace_name = ws.name;
  e.workspace_path = ws.path;
  e.engine = normalize_engine_key(engine);
  e.last_used_at_ms = pool_now_ms();
  return pool.entries.emplace(std::move(key), std::move(e)).first->second;
}

RuntimePoolEntry* find_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id) {
  auto it = pool.entries.find(runtime_pool_key(engine, workspace_id));
  return it == pool.entries.end() ? nullptr : &it->second;
}

// Also counts as a use of the runtime: the last-used time moves even when name and path are the
// same.
void update_runtime_entry_identity(RuntimePoolEntry& e, const workspaces::WorkspaceEntry& ws, std::string_view engine) {
  e.workspace_name = ws.name;
  e.workspace_path = ws.path;
  e.engine = normalize_engine_key(engine);
  e.last_used_at_ms = pool_now_ms();
}

// Leases take precedence over foreground work, so an entry with a turn lease and a pending resume
// is labelled "turn". Nothing held gives no label.
std::optional<std::string> runtime_lease_source_label(const RuntimePoolEntry& e) {
  const bool turn = !e.turn_leases.empty(), stream = !e.stream_leases.empty();
  if (turn && stream) return "turn+stream";
  if (turn) return "turn";
  if (stream) return "stream";
  if (e.foreground_work_state == ForegroundWorkState::StartupPending) return "startup-pending";
  if (e.foreground_work_state == ForegroundWorkState::ResumePending) return "resume-pending";
  return std::nullopt;
}

// Old stamps are dropped from the front only, which relies on the events being appended in time
// order. Pruning on each insertion keeps the window from growing without end.
void record_runtime_window_event(std::deque<uint64_t>& window) {
  uint64_t now = pool_now_ms();
  // Guards the unsigned subtraction: a time below the window's length would otherwise wrap to a
  // cutoff far in the future.
  uint64_t cutoff = now < kWindowMs ? 0 : now - kWindowMs;
  while (!window.empty() && window.front() < cutoff) window.pop_front();
  window.push_back(pool_now_ms());
}

// Filters by time itself, since a window is pruned only when an event is added and may hold stale
// stamps after a quiet spell.
uint32_t count_recent_runtime_events(const std::deque<uint64_t>& window, uint64_t now) {
  uint64_t cutoff = now < kWindowMs ? 0 : now - kWindowMs;
  uint32_t n = 0;
  for (uint64_t t : window)
    if (t >= cutoff) ++n;
  return n;
}

// Latches the timeout in the entry; reaching the limit exactly already counts. The row builder
// makes the same comparison itself and so doesn't depend on this call.
void mark_foreground_work_timeout(RuntimePoolEntry& e) {
  if (e.foreground_work_timeout_at_ms && pool_now_ms() >= *e.foreground_work_timeout_at_ms)
    e.foreground_work_timed_out = true;
}

// The start time is set by the first lease and kept while leases remain, whereas the renewal time
// moves on each call. Without any lease both are cleared, so the next lease starts a new period.
void renew_active_work(RuntimePoolEntry& e) {
  if (e.turn_leases.empty() && e.stream_leases.empty()) {
    e.active_work_since_ms.reset();
    e.active_work_last_renewed_at_ms.reset();
    return;
  }
  uint64_t now = pool_now_ms();
  if (!e.active_work_since_ms) e.active_work_since_ms = now;
  e.active_work_last_renewed_at_ms = now;
  e.evict_candidate = false;
  if (e.eviction_reason != kManualReleaseReason) e.eviction_reason.reset();
}

void renew_or_clear_active_work(RuntimePoolEntry& e) {
  if (!e.turn_leases.empty() || !e.stream_leases.empty()) {
    renew_active_work(e);
  } else {
    e.active_work_since_ms.reset();
    e.active_work_last_renewed_at_ms.reset();
  }
}

// Replaces whatever foreground work the entry had. Later messages end it through
// `foreground_matches`, which compares against the thread id stored here as given, so that id
// should carry no surrounding white space.
void begin_foreground_work(RuntimePoolEntry& e, ForegroundWorkState state, const std::string& thread_id,
                           const std::optional<std::string>& turn_id, const std::string& source, uint64_t timeout_ms) {
  uint64_t now = pool_now_ms();
  e.foreground_work_state = state;
  e.foreground_work_source = source;
  e.foreground_work_thread_id = thread_id;
  // Cleared first so that the turn of earlier work can't survive when the new work has none. A
  // blank id is dropped as well, which leaves matching to the thread alone.
  e.foreground_work_turn_id.reset();
  if (turn_id) {
    std::string_view t = trim_white_space(*turn_id);
    if (!t.empty()) e.foreground_work_turn_id = std::string(t);
  }
  e.foreground_work_since_ms = now;
  e.foreground_work_last_event_at_ms = now;
  // A timeout of 0 is taken as 1 ms, so the limit lies after the start: at 5000 it becomes 5001.
  e.foreground_work_timeout_at_ms = saturating_add(now, timeout_ms == 0 ? 1 : timeout_ms);
  e.foreground_work_timed_out = false;
  e.evict_candidate = false;
  if (e.eviction_reason != kManualReleaseReason) e.eviction_reason.reset();
}

void end_foreground_work(RuntimePoolEntry& e) { clear_foreground(e); }

// Only the leader whose token is in the slot can release it. A late release by an earlier leader
// does nothing, and so can't free a slot that has since been taken by another.
void release_runtime_acquire_slot(RuntimePool& pool, const std::string& pool_key, const std::string& leader_token) {
  auto it = pool.acquire_slots.find(pool_key);
  if (it == pool.acquire_slots.end() || it->second.leader_token != leader_token) return;
  // The notifier is taken out before the erase destroys the slot, and the slot is gone before
  // anyone is told, so a woken waiter doesn't find the finished leader still in it.
  auto notifier = it->second.notifier;
  pool.acquire_slots.erase(it);
  notifier->notify_all();
}

// ------------------------------------------------------------------ projection

RuntimePoolRow build_runtime_pool_row(const RuntimePoolEntry& e, uint64_t now) {
  // A pure projection: the entry isn't changed, and the time-dependent fields use the `now` passed
  // in. `state` and `lifecycle_state` are chosen by two separate chains in which the first match
  // wins, so they can differ: an entry with an error that is also stopping reads Failed in the one
  // and Stopping in the other.
  RuntimePoolRow r;
  r.workspace_id = e.workspace_id;
  r.workspace_name = e.workspace_name;
  r.workspace_path = e.workspace_path;
  r.engine = e.engine;
  r.pid = e.pid;
  r.wrapper_kind = e.wrapper_kind;
  r.resolved_bin = e.resolved_bin;
  r.started_at_ms = e.started_at_ms;
  r.last_used_at_ms = e.last_used_at_ms;
  r.pinned = e.pinned;
  r.foreground_work_state = e.foreground_work_state;
  r.foreground_work_source = e.foreground_work_source;
  r.foreground_work_thread_id = e.foreground_work_thread_id;
  r.foreground_work_turn_id = e.foreground_work_turn_id;
  r.foreground_work_since_ms = e.foreground_work_since_ms;
  r.foreground_work_timeout_at_ms = e.foreground_work_timeout_at_ms;
  r.foreground_work_last_event_at_ms = e.foreground_work_last_event_at_ms;
  r.evict_candidate = e.evict_candidate;
  r.eviction_reason = e.eviction_reason;
  r.error = e.error;
  r.last_exit_reason_code = e.last_exit_reason_code;
  r.last_exit_message = e.last_exit_message;
  r.last_exit_at_ms = e.last_exit_at_ms;
  r.last_exit_code = e.last_exit_code;
  r.last_exit_signal = e.last_exit_signal;
  r.last_exit_pending_request_count = e.last_exit_pending_request_count;
  r.process_diagnostics = e.process_diagnostics;
  r.startup_state = e.startup_state;
  r.last_recovery_source = e.last_recovery_source;
  r.last_guard_state = e.last_guard_state;
  r.last_replace_reason = e.last_replace_reason;
  r.last_probe_failure = e.last_probe_failure;
  r.last_probe_failure_source = e.last_probe_failure_source;
  r.has_stopping_predecessor = e.has_stopping_predecessor;

  // Either the latched flag or the limit itself is enough, so a row shows the timeout even if
  // nobody has called `mark_foreground_work_timeout`.
  r.foreground_work_timed_out =
      e.foreground_work_timed_out || (e.foreground_work_timeout_at_ms && *e.foreground_work_timeout_at_ms <= now);
  // Pid 42 started at 1000 gives "pid:42:startedAt:1000". After a runtime's end the pid is gone
  // but the start time stays, which gives "pid:unknown:startedAt:1000". Without a start time there
  // is no generation.
  if (e.started_at_ms) {
    r.runtime_generation = (e.pid ? "pid:" + std::to_string(*e.pid) : std::string("pid:unknown")) + ":startedAt:" +
                           std::to_string(*e.started_at_ms);
  }
  r.turn_lease_count = static_cast<uint32_t>(e.turn_leases.size());
  r.stream_lease_count = static_cast<uint32_t>(e.stream_leases.size());
  // Turn leases come first, then stream leases, in the order of their sets.
  r.lease_sources.assign(e.turn_leases.begin(), e.turn_leases.end());
  r.lease_sources.insert(r.lease_sources.end(), e.stream_leases.begin(), e.stream_leases.end());
  r.active_work_protected = !e.turn_leases.empty() || !e.stream_leases.empty() || e.foreground_work_state.has_value();
  r.active_work_reason = runtime_lease_source_label(e);
  // Lease times win; the times of the foreground work fill in only where the lease times are
  // absent.
  r.active_work_since_ms = e.active_work_since_ms ? e.active_work_since_ms : e.foreground_work_since_ms;
  r.active_work_last_renewed_at_ms =
      e.active_work_last_renewed_at_ms ? e.active_work_last_renewed_at_ms : e.foreground_work_last_event_at_ms;
  r.recent_spawn_count = count_recent_runtime_events(e.spawn_event_times, now);
  r.recent_replace_count = count_recent_runtime_events(e.replace_event_times, now);
  r.recent_force_kill_count = count_recent_runtime_events(e.force_kill_event_times, now);

  // state
  if (e.error) r.state = RuntimeState::Failed;
  else if (e.stopping) r.state = RuntimeState::Stopping;
  else if (!e.stream_leases.empty()) r.state = RuntimeState::Streaming;
  else if (e.foreground_work_state == ForegroundWorkState::ResumePending) r.state = RuntimeState::ResumePending;
  else if (e.foreground_work_state == ForegroundWorkState::StartupPending) r.state = RuntimeState::StartupPending;
  else if (!e.turn_leases.empty()) r.state = RuntimeState::Acquired;
  else if (e.evict_candidate) r.state = RuntimeState::Evictable;
  else if (e.acquiring) r.state = RuntimeState::Starting;
  else r.state = RuntimeState::GracefulIdle;

  // guidance
  using L = RuntimeLifecycleState;
  // The order carries meaning. Quarantine is tested before the exit fields, so a quarantined
  // runtime that also recorded an exit asks for "reconnect" and not "retry". The exit fields are
  // tested before the cooldown, because `record_runtime_end` sets both and the row should then
  // read Ended, not Recovering.
  if (e.has_stopping_predecessor) r.lifecycle_state = L::Replacing;
  else if (e.stopping) r.lifecycle_state = L::Stopping;
  else if (e.startup_state == RuntimeStartupState::Quarantined) r.lifecycle_state = L::Quarantined;
  else if (e.last_exit_reason_code || e.error) r.lifecycle_state = L::Ended;
  else if (e.startup_state == RuntimeStartupState::Cooldown) r.lifecycle_state = L::Recovering;
  else if (e.acquiring) r.lifecycle_state = L::Acquiring;
  else if (e.runtime_ready) r.lifecycle_state = L::Active;
  else if (!e.turn_leases.empty() || e.pid || !e.stream_leases.empty() || e.foreground_work_state)
    r.lifecycle_state = L::Active;
  else r.lifecycle_state = L::Idle;

  // The most specific cause wins: a recorded exit, then a failed probe, then certain guard states,
  // and last a code derived from `state`. A healthy entry matches none and has no reason code.
  if (e.last_exit_reason_code) {
    r.reason_code = e.last_exit_reason_code;
  } else if (e.last_probe_failure) {
    // Works on a lowered copy, so the searches below ignore the case of ASCII letters while the
    // row keeps the original message.
    std::string lower = *e.last_probe_failure;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A stop on request, the daemon's own restarts included ("… stopped after
    // a restart for …").
    if (lower.find("manual-shutdown") != std::string::npos || lower.find("manual shutdown") != std::string::npos ||
        lower.find("stopped after a restart") != std::string::npos)
      r.reason_code = "manual-shutdown";
    else if (e.last_guard_state == "pre-probe-rejected")
      r.reason_code = "stale-thread-binding";
    else
      r.reason_code = "probe-failed";
  } else if (e.last_guard_state == "pre-probe-rejected" || e.last_guard_state == "replacement-waiter") {
    r.reason_code = e.last_guard_state;
  } else if (r.state == RuntimeState::Failed) {
    r.reason_code = "unknown-runtime-loss";
  } else if (r.state == RuntimeState::Stopping) {
    r.reason_code = "stopping-runtime-race";
  }
  r.recovery_source = e.last_recovery_source;
  // Independent of the suggested action: a recovering runtime is retryable although its user
  // action is "wait".
  r.retryable = r.lifecycle_state == L::Recovering || r.lifecycle_state == L::Quarantined || r.lifecycle_state == L::Ended;
  switch (r.lifecycle_state) {
    case L::Acquiring:
    case L::Replacing:
    case L::Stopping:
    case L::Recovering: r.user_action = "wait"; break;
    case L::Quarantined: r.user_action = "reconnect"; break;
    case L::Ended: r.user_action = "retry"; break;
    // Idle and active runtimes need nothing from the user, so the action stays absent.
    default: break;
  }
  return r;
}

namespace {

// The first moment after `now` at which the entry's row reads otherwise
// without any change of the entry: a recent event leaves its window, or the
// foreground work reaches its time limit.
uint64_t row_expiry(const RuntimePoolEntry& e, uint64_t now) {
  // The largest value stands for "never": the row then changes only when the entry does.
  uint64_t at = std::numeric_limits<uint64_t>::max();
  // A limit at or before `now` is left out, because the row already reads as timed out and won't
  // change again for that reason.
  if (!e.foreground_work_timed_out && e.foreground_work_timeout_at_ms && *e.foreground_work_timeout_at_ms > now)
    at = *e.foreground_work_timeout_at_ms;
  const uint64_t cutoff = now < kWindowMs ? 0 : now - kWindowMs;
  // An event at `t` is counted up to and including `t` + 30000, so the count drops one millisecond
  // later. For an event at 1000, the cutoff at 31000 is 1000 and it still counts; at 31001 it
  // doesn't. The earliest such moment over the three windows is kept.
  for (const auto* window : {&e.spawn_event_times, &e.replace_event_times, &e.force_kill_event_times}) {
    for (uint64_t t : *window)
      if (t >= cutoff) at = std::min(at, saturating_add(t, kWindowMs + 1));
  }
  return at;
}

// The ledger's text from the current entries and counters; notes when the
// same pool would give another text.
Result<std::string> runtime_ledger_text(RuntimePool& pool) {
  PersistedRuntimeLedger ledger;
  // Read once, so that the rows and their expiry times refer to the same moment.
  const uint64_t now = pool_now_ms();
  uint64_t expires = std::numeric_limits<uint64_t>::max();
  for (const auto& [key, e] : pool.entries) {
    // Only entries with a process, an error or foreground work reach the file. An entry that holds
    // nothing but leases stays in memory.
    if (e.pid || e.error || e.foreground_work_state) {
      ledger.rows.push_back(build_runtime_pool_row(e, now));
      expires = std::min(expires, row_expiry(e, now));
    }
  }
  ledger.diagnostics = pool.diagnostics;
  std::string text;
  // Serialization may throw; the exception becomes an error result here, and the pool's expiry
  // time keeps its previous value because it is set only once the text exists.
  try {
    text = serialize_runtime_ledger(ledger);
  } catch (const std::exception& ex) {
    return err(ex.what());
  }
  pool.ledger_text_expires_at_ms = expires;
  return text;
}

}  // namespace

// Writes on the calling thread even when the text is unchanged, and returns the write's status.
// `write_now` also discards a text still waiting in the writer, so an older state can't land on
// top of this one.
Status persist_runtime_ledger(RuntimePool& pool) {
  auto text = runtime_ledger_text(pool);
  if (!text) return std::move(text).take_error();
  ++pool.persist_count;
  pool.ledger_text = *text;
  return pool.ledger_writer->write_now(*text);
}

void persist_runtime_ledger_later(RuntimePool& pool) {
  auto text = runtime_ledger_text(pool);
  // There is no caller to report to, so a ledger that can't be serialized is skipped and the last
  // text remains.
  if (!text) return;
  // A failed write leaves the file behind the text it was given.
  if (*text == pool.ledger_text && !pool.ledger_writer->take_failure()) return;
  ++pool.persist_count;
  // Copied before the next line moves the text away; the next call compares against this copy to
  // decide whether a write is needed.
  pool.ledger_text = *text;
  pool.ledger_writer->write_later(std::move(*text));
}

// Needed before reading the file after `persist_runtime_ledger_later`, which returns before its
// text is written.
void flush_runtime_ledger(RuntimePool& pool) { pool.ledger_writer->flush(); }

// ------------------------------------------------------------------ recovery

awaitable<Status> recover_runtime_with_quarantine(std::shared_ptr<RuntimePool> pool, std::string engine,
                                                  std::string workspace_id, std::string source, std::string failure) {
  // Counts one failure for the key, then either pauses briefly and returns success, so the caller
  // may try again, or starts a quarantine and returns the error. The parameters are taken by value
  // because the coroutine suspends and must not depend on its caller's strings.
  const std::string key = runtime_pool_key(engine, workspace_id);
  const uint64_t now = pool_now_ms();
  // Creates the state at the first failure. It lives apart from the entries, so failures are
  // counted even when the pool has no entry for the key.
  auto& st = pool->recovery_states[key];
  // Held at the limit: counts run 1, 2, 3, 3. A further failure after the third therefore goes
  // straight to quarantine again and renews its end time.
  st.consecutive_failures = static_cast<uint8_t>(std::min<int>(st.consecutive_failures + 1, kFailureLimit));
  st.last_error = failure;
  if (st.consecutive_failures <= 2) st.cooldown_until_ms.reset();
  // Copied so that nothing after the suspension below depends on the reference into the map.
  const uint8_t count = st.consecutive_failures;
  if (auto it = pool->entries.find(key); it != pool->entries.end()) {
    auto& e = it->second;
    e.last_guard_state = "cooldown";
    e.last_probe_failure = failure;
    e.last_probe_failure_source = source;
    e.last_recovery_source = source;
    e.startup_state = RuntimeStartupState::Cooldown;
    // What the user is told must already be on disk.
    if (count < kFailureLimit) persist_quietly(*pool);
  }
  if (count < kFailureLimit) {
    // The timer's error code is ignored: the pause ending early is no reason to fail the recovery.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kRecoveryPause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Status{};
  }
  // Measured from the time read on entry, so a failure at 100000 closes the gate until 115000.
  if (auto it = pool->recovery_states.find(key); it != pool->recovery_states.end())
    it->second.cooldown_until_ms = saturating_add(now, kCooldownMs);
  if (auto it = pool->entries.find(key); it != pool->entries.end()) {
    it->second.last_guard_state = "quarantined";
    it->second.last_recovery_source = source;
    it->second.startup_state = RuntimeStartupState::Quarantined;
    // The quarantine is written before it is answered.
    persist_quietly(*pool);
  }
  co_return err(std::string(kQuarantinedPrefix) + "Runtime recovery paused for workspace " + workspace_id +
                " (engine " + normalize_engine_key(engine) + ") after " + std::to_string(count) +
                " consecutive failures. Retry after " + std::to_string(kCooldownMs / 1000) +
                "s. Last error: " + failure);
}

// Returns the message to refuse with, or nothing when recovery may go ahead. A key without
// failures, or with fewer than the limit, has no end time and passes.
std::optional<std::string> runtime_quarantine_gate(RuntimePool& pool, std::string_view engine,
                                                   const std::string& workspace_id) {
  const std::string key = runtime_pool_key(engine, workspace_id);
  auto it = pool.recovery_states.find(key);
  if (it == pool.recovery_states.end() || !it->second.cooldown_until_ms) return std::nullopt;
  const uint64_t now = pool_now_ms();
  if (now >= *it->second.cooldown_until_ms) {
    // Erases the whole state and not just the end time, so the count starts over: after a served
    // quarantine it again takes three failures to cause the next.
    pool.recovery_states.erase(it);
    return std::nullopt;
  }
  const uint64_t left = *it->second.cooldown_until_ms - now;
  // Rounded up to whole seconds, so the message never says 0 while the gate is closed: 1 ms left
  // gives 1, and 14001 ms gives 15.
  return std::string(kQuarantinedPrefix) + "Runtime recovery paused for workspace " + workspace_id + " (engine " +
         normalize_engine_key(engine) + ") after repeated failures. Retry after " + std::to_string((left + 999) / 1000) +
         "s. Last error: " + it->second.last_error.value_or("unknown runtime failure");
}

// ------------------------------------------------------------------ notification tracking

namespace {

// The fields a lease change may move besides the lease sets, compared before
// and after it.
struct LeaseMarks {
  // The defaulted comparison covers each field, so a field added here takes part by itself once
  // `lease_marks` fills it. Of the eviction reason only its presence is kept, not its text.
  uint64_t last_used_at_ms = 0;
  std::optional<uint64_t> active_work_since_ms, active_work_last_renewed_at_ms;
  bool acquiring = false, evict_candidate = false, has_eviction_reason = false, has_foreground = false;
  bool operator==(const LeaseMarks&) const = default;
};

LeaseMarks lease_marks(const RuntimePoolEntry& e) {
  LeaseMarks m;
  m.last_used_at_ms = e.last_used_at_ms;
  m.active_work_since_ms = e.active_work_since_ms;
  m.active_work_last_renewed_at_ms = e.active_work_last_renewed_at_ms;
  m.acquiring = e.acquiring;
  m.evict_candidate = e.evict_candidate;
  m.has_eviction_reason = e.eviction_reason.has_value();
  // Any single leftover field counts as foreground work, which makes clearing even a partly filled
  // group show up as a change.
  m.has_foreground = e.foreground_work_state || e.foreground_work_source || e.foreground_work_thread_id ||
                     e.foreground_work_turn_id || e.foreground_work_since_ms || e.foreground_work_timeout_at_ms ||
                     e.foreground_work_last_event_at_ms || e.foreground_work_timed_out;
  return m;
}

// Each returns whether it changed the entry (the caller persists).
bool acquire_lease(RuntimePool& pool, const workspaces::WorkspaceEntry& ws, const std::string& key, bool turn) {
  // Has to be asked before the next line, which creates the missing entry.
  const bool created = find_runtime_pool_entry(pool, kCodexEngine, ws.id) == nullptr;
  auto& e = runtime_pool_entry_or_insert(pool, ws, kCodexEngine);
  // Compared before the identity update overwrites the old name, path and engine.
  const bool renamed = e.workspace_name != ws.name || e.workspace_path != ws.path || e.engine != kCodexEngine;
  const LeaseMarks before = lease_marks(e);
  update_runtime_entry_identity(e, ws, kCodexEngine);
  // The leases are sets, so a repeated message for the same turn doesn't add a second one. A
  // repeat within the same millisecond can report no change; in a later one the moved time stamps
  // alone count as a change.
  const bool inserted = (turn ? e.turn_leases : e.stream_leases).insert(key).second;
  e.acquiring = false;
  e.evict_candidate = false;
  // Done before the renewal, which would otherwise keep the manual-release reason. A new lease
  // drops that reason too.
  e.eviction_reason.reset();
  renew_active_work(e);
  clear_foreground(e);
  return created || renamed || inserted || lease_marks(e) != before;
}

bool release_lease(RuntimePool& pool, std::string_view engine, std::string_view workspace_id, const std::string& key,
                   bool turn) {
  // An unknown runtime is left alone: releasing never creates an entry.
  auto* e = find_runtime_pool_entry(pool, engine, workspace_id);
  if (!e) return false;
  const LeaseMarks before = lease_marks(*e);
  const bool erased = (turn ? e->turn_leases : e->stream_leases).erase(key) > 0;
  // Moves even if the key wasn't held, so a stray release still counts as a use.
  e->last_used_at_ms = pool_now_ms();
  renew_or_clear_active_work(*e);
  return erased || lease_marks(*e) != before;
}

}  // namespace

// The key must be the one stored, prefix included, such as "stream:t1". The ledger is written on
// the calling thread whether or not the lease was found.
void touch_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                              const std::string& stream_key) {
  (void)release_lease(pool, engine, workspace_id, stream_key, false);
  persist_quietly(pool);
}

void record_runtime_notification(RuntimePool& pool, const workspaces::WorkspaceEntry& ws, const Json& message) {
  // Messages without a string `method`, such as plain responses, are ignored without an error.
  if (!message.is_object()) return;
  auto m = message.find("method");
  if (m == message.end() || !m->is_string()) return;
  record_runtime_notification_ids(pool, ws, m->get_ref<const std::string&>(), notification_thread_id(message),
                                  notification_turn_id(message));
}

void record_runtime_notification_ids(RuntimePool& pool, const workspaces::WorkspaceEntry& ws, std::string_view method,
                                     const std::optional<std::string>& thread, const std::optional<std::string>& turn) {
  // The turn id is preferred, then the thread id. A lease is released only by a message that
  // yields the same id: one taken as "turn:t1" stays if the completion carries only a thread id.
  auto lease = [&]() -> std::string {
    if (turn) return *turn;
    if (thread) return *thread;
    return "unknown";
  };
  // Every step below changes the entry in place; the ledger is written once,
  // after the last, and only when that changed what the file holds (or the
  // text expired by itself). A stream of one thread's deltas writes nothing.
  bool tracked = false, changed = false;
  // These three methods are not taken as a sign that the thread is moving, so they don't end a
  // pending startup or resume.
  if (thread && method != "codex/raw" && method != "codex/stderr" && method != "codex/parseError") {
    tracked = true;
    if (auto* e = find_runtime_pool_entry(pool, kCodexEngine, ws.id); e && foreground_matches(*e, thread, turn)) {
      clear_foreground(*e);
      e->last_used_at_ms = pool_now_ms();
      changed = true;
    }
  }
  if (is_turn_lease_method(method)) {
    tracked = true;
    std::string key = "turn:" + lease();
    if (method == "turn/started") {
      changed |= acquire_lease(pool, ws, key, true);
    } else {
      changed |= release_lease(pool, kCodexEngine, ws.id, key, true);
    }
  }
  // Every stream message takes the lease, so the first one seen creates the entry and clears
  // foreground work even if no `turn/started` came before it.
  if (is_stream_lease_method(method)) {
    tracked = true;
    std::string key = "stream:" + lease();
    changed |= acquire_lease(pool, ws, key, false);
    // Takes and releases in one step. The lease belongs to the turn, not to the item, so this also
    // ends the one held by earlier deltas; the next delta of the turn takes it again.
    if (method == "item/completed") changed |= release_lease(pool, kCodexEngine, ws.id, key, false);
  }
  // The end of a turn frees its stream lease too, in case no `item/completed` did. Otherwise the
  // entry would remain protected and read as streaming.
  if (method == "turn/error" || method == "turn/completed") {
    changed |= release_lease(pool, kCodexEngine, ws.id, "stream:" + lease(), false);
  }
  // Even without a change the text may be out of date, for example when a recent event has left
  // its window. Only tracked methods check this, so other messages cost no serialization.
  if (changed || (tracked && pool_now_ms() >= pool.ledger_text_expires_at_ms)) persist_runtime_ledger_later(pool);
}

// ------------------------------------------------------------------ runtime end

bool runtime_end_belongs(const RuntimePoolEntry& e, std::optional<uint64_t> started_at, std::optional<uint32_t> pid) {
  // Tells an end of the current runtime from a late one of its predecessor. Start times are
  // compared only when both are known; for an entry started at 1000, an end with start 2000 is
  // rejected even if the pids agree.
  if (started_at && e.started_at_ms && *started_at != *e.started_at_ms) return false;
  // An end without a pid is never matched, whereas an entry without a pid accepts any.
  if (!pid) return false;
  return !e.pid || *e.pid == *pid;
}

// Has to be asked before `record_runtime_end`, which clears the leases and the foreground work
// this looks at.
bool runtime_had_active_work(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                             std::optional<uint64_t> started_at, std::optional<uint32_t> pid) {
  auto* e = find_runtime_pool_entry(pool, engine, workspace_id);
  if (!e || !runtime_end_belongs(*e, started_at, pid)) return false;
  return !e->turn_leases.empty() || !e->stream_leases.empty() || e->foreground_work_state.has_value();
}

bool record_runtime_end(RuntimePool& pool, std::string_view engine, const std::string& workspace_id,
                        std::optional<uint64_t> started_at, std::optional<uint32_t> pid, const std::string& reason_code,
                        const std::optional<std::string>& message, std::optional<int32_t> exit_code,
                        const std::optional<std::string>& exit_signal, uint32_t pending_request_count) {
  // Returns true only if the end belonged to the entry's current runtime. The pool-wide counters
  // take in each end, including late ones and those of unknown runtimes.
  const uint64_t now = pool_now_ms();
  auto& d = pool.diagnostics;
  // Stops at the maximum instead of wrapping to 0.
  if (d.runtime_end_diagnostics_recorded != std::numeric_limits<uint32_t>::max()) ++d.runtime_end_diagnostics_recorded;
  d.last_runtime_end_reason_code = reason_code;
  d.last_runtime_end_message = message;
  d.last_runtime_end_at_ms = now;
  d.last_runtime_end_workspace_id = workspace_id;
  d.last_runtime_end_engine = normalize_engine_key(engine);
  bool own = false;
  if (auto* e = find_runtime_pool_entry(pool, engine, workspace_id)) {
    // A late end leaves only a diagnostic trace. The pid, leases and error belong to the runtime
    // that runs now, and clearing them would make it look dead.
    if (!runtime_end_belongs(*e, started_at, pid)) {
      e->last_recovery_source = std::string(kLateEvent);
      e->last_guard_state = std::string(kLateEvent);
      e->last_probe_failure = message.value_or(std::string(kLateEventMessage));
      e->last_probe_failure_source = std::string(kLateEvent);
    } else {
      own = true;
      // Without a message there is no error, and with the pid and foreground work also cleared the
      // entry no longer gets a row in the ledger. The exit fields stay in memory, so a row built
      // from it still reads Ended.
      e->error = message;
      e->last_exit_reason_code = reason_code;
      e->last_exit_message = message;
      e->last_exit_at_ms = now;
      e->last_exit_code = exit_code;
      e->last_exit_signal = exit_signal;
      e->last_exit_pending_request_count = pending_request_count;
      e->last_used_at_ms = now;
      // The start time is kept on purpose of comparison: a later end with another start time is
      // still recognized as foreign although the pid is gone.
      e->pid.reset();
      e->process_diagnostics.reset();
      e->runtime_ready = e->acquiring = e->stopping = false;
      e->evict_candidate = false;
      e->eviction_reason.reset();
      e->turn_leases.clear();
      e->stream_leases.clear();
      e->active_work_since_ms.reset();
      e->active_work_last_renewed_at_ms.reset();
      clear_foreground(*e);
      e->startup_state = RuntimeStartupState::Cooldown;
      e->has_stopping_predecessor = false;
    }
  }
  persist_quietly(pool);
  return own;
}

// ------------------------------------------------------------------ entry updates

void apply_ready_runtime_identity(RuntimePoolEntry& e, const RuntimeIdentity& id,
                                  std::optional<RuntimeProcessDiagnostics> census) {
  // Removes the traces of the previous end along with setting the new identity; a remaining error
  // or exit reason would keep the row at Failed or Ended. Leases and foreground work are left to
  // the caller.
  e.pid = id.pid;
  e.wrapper_kind = id.wrapper_kind;
  e.resolved_bin = id.resolved_bin;
  e.started_at_ms = id.started_at_ms;
  e.error.reset();
  e.runtime_ready = true;
  e.acquiring = false;
  e.stopping = false;
  e.evict_candidate = false;
  e.eviction_reason.reset();
  e.last_exit_reason_code.reset();
  e.last_exit_message.reset();
  e.last_exit_signal.reset();
  e.last_exit_at_ms.reset();
  e.last_exit_code.reset();
  e.last_exit_pending_request_count = 0;
  // A process census without a pid would describe no known process, so it is dropped.
  e.process_diagnostics = id.pid ? std::move(census) : std::nullopt;
  e.startup_state = RuntimeStartupState::Ready;
}

void record_runtime_ready(RuntimePool& pool, const RuntimeIdentity& id, const std::string& source,
                          std::optional<RuntimeProcessDiagnostics> census) {
  auto& e = runtime_pool_entry_or_insert(pool, id.workspace, kCodexEngine);
  update_runtime_entry_identity(e, id.workspace, kCodexEngine);
  apply_ready_runtime_identity(e, id, std::move(census));
  // Leases that the entry already holds carry over to the new runtime and are renewed; the
  // foreground work, which waited for this moment, ends.
  renew_or_clear_active_work(e);
  clear_foreground(e);
  e.last_recovery_source = source;
  e.last_guard_state = "ready";
  // Cleared because the row would otherwise go on deriving its reason code from the old probe
  // failure.
  e.last_probe_failure.reset();
  e.last_probe_failure_source.reset();
  e.has_stopping_predecessor = false;
  persist_quietly(pool);
}

void record_runtime_guard_outcome(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                                  const std::string& source, const std::string& state) {
  // Without an entry the outcome isn't recorded anywhere, but the ledger is still written.
  if (auto* e = find_runtime_pool_entry(pool, engine, workspace_id)) {
    e->last_recovery_source = source;
    e->last_guard_state = state;
  }
  persist_quietly(pool);
}

void note_runtime_window_event(RuntimePool& pool, std::string_view engine, std::string_view workspace_id) {
  ++pool.diagnostics.force_kill_count;  // wraps around, like the other sweep counters
  persist_quietly(pool);
  // The pool-wide count above includes kills of runtimes without an entry; the recent count exists
  // only where there is one. The second write puts that recent count into the file.
  if (auto* e = find_runtime_pool_entry(pool, engine, workspace_id)) record_runtime_window_event(e->force_kill_event_times);
  persist_quietly(pool);
}

// Removing an unknown key is harmless. The recovery state is kept under its own map, so a
// quarantine outlasts the removal of the entry.
void remove_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id) {
  pool.entries.erase(runtime_pool_key(engine, workspace_id));
  persist_quietly(pool);
}

}  // namespace velto::runtime
