#pragma once
// The folders a workspace's Claude sessions are recorded under, and the
// transcripts that follow a workspace's folder when it moves.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velto::workspaces {
struct WorkspaceEntry;
}

namespace velto::claude_history {

// The folders whose sessions are the workspace's: its path and, when it
// differs, that path with its links resolved (Claude files a session under
// the real folder). A workspace added through a link is the same folder as
// where the link leads. The resolved form of a path is looked up once and
// then kept.
std::vector<std::string> workspace_session_folders(const workspaces::WorkspaceEntry& entry);

// After a workspace's folder moved to `to` (the real new folder): the
// transcripts of the former folder's project folders under `projects` go to
// the new folder's (the one Claude reads from a working folder of `to`), and
// the working folder their lines name follows: each pair of `moves` maps a
// former form of the folder (as given, as resolved) to its new form. So a
// session begun before the move is resumed, continued and listed after it. A
// transcript already present under the new folder is left where it was; the
// project folders of other folders are not touched. Answers the first error.
Status move_claude_project_sessions(const std::filesystem::path& projects,
                                    const std::vector<std::pair<std::string, std::string>>& moves,
                                    const std::string& to);

// A folder that moved: as it was named and as it is named now, and both with
// their links resolved (the former one by its parent, as it is gone).
struct FolderMove {
  std::string before, after, real_before, real_after;
  // Each former form of the folder paired with its new form.
  std::vector<std::pair<std::string, std::string>> pairs() const { return {{before, after}, {real_before, real_after}}; }
};
Result<FolderMove> resolve_folder_move(const std::string& before, const std::string& after);

// After a turn of session `session_id` that ran while its folder moved has
// ended: Claude kept writing that session's transcript (and its subagents')
// under the project of the folder it started in, each line naming that
// folder. Those lines join the session's transcript under the new folder's
// project: the lines it lacks (by their "uuid") are appended in their order,
// the working folder they name follows as in the move, and the former file
// goes, with the former project folder when nothing is left in it. Other
// sessions are not touched. Answers the first error.
Status follow_moved_claude_session(const std::filesystem::path& projects, const FolderMove& move,
                                   const std::string& session_id);

}  // namespace velto::claude_history
