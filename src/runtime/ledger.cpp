/*
 * Maps the runtime ledger to and from JSON and writes it to disk, either on the calling thread or
 * on a background thread. The field tables drive both directions, and both writing routes end in
 * the same atomic file write. The writer holds at most one waiting text, so a newer ledger
 * replaces an older one that has not been written yet. `file_mu_` lets one write run at a time,
 * and `mu_` guards the waiting text and the flags. Where both are held, `file_mu_` is taken first;
 * the reverse order could deadlock.
 */
#include "runtime/ledger.hpp"

#include "storage/file_store.hpp"

#include <utility>

namespace velto::json {

using runtime::PersistedRuntimeLedger;
using runtime::RuntimePoolDiagnostics;
using runtime::RuntimePoolRow;
using runtime::RuntimeProcessDiagnostics;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const FieldList<RuntimeProcessDiagnostics>& RecordDesc<RuntimeProcessDiagnostics>::fields() {
  using D = RuntimeProcessDiagnostics;
  static const FieldList<D> f{
      field<&D::root_processes>("rootProcesses").required(),
      field<&D::total_processes>("totalProcesses").required(),
      field<&D::node_processes>("nodeProcesses").required(),
      field<&D::root_command>("rootCommand").optional(),
      field<&D::managed_runtime_processes>("managedRuntimeProcesses").required(),
      field<&D::resume_helper_processes>("resumeHelperProcesses").required(),
      field<&D::orphan_residue_processes>("orphanResidueProcesses").required()};
  return f;
}

// Optional fields that an array may stop before take `optional_defaulted`;
// the others `optional` (a missing element is an error).
const FieldList<RuntimePoolRow>& RecordDesc<RuntimePoolRow>::fields() {
  using R = RuntimePoolRow;
  // The strings are the stored keys, and the launch sweep reads ledgers that an earlier run wrote.
  // A field added here has to tolerate being absent: if parsing fails, the sweep returns early and
  // leaves the old processes running.
  static const FieldList<R> f{
      field<&R::workspace_id>("workspaceId").required(),
      field<&R::workspace_name>("workspaceName").required(),
      field<&R::workspace_path>("workspacePath").required(),
      field<&R::engine>("engine").required(),
      field<&R::state>("state").required(),
      field<&R::lifecycle_state>("lifecycleState").defaulted(),
      field<&R::pid>("pid").optional(),
      field<&R::runtime_generation>("runtimeGeneration").optional_defaulted(),
      field<&R::wrapper_kind>("wrapperKind").optional(),
      field<&R::resolved_bin>("resolvedBin").optional(),
      field<&R::started_at_ms>("startedAtMs").optional(),
      field<&R::last_used_at_ms>("lastUsedAtMs").required(),
      field<&R::pinned>("pinned").required(),
      field<&R::turn_lease_count>("turnLeaseCount").required(),
      field<&R::stream_lease_count>("streamLeaseCount").required(),
      field<&R::lease_sources>("leaseSources").required(),
      field<&R::active_work_protected>("activeWorkProtected").defaulted(),
      field<&R::active_work_reason>("activeWorkReason").optional_defaulted(),
      field<&R::active_work_since_ms>("activeWorkSinceMs").optional_defaulted(),
      field<&R::active_work_last_renewed_at_ms>("activeWorkLastRenewedAtMs").optional_defaulted(),
      field<&R::foreground_work_state>("foregroundWorkState").optional_defaulted(),
      field<&R::foreground_work_source>("foregroundWorkSource").optional_defaulted(),
      field<&R::foreground_work_thread_id>("foregroundWorkThreadId").optional_defaulted(),
      field<&R::foreground_work_turn_id>("foregroundWorkTurnId").optional_defaulted(),
      field<&R::foreground_work_since_ms>("foregroundWorkSinceMs").optional_defaulted(),
      field<&R::foreground_work_timeout_at_ms>("foregroundWorkTimeoutAtMs").optional_defaulted(),
      field<&R::foreground_work_last_event_at_ms>("foregroundWorkLastEventAtMs").optional_defaulted(),
      field<&R::foreground_work_timed_out>("foregroundWorkTimedOut").defaulted(),
      field<&R::evict_candidate>("evictCandidate").required(),
      field<&R::eviction_reason>("evictionReason").optional(),
      field<&R::error>("error").optional(),
      field<&R::last_exit_reason_code>("lastExitReasonCode").optional_defaulted(),
      field<&R::last_exit_message>("lastExitMessage").optional_defaulted(),
      field<&R::last_exit_at_ms>("lastExitAtMs").optional_defaulted(),
      field<&R::last_exit_code>("lastExitCode").optional_defaulted(),
      field<&R::last_exit_signal>("lastExitSignal").optional_defaulted(),
      field<&R::last_exit_pending_request_count>("lastExitPendingRequestCount").defaulted(),
      field<&R::process_diagnostics>("processDiagnostics").optional_defaulted(),
      field<&R::startup_state>("startupState").optional_defaulted(),
      field<&R::last_recovery_source>("lastRecoverySource").optional_defaulted(),
      field<&R::last_guard_state>("lastGuardState").optional_defaulted(),
      field<&R::last_replace_reason>("lastReplaceReason").optional_defaulted(),
      field<&R::last_probe_failure>("lastProbeFailure").optional_defaulted(),
      field<&R::last_probe_failure_source>("lastProbeFailureSource").optional_defaulted(),
      field<&R::reason_code>("reasonCode").optional_defaulted(),
      field<&R::recovery_source>("recoverySource").optional_defaulted(),
      field<&R::retryable>("retryable").defaulted(),
      field<&R::user_action>("userAction").optional_defaulted(),
      field<&R::has_stopping_predecessor>("hasStoppingPredecessor").defaulted(),
      field<&R::recent_spawn_count>("recentSpawnCount").defaulted(),
      field<&R::recent_replace_count>("recentReplaceCount").defaulted(),
      field<&R::recent_force_kill_count>("recentForceKillCount").defaulted()};
  return f;
}

const FieldList<RuntimePoolDiagnostics>& RecordDesc<RuntimePoolDiagnostics>::fields() {
  using D = RuntimePoolDiagnostics;
  // The launch sweep loads these values, adds to them and stores them again, so they add up over
  // runs. The later groups are `defaulted` or `optional_defaulted`, unlike the counters at the
  // top, which must be present.
  static const FieldList<D> f{
      field<&D::orphan_entries_found>("orphanEntriesFound").required(),
      field<&D::orphan_entries_cleaned>("orphanEntriesCleaned").required(),
      field<&D::orphan_entries_failed>("orphanEntriesFailed").required(),
      field<&D::force_kill_count>("forceKillCount").required(),
      field<&D::lease_blocked_eviction_count>("leaseBlockedEvictionCount").required(),
      field<&D::coordinator_abort_count>("coordinatorAbortCount").required(),
      field<&D::startup_managed_node_processes>("startupManagedNodeProcesses").required(),
      field<&D::startup_resume_helper_node_processes>("startupResumeHelperNodeProcesses").required(),
      field<&D::startup_orphan_residue_processes>("startupOrphanResidueProcesses").required(),
      field<&D::last_orphan_sweep_at_ms>("lastOrphanSweepAtMs").optional(),
      field<&D::last_shutdown_at_ms>("lastShutdownAtMs").optional(),
      field<&D::runtime_end_diagnostics_recorded>("runtimeEndDiagnosticsRecorded").defaulted(),
      field<&D::last_runtime_end_reason_code>("lastRuntimeEndReasonCode").optional_defaulted(),
      field<&D::last_runtime_end_message>("lastRuntimeEndMessage").optional_defaulted(),
      field<&D::last_runtime_end_at_ms>("lastRuntimeEndAtMs").optional_defaulted(),
      field<&D::last_runtime_end_workspace_id>("lastRuntimeEndWorkspaceId").optional_defaulted(),
      field<&D::last_runtime_end_engine>("lastRuntimeEndEngine").optional_defaulted(),
      field<&D::claude_ask_user_question_resume_attempt_count>("claudeAskUserQuestionResumeAttemptCount").defaulted(),
      field<&D::claude_ask_user_question_resume_success_count>("claudeAskUserQuestionResumeSuccessCount").defaulted(),
      field<&D::claude_ask_user_question_resume_failure_count>("claudeAskUserQuestionResumeFailureCount").defaulted(),
      field<&D::last_claude_ask_user_question_resume_at_ms>("lastClaudeAskUserQuestionResumeAtMs").optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_workspace_id>("lastClaudeAskUserQuestionResumeWorkspaceId")
          .optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_thread_id>("lastClaudeAskUserQuestionResumeThreadId")
          .optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_turn_id>("lastClaudeAskUserQuestionResumeTurnId")
          .optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_request_id>("lastClaudeAskUserQuestionResumeRequestId")
          .optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_status>("lastClaudeAskUserQuestionResumeStatus")
          .optional_defaulted(),
      field<&D::last_claude_ask_user_question_resume_error>("lastClaudeAskUserQuestionResumeError")
          .optional_defaulted()};
  return f;
}

const FieldList<PersistedRuntimeLedger>& RecordDesc<PersistedRuntimeLedger>::fields() {
  using L = PersistedRuntimeLedger;
  // Both keys are required, so a ledger without runtimes still needs its `rows` entry to be
  // readable.
  static const FieldList<L> f{field<&L::rows>("rows").required(), field<&L::diagnostics>("diagnostics").required()};
  return f;
}

}  // namespace velto::json

