#pragma once
// Plain readers and builders over the app-server's JSON messages: ids, thread
// and turn ids, the active-turn table, the "runtime/ended" report and its end
// reasons, late "turn/start" replies, context usage and the automatic
// compaction gate, stderr noise, and runtime keys. None of them reads the
// clock, does I/O or fails.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::appserver {

using Json = nlohmann::json;

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_epoch_ms();

// ---- ids

// The top-level "id" as a request number: a non-negative integer, or a text of
// decimal digits with at most one leading "+" that fits in 64 bits.
std::optional<uint64_t> extract_message_id(const Json& message);
// params.threadId / thread_id / turn.threadId / turn.thread_id, else params.thread.id (untrimmed).
std::optional<std::string> extract_thread_id(const Json& message);
// params.turnId / turn_id / turn.id: the first present, when it is a text.
std::optional<std::string> extract_turn_id(const Json& message);
// threadId / thread_id of request params, trimmed, when not blank.
std::optional<std::string> extract_request_thread_id(const Json& params);
// The "method" member when it is a text.
std::optional<std::string> message_method(const Json& message);

// ---- requests whose caller gave up

struct AbandonedRequest {
  std::string method;
  std::optional<std::string> thread_id;
  uint64_t abandoned_at_ms = 0;
};
using AbandonedRequests = std::map<uint64_t, AbandonedRequest>;

inline constexpr uint64_t kAbandonedRequestTtlMs = 600000;
// Drops entries older than 600000 ms (an entry exactly that old stays).
void prune_abandoned_requests(AbandonedRequests& table, uint64_t now_ms);

// ---- active turns and the end of a runtime

using ActiveTurns = std::map<std::string, std::string>;  // thread id -> turn id
void apply_turn_lifecycle(ActiveTurns& active, const Json& message);

struct RuntimeEndScope {
  std::vector<std::string> affected_thread_ids;
  std::vector<std::string> affected_turn_ids;
  std::vector<std::pair<std::string, std::string>> affected_active_turns;
  bool had_active_lease = false;
};
RuntimeEndScope build_runtime_end_scope(const ActiveTurns& active, const AbandonedRequests& abandoned,
                                        const std::vector<std::string>& listener_thread_ids);
Json active_turns_to_json(const std::vector<std::pair<std::string, std::string>>& turns);

// Who asked a runtime to stop.
enum class ShutdownSource {
  user_manual_shutdown,
  manual_release,
  internal_replacement,
  stale_reuse_cleanup,
  settings_restart,
  app_exit,
  idle_eviction,
  // The daemon's own restarts of a running runtime.
  worktree_rename,  // its worktree's folder moved
  thread_rewind,    // a rewind rewrote a thread's history
  no_answer,        // it answered no health check in time
};
std::string_view shutdown_source_text(ShutdownSource s);
// The text shown when a stop recorded no source.
inline constexpr std::string_view kNoShutdownSourceText = "manual_shutdown";

struct RuntimeEndReason {
  std::string reason_code;  // "stdout_read_failed", "stdout_eof", "process_exit", "process_wait_failed", "manual_shutdown"
  std::string message;      // always begins with "[RUNTIME_ENDED] "
  std::optional<int32_t> exit_code;
  std::optional<std::string> exit_signal;  // set when a signal ended the process (it then has no code)
};

// What the end message of a stop on request names: a restart the daemon made
// on its own account says which ("a restart for a worktree rename", "a restart
// for a thread rewind", "a restart for a settings change", "a restart because
// it stopped answering"); any other stop is a "manual shutdown".
std::string_view requested_stop_cause(std::string_view source_text);

// The error of a request a runtime found stopped or hung was not given (it
// could never answer it): the end message of its restart, and a note that
// the request never reached it, so a caller may send it to the new runtime.
std::string request_not_sent_error();
bool is_request_not_sent(std::string_view error);

// The reasons. `source_text` is set when a stop was requested (the recorded
// source, or "manual_shutdown").
RuntimeEndReason process_exit_reason(const std::optional<std::string>& source_text, std::optional<int32_t> code,
                                     std::optional<std::string> signal);
RuntimeEndReason stdout_eof_reason(const std::optional<std::string>& source_text);
RuntimeEndReason stdout_read_failed_reason(std::string_view error);
RuntimeEndReason process_wait_failed_reason(std::string_view error);

struct RuntimeEndedReport {
  std::string workspace_id;
  RuntimeEndReason reason;
  std::optional<std::string> shutdown_source;
  std::optional<uint32_t> process_id;
  uint64_t started_at_ms = 0;
  RuntimeEndScope scope;
  uint32_t pending_request_count = 0;
};
// "pid:<pid>:startedAt:<ms>" or "pid:unknown:startedAt:<ms>".
std::string runtime_generation_text(std::optional<uint32_t> pid, uint64_t started_at_ms);
Json build_runtime_ended_event(const RuntimeEndedReport& report);
// The "turn/error" that ends a turn its runtime was running when it ended:
// the end's message and reason code; the turn id null when it is blank.
Json build_runtime_ended_turn_error(const std::string& thread_id, const std::string& turn_id,
                                    const RuntimeEndReason& reason);

// ---- late "turn/start" replies

std::optional<std::string> reply_error_message(const Json& reply);
std::optional<Json> build_late_turn_started_event(const Json& reply);
std::optional<Json> build_turn_start_failed_event(const Json& reply, const AbandonedRequest& request);

// ---- automatic compaction

struct AutoCompactionState {
  uint64_t last_dispatch_at_ms = 0;
  bool turn_active = false;
  bool in_flight = false;
};
// (has usage, percent).
std::pair<bool, double> context_usage_percent(const Json& message);
bool should_trigger_auto_compaction(AutoCompactionState& state, std::string_view method,
                                    std::pair<bool, double> usage, double threshold_percent, bool enabled,
                                    uint64_t now_ms);

bool is_codex_thread_id(std::string_view thread_id);
bool is_ignorable_stderr_line(std::string_view line);

// ---- runtime keys

// The workspace id for the disk provider (absent, blank or "__disk__"), else
// "codex::<workspace>::<provider>".
std::string codex_runtime_key(const std::string& workspace_id, const std::optional<std::string>& provider_id);
// None, "__disk__", or the refusal text for any other provider.
struct ProviderCheck {
  std::optional<std::string> provider;
  std::optional<std::string> error;
};
ProviderCheck provider_runtime_unavailable_error(const std::optional<std::string>& provider_id);
std::optional<std::string> valid_identifier_or_none(const std::optional<std::string>& text);

}  // namespace velto::appserver
