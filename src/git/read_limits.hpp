#pragma once
// The bounds of the commands that show diffs: a file larger than the cap has
// its content skipped and is reported the way a binary file is (no patch
// text, `isBinary` true where the record has the key), and computing the diffs
// of the working tree has a time limit.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velto::git {

// Files above this size (on either side of a change) get no patch text.
inline constexpr std::size_t kDiffContentCap = std::size_t(2) << 20;
// The same cap in git's own size notation, for `core.bigFileThreshold`.
inline constexpr std::string_view kDiffContentCapGitValue = "2m";

// How long computing the working tree's diffs (listing and patches) may take.
inline constexpr std::chrono::milliseconds kWorkingTreeDiffTimeLimit = std::chrono::seconds(30);

// How long any read through libgit2 (status, diffs, log, history, commit
// details) may keep a caller waiting; the read itself may go on alone, off
// the shared blocking pool, when it is stuck in the file system.
inline constexpr std::chrono::milliseconds kGitReadTimeLimit = std::chrono::seconds(60);

// "Git read timed out after 60 seconds."
std::string git_read_timeout_text();

}  // namespace velto::git
