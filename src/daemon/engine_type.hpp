#pragma once
// The four engines and their text forms. Kept here until the shared records
// module carries the one project-wide definition; then this header forwards to it.

#include <optional>
#include <string_view>

namespace velto::daemon {

enum class EngineType { Claude, Codex, Gemini, OpenCode };

// "claude", "codex", "gemini", "opencode".
std::string_view engine_type_name(EngineType e);

// Trims white space, lower-cases ASCII letters and accepts exactly one of the
// four names; anything else (absent, empty, unknown) gives none.
std::optional<EngineType> parse_engine_type(std::string_view text);

}  // namespace velto::daemon
