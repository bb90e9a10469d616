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

#include "common/result.hpp"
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
  // The daemon's folder for image copies; its application data folder's
  // "gemini-images" when not set.
  std::optional<fs::path> images_root;
};

// An attached image that does not reach `gemini`, and why.
struct GeminiSkippedImage {
  size_t index = 0;     // its place in the request's `images`
  std::string image;    // the entry (a data URL without its payload)
  std::string reason;
};

struct GeminiCommand {
  platform::Command command;
  std::optional<std::string> stdin_prompt;  // set when the prompt goes through standard input
  // The turn's folder of image copies (named with "--include-directories"):
  // the turn removes it when it ends.
  std::optional<fs::path> image_folder;
  std::vector<GeminiSkippedImage> skipped_images;
};

inline constexpr size_t kGeminiArgumentPromptChars = 8192;
inline constexpr size_t kGeminiInlineImageLimit = 12'582'912;
// The daemon's folder of image copies, in its application data folder.
inline constexpr std::string_view kGeminiImagesFolder = "gemini-images";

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

// Every attached image becomes a file of the turn's own folder below
// `images_root` ("turns/<name>"), a link to the one copy per image content
// in "store" (named by the SHA-256 of its bytes), whatever the image was: a
// data URL, a file inside or outside the workspace, a "file://" URL. The
// names are plain, the folder lies outside the project, so no character of
// the user's file name, no ignore rule of the project and no file of the
// project that a cut name would match decides what `gemini` reads. Only a
// regular file that begins like an image, at most 12 MiB, is read; a
// relative path is the workspace's and may not lead out of it. What is left
// out is in `skipped`, never silently. `gemini` takes an image's type from
// its file name, so a copy is named for the type its bytes show, whatever the
// user's name says (a data URL's bytes of no known signature go as the type
// it names when that is one of `image_extension_for_mime`'s); bytes of
// another type are left out, and so is the same image attached again (the
// model gets it once).
struct GeminiImageFiles {
  std::vector<std::string> references;
  std::vector<GeminiSkippedImage> skipped;
  std::optional<fs::path> turn_folder;  // created on the first image placed
};
// The folder for the image copies: `preferred` (the application data
// folder's), unless it lies inside the workspace (a workspace that is the home
// folder), where the project's ignore rules apply to it; then a private folder
// of this user in XDG_RUNTIME_DIR, else in TMPDIR (else /tmp). When every
// one lies inside the workspace or cannot be made private, the error
// `kNoImagesFolder`, followed by each refused folder and why (it could not be
// made, is a link, not a folder, another user's, or open to others).
inline constexpr std::string_view kNoImagesFolder = "no folder for the daemon's image copies outside the workspace";
Result<fs::path> gemini_images_root_outside(const std::optional<fs::path>& preferred, const fs::path& workspace,
                                            const GeminiEnvReader& env);
// Without a folder (`images_root` an error) every image is left out with
// that error as the reason.
GeminiImageFiles prepare_gemini_images(const std::vector<std::string>& images, const fs::path& workspace,
                                       const Result<fs::path>& images_root);
void remove_gemini_turn_images(const fs::path& folder);
// Whether the process that made the turn folder `name` runs: a folder is
// named "<pid>-<start>-<time>-<n>", the pid and start time (clock ticks after
// boot) of the process that made it, so a process that got the same pid later
// is not its owner.
bool gemini_turn_folder_owner_runs(std::string_view name);
// The extension of the image type whose signature `bytes` begin with ("png",
// "jpg", "gif", "webp", "bmp", "tiff", "heic", "heif"; "svg" for SVG text only when the
// attachment is named or typed SVG); none for bytes of any other type, which
// `gemini` could not take as an image.
std::optional<std::string> gemini_image_type_extension(std::string_view bytes, bool svg_named);
inline constexpr std::string_view kGeminiImageTypeNotTaken =
    "not an image type gemini takes (PNG, JPEG, GIF, WebP, BMP, TIFF, HEIC, HEIF, SVG)";
std::optional<std::string> gemini_file_url_to_path(std::string_view text);
std::string image_extension_for_mime(std::string_view mime);
// "@" and the path, "/" for "\" and a backslash before each white-space
// character and each character at which `gemini` ends a reference.
std::string gemini_image_reference(std::string_view path);

}  // namespace velto::gemini
