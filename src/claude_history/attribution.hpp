#pragma once
// Where a workspace's Claude sessions may have been run (its attribution
// scope), the containment test of working folders, and the attribution
// vocabulary shared with the session catalog.

#include "common/path_text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::workspaces {
struct WorkspaceEntry;
}

namespace velto::claude_history {

inline constexpr std::string_view kScopeLabelTranscriptCwd = "claude-transcript-cwd";
inline constexpr std::string_view kScopeLabelGitRoot = "claude-git-root";
inline constexpr std::string_view kReasonProjectDirectory = "claude-project-directory";

struct ClaudeAttributionScopeEntry {
  std::filesystem::path path;
  std::string label;
};

enum class SessionAttributionStatus { StrictMatch, InferredRelated, Unassigned };
enum class SessionAttributionConfidence { High, Medium, Low };
enum class SessionAttributionReason {
  CwdExact,
  CwdLongest,
  ProjectDirDirect,
  GitRootInferred,
  SharedWorktreeFamily,
  SharedGitRoot,
  ParentScope,
  AmbiguousSibling,
  CwdProjectConflict,
  SourceIncomplete,
};

struct SessionAttribution {
  std::optional<std::string> matched_workspace_id;
  std::optional<std::string> matched_workspace_label;
  SessionAttributionStatus status = SessionAttributionStatus::Unassigned;
  std::optional<SessionAttributionConfidence> confidence;
  std::optional<SessionAttributionReason> reason;
};

std::string_view attribution_status_text(SessionAttributionStatus s);
std::string_view attribution_confidence_text(SessionAttributionConfidence c);
std::string_view attribution_reason_text(SessionAttributionReason r);

using ::velto::path_is_same_or_under;

// (path, "claude-transcript-cwd"), then (trimmed git root, "claude-git-root")
// when the workspace has one whose text differs from the path.
std::vector<ClaudeAttributionScopeEntry> match_transcript_to_workspace(const workspaces::WorkspaceEntry& workspace);

}  // namespace velto::claude_history
