#pragma once
// The runtime pool: one in-memory entry per long-lived Codex runtime of a
// workspace, the pool-wide counters, the recovery (quarantine) records and the
// acquisition and replacement slots, with the ledger file rewritten after
// every change. The app-server's messages change the file only when what it
// would hold changes, and their writes are left to the ledger writer's thread.
//
// The pool lives on the daemon's single runtime thread. Every operation here
// reads and changes the tables without suspending in between, so each one is
// atomic with respect to the other tasks of that thread and the tables need no
// lock of their own; operations that wait (the recovery pause, a slot's
// wake-up) never hold a reference into the tables across the wait.

#include "common/async.hpp"
#include "common/result.hpp"
#include "runtime/ledger.hpp"
#include "runtime/workspace_steps.hpp"
#include "workspaces/workspace_entry.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto::runtime {

using Json = nlohmann::json;

// Wall-clock ms since the epoch (0 before it).
uint64_t pool_now_ms();

// A wake-up that reaches every task waiting at that moment; a task that checks
// `fired()` before it waits cannot miss it.
class WakeSignal {
 public:
  void notify_all();
  bool fired() const { return fired_; }
  // Waits until notified or until `limit` passes; true when notified.
  awaitable<bool> wait(std::chrono::milliseconds limit);

 private:
  bool fired_ = false;
  std::vector<std::function<void()>> wakers_;
};

struct RuntimePoolEntry {
  std::string workspace_id, workspace_name, workspace_path, engine;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> started_at_ms;
  std::optional<std::string> wrapper_kind, resolved_bin;
  uint64_t last_used_at_ms = 0;
  bool pinned = false;
  std::set<std::string> turn_leases, stream_leases;
  std::optional<uint64_t> active_work_since_ms, active_work_last_renewed_at_ms;
  std::optional<ForegroundWorkState> foreground_work_state;
  std::optional<std::string> foreground_work_source, foreground_work_thread_id, foreground_work_turn_id;
  std::optional<uint64_t> foreground_work_since_ms, foreground_work_timeout_at_ms, foreground_work_last_event_at_ms;
  bool foreground_work_timed_out = false;
  bool evict_candidate = false;
  std::optional<std::string> eviction_reason, error;
  std::optional<std::string> last_exit_reason_code, last_exit_message, last_exit_signal;
  std::optional<uint64_t> last_exit_at_ms;
  std::optional<int32_t> last_exit_code;
  uint32_t last_exit_pending_request_count = 0;
  std::optional<RuntimeStartupState> startup_state = RuntimeStartupState::Starting;
  std::optional<std::string> last_recovery_source, last_guard_state, last_replace_reason, last_probe_failure,
      last_probe_failure_source;
  bool has_stopping_predecessor = false;
  std::optional<RuntimeProcessDiagnostics> process_diagnostics;
  std::deque<uint64_t> spawn_event_times, replace_event_times, force_kill_event_times;
  bool runtime_ready = false;
  bool acquiring = true;
  bool stopping = false;
};

struct RuntimeRecoveryState {
  uint8_t consecutive_failures = 0;
  std::optional<uint64_t> cooldown_until_ms;
  std::optional<std::string> last_error;
};

struct RuntimeSlot {
  std::string pool_key;
  std::string leader_token;
  std::shared_ptr<WakeSignal> notifier = std::make_shared<WakeSignal>();
  uint64_t started_at_ms = 0;
};

// The identity of one started runtime, as its session carries it.
struct RuntimeIdentity {
  workspaces::WorkspaceEntry workspace;
  std::optional<uint32_t> pid;
  uint64_t started_at_ms = 0;
  std::string wrapper_kind;
  std::string resolved_bin;
};

class RuntimePool {
 public:
  explicit RuntimePool(const std::filesystem::path& data_dir);
  std::filesystem::path ledger_path;
  std::map<std::string, RuntimePoolEntry> entries;
  RuntimePoolDiagnostics diagnostics;
  std::map<std::string, RuntimeRecoveryState> recovery_states;
  std::map<std::string, RuntimeSlot> acquire_slots;
  std::map<std::string, RuntimeSlot> replacement_slots;
  // Workspace id -> its steps and the work they wait for (workspace_steps.hpp).
  std::map<std::string, WorkspaceStepGate> step_gates;
  // Workspaces whose Codex runtime was closed (ended, restarted or replaced):
  // the next runtime resumes a thread it has not opened before the thread's
  // next turn, since the thread may have been open in the former one only.
  std::set<std::string> closed_runtimes;
  // Counts of ledger texts written or handed to the writer (for tests and the
  // benchmark).
  uint64_t persist_count = 0;
  std::shared_ptr<RuntimeLedgerWriter> ledger_writer;
  // The text last written or handed to the writer.
  std::string ledger_text;
  // When the text of the unchanged pool will read otherwise (a recent event
  // leaves its 30 s window, foreground work reaches its time limit); the
  // largest value when never.
  uint64_t ledger_text_expires_at_ms = std::numeric_limits<uint64_t>::max();
};

std::shared_ptr<RuntimePool> new_runtime_pool(const std::filesystem::path& data_dir);

