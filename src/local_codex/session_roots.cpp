#include "local_codex/session_roots.hpp"

#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "platform/os_error.hpp"
#include "platform/watched_folders.hpp"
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

bool is_archived_session_file(std::string_view file_path) {
  const fs::path folder = fs::path(file_path).parent_path();
  return folder.filename() == kArchivedSessionsFolder;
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

namespace {

// Folders deeper than this are read by their whole path, so a deep tree cannot
// use up the process's descriptors.
constexpr int kWalkHeldFolders = 32;

struct WalkEntry {
  std::string text;  // the name as path text: the order of the listing
  std::string name;
  unsigned char type;
};

// What fs::path::extension() == ".jsonl" says of a file name.
bool walk_has_session_extension(std::string_view name) { return name.size() > 6 && name.ends_with(".jsonl"); }

// The folder `rel` names relative to `at_fd` (or the whole path with
// AT_FDCWD): opened once, its entries looked at relative to it.
void walk_folder(int at_fd, const char* rel, const fs::path& folder, SessionFileWalk& walk, int depth) {
  // The folder itself: a real folder, or (when links are followed) one a link points to.
  const bool follow = walk.links == WalkLinks::Follow;
  const int fd = ::openat(at_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      !walk.visited_folders.emplace(st.st_dev, st.st_ino).second) {  // walked already (a link cycle)
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<WalkEntry> entries;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // The path text of folder/name is the folder's text, "/" and the name's
    // text, so the names' texts order the entries as their paths' would.
    entries.push_back(WalkEntry{lossy_utf8(name), std::string(name), ent->d_type});
  }
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.text < b.text; });
  const bool held = depth < kWalkHeldFolders;
  int dir_fd = AT_FDCWD;
  if (held) {
    dir_fd = ::dirfd(d);
  } else {
    ::closedir(d);
    d = nullptr;
  }
  for (auto& entry : entries) {
    // A regular file without the session extension needs no closer look.
    if (entry.type == DT_REG && !walk_has_session_extension(entry.name)) continue;
    fs::path path = folder / entry.name;
    const char* at = held ? entry.name.c_str() : path.c_str();
    if (entry.type == DT_DIR) {
      walk_folder(dir_fd, at, path, walk, depth + 1);
      continue;
    }
    struct stat es {};
    if (::fstatat(dir_fd, at, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(es.st_mode)) {
      if (!follow) continue;
      if (::fstatat(dir_fd, at, &es, 0) != 0) continue;  // a dangling link
      if (!walk.roots.contains(path)) continue;           // leads out of the session roots
    }
    if (S_ISDIR(es.st_mode)) {
      walk_folder(dir_fd, at, path, walk, depth + 1);
      continue;
    }
    if (!walk_has_session_extension(entry.name)) continue;
    if (!follow && !S_ISREG(es.st_mode)) continue;
    if (walk.seen_files.insert(path.native()).second) {
      walk.files.push_back(path.native());
      walk.file_stats.push_back(session_file_state(es));
    }
  }
  if (d) ::closedir(d);
}

// The same walk, links followed, over folder listings kept up to date by
// change notifications: an unchanged folder costs no look at the disk.
void walk_listed_folder(const std::string& folder, SessionFileWalk& walk) {
  auto listing = platform::WatchedFolders::instance().list(folder);
  if (!listing || !S_ISDIR(listing->self.st_mode) ||
      !walk.visited_folders.emplace(listing->self.st_dev, listing->self.st_ino).second)  // walked already (a link cycle)
    return;
  const auto& entries = listing->entries;
  // The listing is in name byte order, which is the path text order unless a
  // name is not UTF-8.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!listing->all_utf8) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries) texts.push_back(lossy_utf8(e.name));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  }
  std::string path;
  for (size_t i : order) {
    const auto& entry = entries[i];
    struct stat es = entry.st;
    // A regular file without the session extension needs no closer look.
    if (S_ISREG(es.st_mode) && !walk_has_session_extension(entry.name)) continue;
    path.assign(folder);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += entry.name;
    if (S_ISLNK(es.st_mode)) {
      platform::ListingTrail::note_unvouched();  // where it leads is looked at directly
      if (::stat(path.c_str(), &es) != 0) continue;  // a dangling link
      if (!walk.roots.contains(path)) continue;      // leads out of the session roots
    }
    if (S_ISDIR(es.st_mode)) {
      walk_listed_folder(path, walk);
      continue;
    }
    if (!walk_has_session_extension(entry.name)) continue;
    if (walk.seen_files.insert(path).second) {
      walk.files.push_back(path);
      walk.file_stats.push_back(session_file_state(es));
    }
  }
}

}  // namespace

void collect_jsonl_files_recursive(const fs::path& folder, SessionFileWalk& walk) {
  if (walk.links == WalkLinks::Follow) {
    walk.roots.add_root(folder);
    walk_listed_folder(folder.native(), walk);
    return;
  }
  walk_folder(AT_FDCWD, folder.c_str(), folder, walk, 0);
}

SessionFileWalk walk_session_files(const std::vector<fs::path>& roots, WalkLinks links) {
  SessionFileWalk walk;
  walk.links = links;
  // A link may lead from one root into another.
  if (links == WalkLinks::Follow)
    for (const auto& root : roots) walk.roots.add_root(root);
  for (const auto& root : roots) collect_jsonl_files_recursive(root, walk);
  return walk;
}

std::vector<fs::path> collect_session_files(const std::vector<fs::path>& roots, WalkLinks links) {
  SessionFileWalk walk = walk_session_files(roots, links);
  std::vector<fs::path> files;
  files.reserve(walk.files.size());
  for (auto& f : walk.files) files.emplace_back(std::move(f));
  return files;
}

SessionFileState session_file_state(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev)};
}

}  // namespace velto::local_codex
