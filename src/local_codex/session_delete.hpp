#pragma once
// Finding and deleting the files of Codex sessions. A file belongs to a session
// when its name ends with the id ("<stem>" or "...-<id>") or one of its lines
// names the id; it belongs to the workspace when the first working directory it
// records lies in the workspace (a file that records none is used only when it
// is the session's one candidate). Only regular files below the session roots
// are touched; links are not followed.

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::local_codex {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionIdRequired = "session_id is required";
inline constexpr std::string_view kInvalidSessionId = "invalid session_id";
inline constexpr std::string_view kWorkspaceIdRequired = "workspace_id is required";

struct CodexSessionDeleteResult {
  std::string session_id;
  std::optional<std::string> error;
  uint64_t deleted_count = 0;
  bool deleted = false;
};

enum class WorkspaceMatch : uint8_t { Yes, No, Undetermined };

struct CodexSessionFileIndex {
  fs::path path;
  std::string stem;
  std::set<std::string> session_ids;
  WorkspaceMatch workspace_match = WorkspaceMatch::Undetermined;
};

// Trims every id, refuses an empty one ("session_id is required") or a
// path-unsafe one ("invalid session_id"), and keeps each id once, first seen.
Result<std::vector<std::string>> validate_session_ids_for_delete(const std::vector<std::string>& ids);

// True when the file's name shows the id: its stem is the id or ends with "-<id>".
bool session_stem_matches(std::string_view stem, std::string_view id);

Result<CodexSessionFileIndex> index_codex_session_file(const fs::path& path, std::string_view workspace_path);

// Deletes the files of every id; one result per id (errors of the matching
// first, then the refusals of ids whose history another session still reads,
// then the deletions, each in id order).
Result<std::vector<CodexSessionDeleteResult>> delete_codex_session_files_blocking(
    const std::vector<std::string>& session_ids, const std::string& workspace_path, const std::vector<fs::path>& roots);

// The files of one session in the workspace (non-empty), or an error.
Result<std::vector<fs::path>> find_codex_session_file(std::string_view session_id, std::string_view workspace_path,
                                                      const std::vector<fs::path>& roots);
Result<bool> codex_session_file_matches_id(const fs::path& path, std::string_view session_id);
Result<WorkspaceMatch> codex_session_file_workspace_match(const fs::path& path, std::string_view workspace_path);

// ---- archived rollouts
// Codex archives a thread by moving its rollout into its home's
// "archived_sessions" folder, and unarchives it by moving it back below
// "sessions", into the date folder its name carries.

// The session's files in the workspace that lie in an "archived_sessions"
// folder; none when it has none there (or no file at all), and none when it
// also has a live rollout (the thread the app-server opens is then not
// archived; an older copy in "archived_sessions" is left alone).
Result<std::vector<fs::path>> archived_codex_session_files(std::string_view session_id,
                                                           std::string_view workspace_path,
                                                           const std::vector<fs::path>& roots);
// Moves an archived rollout back below its home's "sessions" folder, as the
// app-server's unarchive does; an existing file there is never replaced.
// The new path.
Result<fs::path> restore_archived_codex_session_file(const fs::path& archived);

// ---- fork lineage
// Today's app-server writes a fork's history by reference: the fork's first
// line, its session_meta, names the source thread in `history_base`, and the
// fork reads the source's rollout (live or archived) up to there. Such a
// rollout must stay while any thread still reads it.

// Per session id, the ids of the sessions whose first line reads its history
// (`history_base.thread_id`), from every session file below the roots.
using HistoryLineage = std::map<std::string, std::set<std::string>>;
HistoryLineage collect_history_lineage(const std::vector<fs::path>& roots);

// The sessions that read the history of `session_id`, directly or through
// another fork, sorted; ids in `leaving` (the session itself included) are
// left out, and so is what is read only through them.
std::vector<std::string> history_readers(const HistoryLineage& lineage, std::string_view session_id,
                                         const std::set<std::string>& leaving);

// The ids of the list that cannot go because a session that stays reads their
// history (the ids that can go are those left), each with those readers.
std::map<std::string, std::vector<std::string>> history_refusals(const HistoryLineage& lineage,
                                                                 const std::vector<std::string>& ids);

// "codex session <id> cannot be deleted: threads forked from it still read its
// history: <a>, <b>".
std::string history_readers_refusal(std::string_view session_id, const std::vector<std::string>& readers);

}  // namespace velto::local_codex
