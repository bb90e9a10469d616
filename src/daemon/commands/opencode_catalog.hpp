#pragma once
// OpenCode in the session catalog. OpenCode keeps its sessions in its own
// database, so the command line is the only interface: `opencode session
// list` in each scope workspace's folder lists them, `opencode session delete
// <id>` deletes one. Both run under the OpenCode command-line time limit.
#include "daemon/commands/session_catalog.hpp"
#include "opencode/opencode_sessions.hpp"
#include "opencode/session_list_memory.hpp"

namespace velto::daemon {

// The catalog source "opencode" (status "opencode-history-unavailable" when
// the command line fails or runs out of time; no sessions, quietly, when it is
// missing or switched off in the settings). The scope's folders are listed at
// once, and their answers are shared and remembered briefly (see
// opencode/session_list_memory.hpp). Each list asks for every session; one as
// long as the count asked for may have left older ones out and leaves the
// source partial ("opencode-session-list-cut").
CatalogEngineSource opencode_catalog_source();

// The rows of `opencode session list` that belong to the workspace: those of
// sessions that ran in its folder, or in a subfolder no nearer workspace
// holds (the command line lists its whole OpenCode project).
awaitable<std::vector<OpenCodeSessionSummary>> opencode_rows_of_workspace(DaemonState& state,
                                                                           std::string workspace_id,
                                                                           std::vector<OpenCodeSessionSummary> rows);

// One run of `opencode session list --format json`, read into its rows.
awaitable<opencode::SessionListAnswer> run_opencode_session_list_json(platform::Command cmd);

// Deletes one OpenCode session of the owner workspace through the command
// line. When the command cannot start, fails or runs out of time, the
// session's files are removed directly (opencode/session_files.hpp); files
// removed there make the delete succeed, and finding none leaves the command
// line's failure as the answer. Errors: "[WORKSPACE_NOT_CONNECTED] Workspace
// not found", the command builder's texts (no fallback then; an unsafe id:
// "invalid sessionId for OpenCode session"), "[SESSION_NOT_FOUND] OpenCode
// session not found: <id>" when the command line does not know the session,
// "opencode session delete failed: <stderr>", "Failed to execute opencode
// session delete: <reason or time-out>", or a removal's "[IO_ERROR] ..." text.
awaitable<Status> delete_opencode_session(DaemonState& state, std::string owner_workspace_id,
                                          std::string engine_session_id);

}  // namespace velto::daemon
