#include "local_codex/session_roots.hpp"

#include "codex/codex_home.hpp"
#include "common/text.hpp"
#include "platform/os_error.hpp"
#include "storage/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velto::local_codex {

namespace {

std::string roots_os_error_text(int code) { return platform::os_error_text(code); }

struct RootsAdder {
  CodexSessionRoots& out;
  std::set<std::string> seen;
  void add(const fs::path& folder) {
    if (seen.insert(normalize_path_text(session_path_text(folder))).second) out.roots.push_back(folder);
  }
  void add_all(const std::vector<fs::path>& folders) {
    for (const auto& f : folders) add(f);
  }
};

const workspaces::WorkspaceEntry* roots_parent_of(const workspaces::WorkspaceMap& map,
                                                   const workspaces::WorkspaceEntry& entry) {
  if (!entry.parent_id) return nullptr;
  auto it = map.find(*entry.parent_id);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string session_path_text(const fs::path& path) { return lossy_path_text(path); }

std::pair<std::vector<fs::path>, std::vector<std::string>> list_codex_provider_homes_in(
    const std::optional<fs::path>& app_data_dir, const std::string& app_data_error) {
  std::vector<fs::path> folders;
  std::vector<std::string> diagnostics;
  if (!app_data_dir) {
    diagnostics.push_back("codex-provider-homes-unavailable: " + app_data_error);
    return {folders, diagnostics};
  }
  const fs::path dir = *app_data_dir / std::string(kProviderHomesFolder);
  const std::string dir_text = session_path_text(dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (e != ENOENT) diagnostics.push_back("codex-provider-homes-unreadable:" + dir_text + ":" + roots_os_error_text(e));
    return {folders, diagnostics};
  }
  std::vector<std::pair<std::string, fs::path>> homes;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) diagnostics.push_back("codex-provider-home-entry-unreadable:" + dir_text + ":" + roots_os_error_text(errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = dir / std::string(name);
    bool is_dir = false;
    if (ent->d_type == DT_DIR) {
      is_dir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        diagnostics.push_back("codex-provider-home-entry-unreadable:" + dir_text + ":" + roots_os_error_text(errno));
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) homes.emplace_back(session_path_text(p), std::move(p));
  }
  ::closedir(d);
  std::stable_sort(homes.begin(), homes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [text, home] : homes) {
    folders.push_back(home / std::string(kSessionsFolder));
    folders.push_back(home / std::string(kArchivedSessionsFolder));
  }
  return {folders, diagnostics};
}

std::pair<std::vector<fs::path>, std::vector<std::string>> list_codex_provider_homes() {
  auto app = storage::resolve_app_data_dir();
  if (!app) return list_codex_provider_homes_in(std::nullopt, app.error());
  return list_codex_provider_homes_in(*app);
}

std::vector<fs::path> codex_home_session_dirs(const std::optional<fs::path>& home) {
  std::optional<fs::path> h = home ? home : codex::resolve_default_codex_home();
  if (!h) return {};
  return {*h / std::string(kSessionsFolder), *h / std::string(kArchivedSessionsFolder)};
}

CodexSessionRoots collect_codex_session_roots_with(
    const workspaces::WorkspaceMap& map, const std::optional<std::string>& workspace_path,
    const std::pair<std::vector<fs::path>, std::vector<std::string>>& provider_homes) {
  CodexSessionRoots out;
  RootsAdder adder{out, {}};
  if (workspace_path) {
    const workspaces::WorkspaceEntry* chosen = nullptr;
    for (const auto& [id, entry] : map) {
      if (!path_is_same_or_under(*workspace_path, entry.path)) continue;
      if (!chosen || entry.path.size() > chosen->path.size()) chosen = &entry;
    }
    std::optional<fs::path> home;
    if (chosen) home = codex::resolve_codex_home_for_workspace(*chosen, roots_parent_of(map, *chosen));
    adder.add_all(codex_home_session_dirs(home));
    adder.add_all(codex_home_session_dirs(std::nullopt));
  } else {
    adder.add_all(codex_home_session_dirs(std::nullopt));
    for (const auto& [id, entry] : map) {
      if (auto home = codex::resolve_codex_home_for_workspace(entry, roots_parent_of(map, entry)))
        adder.add_all(codex_home_session_dirs(home));
    }
  }
  adder.add_all(provider_homes.first);
  out.diagnostics = provider_homes.second;
  return out;
}

CodexSessionRoots collect_codex_session_roots(const workspaces::WorkspaceMap& map,
                                              const std::optional<std::string>& workspace_path) {
  return collect_codex_session_roots_with(map, workspace_path, list_codex_provider_homes());
}

std::vector<fs::path> collect_codex_session_root_paths(const workspaces::WorkspaceMap& map,
                                                       const std::optional<std::string>& workspace_path) {
  return collect_codex_session_roots(map, workspace_path).roots;
}

void collect_jsonl_files_recursive(const fs::path& folder, SessionFileWalk& walk) {
  // The folder itself: a real folder, or (when links are followed) one a link points to.
  struct stat st {};
  const bool follow = walk.links == WalkLinks::Follow;
  if ((follow ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!walk.visited_folders.emplace(st.st_dev, st.st_ino).second) return;  // walked already (a link cycle)
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, fs::path>> entries;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = folder / std::string(name);
    entries.emplace_back(session_path_text(p), std::move(p));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [text, path] : entries) {
    struct stat es {};
    if (::lstat(path.c_str(), &es) != 0) continue;
    bool is_link = S_ISLNK(es.st_mode);
    if (is_link) {
      if (!follow) continue;
      if (::stat(path.c_str(), &es) != 0) continue;  // a dangling link
    }
    if (S_ISDIR(es.st_mode)) {
      collect_jsonl_files_recursive(path, walk);
      continue;
    }
    if (path.extension() != ".jsonl") continue;
    if (!follow && !S_ISREG(es.st_mode)) continue;
    if (walk.seen_files.insert(path.string()).second) {
      walk.files.push_back(std::move(path));
      walk.file_stats.push_back(es);
    }
  }
}

SessionFileWalk walk_session_files(const std::vector<fs::path>& roots, WalkLinks links) {
  SessionFileWalk walk;
  walk.links = links;
  for (const auto& root : roots) collect_jsonl_files_recursive(root, walk);
  return walk;
}

std::vector<fs::path> collect_session_files(const std::vector<fs::path>& roots, WalkLinks links) {
  return std::move(walk_session_files(roots, links).files);
}

}  // namespace velto::local_codex
