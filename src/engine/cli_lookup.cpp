/*
 * Builds a search path for engine command lines and finds a program on it. Folders are gathered in
 * order of precedence without duplicates, joined with ":", and either handed out as text or given
 * to platform::find_executable. The OpenCode lookup goes through the same general lookup, then
 * judges the found file by its extension and, for ".exe", by its folder.
 */
#include "engine/cli_lookup.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <system_error>

namespace velto::engine {

namespace fs = std::filesystem;

namespace {

bool lookup_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void lookup_add_unique(std::vector<fs::path>& list, const fs::path& p) {
  if (p.empty()) return;
  // The first occurrence keeps its place, and with it its precedence. Paths are compared as
  // written, so "/a" and "/a/" both stay.
  for (const auto& q : list)
    if (q == p) return;
  list.push_back(p);
}

std::vector<fs::path> lookup_extended_folders(const std::optional<std::string>& configured) {
  std::vector<fs::path> out;
  if (configured && !trim_white_space(*configured).empty()) {
    fs::path parent = fs::path(*configured).parent_path();
    // A bare name such as "claude" has no parent and adds nothing; "/opt/x/claude" adds "/opt/x".
    if (!parent.empty()) lookup_add_unique(out, parent);
  }
  if (auto path = platform::env_get("PATH"))
    for (auto& p : platform::split_search_path(*path)) lookup_add_unique(out, p);
  // Only the tool folders are tested for existence; PATH entries go in untested.
  for (auto& p : engine_tool_folders())
    if (lookup_is_dir(p)) lookup_add_unique(out, p);
  return out;
}

std::string lookup_join(const std::vector<fs::path>& folders) {
  std::string s;
  for (const auto& f : folders) {
    if (!s.empty()) s += ':';
    s += f.string();
  }
  return s;
}

}  // namespace

std::vector<fs::path> engine_tool_folders() {
  std::vector<fs::path> out;
  if (auto home = platform::home_dir()) {
    out.push_back(*home / ".local" / "bin");
    out.push_back(*home / ".cargo" / "bin");
    out.push_back(*home / ".bun" / "bin");
    out.push_back(*home / ".volta" / "bin");
    out.push_back(*home / ".local" / "share" / "pnpm");
  }
  if (auto prefix = platform::env_get("NPM_CONFIG_PREFIX")) {
    auto t = trim_white_space(*prefix);
    // The words "undefined" and "null" count as unset; " /opt/npm " gives "/opt/npm/bin".
    if (!t.empty() && !equals_ascii_ignore_case(t, "undefined") && !equals_ascii_ignore_case(t, "null"))
      out.push_back(fs::path(std::string(t)) / "bin");
  }
  return out;
}

std::optional<std::string> extended_path_string(const std::optional<std::string>& configured) {
  auto s = lookup_join(lookup_extended_folders(configured));
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<fs::path> resolve_cli_launch_command(std::string_view name,
                                                   const std::optional<std::string>& configured) {
  if (configured && !trim_white_space(*configured).empty()) {
    std::error_code ec;
    if (fs::exists(fs::path(*configured), ec)) return fs::path(*configured);
  }
  auto path = lookup_join(lookup_extended_folders(std::nullopt));
  return platform::find_executable(name, path);
}

Result<fs::path> resolve_opencode_binary(const std::optional<std::string>& configured) {
  std::optional<std::string> counted;
  if (configured) {
    auto t = trim_white_space(*configured);
    // "/opt/OpenCode.exe" has the stem "OpenCode" and counts; "/opt/tool" is dropped, and the
    // search runs as if nothing were configured.
    if (!t.empty() && equals_ascii_ignore_case(fs::path(std::string(t)).stem().string(), "opencode"))
      counted = configured;
  }
  auto found = resolve_cli_launch_command("opencode", counted);
  if (!found) return err(std::string(kOpenCodeNotFound));
  std::string ext = ascii_lower(found->extension().string());
  if (ext.empty() || ext == ".cmd" || ext == ".bat" || ext == ".com" || ext == ".ps1") return *found;
  if (ext == ".exe") {
    std::string text = ascii_lower(found->string());
    // With one kind of slash a single marker list is enough: "C:\Users\me\.cargo\bin\opencode.exe"
    // becomes "c:/users/me/.cargo/bin/opencode.exe" and contains "/.cargo/bin/".
    std::replace(text.begin(), text.end(), '\\', '/');
    for (std::string_view marker :
         {"/appdata/roaming/npm/", "/.local/bin/", "/.cargo/bin/", "/.bun/bin/", "/appdata/local/volta/bin/",
          "/appdata/local/pnpm/", "/appdata/local/fnm/node-versions/", "/appdata/roaming/nvm/",
          "/program files/nodejs/", "/program files (x86)/nodejs/", "/appdata/local/programs/nodejs/"})
      if (text.find(marker) != std::string::npos) return *found;
  }
  return err(std::string(kOpenCodeUnsafePrefix) + found->string());
}

}  // namespace velto::engine
