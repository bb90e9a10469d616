#pragma once
// The Codex `config.toml`: the top-level `model` (read with a TOML parser) and
// the `unified_exec` switch of the `[features]` table, edited line by line so
// that comments, order, blank lines and line ends of the rest of the file stay
// as the user wrote them. Pure text functions: the file access is the caller's.

#include <optional>
#include <string>
#include <string_view>

namespace velto::codex {

struct UnifiedExecSwitch {
  bool explicit_set = false;    // a `unified_exec` line stands in `[features]`
  std::optional<bool> value;    // true/false; none for any other value
};

// The first `unified_exec` line of the `[features]` table decides.
UnifiedExecSwitch read_unified_exec_switch(std::string_view text);

// The text with `unified_exec = true|false` in `[features]`: the first such
// line is replaced whole; else the line is added at the end of the table; else
// a `[features]` table is appended. No text (a missing file) gives the table
// alone. Line ends become "\r\n" when the text holds any, else "\n".
std::string set_unified_exec_switch(const std::optional<std::string>& text, bool enabled);

// The text without any `unified_exec` line in `[features]` (the header stays).
std::string remove_unified_exec_switch(std::string_view text);

// The trimmed top-level `model` string; none when the text does not parse,
// has no such key, or holds a non-string or blank value.
std::optional<std::string> config_model_from_text(std::string_view text);

}  // namespace velto::codex
