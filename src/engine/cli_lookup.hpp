#pragma once
// Finding an engine's command line: the extended search path that engine
// children get (the configured executable's folder, the daemon's PATH, then
// the user's tool folders that exist) and the lookup of a command name on it.
//
// Linux forms: ":" separates search-path entries, an executable is a regular
// file with an execute bit, and no launcher extension is tried.
//
// The app-server backend owns the full lookup (bundled copies, npm prefix);
// these are the small forms the engine framework needs, to be swapped for that
// one when it lands.

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::engine {

// The user's tool folders, whether or not they exist: ~/.local/bin,
// ~/.cargo/bin, ~/.bun/bin, ~/.volta/bin, ~/.local/share/pnpm, and the npm
// prefix's bin folder when NPM_CONFIG_PREFIX names one.
std::vector<std::filesystem::path> engine_tool_folders();

// The extended search path for a configured executable text (may be absent):
// its parent folder (when the text is not blank), the entries of the daemon's
// PATH, then the tool folders that exist; each folder once. None when empty.
std::optional<std::string> extended_path_string(const std::optional<std::string>& configured);

// The executable to launch for `name`: the configured path when it is present,
// not blank and exists; else the first executable `name` on the extended
// search path (without the configured path's folder). None when nothing is
// found.
std::optional<std::filesystem::path> resolve_cli_launch_command(std::string_view name,
                                                                const std::optional<std::string>& configured);

inline constexpr std::string_view kOpenCodeNotFound = "OpenCode CLI not found";
inline constexpr std::string_view kOpenCodeUnsafePrefix =
    "[OPENCODE_CLI_UNSAFE] Resolved OpenCode binary is not safe for background CLI probing on Windows: ";

// The OpenCode executable: a configured text counts only when its file stem is
// "opencode" (ASCII case ignored). Errors: "OpenCode CLI not found"; a found
// file with a Windows extension other than the launcher ones (a ".exe" outside
// the known tool folders, or any other extension) is refused as unsafe. A
// plain executable without extension is the normal case here and is accepted.
Result<std::filesystem::path> resolve_opencode_binary(const std::optional<std::string>& configured);

}  // namespace velto::engine
