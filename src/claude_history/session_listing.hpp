#pragma once
// Listing a workspace's Claude sessions: the candidate project folders, the
// transcripts in them (main sessions and their subagents), the concurrent
// summary scan behind `list_claude_sessions`, and the limit rule that keeps a
// main session and its subagents together.

#include "claude_history/session_summary.hpp"
#include "common/awaitable.hpp"
#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::claude_history {

inline constexpr std::string_view kScanTimedOut = "Claude session scan timed out";
inline constexpr std::string_view kFailedReadProjectDir = "Failed to read Claude project directory: ";
inline constexpr std::string_view kFailedReadSubagentDir = "Failed to read Claude subagent directory: ";
inline constexpr uint32_t kDefaultClaudeSessionLimit = 200;
inline constexpr size_t kClaudeScanParallelism = 10;

struct CandidateProjectDir {
  std::filesystem::path path;
  bool from_lookup = false;
};

// Each candidate carries its file's state as its folder's listing had it
// (through a link), none when it could not be had.
struct MainTranscriptCandidate {
  std::filesystem::path path;
  bool fallback = false;
  std::optional<FileState> state;
};

struct SubagentTranscriptCandidate {
  std::filesystem::path path;
  std::string parent_session_id;
  bool fallback = false;
  std::optional<FileState> state;
  std::optional<FileState> meta_state;  // the meta file itself (not through a link)
};

struct CandidateEnumeration {
  std::vector<MainTranscriptCandidate> mains;
  std::vector<SubagentTranscriptCandidate> subagents;
  bool any_dir_existed = false;
};

// The lookup's folders (from_lookup) then every other project folder.
std::vector<CandidateProjectDir> candidate_project_dirs(const std::filesystem::path& projects,
                                                        const std::filesystem::path& workspace);

// Strict mode (`diagnostics` null): an unreadable folder is the error.
// Recording mode: it becomes an "unreadable-file" diagnostic. Blocking.
Result<CandidateEnumeration> enumerate_claude_candidates(const std::vector<CandidateProjectDir>& dirs,
                                                         std::vector<ClaudeSessionScanDiagnostic>* diagnostics);

// The scan without a time limit, blocking; gives up with kScanTimedOut once
// `deadline` has passed. Each transcript's summary is remembered (bounded) by
// its path, the scope and fallback it was read with, and the file's size,
// times, inode and device (a subagent's also by its meta file's): an unchanged
// file is answered without being opened, a changed one is read again.
Result<std::vector<ClaudeSessionSummary>> scan_claude_project_dirs(
    const std::filesystem::path& projects, const std::filesystem::path& workspace, const AttributionScope& scope,
    std::optional<uint32_t> limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The scan on the blocking pool under its 60 s limit.
awaitable<Result<std::vector<ClaudeSessionSummary>>> scan_claude_sessions_with_timeout(
    std::filesystem::path projects, std::filesystem::path workspace, AttributionScope scope,
    std::optional<uint32_t> limit, std::chrono::milliseconds time_limit = std::chrono::seconds(60));

// Empties the listing's cache and its counts (tests and benchmarks).
void clear_claude_listing_cache();
// Transcripts answered from the listing's cache and transcripts read, since
// the start or the last clear.
struct ClaudeListingCacheStats {
  uint64_t hits = 0;
  uint64_t reads = 0;
};
ClaudeListingCacheStats claude_listing_cache_stats();

std::vector<ClaudeSessionSummary> limit_claude_session_summaries(std::vector<ClaudeSessionSummary> sorted,
                                                                 uint64_t limit);
// `newest_left_out`, when given, is set to the newest time among the facts
// not kept (as a listing shows it), and left as it is when all are kept: the
// subagents and parents kept beside the first `limit` are not left out.
std::vector<ClaudeSessionSourceFact> limit_claude_source_facts(std::vector<ClaudeSessionSourceFact> sorted,
                                                               uint64_t limit,
                                                               std::optional<int64_t>* newest_left_out = nullptr);

}  // namespace velto::claude_history
