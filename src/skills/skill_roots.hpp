#pragma once
// The skill roots of one workspace: the folders directly under which its
// skills live, each with the source label that its skills carry, in order of
// precedence.

#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velto::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnableToResolveAppDataDir = "Unable to resolve app data dir.";

// Source labels, in order of precedence.
inline constexpr std::string_view kSourceWorkspaceManaged = "workspace_managed";
inline constexpr std::string_view kSourceProjectClaude = "project_claude";
inline constexpr std::string_view kSourceProjectCodex = "project_codex";
inline constexpr std::string_view kSourceProjectAgents = "project_agents";
inline constexpr std::string_view kSourceProjectGemini = "project_gemini";
inline constexpr std::string_view kSourceCustom = "custom";
inline constexpr std::string_view kSourceGlobalClaude = "global_claude";
inline constexpr std::string_view kSourceGlobalClaudePlugin = "global_claude_plugin";
inline constexpr std::string_view kSourceGlobalCodex = "global_codex";
inline constexpr std::string_view kSourceGlobalAgents = "global_agents";
inline constexpr std::string_view kSourceGlobalGemini = "global_gemini";

// The roots of one workspace. An absent root or an empty list gives no
// skills; none of the folders need exist.
struct SkillDiscoveryRoots {
  std::optional<fs::path> workspace_managed;  // <data dir>/workspaces/<id>/skills
  fs::path project_claude;                    // <workspace>/.claude/skills
  fs::path project_codex;                     // <workspace>/.codex/skills
  fs::path project_agents;                    // <workspace>/.agents/skills
  fs::path project_gemini;                    // <workspace>/.gemini/skills
  std::optional<fs::path> global_claude;      // <Claude home>/skills
  std::vector<fs::path> global_claude_plugin;  // <Claude home>/plugins/cache/<a>/<b>/skills
  std::optional<fs::path> global_codex;       // <Codex home>/skills
  std::optional<fs::path> global_agents;      // <agents home>/skills
  std::optional<fs::path> global_gemini;      // <Gemini home>/skills
  std::vector<fs::path> custom;
};

// <parent of the settings file>/workspaces/<id>/skills; "Unable to resolve
// app data dir." when the settings path has no parent, or when the id cannot
// name a single folder (empty, ".", "..", or holding "/", "\" or NUL).
Result<fs::path> workspace_managed_skills_dir(const fs::path& settings_path, const workspaces::WorkspaceEntry& entry);

fs::path workspace_claude_skills_dir(const workspaces::WorkspaceEntry& entry);
fs::path workspace_codex_skills_dir(const workspaces::WorkspaceEntry& entry);
fs::path workspace_agents_skills_dir(const workspaces::WorkspaceEntry& entry);
fs::path workspace_gemini_skills_dir(const workspaces::WorkspaceEntry& entry);

// <Claude home>/skills, when there is a Claude home.
std::optional<fs::path> global_claude_skills_dir();

// Every <Claude home>/plugins/cache/<a>/<b>/skills where each step is a plain
// folder (never a link), sorted by path, without repeats. Folders that cannot
// be read are passed over. Reads the file system: blocking.
std::vector<fs::path> global_claude_plugin_skill_dirs();

// <Codex home>/skills for the workspace (its own settings, its parent's, else
// the default home), when there is one. May look at the file system.
std::optional<fs::path> global_codex_skills_dir(const workspaces::WorkspaceMap& workspaces,
                                                const workspaces::WorkspaceEntry& entry);

// `AGENTS_HOME` (expanded) else <home>/.agents, then "skills".
std::optional<fs::path> global_agents_skills_dir();
// `GEMINI_HOME` (expanded) else <home>/.gemini, then "skills".
std::optional<fs::path> global_gemini_skills_dir();

// Every root of the workspace. `custom` comes from
// files::resolve_custom_skill_roots. Blocking (see the plugin folders).
SkillDiscoveryRoots collect_skill_roots(const fs::path& settings_path, const workspaces::WorkspaceMap& workspaces,
                                        const workspaces::WorkspaceEntry& entry, std::vector<fs::path> custom);

}  // namespace velto::skills
