#pragma once
// The repositories below a workspace folder: every folder down to a depth that
// holds a ".git" entry, relative to the workspace folder. Blocks the calling
// thread; run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::git {

inline constexpr uint64_t kGitRootsDefaultDepth = 2;
inline constexpr uint64_t kGitRootsMaxDepth = 6;
inline constexpr std::size_t kGitRootsLimit = 200;

// Names of folders that are neither reported nor entered.
inline constexpr const char* kGitRootsPrunedNames[] = {".git", "dist", "target", "node_modules", "release-artifacts"};

// The depth the scan uses: `depth` when given, else 2; at most 6; 0 taken as 1.
uint64_t git_roots_depth(std::optional<uint64_t> depth);

// Walks `root` (hidden folders included, ignore files honoured, links not
// followed, the pruned names skipped) and answers the relative "/"-separated
// paths of the folders holding ".git", sorted by bytes, without the root
// itself; at most `limit`, counted in walk order. [] when `root` is no folder.
std::vector<std::string> scan_git_roots(const std::filesystem::path& root, uint64_t depth, std::size_t limit);

}  // namespace velto::git
