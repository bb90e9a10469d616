#pragma once
// What one commit changed against its first parent, read with libgit2: its
// metadata with line counts and patches cut to a line budget, or the full
// patch of every changed file. Both block the calling thread.

#include "common/result.hpp"
#include "git/git_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

inline constexpr std::string_view kCommitHashRequired = "commit hash is required";
inline constexpr std::string_view kShaRequired = "sha is required";
inline constexpr uint64_t kDefaultMaxDiffLines = 10000;

// `commit` is any revision libgit2 accepts (full or short id, branch, tag,
// HEAD~2 ...). Error texts: "commit hash is required" for a blank one, else
// libgit2's. Neither read needs the repository's index: one libgit2 cannot
// read (sparse, split) does not fail them.
Result<GitCommitDetails> read_commit_details(const std::filesystem::path& repo, std::string_view commit,
                                             uint64_t max_diff_lines);

// The patch of every file the commit changed, optionally for one path (taken
// as written; blank: every file) and with a chosen number of context lines. "sha is required" for a blank `sha`.
Result<std::vector<GitFileDiffWithStatus>> read_commit_diff(const std::filesystem::path& repo, std::string_view sha,
                                                            const std::optional<std::string>& path,
                                                            std::optional<uint64_t> context_lines);

struct TruncatedDiff {
  std::string text;
  uint64_t line_count = 0;
  bool truncated = false;
};

// The first `budget` lines of `text` joined by "\n" (a line keeps a "\r"
// before its "\n", as git prints it; a last line without "\n" counts when
// not empty), the number of all lines, and whether any were cut.
TruncatedDiff truncate_diff_lines(std::string_view text, uint64_t budget);

// The old path when present and the new path is absent or different.
std::optional<std::string> changed_old_path(const std::optional<std::string>& old_path,
                                            const std::optional<std::string>& new_path);

}  // namespace velto::git
