#pragma once
// Detection of the four engine command lines: each is resolved, asked for
// `--version` (Claude, Codex and OpenCode fall back to `--help`), and turned
// into an EngineStatus with its home folder, models and capability flags.
// Detection never fails: every problem is a status that says not installed,
// with the reason in `error`.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_status.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::engine {

class EngineManager;

// The limit of one `--version` or `--help` probe: 10 s
// (`VELTO_ENGINE_PROBE_TIMEOUT_MS` overrides it, for tests).
std::chrono::milliseconds engine_probe_limit();

// "claude", "codex", "gemini", "opencode".
std::string_view engine_command_name(EngineType e);

// The configured path when it is present, not blank and exists; else the
// command name looked up on the extended search path; none when not found.
std::optional<std::filesystem::path> resolve_engine_binary(std::string_view command,
                                                           const std::optional<std::string>& configured);

// `<bin> --version` under the probe limit: the trimmed standard output, or
// "<command> --version failed: <stderr>", "Failed to execute <command>: <error>",
// "Timeout detecting <command> CLI". A child still running at the limit is
// ended with its whole tree.
awaitable<Result<std::string>> probe_cli_version(std::string bin, std::string command,
                                                 std::optional<std::string> search_path);
// `<bin> --help` under the probe limit: true when it started and exited with 0.
awaitable<bool> probe_cli_help(std::string bin, std::optional<std::string> search_path);

// GEMINI_CLI_HOME ("~", "~/x" and "~\x" against the home folder), else
// <home>/.gemini; none when the home folder is needed and unknown.
std::optional<std::filesystem::path> resolve_gemini_home(const std::optional<std::filesystem::path>& home);

// One engine's probe with its configured executable path.
awaitable<EngineStatus> probe_engine(EngineType e, std::optional<std::string> configured);

using EnginePaths = std::array<std::optional<std::string>, 4>;  // by EngineType order
using EngineStatuses = std::array<EngineStatus, 4>;

// The four probes at once; statuses in EngineType order.
awaitable<EngineStatuses> detect_all_engines(EnginePaths paths);

// Replaces the statuses of a switched-off Gemini or OpenCode.
void check_engine_enabled(EngineStatuses& statuses, bool gemini_enabled, bool opencode_enabled);

// Probes all four engines, stores the statuses in the manager's cache and
// returns them.
awaitable<EngineStatuses> refresh_engine_statuses(EngineManager& manager, bool gemini_enabled,
                                                  bool opencode_enabled);

// Probes one engine (or builds its switched-off status) and stores it.
awaitable<EngineStatus> detect_engine_status(EngineManager& manager, EngineType e, bool gemini_enabled,
                                             bool opencode_enabled);

}  // namespace velto::engine
