/*
 * Deletes a session's files by trying fixed candidate paths below a set of root folders. The
 * folder set is gathered from the configuration and environment first, then the id is checked
 * before it becomes part of any path. Each candidate goes through one removal routine, which walks
 * down from an open root descriptor and tells "nothing there" apart from a real failure. Absent
 * candidates are normal; the whole call fails only on a real error or when no candidate was
 * removed.
 */
#include "opencode/session_files.hpp"

#include "common/text.hpp"
#include "platform/beneath.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velto::opencode {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> osf_env_folder(std::string_view name) {
  auto value = platform::env_get(name);
  if (!value) return std::nullopt;
  std::string_view t = trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

// Appends `p` unless an equal path is there already.
void osf_add_once(std::vector<fs::path>& list, const fs::path& p) {
  // The comparison is by spelling after normalizing; links are not resolved. First-added order is
  // kept, which is the order in which roots are tried.
  fs::path normal = p.lexically_normal();
  if (std::find(list.begin(), list.end(), normal) == list.end()) list.push_back(std::move(normal));
}

}  // namespace

bool is_valid_opencode_session_id(std::string_view id) {
  // The id becomes a single path component. A NUL is refused because `c_str()` would end the name
  // there, so the name used would differ from the one checked. ".." is refused anywhere, even in
  // "a..b".
  return !id.empty() && id != "." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<bool> remove_opencode_session_path(const fs::path& root, const std::vector<std::string>& below) {
  fs::path shown = root;
  for (const auto& c : below) shown /= c;
  auto failure = [&](int e) -> Result<bool> {
    return err(std::string(kOpenCodeSessionPathDeleteFailed) + lossy_path_text(shown) + ": " +
               platform::os_error_text(e));
  };
  // Opening a link with O_NOFOLLOW fails with ELOOP or ENOTDIR, so a link on the way counts as
  // absent, like a missing folder.
  auto absent = [](int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; };
  // Ensures that the root itself is never the target and that `below.back()` exists.
  if (below.empty()) return false;
  // The root may itself be reached through a link; O_NOFOLLOW applies only to the components below
  // it.
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return absent(errno) ? Result<bool>(false) : failure(errno);
  // Stops before the last component: for "storage", id, "messages.json" it opens two folders and
  // leaves the file name for the removal. Each step is relative to the open parent, so a path
  // component swapped meanwhile can't redirect the walk.
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    platform::UniqueFd next(::openat(dir.get(), below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return absent(errno) ? Result<bool>(false) : failure(errno);
    dir = std::move(next);
  }
  const std::string& name = below.back();
  struct stat st {};
  // Looks at the entry itself, so a link shows up as a link and falls to the last branch.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return absent(errno) ? Result<bool>(false) : failure(errno);
  int e = 0;
  if (S_ISDIR(st.st_mode)) {
    e = platform::remove_tree_at(dir.get(), name, shown);
  } else if (S_ISREG(st.st_mode)) {
    e = ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
  } else {
    return false;  // a link, a FIFO, a device: not a session file
  }
  // The entry vanished between the look and the removal, which counts as nothing found.
  if (e == ENOENT) return false;
  if (e) return failure(e);
  return true;
}

OpenCodeSessionFolders opencode_session_folders(const std::optional<std::string>& configured_home) {
  OpenCodeSessionFolders f;
  if (configured_home) {
    std::string_view t = trim_white_space(*configured_home);
    if (!t.empty()) f.configured_home = fs::path(std::string(t));
  }
  f.env_home = osf_env_folder("OPENCODE_HOME");
  f.user_home = platform::home_dir();
  f.local_data = osf_env_folder("LOCALAPPDATA");
  // A blank LOCALAPPDATA also falls through to this one.
  if (!f.local_data) f.local_data = osf_env_folder("XDG_DATA_HOME");
  f.roaming_data = osf_env_folder("APPDATA");
  return f;
}

Status delete_opencode_session_files(const fs::path& workspace_path, std::string_view session_id,
                                     const OpenCodeSessionFolders& folders) {
  // The trimmed id is the one checked and the one used in file names.
  const std::string id(trim_white_space(session_id));
  if (!is_valid_opencode_session_id(id)) return err(std::string(kInvalidOpenCodeSessionId));
  bool removed = false;
  // Remembers whether any candidate was removed, while an error goes back to the caller at once.
  auto remove = [&](const fs::path& root, std::vector<std::string> below) -> Status {
    auto r = remove_opencode_session_path(root, below);
    if (!r) return std::move(r).take_error();
    removed = removed || *r;
    return {};
  };

  // Older layout: <root>/<id> and <root>/<id>.json, each candidate once.
  std::vector<fs::path> older;
  // Roots can coincide, for instance when the configured home is `.opencode` in the user's home;
  // adding each once avoids a second pass.
  if (folders.configured_home) osf_add_once(older, *folders.configured_home / "sessions");
  if (folders.env_home) osf_add_once(older, *folders.env_home / "sessions");
  if (folders.user_home) osf_add_once(older, *folders.user_home / ".opencode" / "sessions");
  osf_add_once(older, workspace_path / ".opencode" / "sessions");
  for (const auto& root : older) {
    // Both forms are tried in each root, even after one was found: for "ses_1", the entry "ses_1"
    // and then "ses_1.json".
    if (auto st = remove(root, {id}); !st) return st;
    if (auto st = remove(root, {id + ".json"}); !st) return st;
  }

  // Storage layout below each data folder.
  std::vector<fs::path> storage;
  if (folders.configured_home) osf_add_once(storage, *folders.configured_home);
  if (folders.env_home) osf_add_once(storage, *folders.env_home);
  if (folders.local_data) osf_add_once(storage, *folders.local_data / "opencode");
  if (folders.roaming_data) osf_add_once(storage, *folders.roaming_data / "opencode");
  if (folders.user_home) osf_add_once(storage, *folders.user_home / ".local" / "share" / "opencode");
  osf_add_once(storage, workspace_path / ".opencode");
  for (const auto& root : storage) {
    if (auto st = remove(root, {"storage", id, "messages.json"}); !st) return st;
    if (auto st = remove(root, {"storage", id + ".json"}); !st) return st;
  }

  // One removal in any root or layout is enough for success.
  if (!removed) return err(std::string(kOpenCodeSessionFileNotFound) + id);
  return {};
}

}  // namespace velto::opencode
