#pragma once
// The runtime pool's ledger file `runtime-pool-ledger.json`: its rows (one per
// managed runtime), the pool-wide counters, the exact text that is written,
// the atomic replacement of the file and the reader used by the launch sweep.

#include "common/result.hpp"
#include "json/record.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::runtime {

enum class RuntimeState : uint8_t {
  Starting,
  StartupPending,
  ResumePending,
  Acquired,
  Streaming,
  GracefulIdle,
  Evictable,
  Stopping,
  Failed,
  ZombieSuspected
};
enum class RuntimeLifecycleState : uint8_t { Idle, Acquiring, Active, Replacing, Stopping, Recovering, Quarantined, Ended };
enum class RuntimeStartupState : uint8_t { Starting, Ready, SuspectStale, Cooldown, Quarantined };
enum class ForegroundWorkState : uint8_t { StartupPending, ResumePending };

struct RuntimeProcessDiagnostics {
  uint32_t root_processes = 0;
  uint32_t total_processes = 0;
  uint32_t node_processes = 0;
  std::optional<std::string> root_command;
  uint32_t managed_runtime_processes = 0;
  uint32_t resume_helper_processes = 0;
  uint32_t orphan_residue_processes = 0;
  friend bool operator==(const RuntimeProcessDiagnostics&, const RuntimeProcessDiagnostics&) = default;
};

struct RuntimePoolRow {
  std::string workspace_id;
  std::string workspace_name;
  std::string workspace_path;
  std::string engine;
  RuntimeState state = RuntimeState::GracefulIdle;
  RuntimeLifecycleState lifecycle_state = RuntimeLifecycleState::Idle;
  std::optional<uint32_t> pid;
  std::optional<std::string> runtime_generation;
  std::optional<std::string> wrapper_kind;
  std::optional<std::string> resolved_bin;
  std::optional<uint64_t> started_at_ms;
  uint64_t last_used_at_ms = 0;
  bool pinned = false;
  uint32_t turn_lease_count = 0;
  uint32_t stream_lease_count = 0;
  std::vector<std::string> lease_sources;
  bool active_work_protected = false;
  std::optional<std::string> active_work_reason;
  std::optional<uint64_t> active_work_since_ms;
  std::optional<uint64_t> active_work_last_renewed_at_ms;
  std::optional<ForegroundWorkState> foreground_work_state;
  std::optional<std::string> foreground_work_source;
  std::optional<std::string> foreground_work_thread_id;
  std::optional<std::string> foreground_work_turn_id;
  std::optional<uint64_t> foreground_work_since_ms;
  std::optional<uint64_t> foreground_work_timeout_at_ms;
  std::optional<uint64_t> foreground_work_last_event_at_ms;
  bool foreground_work_timed_out = false;
  bool evict_candidate = false;
  std::optional<std::string> eviction_reason;
  std::optional<std::string> error;
  std::optional<std::string> last_exit_reason_code;
  std::optional<std::string> last_exit_message;
  std::optional<uint64_t> last_exit_at_ms;
  std::optional<int32_t> last_exit_code;
  std::optional<std::string> last_exit_signal;
  uint32_t last_exit_pending_request_count = 0;
  std::optional<RuntimeProcessDiagnostics> process_diagnostics;
  std::optional<RuntimeStartupState> startup_state;
  std::optional<std::string> last_recovery_source;
  std::optional<std::string> last_guard_state;
  std::optional<std::string> last_replace_reason;
  std::optional<std::string> last_probe_failure;
  std::optional<std::string> last_probe_failure_source;
  std::optional<std::string> reason_code;
  std::optional<std::string> recovery_source;
  bool retryable = false;
  std::optional<std::string> user_action;
  bool has_stopping_predecessor = false;
  uint32_t recent_spawn_count = 0;
  uint32_t recent_replace_count = 0;
  uint32_t recent_force_kill_count = 0;
  friend bool operator==(const RuntimePoolRow&, const RuntimePoolRow&) = default;
};

