#pragma once
// The Codex `config.toml`: the top-level `model` (read with a TOML parser) and
// the `unified_exec` switch of the `[features]` table, edited line by line so
// that comments, order, blank lines and line ends of the rest of the file stay
// as the user wrote them. Pure text functions: the file access is the caller's.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velto::codex {

struct UnifiedExecSwitch {
  bool explicit_set = false;    // a `unified_exec` line stands in `[features]`
  std::optional<bool> value;    // true/false; none for any other value
};

// The first `unified_exec` line of the `[features]` table (also written
// `["features"]`), or a top-level `features.unified_exec` key, decides.
UnifiedExecSwitch read_unified_exec_switch(std::string_view text);

// The text with `unified_exec = true|false` in `[features]`: the first such
// line is replaced whole; else the line is added at the end of the table; else
// a `[features]` table is appended. No text (a missing file) gives the table
// alone. Line ends become "\r\n" when the text holds any, else "\n".
std::string set_unified_exec_switch(const std::optional<std::string>& text, bool enabled);

// The text without any `unified_exec` line in `[features]` (the header stays).
std::string remove_unified_exec_switch(std::string_view text);

// True for "config.toml": the target name of the file's atomic writes.
inline bool is_config_toml_name(std::string_view name) { return name == "config.toml"; }

inline constexpr std::string_view kConfigParseFailedPrefix = "Failed to parse config.toml: ";
inline constexpr std::string_view kConfigEditRefusedPrefix = "Refusing to edit config.toml: ";

// The checked forms of the two edits, which the commands use: a file that does
// not parse is never edited ("Failed to parse config.toml: <error> at line L
// column C"), and an edit whose result would not parse, or would change more
// than the switch, is refused ("Refusing to edit config.toml: ..."). The
// removal gives none when nothing would change.
Result<std::string> edit_unified_exec_switch(const std::optional<std::string>& text, bool enabled);
Result<std::optional<std::string>> edit_remove_unified_exec_switch(std::string_view text);

// The trimmed top-level `model` string; none when the text does not parse,
// has no such key, or holds a non-string or blank value.
std::optional<std::string> config_model_from_text(std::string_view text);

}  // namespace velto::codex