// ---- keys and entries
std::string normalize_engine_key(std::string_view engine);
std::string runtime_pool_key(std::string_view engine, std::string_view workspace_id);
inline constexpr std::string_view kCodexEngine = "codex";
RuntimePoolEntry& runtime_pool_entry_or_insert(RuntimePool& pool, const workspaces::WorkspaceEntry& ws,
                                               std::string_view engine);
RuntimePoolEntry* find_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id);
void update_runtime_entry_identity(RuntimePoolEntry& e, const workspaces::WorkspaceEntry& ws, std::string_view engine);
std::optional<std::string> runtime_lease_source_label(const RuntimePoolEntry& e);
void record_runtime_window_event(std::deque<uint64_t>& window);
uint32_t count_recent_runtime_events(const std::deque<uint64_t>& window, uint64_t now);
void mark_foreground_work_timeout(RuntimePoolEntry& e);
void renew_active_work(RuntimePoolEntry& e);
void renew_or_clear_active_work(RuntimePoolEntry& e);
void begin_foreground_work(RuntimePoolEntry& e, ForegroundWorkState state, const std::string& thread_id,
                           const std::optional<std::string>& turn_id, const std::string& source, uint64_t timeout_ms);
void end_foreground_work(RuntimePoolEntry& e);
void release_runtime_acquire_slot(RuntimePool& pool, const std::string& pool_key, const std::string& leader_token);

// ---- the ledger
RuntimePoolRow build_runtime_pool_row(const RuntimePoolEntry& e, uint64_t now);
// Rewrites the ledger from the current entries and counters, on the calling
// thread.
Status persist_runtime_ledger(RuntimePool& pool);
// The same without waiting for the file: a text that differs from the last
// one goes to the ledger writer's thread; an equal one is not written again.
void persist_runtime_ledger_later(RuntimePool& pool);
// Blocks until every text handed to the writer is in the file.
void flush_runtime_ledger(RuntimePool& pool);

// ---- recovery
inline constexpr std::string_view kQuarantinedPrefix = "[RUNTIME_RECOVERY_QUARANTINED] ";
// Counts one failed automatic recovery; pauses 250 ms below the limit, and
// answers the quarantine text at the third failure in a row.
awaitable<Status> recover_runtime_with_quarantine(std::shared_ptr<RuntimePool> pool, std::string engine,
                                                  std::string workspace_id, std::string source, std::string failure);
// The refusal text of a quarantined key, or none (removing an expired record).
std::optional<std::string> runtime_quarantine_gate(RuntimePool& pool, std::string_view engine,
                                                   const std::string& workspace_id);

// ---- notifications, ends and entry updates
void record_runtime_notification(RuntimePool& pool, const workspaces::WorkspaceEntry& ws, const Json& message);
// The same from what it reads of a message: the method, and the thread and
// turn ids (params.threadId/thread_id, else params.thread.id; params.turnId/
// turn_id, else params.turn.id).
void record_runtime_notification_ids(RuntimePool& pool, const workspaces::WorkspaceEntry& ws, std::string_view method,
                                     const std::optional<std::string>& thread, const std::optional<std::string>& turn);
void touch_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                              const std::string& stream_key);
bool runtime_end_belongs(const RuntimePoolEntry& e, std::optional<uint64_t> started_at, std::optional<uint32_t> pid);
bool runtime_had_active_work(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                             std::optional<uint64_t> started_at, std::optional<uint32_t> pid);
bool record_runtime_end(RuntimePool& pool, std::string_view engine, const std::string& workspace_id,
                        std::optional<uint64_t> started_at, std::optional<uint32_t> pid, const std::string& reason_code,
                        const std::optional<std::string>& message, std::optional<int32_t> exit_code,
                        const std::optional<std::string>& exit_signal, uint32_t pending_request_count);
// Gives the entry the identity of a runtime that has just become ready: its
// process, a cleared error and last end, and the census of its pid.
void apply_ready_runtime_identity(RuntimePoolEntry& e, const RuntimeIdentity& id,
                                  std::optional<RuntimeProcessDiagnostics> census);
// `census` is the process census of the runtime's pid, taken by the caller.
void record_runtime_ready(RuntimePool& pool, const RuntimeIdentity& id, const std::string& source,
                          std::optional<RuntimeProcessDiagnostics> census);
void record_runtime_guard_outcome(RuntimePool& pool, std::string_view engine, std::string_view workspace_id,
                                  const std::string& source, const std::string& state);
void note_runtime_window_event(RuntimePool& pool, std::string_view engine, std::string_view workspace_id);
void remove_runtime_pool_entry(RuntimePool& pool, std::string_view engine, std::string_view workspace_id);

// ---- census and sweep
// Counts the process tree under `pid` from a /proc snapshot (reused for 2 s).
// Blocking: call it on the blocking pool.
std::optional<RuntimeProcessDiagnostics> collect_process_diagnostics(uint32_t pid);
// Ends the runtimes the previous run's ledger lists, each only after checking
// that the process is still the one recorded (start time and command line).
void sweep_runtime_orphans_on_launch(RuntimePool& pool, bool enabled);
// True when the running process `pid` is the runtime the row describes.
bool ledger_row_matches_process(const RuntimePoolRow& row, int pid);

}  // namespace velto::runtime
