#pragma once
// The Codex app-server sessions of the workspaces and the runtime pool that
// keeps their ledger: the pool's link into each session, the stop, close and
// replacement of sessions, and the connect of a workspace (admission,
// launch, registration, recovery).
//
// Runtimes are started, replaced and stopped through these functions
// everywhere, so the ledger always describes the live processes.

#include "appserver/messages.hpp"
#include "appserver/session.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/workspace_steps.hpp"
#include "settings/app_settings.hpp"
#include "workspaces/workspace_entry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::daemon {

using appserver::ShutdownSource;

// The link through which a session reports to the pool (leases, turn starts, its end).
std::shared_ptr<appserver::RuntimePoolLink> make_runtime_pool_link(std::shared_ptr<RuntimePool> pool);

// A server request's id as the pool keeps it (a text as it is, a number
// written out), or none.
std::optional<std::string> server_request_id_text(const nlohmann::json& id);

// Why a session must not be reused, or none.
std::optional<std::string> session_stale_reason(AppServerSession& session);

// The Codex arguments under the unified-exec policy: blank gives none.
std::optional<std::string> apply_unified_exec_policy(const std::optional<std::string>& args,
                                                     settings::CodexUnifiedExecPolicy policy);
// The workspace's own arguments, else (for a worktree) its parent's, else the settings'.
std::optional<std::string> effective_codex_args(const workspaces::WorkspaceEntry& entry,
                                                const workspaces::WorkspaceEntry* parent,
                                                const settings::AppSettings& settings);

// Starts a workspace's app-server with the given settings (not yet registered).
awaitable<Result<std::shared_ptr<AppServerSession>>> launch_workspace_session(
    DaemonState& state, workspaces::WorkspaceEntry entry, std::optional<workspaces::WorkspaceEntry> parent,
    settings::AppSettings settings);

// Records the session's runtime as ready (with a process census).
awaitable<void> record_session_ready(std::shared_ptr<RuntimePool> pool, std::shared_ptr<AppServerSession> session,
                                     std::string source);

awaitable<Status> stop_workspace_session(std::shared_ptr<AppServerSession> session, std::shared_ptr<RuntimePool> pool,
                                         std::optional<ShutdownSource> source);
// Takes the workspace's session out of the map and stops it (failures are
// dropped); without a session only the pool entry goes. The stop records the
// source given (none for the removal of a workspace), which the end of a turn
// it cuts names: a restart the daemon makes on its own account passes its own
// (`worktree_rename`, `thread_rewind`, `no_answer`).
awaitable<void> close_workspace_session(DaemonState& state, std::string workspace_id,
                                        std::shared_ptr<RuntimePool> pool, std::optional<ShutdownSource> source);
// The same for one runtime a check found ended, stopped or hung: it is closed
// only while it is still the workspace's; one that another call has already
// replaced (or is replacing) is left to that call, and so is its successor.
awaitable<void> close_judged_workspace_session(DaemonState& state, std::string workspace_id,
                                               std::shared_ptr<AppServerSession> judged,
                                               std::shared_ptr<RuntimePool> pool, ShutdownSource source);
// How a wait for the turns of a workspace's runtime ended.
enum class RuntimeTurnsWait {
  ended,     // it runs no turn (or there is none, or it has ended)
  answered,  // it answered a check (asked for with `until_answer`)
  silent,    // it is stopped, or hung (see check_liveness): its turns cannot end
};
// Waits until the workspace's connected runtime runs no turn (at once without
// one, or once it has ended): a restart that the daemon makes on its own
// account (a rename, a rewind) lets the running turns go on and end as they
// would. Meanwhile the runtime is checked every few seconds (check_liveness):
// one stopped or hung ends the wait; with `until_answer` it ends at the first
// sign of life.
awaitable<RuntimeTurnsWait> wait_for_runtime_turns(DaemonState& state, std::string workspace_id,
                                                   bool until_answer = false);
// Begins a step on the workspace's folder or runtime (a worktree rename, a
// rewind's restart): new work for the workspace (a message, a thread command,
// a runtime start) waits from now until the hold goes; the hold is given once
// the work in flight has let go and every running turn of the workspace, of
// every engine (a Codex turn whose start is on the way included), has ended.
// A Codex runtime found stopped or hung meanwhile (check_liveness) is not
// waited for. With `refusal`, a turn waiting for the user (an
// approval or a question), at the call or meanwhile, ends the step at once
// with that text.
// With `codex_only` (a rewind's restart, which ends only the Codex runtime)
// it waits for the workspace's Codex turns and Codex work alone, and only a
// Codex turn waiting for the user refuses it: the other engines' turns, and
// their approvals, go on beside it untouched.
enum class StepScope { every_engine, codex_only };
awaitable<Result<runtime::WorkspaceStepHold>> begin_workspace_step_after_turns(
    DaemonState& state, std::string workspace_id, std::optional<std::string> refusal,
    StepScope scope = StepScope::every_engine);
// Whether a turn of the workspace (with `codex_only`, a Codex turn) waits for
// the user: an approval or a question.
awaitable<bool> workspace_turn_waits_on_user(DaemonState& state, std::string workspace_id, StepScope scope);
// close_workspace_session once the runtime's running turns have ended (or it
// is found hung), with the source of the restart.
awaitable<void> close_workspace_session_after_turns(DaemonState& state, std::string workspace_id,
                                                    std::shared_ptr<RuntimePool> pool, ShutdownSource source);

// A call that waits on a workspace's app-server (`session`). When the runtime
// stopped answering meanwhile (its health watch stopped it, so the call
// failed) or its process ended, it is restarted at once; with `repeat` the
// call then runs once more on the new runtime, else its answer is the end's
// message. A runtime that had already been stopped so, or had ended, is
// restarted before the call, which then runs on the new one. While a step on
// the workspace runs (a rename, a rewind's restart), which starts the runtime
// itself, nothing is restarted here.
using RuntimeCall = std::function<awaitable<Result<Json>>(std::shared_ptr<AppServerSession>)>;
awaitable<Result<Json>> call_restarting_silent_runtime(DaemonState& state, std::string workspace_id,
                                                       std::shared_ptr<AppServerSession> session, RuntimeCall call,
                                                       bool repeat);
awaitable<Status> replace_workspace_session(DaemonState& state, std::string workspace_id,
                                            std::shared_ptr<AppServerSession> new_session, std::string reason,
                                            ShutdownSource source, std::shared_ptr<RuntimePool> pool);

awaitable<Status> connect_workspace_core(DaemonState& state, std::string workspace_id, std::string source);
awaitable<Status> connect_workspace_session(DaemonState& state, std::string workspace_id,
                                            std::optional<std::string> reason, bool force);
awaitable<Status> ensure_codex_session_for_workspace(DaemonState& state, std::string workspace_id);


}  // namespace velto::daemon
