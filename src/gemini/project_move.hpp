#pragma once
// A Gemini project that follows its folder when the folder moves.

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::gemini {

// After a workspace's folder moved from one of `from` (the path and its
// resolved form) to `to` (as the command line sees its working folder): in
// every lookup home, the project the command line keyed by the former folder
// is keyed by the new one (its entry in "projects.json" and its ".project_root"
// markers), so that its chats are found, resumed and listed from there. When
// the new folder already has a project of its own, the former project's chat
// files move into it instead (a file of the same name already there stays).
// Other folders' projects are not touched. Answers the first error.
Status move_gemini_project(const std::optional<std::string>& configured,
                           const std::optional<std::filesystem::path>& user_home, const std::vector<std::string>& from,
                           const std::string& to);

}  // namespace velto::gemini
