#pragma once
// Everything a Gemini turn needs before it starts its `gemini` child: the
// executable and its arguments, the prompt (an argument, or standard input
// when it is long), image attachments turned into "@path" references, the
// Gemini section of the application's config.json (child environment and
// authentication mode), the authentication hint in the command line's own
// settings.json (rewritten atomically), the child's GEMINI_CLI_HOME, and the
// guard that drops proxy variables naming a local proxy that does not answer.
//
// The builder blocks (file reads and writes, proxy probes): run it on the
// blocking pool. It never fails; problems are skipped.

#include "engine/send_message_params.hpp"
#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::gemini {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What the builder reads of the workspace's engine session.
struct GeminiSessionConfig {
  fs::path workspace_path;
  std::optional<std::string> bin_path;
  std::optional<std::string> gemini_home;
  std::optional<std::string> custom_args;
};

struct GeminiCommand {
  platform::Command command;
  std::optional<std::string> stdin_prompt;  // set when the prompt goes through standard input
};

inline constexpr size_t kGeminiArgumentPromptChars = 8192;
inline constexpr std::string_view kGeminiInlineImagesFolder = ".tovix-gemini-inline-images";
inline constexpr size_t kGeminiInlineImageLimit = 12'582'912;
// The ignore file of the inline-images folder: git never lists the copies,
// and `gemini`, whose ignore rules do not know git's bracket classes, still
// reads them.
inline constexpr std::string_view kGeminiInlineIgnoreFile =
    "# The daemon's copies of attached images.\n[[:alnum:]]*\n.gitignore\n";

// Reads one variable of the daemon's environment (none when unset).
using GeminiEnvReader = std::function<std::optional<std::string>(std::string_view)>;

GeminiCommand build_gemini_command(const GeminiSessionConfig& session, const engine::SendMessageParams& params);
// The arguments before the prompt: output format, model, approval mode,
// resumed session and the configured extra arguments.
void append_gemini_arguments(platform::Command& cmd, const GeminiSessionConfig& session,
                             const engine::SendMessageParams& params);

enum class GeminiAuthMode { Custom, LoginGoogle, GeminiApiKey, VertexAdc, VertexServiceAccount, VertexApiKey };
std::optional<GeminiAuthMode> parse_gemini_auth_mode(const std::optional<std::string>& text);
// "vertex-ai", "gemini-api-key" or "oauth-personal".
std::string_view gemini_selected_auth_type(std::optional<GeminiAuthMode> mode);

// The Gemini section of config.json (an object, or none when absent or switched off).
struct GeminiAppConfig {
  std::optional<std::string> auth_mode_text;
  std::map<std::string, std::string> env;
};
GeminiAppConfig read_gemini_app_config(const std::optional<Json>& config_json);

// Writes {"security": {"auth": {"selectedType", "useExternal": true}}} into the
// settings.json of `settings_dir`, keeping everything else. A file that
// cannot be read as a JSON object is left as it is. Returns the problem, if any.
std::optional<std::string> write_gemini_settings_hint(const fs::path& settings_dir, std::string_view selected_type);

// The prompt as the child receives it (spec root block, image references,
// language hint, a leading "-" guarded).
std::string build_gemini_prompt(const engine::SendMessageParams& params, const std::vector<std::string>& references,
                                const GeminiEnvReader& env);

// ---- local proxy guard

struct ProxyEndpoint {
  std::string host;
  uint16_t port = 0;
};
std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view value);
// Probes the loopback proxies that the eight proxy variables name (180 ms per
// address); when one does not answer, all eight are removed from the child's
// environment. Returns the names that did not answer.
std::vector<std::string> disable_unreachable_local_proxy_env(platform::Command& command, const GeminiEnvReader& env);

// ---- image attachments

std::vector<std::string> build_gemini_image_references(const std::vector<std::string>& images,
                                                       const fs::path& workspace);
std::optional<std::string> gemini_file_url_to_path(std::string_view text);
std::string image_extension_for_mime(std::string_view mime);
std::optional<std::string> write_gemini_inline_image(const fs::path& workspace, std::string_view extension,
                                                     std::string_view bytes);
// The path to reference for a local image: unchanged when the file really
// lies inside the workspace (a relative path is the workspace's), else a copy
// in the inline-images folder. None, after a warning, when the file is not a
// regular file beginning like an image, when a relative path leads out of the
// workspace, or when an outside image could not be copied: it is then never
// named.
std::optional<std::string> copy_gemini_image_into_workspace(std::string_view path, const fs::path& workspace);
// "@" and the path, "/" for "\" and a backslash before each white-space character.
std::string gemini_image_reference(std::string_view path);

}  // namespace velto::gemini
