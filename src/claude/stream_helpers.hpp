#pragma once
// Small readers of the stream-json lines that `claude -p` writes: the text,
// reasoning, tool names, inputs and outputs that stand under several key names,
// and the one rule by which streamed text is merged without repeating itself.
// Pure functions over parsed values; none changes its input.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velto::claude {

using Json = nlohmann::json;

// Combines a streamed piece with the text gathered so far, whether the piece
// is a snapshot that repeats what came before or a new fragment.
std::string merge_streamed_text(const std::string& existing, const std::string& incoming);

std::optional<std::string> collect_text_blocks(const Json& blocks);
std::optional<std::string> collect_reasoning_blocks(const Json& blocks);
std::optional<std::string> extract_message_text(const Json& line);
std::optional<std::string> first_text_field(const Json& value, std::initializer_list<const char*> keys);
std::optional<std::string> tool_use_name(const Json& block);
std::optional<Json> tool_use_input(const Json& block);
std::optional<std::string> compact_json_text(const Json& value);
bool tool_result_is_error(const Json& block, const Json& line);
std::optional<std::string> tool_result_output(const Json& block, const Json& line);
std::optional<std::string> tool_output_text(const Json& value);
// A view into `value` (which must outlive it).
std::optional<std::string_view> reasoning_delta_text(const Json& value);
std::optional<std::string> stream_delta_text(const Json& line);
bool is_stream_marker_line(std::string_view text);
bool is_error_output_line(std::string_view text);

// The member `key` of an object, or null when absent or `value` is no object.
const Json* json_member(const Json& value, const char* key);

}  // namespace velto::claude