struct RuntimePoolDiagnostics {
  uint32_t orphan_entries_found = 0;
  uint32_t orphan_entries_cleaned = 0;
  uint32_t orphan_entries_failed = 0;
  uint32_t force_kill_count = 0;
  uint32_t lease_blocked_eviction_count = 0;
  uint32_t coordinator_abort_count = 0;
  uint32_t startup_managed_node_processes = 0;
  uint32_t startup_resume_helper_node_processes = 0;
  uint32_t startup_orphan_residue_processes = 0;
  std::optional<uint64_t> last_orphan_sweep_at_ms;
  std::optional<uint64_t> last_shutdown_at_ms;
  uint32_t runtime_end_diagnostics_recorded = 0;
  std::optional<std::string> last_runtime_end_reason_code;
  std::optional<std::string> last_runtime_end_message;
  std::optional<uint64_t> last_runtime_end_at_ms;
  std::optional<std::string> last_runtime_end_workspace_id;
  std::optional<std::string> last_runtime_end_engine;
  uint32_t claude_ask_user_question_resume_attempt_count = 0;
  uint32_t claude_ask_user_question_resume_success_count = 0;
  uint32_t claude_ask_user_question_resume_failure_count = 0;
  std::optional<uint64_t> last_claude_ask_user_question_resume_at_ms;
  std::optional<std::string> last_claude_ask_user_question_resume_workspace_id;
  std::optional<std::string> last_claude_ask_user_question_resume_thread_id;
  std::optional<std::string> last_claude_ask_user_question_resume_turn_id;
  std::optional<std::string> last_claude_ask_user_question_resume_request_id;
  std::optional<std::string> last_claude_ask_user_question_resume_status;
  std::optional<std::string> last_claude_ask_user_question_resume_error;
  friend bool operator==(const RuntimePoolDiagnostics&, const RuntimePoolDiagnostics&) = default;
};

struct PersistedRuntimeLedger {
  std::vector<RuntimePoolRow> rows;
  RuntimePoolDiagnostics diagnostics;
  friend bool operator==(const PersistedRuntimeLedger&, const PersistedRuntimeLedger&) = default;
};

inline constexpr std::string_view kRuntimeLedgerFileName = "runtime-pool-ledger.json";

// The whole document: pretty, two-space indent, declared key order, absent
// values as null, no final line feed.
std::string serialize_runtime_ledger(const PersistedRuntimeLedger& ledger);
// The whole text of the file, read back; the first error fails it as a whole.
Result<PersistedRuntimeLedger> parse_runtime_ledger(std::string_view text);
// Replaces the file atomically: a temporary file beside it, renamed over the
// ledger. The previous ledger stays whole until the rename; a failed write
// removes its temporary file. Not flushed to the disk (see ledger.cpp).
Status write_runtime_ledger_file(const std::filesystem::path& path, std::string_view bytes);

// Keeps the ledger file written without holding up the runtime thread. A text
// handed over with `write_later` is written by a thread of the writer's own
// (started at the first such text); one handed over while an earlier one still
// waits replaces it, since only the latest state matters. `write_now` writes
// on the calling thread after any write in progress and drops the text that
// waits, so the file never goes back to an older state.
class RuntimeLedgerWriter {
 public:
  explicit RuntimeLedgerWriter(std::filesystem::path path);
  // Writes the text that waits, then ends the thread.
  ~RuntimeLedgerWriter();
  RuntimeLedgerWriter(const RuntimeLedgerWriter&) = delete;
  RuntimeLedgerWriter& operator=(const RuntimeLedgerWriter&) = delete;

  Status write_now(std::string_view bytes);
  void write_later(std::string bytes);
  // Blocks until every text handed over so far is in the file (or failed).
  void flush();
  // True, once, after a write of the writer's thread has failed.
  bool take_failure();