namespace velto::runtime {

namespace {
// The two storage texts must equal the start of the messages from the atomic write. If the wording
// there changes, the errors still come through, but without the ledger's own wording.
constexpr std::string_view kStorageNoParent = "Storage path has no parent: ";
constexpr std::string_view kStorageInvalidName = "Storage path has invalid filename: ";
constexpr std::string_view kLedgerNoParent = "runtime ledger path has no parent: ";
constexpr std::string_view kLedgerInvalidName = "runtime ledger path has invalid filename: ";
}  // namespace

std::string serialize_runtime_ledger(const PersistedRuntimeLedger& ledger) { return json::to_pretty_text(ledger); }

// A text that does not decode gives an error and no partial ledger, so callers must test the
// result before using it.
Result<PersistedRuntimeLedger> parse_runtime_ledger(std::string_view text) {
  return json::decode_text<PersistedRuntimeLedger>(text);
}

// Replaces the file atomically and rewords two path errors for the ledger, keeping what follows
// the prefix: "Storage path has no parent: x" becomes "runtime ledger path has no parent: x".
// Other errors are returned unchanged.
Status write_runtime_ledger_file(const std::filesystem::path& path, std::string_view bytes) {
  // Written on the runtime thread after every change of a runtime, so not
  // flushed to the disk: the rows only matter while the processes they list
  // can still run, and a machine crash ends those.
  storage::AtomicWriteOptions options;
  options.durable = false;
  Status st = storage::write_file_atomic(path, bytes, options);
  if (st) return st;
  std::string e = st.error();
  if (e.starts_with(kStorageNoParent)) return err(std::string(kLedgerNoParent) + e.substr(kStorageNoParent.size()));
  if (e.starts_with(kStorageInvalidName))
    return err(std::string(kLedgerInvalidName) + e.substr(kStorageInvalidName.size()));
  return st;
}

// ------------------------------------------------------------------ writer

RuntimeLedgerWriter::RuntimeLedgerWriter(std::filesystem::path path) : path_(std::move(path)) {}

// Text still waiting is written before the destructor returns, because the thread checks for text
// before it obeys `stop_`. Without an earlier `write_later` there is no thread to join.
RuntimeLedgerWriter::~RuntimeLedgerWriter() {
  {
    std::lock_guard lock(mu_);
    // Set under `mu_` so that the thread cannot test its condition, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Writes on the calling thread after any background write in progress has ended. The failure goes
// to the caller as the returned status and is not recorded for `take_failure`.
Status RuntimeLedgerWriter::write_now(std::string_view bytes) {
  std::lock_guard file(file_mu_);
  {
    std::lock_guard lock(mu_);
    waiting_.reset();  // older than what is written here
  }
  // Dropping the waiting text may have met the condition `flush` waits for.
  cv_.notify_all();
  return write_runtime_ledger_file(path_, bytes);
}

// Returns without waiting for the disk. If B and then C arrive while A is being written, C
// replaces B and only C is written after A.
void RuntimeLedgerWriter::write_later(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    waiting_ = std::move(bytes);
    // The thread starts with the first text, so a writer that is never given one costs no thread.
    // Testing and starting under `mu_` keeps two callers from both creating it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // The writer thread and callers of `flush` wait on the same condition variable. Waking just one
  // could pick a flusher and leave the writer asleep.
  cv_.notify_all();
}

// Waits until no text is waiting or being written. It does not report whether the writes
// succeeded; `take_failure` does that for the background ones.
void RuntimeLedgerWriter::flush() {
  {
    std::unique_lock lock(mu_);
    // `waiting_` becomes empty as soon as the thread takes the text, before it is on disk, so
    // `writing_` has to be tested as well.
    cv_.wait(lock, [this] { return !waiting_ && !writing_; });
  }
  // A write on another thread that dropped the waiting text ends first.
  std::lock_guard file(file_mu_);
}

// Reading clears the flag, so several failed background writes between two calls are reported as
// one.
bool RuntimeLedgerWriter::take_failure() {
  std::lock_guard lock(mu_);
  return std::exchange(failed_, false);
}

// Body of the background thread: sleep until there is text or a stop, take the text, write it,
// then report the end of the write.
void RuntimeLedgerWriter::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return waiting_ || stop_; });
      // Waking without text means `stop_` is set. With both text and a stop, the loop writes first
      // and leaves on a later round.
      if (!waiting_) return;
    }
    // `mu_` was released above so that `file_mu_` can be taken first, as in `write_now`. The text
    // is not taken yet, so a `write_now` that gets in between can still discard it and no older
    // ledger overwrites a newer one.
    std::lock_guard file(file_mu_);
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (!waiting_) continue;  // a write on the calling thread took its place
      text = std::move(*waiting_);
      waiting_.reset();
      // Set in the same locked section that empties `waiting_`, so `flush` cannot see a moment in
      // which the text looks neither waiting nor in progress.
      writing_ = true;
    }
    // Only `file_mu_` is held during the disk write, so `write_later` can store a newer text
    // meanwhile without blocking.
    const bool ok = static_cast<bool>(write_runtime_ledger_file(path_, text));
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      // A later successful write does not clear the flag; it stays set until `take_failure` reads
      // it.
      if (!ok) failed_ = true;
    }
    cv_.notify_all();
  }
}

}  // namespace velto::runtime
