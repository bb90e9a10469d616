/*
 * Builds the descriptions of `opencode` child processes, without starting them, and reads the
 * environment settings that go with them. Each builder takes a shared base, which finds the
 * executable and sets the folder, streams and home, and then appends its own arguments in order. A
 * failed lookup or a refused value comes back as an error in place of a command. A turn also
 * carries its prompt as input, while the session commands get no input and carry a ledger kind and
 * an output cap.
 */
#include "opencode/command.hpp"

#include "appserver/cli.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"

#include <charconv>
#include <cstdlib>

namespace velto::opencode {

namespace {

// A value the command line could read as an option, or one that a program
// argument would cut short at a NUL.
bool occ_unsafe_value(const std::optional<std::string>& v) {
  // An absent or empty value passes; the empty test must come before front(), which needs at least
  // one character.
  return v && ((!v->empty() && v->front() == '-') || v->find('\0') != std::string::npos);
}

bool occ_safe_session_id(const std::string& id) {
  if (id.empty() || id.front() == '-') return false;
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) return false;
  // The dots are refused anywhere in the id, so "a..b" fails as well as "..".
  if (id.find('\0') != std::string::npos || id.find("..") != std::string::npos) return false;
  return true;
}

// The executable and the parts every `opencode` command shares.
Result<platform::Command> occ_base_command(const std::filesystem::path& workspace_path,
                                           const std::optional<engine::EngineConfig>& config) {
  std::optional<std::string> configured = config ? config->executable_path : std::nullopt;
  auto resolved = appserver::resolve_opencode_binary(configured);
  if (!resolved) return err(resolved.error());
  platform::Command cmd = appserver::build_cli_command(lossy_path_text(*resolved));
  cmd.cwd = workspace_path;
  // Nothing is written to the session commands, so they get no input stream;
  // build_opencode_command replaces this with a pipe.
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  if (config && config->home_dir) cmd.set_env("OPENCODE_HOME", *config->home_dir);
  return cmd;
}

// The session list's own arguments, asking for every session; like every
// engine child it is listed in the engine process ledger while it runs, and
// its output is capped.
void occ_add_session_list(platform::Command& cmd) {
  cmd.arg("session").arg("list").arg("--max-count").arg(std::to_string(opencode_session_list_count()));
  cmd.record_kind = "opencode-session-list";
  cmd.max_output_bytes = kSessionListOutputCap;
}

std::string occ_prompt(const engine::SendMessageParams& params) {
  std::string prompt;
  if (params.custom_spec_root) {
    std::string root(trim_white_space(*params.custom_spec_root));
    // A blank or relative root is dropped without an error, and the prompt is then the plain text.
    if (!root.empty() && is_absolute_spec_root(root)) {
      prompt = "[External OpenSpec Root]\n- Path: " + root +
               "\n- Treat this as the active spec root when checking or reading project specs.\n"
               "[/External OpenSpec Root]\n\n";
    }
  }
  prompt += params.text;
  return prompt;
}

}  // namespace

Status check_opencode_turn_params(const engine::SendMessageParams& params) {
  if (occ_unsafe_value(params.model)) return err(std::string(kInvalidModel));
  if (occ_unsafe_value(params.agent)) return err(std::string(kInvalidAgent));
  if (occ_unsafe_value(params.variant)) return err(std::string(kInvalidVariant));
  // The id is judged only when the turn builder would use it: with continue_session off, a bad id
  // is ignored and the turn still goes ahead.
  if (params.continue_session && params.session_id && !occ_safe_session_id(*params.session_id))
    return err(std::string(kInvalidSessionId));
  return {};
}

bool is_absolute_spec_root(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() == '/') return true;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // The separator after the colon is required: "C:\x" and "C:/x" pass, but "C:x" does not, as it
  // depends on the drive's current folder.
  if (t.size() >= 3 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':' && sep(t[2]))
    return true;
  // UNC (\\server\share) and the verbatim and device forms (\\?\, \\.\).
  return t.size() >= 3 && t[0] == '\\' && t[1] == '\\' && t[2] != '\\';
}

