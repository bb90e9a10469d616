#pragma once
// The life of one app-server runtime: its launch and handshake, the three
// tasks that run beside the child (stdout reader, stderr reader, exit
// waiter), the handling of every message it writes, and the one report of
// its end.

#include "appserver/line_scan.hpp"
#include "appserver/session.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::appserver {

// ---- the message handler

// Handles one parsed message of a runtime's standard output: plan-mode guards,
// turn bookkeeping, reply matching, automatic compaction and forwarding.
awaitable<void> handle_app_server_message(Json message, std::shared_ptr<AppServerSession> session,
                                          RuntimeEventSink sink);
// The handling of a scanned line that only needs passing on to the clients:
// the line goes out byte for byte, and the pool and compaction bookkeeping is
// fed from the scan. False (and nothing done) for any line the handler must
// see parsed.
bool forward_scanned_notification(const LineScan& scan, std::string_view line, AppServerSession& session,
                                  const RuntimeEventSink& sink);
// Delivers a message to its thread's listener, else to the clients.
void route_thread_notification(Json message, AppServerSession& session, const RuntimeEventSink& sink);
std::optional<AbandonedRequest> take_abandoned_request(AppServerSession& session, uint64_t id);

// ---- the end of a runtime

// Once per session: fails the waiting requests with the reason's message,
// empties the per-thread tables, reports "runtime/ended" when the end touched
// any work, came unasked (the process ended, idle or not) or a stop forced the
// report, and ends what is left of the child's process tree.
awaitable<void> handle_runtime_ended(RuntimeEndReason reason, std::shared_ptr<AppServerSession> session,
                                     RuntimeEventSink sink);
RuntimeEndScope collect_runtime_end_scope(AppServerSession& session);
// The reason after the end of standard output: the exit once it is told, or
// the end of the output when the process runs on a moment later.
awaitable<RuntimeEndReason> runtime_stop_reason(std::shared_ptr<AppServerSession> session);
RuntimeEndReason runtime_exit_reason(AppServerSession& session, const platform::ExitStatus& status);
RuntimeEndReason runtime_eof_reason(AppServerSession& session);

// ---- the runtime tasks

// Starts the stdout reader, the stderr reader and the exit waiter, detached.
void spawn_runtime_tasks(const std::shared_ptr<AppServerSession>& session, RuntimeEventSink sink);

// ---- the launch

struct ResolvedCliBinary {
  std::string path;
  std::optional<std::string> path_env;
  std::string kind;  // "cmd-wrapper", "bat-wrapper", "ps1-wrapper", "exe-binary", "direct"
};

struct CodexLaunchOptions {
  bool hide_console_window = true;
  bool include_spec_hint = true;
};

// The limit of the "initialize" handshake, the app-server's first answer:
// kInitializeTimeout, unless `VELTO_CODEX_INITIALIZE_TIMEOUT_MS` sets another
// (the tests' harness gives its daemons a generous one).
std::chrono::milliseconds initialize_time_limit();

struct AppServerLaunch {
  workspaces::WorkspaceEntry entry;
  std::optional<std::string> codex_args;
  std::optional<std::filesystem::path> codex_home;
  ResolvedCliBinary resolved;
  double compaction_threshold_percent = 92.0;
  bool compaction_enabled = true;
  CodexLaunchOptions options;
  // The client version announced in "initialize" (detected by the caller).
  std::string client_version = "0.137.0";
  std::chrono::milliseconds initialize_timeout = initialize_time_limit();
};

inline constexpr std::string_view kInitializeTimeoutText =
    "Codex app-server did not respond to initialize. Check that `codex app-server` works in Terminal.";

// One launch attempt: starts the child with its arguments and environment,
// starts the runtime tasks, performs "initialize"/"initialized" and emits
// "codex/connected". A failed attempt leaves no process behind.
awaitable<Result<std::shared_ptr<AppServerSession>>> spawn_app_server_session(AppServerLaunch launch,
                                                                              RuntimeEventSink sink);

// TERM_PROGRAM and TERM_PROGRAM_VERSION for a child (with their defaults).
void terminal_program_env(platform::Command& cmd);
std::optional<std::string> read_trimmed_env_var(std::string_view name);

}  // namespace velto::appserver
