/*
 * Turns the attribution enums into their fixed texts and lists the folders in which a workspace's
 * sessions may have run. The texts end up in catalog entries, where they are compared as strings,
 * so changing one changes behaviour and not just display.
 */
#include "claude_history/attribution.hpp"

#include "common/text.hpp"
#include "claude_history/workspace_folders.hpp"
#include "workspaces/workspace_entry.hpp"

namespace velto::claude_history {

// As in the two functions below, the return after the switch covers a value outside the
// enumerators and gives the weakest answer.
std::string_view attribution_status_text(SessionAttributionStatus s) {
  switch (s) {
    case SessionAttributionStatus::StrictMatch: return "strict-match";
    case SessionAttributionStatus::InferredRelated: return "inferred-related";
    case SessionAttributionStatus::Unassigned: return "unassigned";
  }
  return "unassigned";
}

std::string_view attribution_confidence_text(SessionAttributionConfidence c) {
  switch (c) {
    case SessionAttributionConfidence::High: return "high";
    case SessionAttributionConfidence::Medium: return "medium";
    case SessionAttributionConfidence::Low: return "low";
  }
  return "low";
}

std::string_view attribution_reason_text(SessionAttributionReason r) {
  switch (r) {
    case SessionAttributionReason::CwdExact: return "cwd-exact";
    case SessionAttributionReason::CwdLongest: return "cwd-longest";
    case SessionAttributionReason::ProjectDirDirect: return "project-dir-direct";
    case SessionAttributionReason::GitRootInferred: return "git-root-inferred";
    case SessionAttributionReason::SharedWorktreeFamily: return "shared-worktree-family";
    case SessionAttributionReason::SharedGitRoot: return "shared-git-root";
    case SessionAttributionReason::ParentScope: return "parent-scope";
    case SessionAttributionReason::AmbiguousSibling: return "ambiguous-sibling";
    case SessionAttributionReason::CwdProjectConflict: return "cwd-project-conflict";
    case SessionAttributionReason::SourceIncomplete: return "source-incomplete";
  }
  return "source-incomplete";
}

// The session folders come first and the git root last, each labelled with the source it came
// from.
std::vector<ClaudeAttributionScopeEntry> match_transcript_to_workspace(const workspaces::WorkspaceEntry& workspace) {
  std::vector<ClaudeAttributionScopeEntry> out;
  std::string path_text = lossy_utf8(workspace.path);
  // The workspace's folders: its path and where it leads.
  for (const auto& folder : workspace_session_folders(workspace))
    out.push_back({std::filesystem::path(folder), std::string(kScopeLabelTranscriptCwd)});
  if (workspace.settings.git_root) {
    std::string_view root = trim_white_space(*workspace.settings.git_root);
    // The comparison is textual: for the path "/w/app", a git root of " /w/app " adds nothing
    // after trimming, while "/w" or "/w/app/" adds an entry. Both sides are compared in lossy
    // UTF-8 form, but the entry stores the root's own bytes.
    if (!root.empty() && lossy_utf8(root) != path_text)
      out.push_back({std::filesystem::path(std::string(root)), std::string(kScopeLabelGitRoot)});
  }
  return out;
}

}  // namespace velto::claude_history