 private:
  void run();
  const std::filesystem::path path_;
  std::mutex file_mu_;  // held for each write of the file; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> waiting_;
  bool writing_ = false;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velto::runtime

namespace velto::json {
template <>
struct EnumDesc<runtime::RuntimeState> {
  static constexpr std::string_view name = "RuntimeState";
  static constexpr std::pair<runtime::RuntimeState, std::string_view> values[] = {
      {runtime::RuntimeState::Starting, "starting"},
      {runtime::RuntimeState::StartupPending, "startup-pending"},
      {runtime::RuntimeState::ResumePending, "resume-pending"},
      {runtime::RuntimeState::Acquired, "acquired"},
      {runtime::RuntimeState::Streaming, "streaming"},
      {runtime::RuntimeState::GracefulIdle, "graceful-idle"},
      {runtime::RuntimeState::Evictable, "evictable"},
      {runtime::RuntimeState::Stopping, "stopping"},
      {runtime::RuntimeState::Failed, "failed"},
      {runtime::RuntimeState::ZombieSuspected, "zombie-suspected"}};
};
template <>
struct EnumDesc<runtime::RuntimeLifecycleState> {
  static constexpr std::string_view name = "RuntimeLifecycleState";
  static constexpr std::pair<runtime::RuntimeLifecycleState, std::string_view> values[] = {
      {runtime::RuntimeLifecycleState::Idle, "idle"},
      {runtime::RuntimeLifecycleState::Acquiring, "acquiring"},
      {runtime::RuntimeLifecycleState::Active, "active"},
      {runtime::RuntimeLifecycleState::Replacing, "replacing"},
      {runtime::RuntimeLifecycleState::Stopping, "stopping"},
      {runtime::RuntimeLifecycleState::Recovering, "recovering"},
      {runtime::RuntimeLifecycleState::Quarantined, "quarantined"},
      {runtime::RuntimeLifecycleState::Ended, "ended"}};
};
template <>
struct EnumDesc<runtime::RuntimeStartupState> {
  static constexpr std::string_view name = "RuntimeStartupState";
  static constexpr std::pair<runtime::RuntimeStartupState, std::string_view> values[] = {
      {runtime::RuntimeStartupState::Starting, "starting"},
      {runtime::RuntimeStartupState::Ready, "ready"},
      {runtime::RuntimeStartupState::SuspectStale, "suspect-stale"},
      {runtime::RuntimeStartupState::Cooldown, "cooldown"},
      {runtime::RuntimeStartupState::Quarantined, "quarantined"}};
};
template <>
struct EnumDesc<runtime::ForegroundWorkState> {
  static constexpr std::string_view name = "ForegroundWorkState";
  static constexpr std::pair<runtime::ForegroundWorkState, std::string_view> values[] = {
      {runtime::ForegroundWorkState::StartupPending, "startup-pending"},
      {runtime::ForegroundWorkState::ResumePending, "resume-pending"}};
};
template <>
struct RecordDesc<runtime::RuntimeProcessDiagnostics> {
  static constexpr std::string_view name = "RuntimeProcessDiagnostics";
  static const FieldList<runtime::RuntimeProcessDiagnostics>& fields();
};
template <>
struct RecordDesc<runtime::RuntimePoolRow> {
  static constexpr std::string_view name = "RuntimePoolRow";
  static const FieldList<runtime::RuntimePoolRow>& fields();
};
template <>
struct RecordDesc<runtime::RuntimePoolDiagnostics> {
  static constexpr std::string_view name = "RuntimePoolDiagnostics";
  static const FieldList<runtime::RuntimePoolDiagnostics>& fields();
};
template <>
struct RecordDesc<runtime::PersistedRuntimeLedger> {
  static constexpr std::string_view name = "PersistedRuntimeLedger";
  static const FieldList<runtime::PersistedRuntimeLedger>& fields();
};
}  // namespace velto::json
