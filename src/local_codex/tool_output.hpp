#pragma once
// Reading tool outputs of a session file: their text, whether they report
// success, the changed lines of an applied patch, and the change count a diff
// summary in an output reports. Pure functions; none fails.

#include "local_codex/json_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::local_codex {

std::string extract_tool_output_text(JsonElement value);
bool output_indicates_success(std::string_view text);
std::optional<int64_t> json_value_is_integer(JsonElement value);
bool classify_tool_call_output(std::string_view text);
int64_t count_patch_changed_lines(std::string_view patch);
std::optional<int64_t> number_before_word(std::string_view line, std::string_view word);
std::optional<int64_t> output_changed_lines(std::string_view text);

}  // namespace velto::local_codex
