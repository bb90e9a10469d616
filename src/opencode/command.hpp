#pragma once
// The `opencode` command lines the daemon runs: one turn (`opencode run
// --format json ...`) and the session list, and the proxy test that decides
// whether a turn probes the network first.

#include "common/result.hpp"
#include "engine/engine_config.hpp"
#include "engine/send_message_params.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::opencode {

// A value given to the command line that it could read as an option is
// refused (session ids also must not name a path).
inline constexpr std::string_view kInvalidSessionId = "invalid sessionId for OpenCode session";
inline constexpr std::string_view kInvalidModel = "invalid model for OpenCode";
inline constexpr std::string_view kInvalidAgent = "invalid agent for OpenCode";
inline constexpr std::string_view kInvalidVariant = "invalid variant for OpenCode";

// Refuses a model, agent or variant that begins with "-" or holds NUL, and, when it goes to
// the command line (continueSession), a session id that is empty, begins with
// "-" or holds "/", "\", NUL or "..".
Status check_opencode_turn_params(const engine::SendMessageParams& params);

// What the builder reads of the workspace's OpenCode session.
struct OpenCodeLaunch {
  std::filesystem::path workspace_path;
  std::optional<engine::EngineConfig> config;
};

// The child of one turn: `run --format json`, the model, agent, variant and
// session arguments and the configured extra arguments. The prompt (with the
// external spec root block when one is given) is the command's `input`: no
// prompt argument, standard input a pipe that the turn writes it to and
// closes (the command line reads an open standard input to its end, and
// re-quotes a message argument holding a blank). OPENCODE_HOME is set from
// the configured home.
// Errors: the executable lookup's text, or a refused value
// (check_opencode_turn_params).
Result<platform::Command> build_opencode_command(const OpenCodeLaunch& launch,
                                                 const engine::SendMessageParams& params);

// What a session list may print: 32 MiB, about a hundred thousand sessions
// (a row takes a few hundred bytes). A session delete prints one line; its
// output may take 1 MiB. Past the cap the command is ended and fails with
// kCliOutputTooLarge after its own prefix.
inline constexpr size_t kSessionListOutputCap = size_t{32} << 20;
inline constexpr size_t kSessionDeleteOutputCap = size_t{1} << 20;
inline constexpr std::string_view kCliOutputTooLarge = "output larger than the limit";

// How many sessions a session list asks for (`--max-count`): today's command
// line prints only the 100 newest without it. 100,000, about what the output
// cap lets through (`VELTO_OPENCODE_SESSION_LIST_COUNT` overrides it). A
// listing that holds this many rows may have left older sessions out.
size_t opencode_session_list_count();

// `opencode session list --max-count <that count>` in the workspace
// folder, after the configured extra arguments. Like every engine child, it
// is recorded in the engine process ledger while it runs.
Result<platform::Command> build_opencode_session_list_command(const std::filesystem::path& workspace_path,
                                                              const std::optional<engine::EngineConfig>& config);

// The same with `--format json`, for the session catalog (the JSON list
// carries each session's update time, the table only a clock label): these
// arguments alone, without the configured extra arguments.
Result<platform::Command> build_opencode_catalog_session_list_command(
    const std::filesystem::path& workspace_path, const std::optional<engine::EngineConfig>& config);

// `opencode session delete <id>` in the workspace folder; an id that is
// empty, begins with "-" or holds "/", "\", NUL or ".." is refused with
// kInvalidSessionId.
Result<platform::Command> build_opencode_session_delete_command(const std::filesystem::path& workspace_path,
                                                                const std::optional<engine::EngineConfig>& config,
                                                                const std::string& session_id);

// True when one of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
// ALL_PROXY, all_proxy holds a non-blank value.
bool has_proxy_env();

// The time limit of every `opencode` subcommand other than a turn: 60 s
// (`VELTO_OPENCODE_CLI_TIMEOUT_MS` overrides it).
std::chrono::milliseconds opencode_cli_time_limit();

// Whether a spec root text is an absolute path (a leading "/" here, and the
// Windows drive, UNC and device forms).
bool is_absolute_spec_root(std::string_view text);

}  // namespace velto::opencode
