#pragma once
// The user message that a stream-json turn writes on the child's standard
// input: image blocks for each attached image (inline base64 or a URL), then
// the text block.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

using Json = nlohmann::json;

// {"message": {"content": [...], "role": "user"}, "type": "user"}, or
// "Failed to attach image inputs for Claude: " + the joined reference errors.
// A relative image path is read from `workspace` (and refused when it leads
// out of it).
Result<Json> build_claude_user_content(const std::string& text, const std::optional<std::vector<std::string>>& images,
                                       const std::filesystem::path& workspace = {});

// Appends one base64 image block for a local file (a path or a file:// URL),
// or one error text.
void append_file_image_block(std::string_view reference, Json& content, std::vector<std::string>& errors,
                             const std::filesystem::path& workspace = {});

// The reason a relative image path that leads out of the workspace is refused.
inline constexpr std::string_view kRelativeImageLeavesWorkspace = "relative path leaves the workspace";
std::string file_url_to_path(std::string_view url);
std::string image_media_type(const std::string& path);

}  // namespace velto::claude