Result<platform::Command> build_opencode_command(const OpenCodeLaunch& launch,
                                                 const engine::SendMessageParams& params) {
  // The lookup runs before the value checks, so a missing executable is the error reported when
  // both would fail.
  auto cmd = occ_base_command(launch.workspace_path, launch.config);
  if (!cmd) return cmd;
  if (auto ok = check_opencode_turn_params(params); !ok) return err(ok.error());
  cmd->arg("run").arg("--format").arg("json");
  if (params.model) cmd->arg("--model").arg(*params.model);
  if (params.agent) cmd->arg("--agent").arg(*params.agent);
  if (params.variant) cmd->arg("--variant").arg(*params.variant);
  // An id picks that session and no id means `--continue`. With continue_session off neither is
  // added, even if an id was given.
  if (params.continue_session) {
    if (params.session_id)
      cmd->arg("--session").arg(*params.session_id);
    else
      cmd->arg("--continue");
  }
  if (launch.config && launch.config->extra_args)
    for (auto& piece : split_white_space(*launch.config->extra_args)) cmd->arg(std::move(piece));
  // The prompt goes to standard input, which the turn writes and closes: the
  // command line reads its message from there byte for byte when no message
  // argument is given, whereas it wraps an argument holding a blank in
  // quotes (and escapes the quotes inside) before the model sees it.
  cmd->stdin_mode = platform::Stdio::pipe;
  // The input needs the pipe set just above, because the base command leaves standard input at
  // null.
  cmd->input = occ_prompt(params);
  return cmd;
}

Result<platform::Command> build_opencode_session_list_command(const std::filesystem::path& workspace_path,
                                                              const std::optional<engine::EngineConfig>& config) {
  auto cmd = occ_base_command(workspace_path, config);
  if (!cmd) return cmd;
  // Here the extra arguments stand before the `session list` words, whereas a turn puts them after
  // `run` and its options.
  if (config && config->extra_args)
    for (auto& piece : split_white_space(*config->extra_args)) cmd->arg(std::move(piece));
  occ_add_session_list(*cmd);
  return cmd;
}

Result<platform::Command> build_opencode_catalog_session_list_command(
    const std::filesystem::path& workspace_path, const std::optional<engine::EngineConfig>& config) {
  auto cmd = occ_base_command(workspace_path, config);
  if (!cmd) return cmd;
  occ_add_session_list(*cmd);
  // Follows the shared list arguments, so this listing keeps the same count, ledger kind and
  // output cap as the plain one.
  cmd->arg("--format").arg("json");
  return cmd;
}

Result<platform::Command> build_opencode_session_delete_command(const std::filesystem::path& workspace_path,
                                                                const std::optional<engine::EngineConfig>& config,
                                                                const std::string& session_id) {
  // The id is checked before the executable is looked up, so a bad id is reported even where no
  // executable can be found.
  if (!occ_safe_session_id(session_id)) return err(std::string(kInvalidSessionId));
  auto cmd = occ_base_command(workspace_path, config);
  if (!cmd) return cmd;
  cmd->arg("session").arg("delete").arg(session_id);
  cmd->record_kind = "opencode-session-delete";
  cmd->max_output_bytes = kSessionDeleteOutputCap;
  return cmd;
}

bool has_proxy_env() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string_view text(v);
    // A value that is not valid UTF-8 is treated as unset, and the next name is tried.
    if (!is_valid_utf8(text)) continue;
    // A blank value does not end the search: with HTTPS_PROXY blank and all_proxy set, the answer
    // is still true.
    if (!trim_white_space(text).empty()) return true;
  }
  return false;
}

size_t opencode_session_list_count() {
  // Worked out at the first call and then kept for the life of the process, so a later change of
  // the variable has no effect. The initialisation of a local static is thread-safe.
  static const size_t count = [] {
    constexpr size_t kDefault = 100'000;
    auto text = platform::env_get_non_empty("VELTO_OPENCODE_SESSION_LIST_COUNT");
    if (!text) return kDefault;
    size_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number above zero that fits: "500" gives 500, while "0", "-5" and
    // "12x" fall back to 100,000.
    return ec == std::errc() && end == text->data() + text->size() && v > 0 ? v : kDefault;
  }();
  return count;
}

std::chrono::milliseconds opencode_cli_time_limit() {
  // No result is stored here, unlike the session count: the environment helper is asked on each
  // call.
  return platform::env_duration_ms("VELTO_OPENCODE_CLI_TIMEOUT_MS", std::chrono::seconds(60));
}

}  // namespace velto::opencode
