/*
 * Turns branch names into free worktree folders, normalizes and creates workspace folders, and
 * records on disk whether a worktree's setup has run. A branch becomes a folder name, which is
 * then tried with rising suffixes under the parent's base folder until one is free. Allocation
 * tests names without creating anything, so a result holds only until something else takes that
 * path. The setup marker counts by its presence: once written, the status stops asking for a run.
 * Removal compares resolved paths before it deletes.
 */
#include "workspaces/folders.hpp"

#include "workspaces/path_guard.hpp"
#include "platform/beneath.hpp"
#include "common/text.hpp"
#include "storage/file_store.hpp"

#include <chrono>
#include <vector>

namespace velto::workspaces {

namespace {

bool is_kept_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Looks at the entry itself without following a link, so a dangling link counts as present and its
// name as taken. An error while looking reads as absent.
bool has_metadata(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// Paths compared component by component ("a/b/" equals "a/b", "a/./b" equals "a/b").
bool same_components(const fs::path& a, const fs::path& b) {
  auto skip = [](const fs::path& c) { return c.empty() || c == "."; };
  auto i = a.begin(), ie = a.end();
  auto j = b.begin(), je = b.end();
  for (;;) {
    while (i != ie && skip(*i)) ++i;
    while (j != je && skip(*j)) ++j;
    // Both paths must run out together once empty and "." parts are skipped; "a/b" and "a/b/c"
    // differ here.
    if (i == ie || j == je) return i == ie && j == je;
    if (*i != *j) return false;
    ++i, ++j;
  }
}

// Tries the bare name and then the suffixes 2 to 999, which makes 999 candidates, and returns the
// first that `accept` takes. With "fix" and "fix-2" refused the answer is "fix-3". Nothing is
// created, and running out of candidates is an error that names the base folder.
template <class Accept>
Result<fs::path> allocate(const fs::path& base, std::string_view name, Accept accept) {
  fs::path first = base / std::string(name);
  if (accept(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    fs::path candidate = base / (std::string(name) + "-" + std::to_string(n));
    if (accept(candidate)) return candidate;
  }
  return err(std::string(kNoFreeWorktreePath) + lossy_path_text(base) + ".");
}

}  // namespace

// Replaces first and trims afterwards, so "feature/login" becomes "feature-login", while "/é/"
// becomes "---" and ends as "worktree". Different branches can share a name ("a/b" and "a-b"); the
// numbered suffixes of the allocators keep their folders apart.
std::string worktree_folder_name(std::string_view branch) {
  std::string out;
  for (size_t i = 0; i < branch.size();) {
    auto c = static_cast<unsigned char>(branch[i]);
    if (is_kept_char(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    // One "-" per character, whatever its length in bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The step is capped at the bytes left, so a character cut off at the end cannot carry the
    // index past the text. A stray continuation byte counts as one character.
    i += std::min(len, branch.size() - i);
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "worktree";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

fs::path worktree_root(const fs::path& data_dir) { return data_dir / std::string(kWorktreesFolder); }

fs::path worktree_base_folder(const fs::path& data_dir, std::string_view parent_id) {
  // Worktree folders are stored as workspace paths: absolute and normal, also
  // when the data directory was given relative to the working folder.
  fs::path base = worktree_root(data_dir) / std::string(parent_id);
  std::error_code ec;
  fs::path absolute = fs::absolute(base, ec);
  // When no absolute form can be had, the path is returned as built instead of failing.
  if (ec) return base;
  auto stored = stored_workspace_path(absolute.native());
  return stored ? fs::path(*stored) : base;
}

Result<fs::path> allocate_worktree_path(const fs::path& base, std::string_view name) {
  return allocate(base, name, [](const fs::path& p) { return !has_metadata(p); });
}

Result<fs::path> allocate_renamed_worktree_path(const fs::path& base, std::string_view name,
                                                const fs::path& current) {
  // Without the test against the current folder, a worktree at "base/fix" renamed to "fix" would
  // find its own folder in the way and be moved to "fix-2".
  return allocate(base, name, [&](const fs::path& p) {
    if (same_components(p, current)) return true;
    return !has_metadata(p);
  });
}

fs::path worktree_setup_marker_path(const fs::path& data_dir, std::string_view workspace_id) {
  return data_dir / std::string(kWorktreeSetupFolder) / (std::string(workspace_id) + ".ran");
}

Status write_worktree_setup_marker(const fs::path& data_dir, std::string_view workspace_id) {
  // The id is checked before the path is built, so a refused one leaves no folder behind.
  if (workspace_id.find('/') != std::string_view::npos || workspace_id.find('\0') != std::string_view::npos)
    return err(std::string(kWriteMarkerFailed) + system_error_text(std::make_error_code(std::errc::invalid_argument)));
  fs::path marker = worktree_setup_marker_path(data_dir, workspace_id);
  if (auto st = storage::create_private_dirs(marker.parent_path()); !st)
    return err(std::string(kPrepareMarkerFolderFailed) + st.error());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is stored as 0.
  long long s = secs.count() < 0 ? 0 : secs.count();
  if (auto st = storage::write_file_atomic(marker, "ran_at=" + std::to_string(s) + "\n"); !st)
    return err(std::string(kWriteMarkerFailed) + st.error());
  return {};
}

WorktreeSetupStatus worktree_setup_status_for(const WorkspaceEntry& entry, const fs::path& data_dir) {
  WorktreeSetupStatus status;
  const auto& script = entry.settings.worktree_setup_script;
  // Trimming only decides whether the script is blank; the text is passed on unchanged. A
  // workspace that is not a worktree still reports its script, with `should_run` false.
  if (script && !trim_white_space(*script).empty()) status.script = *script;
  status.should_run = entry.kind == WorkspaceKind::Worktree && status.script.has_value() &&
                      !has_metadata(worktree_setup_marker_path(data_dir, entry.id));
  return status;
}

std::string workspace_folder_path_invalid_text() {
  return std::string(kCreateWorkspaceFolderFailed) +
         system_error_text(std::make_error_code(std::errc::invalid_argument));
}

Status ensure_workspace_folder(std::string_view path) {
  // Tested before the absolute-path rule, so an empty path gets the invalid-argument text and not
  // the "must be absolute" one.
  if (path.empty() || platform::contains_nul(path)) return err(workspace_folder_path_invalid_text());
  if (!path.starts_with('/')) return err(std::string(kWorkspaceFolderNotAbsolute));
  fs::path p{std::string(path)};
  std::error_code ec;
  // Follows links, so a link to an existing folder is accepted as the folder.
  auto st = fs::status(p, ec);
  if (!ec && fs::is_directory(st)) return {};
  if (ec || !fs::exists(st)) {
    // Nothing there (or nothing that can be examined): a dangling link is
    // something, and creating through it would land elsewhere.
    if (has_metadata(p)) return err(std::string(kWorkspacePathNotFolder));
    std::error_code cec;
    fs::create_directories(p, cec);
    if (cec) return err(std::string(kCreateWorkspaceFolderFailed) + system_error_text(cec));
    return {};
  }
  return err(std::string(kWorkspacePathNotFolder));
}

// Walks the text once and keeps a stack of components: for "/a/./b//../c/" it pushes a and b,
// drops b at "..", pushes c and returns "/a/c". A ".." with nothing left to drop is ignored, so
// "/../x" gives "/x". The kept views point into `path`, which must outlive the loop that joins
// them.
Result<std::string> stored_workspace_path(std::string_view path) {
  if (!path.starts_with('/')) return err(std::string(kWorkspacePathNotAbsolute));
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(start, end - start);
    if (comp == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!comp.empty() && comp != ".") {
      kept.push_back(comp);
    }
    start = end + 1;
  }
  if (kept.empty()) return std::string("/");
  std::string out;
  for (auto comp : kept) {
    out += '/';
    out += comp;
  }
  return out;
}

bool is_workspace_folder(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::path{std::string(path)}, ec) && !ec;
}

std::string default_workspace_display_name(std::string_view name, std::string_view path) {
  // The last component as text: trailing separators and "." components are
  // skipped; a path ending in ".." or made only of separators has none.
  std::string_view folder;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(start, end - start);
    // Each real component overwrites the one before, so the last one wins: "/srv/app/./" leaves
    // "app".
    if (!comp.empty() && comp != ".") folder = comp;
    start = end + 1;
  }
  if (folder == "..") folder = {};
  auto product = [](std::string_view s) {
    return equals_ascii_ignore_case(s, "pravelin") || equals_ascii_ignore_case(s, "velto");
  };
  if (product(name) || product(folder)) return "velto";
  return std::string(name);
}

Result<WorkspaceEntry> require_worktree_parent(const std::optional<WorkspaceEntry>& parent) {
  if (!parent) return err(std::string(kWorktreeParentNotFound));
  return *parent;
}

Result<std::string> require_worktree_metadata(const std::optional<std::string>& branch) {
  if (!branch) return err(std::string(kWorktreeMetadataMissing));
  return *branch;
}

// Turns an error code into a status; a code of zero means success.
Status worktree_directory_error(const std::error_code& ec) {
  if (ec) return err(std::string(kCreateWorktreeDirFailed) + system_error_text(ec));
  return {};
}

Status remove_worktree_folder(const fs::path& data_dir, const fs::path& folder) {
  std::error_code ec;
  auto root = canonical_through_existing(worktree_root(data_dir));
  auto target = canonical_through_existing(folder);
  // Both sides are compared in canonical form, and a path that cannot be resolved is refused. The
  // root itself is refused too, since deleting it would take the worktrees of every parent.
  if (!root || !target || !path_is_within(*root, *target) || *root == *target)
    return err(std::string(kRemoveOutsideWorktreeRoot) + lossy_path_text(folder));
  // `remove_all` treats a missing path as success with nothing removed, so absence has to be
  // reported here.
  if (!has_metadata(*target))
    return err(std::string(kRemoveWorktreeFolderFailed) +
               system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Deletes the resolved path that passed the test above, not the spelling that was handed in.
  // Links found below it are removed as links, without touching what they point to.
  fs::remove_all(*target, ec);
  if (ec) return err(std::string(kRemoveWorktreeFolderFailed) + system_error_text(ec));
  return {};
}

}  // namespace velto::workspaces
