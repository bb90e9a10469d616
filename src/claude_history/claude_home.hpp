#pragma once
// The Claude home: the folder where the Claude command line keeps its
// projects, skills and plugins.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::claude_history {

// The configured path expanded with platform::expand_home_path when that gives
// a path; else `CLAUDE_HOME` (when set and valid UTF-8) expanded the same way
// when that gives a path; else `<home>/.claude`; none without any of these.
std::optional<std::filesystem::path> resolve_claude_home(std::optional<std::string_view> configured = std::nullopt);

}  // namespace velto::claude_history
