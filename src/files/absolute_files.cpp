/*
 * Reads, replaces and lists files named by absolute path, but only below a workspace's allowed
 * skill folders. The custom folder texts are first turned into roots, which
 * external_file_allowed_roots joins with the workspace, home and Codex ones. Each file command
 * then passes its path and those roots to ensure_path_within_allowed_roots, which gives back the
 * canonical path together with the root that holds it. The commands open that pair with
 * open_beneath rather than opening the caller's path, so the check and the open refer to the same
 * place.
 */
#include "files/absolute_files.hpp"

#include "workspaces/codex_home.hpp"
#include "files/fs_util.hpp"
#include "files/spec_files.hpp"
#include "files/text_decode.hpp"
#include "files/workspace_files.hpp"
#include "platform/home_path.hpp"
#include "storage/file_store.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace velto::files {

namespace {

// A workspace id that can safely name a folder below the data directory.
bool is_safe_folder_name(std::string_view id) {
  // The id becomes one component of a path: ".." would turn data_dir/workspaces/<id>/skills into
  // data_dir/skills, and a separator could lead further away.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// A custom skill folder opens everything below it to the absolute file
// commands: the whole disk ("/"), the whole home folder, and a relative path
// (which would be taken from the daemon's own working folder) are not used,
// nor a path that holds a NUL byte. Compared as written, without touching the
// file system.
bool is_usable_custom_skill_root(const fs::path& root, const std::optional<fs::path>& home) {
  if (!is_absolute_path_text(root.native())) return false;
  // Brings different spellings to one form. "/home/u/x/.." normalizes to "/home/u/", whose empty
  // last component is then removed to give "/home/u". "/" has no relative part and stays as it is.
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  const fs::path normal = plain(root);
  // Tested after normalizing, so "/a/.." is refused just as "/" is.
  if (normal == normal.root_path()) return false;
  if (home && normal == plain(*home)) return false;
  return true;
}

std::string_view kind_text(AdmitKind kind) { return kind == AdmitKind::File ? "file" : "directory"; }

}  // namespace

std::vector<fs::path> resolve_custom_skill_roots(const std::vector<std::string>& directories,
                                                 const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  std::vector<std::string> seen;  // the kept paths as text
  for (const std::string& raw : directories) {
    std::optional<fs::path> resolved = platform::expand_home_path(raw, home);
    // The check runs on the expanded path, so a text that only becomes the home folder through
    // expansion is refused too.
    if (!resolved || !is_usable_custom_skill_root(*resolved, home)) continue;
    std::string text = path_text(*resolved);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(std::move(text));
    out.push_back(std::move(*resolved));
  }
  return out;
}

Result<std::vector<fs::path>> external_file_allowed_roots(const fs::path& data_dir,
                                                          const workspaces::WorkspaceMap& workspaces,
                                                          std::string_view workspace_id,
                                                          const std::vector<fs::path>& custom_roots,
                                                          const std::optional<fs::path>& home) {
  auto it = workspaces.find(std::string(workspace_id));
  if (it == workspaces.end()) return err(std::string(kWorkspaceNotFoundPrefix) + std::string(workspace_id));
  const workspaces::WorkspaceEntry& entry = it->second;

  std::vector<fs::path> roots;
  // The id names a folder of the daemon's own: only a plain name may do that.
  if (is_safe_folder_name(entry.id)) roots.push_back(data_dir / "workspaces" / entry.id / "skills");
  fs::path folder(entry.path);
  for (const char* agent : {".claude", ".codex", ".gemini", ".agents"}) roots.push_back(folder / agent / "skills");
  // The home folder's ".codex" is left out here because the Codex home is resolved separately
  // below and may lie elsewhere.
  if (home)
    for (const char* agent : {".claude", ".gemini", ".agents"}) roots.push_back(*home / agent / "skills");

  // A parent id that names no known workspace is treated like having no parent: the pointer stays
  // null and the lookup goes on.
  const workspaces::WorkspaceEntry* parent = nullptr;
  if (entry.parent_id) {
    auto p = workspaces.find(*entry.parent_id);
    if (p != workspaces.end()) parent = &p->second;
  }
  if (auto codex_home = codex::resolve_codex_home_for_workspace(entry, parent)) roots.push_back(*codex_home / "skills");
  roots.insert(roots.end(), custom_roots.begin(), custom_roots.end());

  // Sorting comes first because unique drops only neighbouring repeats. It also sets the order in
  // which roots are tried: "/a/skills" comes before "/a/skills/x", so the outer folder is tried
  // first.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

Result<AdmittedPath> ensure_path_within_allowed_roots(std::string_view path, const std::vector<fs::path>& roots,
                                                      AdmitKind kind, std::string_view invalid_message) {
  std::string text(trim_white_space(path));
  if (text.empty() || !is_absolute_path_text(text)) return err(std::string(invalid_message));
  // Links and ".." are resolved before the comparison, so a link inside a root that points outside
  // it is judged by its target. The path must exist for this to succeed.
  auto canonical = canonical_path(text);
  if (!canonical) return err(std::string(kFailedOpenFile) + canonical.error());

  for (const fs::path& root : roots) {
    auto root_canonical = canonical_path(root);
    // A root that does not exist, such as an agent folder the user never made, must not block the
    // others.
    if (!root_canonical) continue;
    if (!path_within(*canonical, *root_canonical)) continue;
    // Looked up only once a root contains the path, so a path outside gets the "not within" error
    // whatever its kind. The first containing root decides, since the kind would be the same under
    // any other.
    LinkStat meta = stat_path(*canonical);
    if (!meta.ok) return err(std::string(kFailedReadFileMetadata) + os_text(meta.error));
    // A canonical path has no links left, so a link found here means the path changed after it was
    // resolved.
    bool matches = kind == AdmitKind::File ? (!meta.is_dir && !meta.is_link) : (meta.is_dir && !meta.is_link);
    if (!matches) return err(std::string(kPathIsNotAPrefix) + std::string(kind_text(kind)) + ".");
    return AdmittedPath{std::move(*canonical), std::move(*root_canonical)};
  }
  return err(std::string(kNotWithinAllowed));
}

Result<WorkspaceFileContent> read_external_absolute_file_capped(std::string_view path,
                                                                const std::vector<fs::path>& roots) {
  auto admitted = ensure_path_within_allowed_roots(path, roots, AdmitKind::File, kInvalidFilePathNoPeriod);
  if (!admitted) return std::move(admitted).take_error();
  // The File kind only rules out folders and links, so a named pipe can get this far; without
  // O_NONBLOCK, opening one that has no writer would hang.
  auto fd = open_beneath(admitted->root, admitted->path, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(std::string(kFailedOpenFile) + fd.error());
  // The extra byte tells a full file from a cut one: with the cap of 400,000, a file of exactly
  // that size is whole, while 400,001 bytes read means truncated and are cut back to 400,000.
  auto bytes = read_at_most(fd->get(), kWorkspaceFileReadCap + 1);
  fd = UniqueFd();
  if (!bytes) return err(std::string(kFailedReadFile) + bytes.error());

  WorkspaceFileContent out;
  out.truncated = bytes->size() > kWorkspaceFileReadCap;
  if (out.truncated) bytes->resize(kWorkspaceFileReadCap);
  // A cut at a fixed byte count can fall inside a multi-byte character, so truncated bytes go to a
  // decoder of their own.
  auto text = out.truncated ? decode_cut_text_file_bytes(*bytes, kFileLabel) : decode_text_file_bytes(*bytes, kFileLabel);
  if (!text) return std::move(text).take_error();
  out.content = std::move(*text);
  return out;
}

Status write_external_absolute_file_capped(std::string_view path, const std::vector<fs::path>& roots,
                                           std::string_view content) {
  // Oversized content is refused rather than cut, before the file system is touched.
  if (content.size() > kWorkspaceFileReadCap) return err(std::string(kContentTooLarge));
  auto admitted = ensure_path_within_allowed_roots(path, roots, AdmitKind::File, kInvalidFilePathNoPeriod);
  if (!admitted) return std::move(admitted).take_error();
  // The admitted file's folder is opened from its root without following a
  // link, and the file is replaced inside that descriptor: a folder swapped
  // for a link after the check cannot redirect the write.
  auto folder = open_beneath(admitted->root, admitted->path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!folder) return err(std::string(kFailedOpenFile) + folder.error());
  // The last component of a canonical path is a single plain name, so the calls below stay inside
  // the opened folder.
  const std::string name = admitted->path.filename().native();
  struct stat own {};
  // This look at the name is what makes a missing file an error: the path may have vanished since
  // it was admitted.
  if (::fstatat(folder->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
    return err(std::string(kFailedReadFileMetadata) + os_text(errno));
  // Never creates a file, and never writes through a link.
  if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode))
    return err(std::string(kPathIsNotAPrefix) + std::string(kind_text(AdmitKind::File)) + ".");
  storage::AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_existing_mode = true;
  auto written = storage::write_file_atomic_at(folder->get(), name, content, options);
  if (!written) return err(std::string(kFailedWriteFile) + written.error());
  return {};
}

Result<listing::WorkspaceListingResponse> list_external_directory_children(std::string_view path,
                                                                           const std::vector<fs::path>& roots,
                                                                           uint64_t cap) {
  auto admitted = ensure_path_within_allowed_roots(path, roots, AdmitKind::Directory, kInvalidDirectoryPath);
  if (!admitted) return std::move(admitted).take_error();
  auto fd = open_beneath(admitted->root, admitted->path, O_RDONLY | O_DIRECTORY);
  if (!fd) return err(std::string(kFailedReadDirectory) + fd.error());
  // If this fails the descriptor still belongs to `fd`, which closes it on return; that is why it
  // is released only after success.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return err(std::string(kFailedReadDirectory) + os_text(errno));
  fd->release();  // owned by `dir` now

  struct Entry {
    std::string name;  // as text
    bool is_dir = false;
    bool is_link = false;
  };
  std::vector<Entry> entries;
  bool limit = false;
  const auto started = std::chrono::steady_clock::now();
  // More is read than will be returned, because links and some names are dropped later and the
  // sort should choose from a wider set. A cap of 2,000 reads up to 16,000 entries.
  const uint64_t read_cap = cap * 8;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    // Tested after another name has been read, so the limit is set only when an entry was really
    // left out. The time bound keeps a slow or huge folder from holding the caller.
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(1200) ||
        entries.size() >= read_cap) {
      limit = true;
      break;
    }
    Entry e;
    e.name = name_text(raw);
    unsigned char type = d->d_type;
    // Some file systems do not give the type with the name, so it is looked up without following
    // links. An entry that vanished in between is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.is_dir = S_ISDIR(st.st_mode);
      e.is_link = S_ISLNK(st.st_mode);
    } else {
      e.is_dir = type == DT_DIR;
      e.is_link = type == DT_LNK;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);

  // Folder order is arbitrary, so sorting comes before the cap: with a cap of 2, entries read as
  // c, a, b give a and b.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  listing::ListingLists lists;
  std::string base = path_text(admitted->path);
  if (base.empty() || base.back() != '/') base.push_back('/');
  for (const Entry& e : entries) {
    if (lists.files.size() + lists.directories.size() >= cap) {
      limit = true;
      break;
    }
    // Links are not listed, in keeping with the refusal of paths that lead out of the roots.
    if (e.is_link) continue;
    if (e.is_dir && e.name == ".git") continue;
    if (!e.is_dir && e.name == ".DS_Store") continue;
    (e.is_dir ? lists.directories : lists.files).push_back(base + e.name);
    // Files and folders share one cap, and reaching it sets the limit even if no entry remains.
    if (lists.files.size() + lists.directories.size() >= cap) {
      limit = true;
      break;
    }
  }
  listing::sort_dedup(lists.files);
  listing::sort_dedup(lists.directories);
  // The response carries the path as the caller wrote it, while the entries start with the
  // canonical folder, so the two can differ when the path went through a link.
  return listing::build_workspace_listing_response(listing::kExternalChildrenSurface, std::string(path),
                                                   listing::kChildrenListingDepth, cap, std::move(lists), limit,
                                                   limit, {});
}

}  // namespace velto::files
