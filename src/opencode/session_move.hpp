#pragma once
// OpenCode sessions that follow their folder when the folder moves.

#include "common/result.hpp"
#include "opencode/session_files.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velto::opencode {

// After a workspace's folder moved: the sessions OpenCode recorded as run in
// a former folder, or below it, are recorded as run in the new one, so that
// they are continued and listed there (OpenCode sets a session up in its
// recorded folder). `moves` pairs each former form of the folder with its new
// form. The session database of the local data folder and of
// ~/.local/share/opencode is changed where it exists; nothing else is. Answers
// the first error.
Status move_opencode_session_folders(const OpenCodeSessionFolders& folders,
                                     const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace velto::opencode
