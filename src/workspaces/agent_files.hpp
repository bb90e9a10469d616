#pragma once
// Agent instruction and configuration files: the `AGENTS.md` and `CLAUDE.md` of
// a workspace, and the `AGENTS.md`, `CLAUDE.md`, `config.toml` and `auth.json`
// of the global Codex home. A client names a file by scope and kind, never by a
// path; the target must resolve inside its folder (links out of it are allowed
// only where the table says so). Writes replace the whole file atomically.
// `auth.json` holds credentials: nothing here logs a file's content.

#include "common/async.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::workspaces {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigOnlyGlobal = "config.toml is only supported for global scope";
inline constexpr std::string_view kAuthOnlyGlobal = "auth.json is only supported for global scope";
inline constexpr std::string_view kWorkspaceIdRequired = "workspaceId is required";
inline constexpr std::string_view kAgentFileCodexHomeUnresolved = "Unable to resolve CODEX_HOME";
inline constexpr std::string_view kWorkspaceRootLabel = "workspace root";
inline constexpr std::string_view kCodexHomeLabel = "CODEX_HOME";
inline constexpr std::string_view kClaudeFolder = ".claude";
// The most an agent file may hold; a larger one answers "Failed to read <file
// name>: file is larger than 8 MiB" and nothing is allocated for it.
inline constexpr std::size_t kAgentFileLimit = 8u << 20;
inline constexpr std::string_view kAgentFileTooLarge = "file is larger than 8 MiB";

// Where a scope and kind land and the rules for reaching the file.
struct FileTargetPolicy {
  std::string_view file_name;
  std::string_view root_label;
  bool missing_root_reads_as_absent = false;
  bool create_root_on_write = false;
  bool allow_outside_symlink = false;
  mode_t new_file_mode = 0600;  // a file that does not exist yet is created with this mode
};

// The fixed table; a workspace-scope `config` or `auth` is refused.
Result<FileTargetPolicy> file_target_policy(FileScope scope, FileKind kind);

// The folder the target lives in. Global: `global_home` (the default Codex home,
// resolved by the caller), else "Unable to resolve CODEX_HOME"; the id is
// ignored. Workspace: "workspaceId is required", "workspace not found", else a
// copy of the workspace's folder. The map's lock is held for the lookup only.
Result<fs::path> find_file_target(FileScope scope, const std::optional<std::string>& workspace_id,
                                  const WorkspaceMap& map, const std::optional<fs::path>& global_home);
// The same with the default Codex home (`resolve_default_codex_home`), taking
// the map's lock in the workspace scope.
awaitable<Result<fs::path>> resolve_file_target(FileScope scope, std::optional<std::string> workspace_id,
                                                AsyncMutex& lock, const WorkspaceMap& map);

// Bytes to text for a client; `label` starts its messages.
using TextDecoder = std::function<Result<std::string>(std::string_view bytes, std::string_view label)>;

// Reads the target in `root` (blocking). `exists` false when the root is
// missing and the policy allows it, or when the file is missing.
Result<FileReadResponse> read_agent_file(const fs::path& root, const FileTargetPolicy& policy,
                                         const TextDecoder& decode);
// Replaces the target in `root` with `content` (blocking; atomic).
Status write_agent_file(const fs::path& root, const FileTargetPolicy& policy, std::string_view content);

// A workspace's `CLAUDE.md`: `W/CLAUDE.md`, or `W/.claude/CLAUDE.md` when the
// first read fails or finds nothing. Writes go to `W/.claude/CLAUDE.md` when that
// file exists, else to `W/CLAUDE.md`. A `.claude` that resolves outside the
// workspace folder is not used.
Result<FileReadResponse> read_workspace_claude_file(const fs::path& workspace, const TextDecoder& decode);
Status write_workspace_claude_file(const fs::path& workspace, std::string_view content);

// The whole commands after the folder is known: the policy, then the reader or
// writer (with the `.claude` rule for a workspace `CLAUDE.md`).
Result<FileReadResponse> read_file_target(const fs::path& root, FileScope scope, FileKind kind,
                                          const TextDecoder& decode);
Status write_file_target(const fs::path& root, FileScope scope, FileKind kind, std::string_view content);

}  // namespace velto::workspaces
