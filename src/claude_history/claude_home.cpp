#include "claude_history/claude_home.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/home_path.hpp"
#include "platform/paths.hpp"

namespace velto::claude_history {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_claude_home(std::optional<std::string_view> configured) {
  auto home = platform::home_dir();
  if (configured) {
    if (auto p = platform::expand_home_path(*configured, home)) return p;
  }
  if (auto v = platform::env_get("CLAUDE_HOME"); v && is_valid_utf8(*v)) {
    if (auto p = platform::expand_home_path(*v, home)) return p;
  }
  if (home) return *home / ".claude";
  return std::nullopt;
}

}  // namespace velto::claude_history
