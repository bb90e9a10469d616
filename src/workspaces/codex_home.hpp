#pragma once
// The Codex home: the folder where the Codex command line keeps `config.toml`,
// `auth.json`, rules, skills and sessions. Found globally from the environment,
// and per workspace from its settings, its parent, a legacy folder or the global one.

#include "common/async.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::codex {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnableToResolveCodexHome = "Unable to resolve CODEX_HOME";
inline constexpr std::string_view kLegacyWorkspaceHomeFolder = ".pravelin";

// The user's home folder: `HOME`, else `USERPROFILE` (each only when set, valid
// UTF-8 and not blank), else the password database entry. The value is untrimmed.
std::optional<fs::path> home_dir();

// Expands a configured home text: "~" and "~/rest"; "$NAME", "${NAME}" and
// "%NAME%" at the very start (one reference only). Unexpandable references stay
// literal. Nothing only for a blank text.
std::optional<fs::path> expand_codex_home_path(std::string_view text);

// `CODEX_HOME` (expanded) when it gives a path, else `<home>/.codex`, else nothing.
std::optional<fs::path> resolve_default_codex_home();

// The home that applies to a workspace: its own `codexHome` (relative to its
// folder); for a worktree, the parent's `codexHome` and then the parent's legacy
// folder; its own legacy folder; else the global home.
std::optional<fs::path> resolve_codex_home_for_workspace(const workspaces::WorkspaceEntry& entry,
                                                         const workspaces::WorkspaceEntry* parent);

// The home of a workspace by id (takes the workspace map's lock for the copy):
// the snapshot's error ("workspace not found"), or "Unable to resolve CODEX_HOME".
awaitable<Result<fs::path>> resolve_workspace_codex_home(AsyncMutex& lock, const workspaces::WorkspaceMap& map,
                                                          std::string workspace_id);

}  // namespace velto::codex
