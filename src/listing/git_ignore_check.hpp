#pragma once
// Which listed paths git ignores, asked safely. libgit2 opens the ignore files
// and git configuration itself, with a blocking open: a FIFO at one of them
// would hang the thread for ever. So before libgit2 is asked, every file it
// would open is checked, and when one exists but is not a regular file our own
// reading of git's ignore rules answers instead (it never reads such a file).

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace velto::listing {

// True when each file libgit2 would open to answer ignore questions about
// `paths` (relative to the work tree `root`, "/" separated) is missing or a
// regular file: the repository and user configuration files, the exclude
// files, the global excludes file and the `.gitignore` of every folder on the
// way to each path.
bool git_ignore_sources_are_regular(const std::filesystem::path& root, const std::vector<std::string_view>& paths);

// True when git's configuration changes the ignore answers in a way our own
// reading does not follow: `core.excludesFile` set in the repository's or the
// system's configuration (the user's is followed), `core.ignorecase` turned
// on, or an include of another configuration file in any of them.
bool git_ignore_needs_library(const std::filesystem::path& root);

// git's ignore answers from our own reading of the same rules: the
// `.gitignore` files from the path's folder up to the root (deeper first), the
// repository exclude file, then the global excludes file; a path inside an
// ignored folder is ignored. Paths from `first_dir` on are folders. All false
// when `root` is not the top folder of a work tree.
std::vector<char> own_git_ignore_marks(const std::filesystem::path& root, const std::vector<std::string_view>& paths,
                                       std::size_t first_dir);

}  // namespace velto::listing
