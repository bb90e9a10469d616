#pragma once
// The daemon's side of the local Codex session files: a workspace's sessions
// read from disk (the fallback of the thread list), the deletion of session
// files and the file rewrite of a thread rewind. Each collects the session
// roots from a copy of the workspace map and runs its file work on the
// blocking pool.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "local_codex/session_delete.hpp"
#include "local_codex/session_scan.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::daemon {

struct DaemonState;

inline constexpr std::string_view kLocalFallbackTimedOut = "local codex session fallback timed out";

struct WorkspaceLocalCodexSessions {
  std::string workspace_path;
  std::vector<local_codex::LocalCodexSession> sessions;  // newest first, at most the limit
  std::vector<std::string> degraded_homes;  // one text per provider home that could not be read
  // The scan's shared answer the sessions are a copy of: the same object while
  // no session folder changed.
  local_codex::SharedCodexSessions all;
};

// The newest local Codex sessions recorded in the workspace (limit 0 counts as
// 1), scanned under a 60 s limit; an abandoned scan is stopped. Without
// `include_archived` the "archived_sessions" folders are left out, as the
// app-server's own thread list leaves archived threads out.
awaitable<Result<WorkspaceLocalCodexSessions>> list_workspace_local_codex_sessions(DaemonState& state,
                                                                                  std::string workspace_id,
                                                                                  uint64_t limit,
                                                                                  bool include_archived = true);

// Deletes the session files of the ids in the workspace; one result per id.
awaitable<Result<std::vector<local_codex::CodexSessionDeleteResult>>> delete_local_codex_session_files(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids);

// The ids of the list whose rollout another session's history still reads
// (so they are not deleted), each with those sessions.
awaitable<Result<std::map<std::string, std::vector<std::string>>>> codex_history_refusals(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids);

// Rewrites the source session's file, cut at the target user turn, as the
// target session's file and deletes the source files; the number deleted.
struct RewindFileOptions {
  std::optional<std::string> target_turn_id;  // the cut is at the start of this turn when the file names it
  bool keep_source_files = false;             // another thread's history still reads the source's rollout
  std::optional<std::string> fork_session_id;  // the app-server's fork, whose files the child replaces
};
awaitable<Result<uint64_t>> rewind_codex_session_files(DaemonState& state, std::string workspace_id,
                                                       std::string source_session_id, std::string target_session_id,
                                                       std::optional<std::string> target_message_id,
                                                       uint32_t target_index,
                                                       std::optional<uint32_t> local_message_count,
                                                       RewindFileOptions options = {});

// Whether the session's rollout lies in a Codex home's "archived_sessions"
// folder; with `restore`, each such file is also moved back below "sessions"
// as the app-server's unarchive moves it.
awaitable<Result<bool>> codex_session_archived_on_disk(DaemonState& state, std::string workspace_id,
                                                      std::string session_id, bool restore = false);

// The time limit of the local listing (tests shorten it).
void set_local_codex_listing_limit(std::chrono::milliseconds limit);

}  // namespace velto::daemon
