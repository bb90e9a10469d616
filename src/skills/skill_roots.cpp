/*
 * Works out every folder that may hold skills for one workspace. collect_skill_roots is the entry
 * point that gathers them all: the project roots are pure path joins on the workspace's path,
 * while the global roots depend on the environment and the home folders. The Claude plugin roots
 * are the exception, since they come from walking two levels of real folders through open
 * descriptors. Nothing is cached between calls, so a changed variable or folder shows up in the
 * next result.
 */
#include "skills/skill_roots.hpp"

#include "claude_history/claude_home.hpp"
#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "files/fs_util.hpp"
#include "platform/environment.hpp"
#include "platform/home_path.hpp"
#include "platform/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace velto::skills {

namespace {

// An id that can name one folder below the data directory.
bool skill_id_is_folder_name(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. "a/b" is refused, "..." passes.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// `<env value, expanded>` when the variable is set, valid UTF-8 and expands to
// a path; else `<home>/<fallback>`; then "skills".
std::optional<fs::path> env_or_home_skills_dir(std::string_view variable, std::string_view fallback) {
  auto home = platform::home_dir();
  std::optional<fs::path> base;
  // A value that is not valid UTF-8 counts as unset, and one that expands to nothing leaves `base`
  // empty, so both fall through to the home folder.
  if (auto v = platform::env_get(variable); v && is_valid_utf8(*v)) base = platform::expand_home_path(*v, home);
  if (!base && home) base = *home / std::string(fallback);
  if (!base) return std::nullopt;
  return *base / "skills";
}

// Opens the plain folder `name` below `dir` (never through a link).
files::UniqueFd open_plain_folder_at(int dir, const char* name) {
  // O_NOFOLLOW guards only the last path component, so `name` must be a single component for the
  // promise to hold.
  return files::UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names of the plain folders directly in the open folder `dir`.
std::vector<std::string> plain_folder_names(int dir) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the listing runs on a duplicate and `dir`
  // stays open for the caller. The duplicate shares its read position with `dir`: a second listing
  // of the same descriptor would start where this one stopped.
  int probe = ::dup(dir);
  if (probe < 0) return names;
  DIR* d = ::fdopendir(probe);
  if (!d) {
    ::close(probe);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would report as a folder and be listed.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

Result<fs::path> workspace_managed_skills_dir(const fs::path& settings_path, const workspaces::WorkspaceEntry& entry) {
  fs::path parent = settings_path.parent_path();
  // "settings.json" has an empty parent and "/" is its own parent; neither gives a data directory.
  // The id check keeps the result exactly one level below "workspaces".
  if (parent.empty() || parent == settings_path || !skill_id_is_folder_name(entry.id))
    return err(std::string(kUnableToResolveAppDataDir));
  return parent / "workspaces" / entry.id / "skills";
}

fs::path workspace_claude_skills_dir(const workspaces::WorkspaceEntry& entry) {
  return fs::path(entry.path) / ".claude" / "skills";
}
fs::path workspace_codex_skills_dir(const workspaces::WorkspaceEntry& entry) {
  return fs::path(entry.path) / ".codex" / "skills";
}
fs::path workspace_agents_skills_dir(const workspaces::WorkspaceEntry& entry) {
  return fs::path(entry.path) / ".agents" / "skills";
}
fs::path workspace_gemini_skills_dir(const workspaces::WorkspaceEntry& entry) {
  return fs::path(entry.path) / ".gemini" / "skills";
}

std::optional<fs::path> global_claude_skills_dir() {
  if (auto home = claude_history::resolve_claude_home()) return *home / "skills";
  return std::nullopt;
}

std::vector<fs::path> global_claude_plugin_skill_dirs() {
  std::vector<fs::path> out;
  auto home = claude_history::resolve_claude_home();
  if (!home) return out;
  const fs::path base = *home / "plugins" / "cache";
  // The base itself must be a plain folder; the folders above it may be links.
  files::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!base_fd) return out;
  for (const std::string& a : plain_folder_names(base_fd.get())) {
    // Opened relative to the held descriptor and checked again, because the entry may have been
    // swapped for a link or removed since it was listed.
    files::UniqueFd a_fd = open_plain_folder_at(base_fd.get(), a.c_str());
    if (!a_fd) continue;
    for (const std::string& b : plain_folder_names(a_fd.get())) {
      files::UniqueFd b_fd = open_plain_folder_at(a_fd.get(), b.c_str());
      if (!b_fd) continue;
      // The descriptor is only a test that "skills" is a plain folder; it closes again at once and
      // the path is kept as text.
      if (open_plain_folder_at(b_fd.get(), "skills")) out.push_back(base / a / b / "skills");
    }
  }
  // readdir gives no fixed order, so sorting makes the result repeatable, and std::unique drops
  // only neighbouring repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<fs::path> global_codex_skills_dir(const workspaces::WorkspaceMap& workspaces,
                                                const workspaces::WorkspaceEntry& entry) {
  const workspaces::WorkspaceEntry* parent = nullptr;
  if (entry.parent_id) {
    // A parent id that is not in the map is treated like no parent at all.
    if (auto it = workspaces.find(*entry.parent_id); it != workspaces.end()) parent = &it->second;
  }
  auto home = codex::resolve_codex_home_for_workspace(entry, parent);
  if (!home) home = codex::resolve_default_codex_home();
  if (!home) return std::nullopt;
  return *home / "skills";
}

std::optional<fs::path> global_agents_skills_dir() { return env_or_home_skills_dir("AGENTS_HOME", ".agents"); }

std::optional<fs::path> global_gemini_skills_dir() { return env_or_home_skills_dir("GEMINI_HOME", ".gemini"); }

SkillDiscoveryRoots collect_skill_roots(const fs::path& settings_path, const workspaces::WorkspaceMap& workspaces,
                                        const workspaces::WorkspaceEntry& entry, std::vector<fs::path> custom) {
  SkillDiscoveryRoots roots;
  // A failure here only leaves this root absent; its error text is dropped and the other roots are
  // still collected.
  if (auto managed = workspace_managed_skills_dir(settings_path, entry)) roots.workspace_managed = std::move(*managed);
  roots.project_claude = workspace_claude_skills_dir(entry);
  roots.project_codex = workspace_codex_skills_dir(entry);
  roots.project_agents = workspace_agents_skills_dir(entry);
  roots.project_gemini = workspace_gemini_skills_dir(entry);
  roots.global_codex = global_codex_skills_dir(workspaces, entry);
  roots.global_claude = global_claude_skills_dir();
  roots.global_claude_plugin = global_claude_plugin_skill_dirs();
  roots.global_agents = global_agents_skills_dir();
  roots.global_gemini = global_gemini_skills_dir();
  roots.custom = std::move(custom);
  return roots;
}

}  // namespace velto::skills
