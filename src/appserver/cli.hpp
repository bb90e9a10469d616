#pragma once
// Finding an engine's command line and asking it short questions: the
// extended search path, the launch kind of a found launcher, the `--version`
// and `--help` probes, the Codex CLI check and the app-server probe.
//
// On this platform every launcher is run directly (scripts through their own
// shebang), the search path is split at ":", and an executable is a regular
// file with an execute bit; the launch kinds of ".cmd", ".bat" and ".ps1"
// files are still reported.

#include "appserver/runtime.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::appserver {

// ---- lookup

// The folders where Node package managers and version managers put command
// lines, then the npm global prefix's bin folder. Blocking (it may wait for
// `npm config get prefix`, at most the 5 s probe limit): call it on the
// blocking pool.
std::vector<std::filesystem::path> collect_extra_search_paths();
// npm's global prefix from `npm config get prefix` (npm looked up in
// `path_value`, else in the daemon's PATH; the child runs with that PATH).
// Remembered while the npm program (path, size, times), NPM_CONFIG_PREFIX /
// npm_config_prefix, HOME and the user's and the global npmrc are unchanged; a
// failed run is not remembered, and askers during a run share it. An asker
// waits at most the probe limit (none then); the run goes on up to 60 s and
// its answer is remembered for later askers. Blocking.
std::optional<std::filesystem::path> npm_global_prefix(const std::string& path_value);
std::vector<std::filesystem::path> merge_search_paths(const std::optional<std::string>& configured,
                                                      const std::vector<std::filesystem::path>& extra);
// Fails on an entry that holds ":" (it cannot stand in a search path).
Result<std::string> join_search_paths(const std::vector<std::filesystem::path>& folders);
std::optional<std::string> extended_path_string(const std::optional<std::string>& configured);
std::optional<std::filesystem::path> resolve_cli_launch_command(const std::string& name,
                                                                const std::optional<std::string>& configured);
std::string cli_launch_kind(std::string_view path);

// The quick forms, for callers on the runtime thread: no npm query. The user's
// tool folders, whether or not they exist (~/.local/bin, ~/.cargo/bin,
// ~/.bun/bin, ~/.volta/bin, ~/.local/share/pnpm, and the bin folder of
// NPM_CONFIG_PREFIX when it names one); the extended search path of a
// configured executable (its folder, the daemon's PATH, the tool folders that
// exist; each once; none when empty); and the executable for `name` (the
// configured path when present, not blank and existing, else the first
// executable `name` on that search path without the configured folder).
std::vector<std::filesystem::path> engine_tool_folders();
std::optional<std::string> quick_extended_path_string(const std::optional<std::string>& configured);
std::optional<std::filesystem::path> quick_resolve_cli_launch_command(std::string_view name,
                                                                      const std::optional<std::string>& configured);

inline constexpr std::string_view kOpenCodeNotFound = "OpenCode CLI not found";
inline constexpr std::string_view kOpenCodeUnsafePrefix =
    "[OPENCODE_CLI_UNSAFE] Resolved OpenCode binary is not safe for background CLI probing on Windows: ";

// The OpenCode executable (quick lookup): a configured text counts only when
// its file stem is "opencode" (ASCII case ignored). Errors: "OpenCode CLI not
// found"; a found file with a Windows extension other than the launcher ones
// (a ".exe" outside the known tool folders, or any other extension) is refused
// as unsafe. A plain executable without extension is the normal case here.
Result<std::filesystem::path> resolve_opencode_binary(const std::optional<std::string>& configured);
std::optional<std::filesystem::path> collect_search_path_entry(std::string_view text);
// Blocking, like collect_extra_search_paths.
ResolvedCliBinary resolve_codex_binary(const std::optional<std::string>& configured);
// The command for a launcher (always the launcher itself here).
platform::Command build_cli_command(const std::string& path);

// ---- probes (each child under a 5 s limit)

struct VersionResult {
  bool ok = false;
  std::optional<std::string> version;  // on success
  std::string failure;                 // on failure
};

struct AppServerProbeOutcome {
  std::string status;  // "ok", "failed", "fallback-ok", "fallback-failed"
  std::optional<std::string> details;
  bool ok = false;
  bool fallback_retried = false;
};

inline constexpr std::string_view kDefaultCodexClientVersion = "0.137.0";

// The time limit of each probe child: 5 s. Tests that run slow stand-ins on a
// loaded machine raise it.
std::chrono::milliseconds cli_probe_time_limit();
void set_cli_probe_time_limit(std::chrono::milliseconds limit);

awaitable<VersionResult> run_cli_version(ResolvedCliBinary resolved);
// Success, or "timeout", "not_found", "failed" or the start error.
awaitable<Status> run_cli_help(ResolvedCliBinary resolved);
awaitable<VersionResult> probe_cli_version_with_fallback(std::optional<std::string> path_env, std::string executable);
std::optional<std::string> extract_version_token(std::string_view text);
awaitable<std::string> detect_codex_cli_version(ResolvedCliBinary resolved);
awaitable<VersionResult> check_codex_cli(std::optional<std::string> configured);
awaitable<Status> check_app_server_help(ResolvedCliBinary resolved, std::optional<std::string> codex_args,
                                        bool include_spec_hint);
awaitable<AppServerProbeOutcome> probe_app_server_with_wrapper(std::optional<std::string> configured,
                                                               std::optional<std::string> codex_args);

// ---- environment report

// Everything that decides how a command line is found and reaches the network,
// for the doctor reports. Blocking (lookups, npm query): call it on the pool.
Json build_cli_environment_report(const std::optional<std::string>& executable);
// The user information of a proxy URL replaced by "[redacted]" (not for no_proxy).
std::string redact_url_credentials(std::string_view name, const std::string& value);
Json inspect_cli_wrapper_candidates(const std::vector<std::filesystem::path>& folders);

// ---- the launch of a workspace's runtime

struct WorkspaceLaunchInputs {
  workspaces::WorkspaceEntry entry;
  std::optional<std::string> default_codex_bin;
  std::optional<std::string> codex_args;
  std::optional<std::filesystem::path> codex_home;
};

// Checks the command line, probes `app-server --help`, resolves the
// executable, launches and performs the handshake.
awaitable<Result<std::shared_ptr<AppServerSession>>> spawn_workspace_session(WorkspaceLaunchInputs inputs,
                                                                             RuntimeEventSink sink);

}  // namespace velto::appserver
