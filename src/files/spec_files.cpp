/*
 * Maps a spec root and a client's "openspec/..." path to a file on disk, then reads it or replaces
 * it. Both directions first settle the folder, then join the client's path to it as plain text
 * without looking at links. Containment is checked on canonical paths after that, and the file is
 * reached through a folder descriptor, so that a change between check and use cannot redirect it.
 * Reads answer a missing file with an empty response, while writes create missing folders.
 */
#include "files/spec_files.hpp"

#include "files/fs_util.hpp"
#include "files/text_decode.hpp"
#include "platform/os_error.hpp"
#include "storage/file_store.hpp"
#include "workspaces/path_guard.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>

namespace velto::files {

namespace {


bool is_folder(const fs::path& p) {
  LinkStat st = stat_path(p);
  return st.ok && st.is_dir;
}

// Each path containing the other means they are equal by components, whatever their trailing
// slashes.
bool same_path(const fs::path& a, const fs::path& b) { return path_within(a, b) && path_within(b, a); }

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  // Done before the path is split, so "openspec\..\x" shows its ".." piece just as the form with
  // "/" does.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

Result<ResolvedSpecFolder> resolve_external_spec_root(std::string_view spec_root) {
  std::string text(trim_white_space(spec_root));
  if (text.empty()) return err(std::string(kSpecRootEmpty));
  if (!is_absolute_path_text(text)) return err(std::string(kSpecRootNotAbsolute));
  auto root = canonical_path(text);
  if (!root) return err(std::string(kSpecRootFailedResolve) + root.error());
  if (!is_folder(*root)) return err(std::string(kSpecRootNotDirectory));

  // Judged on the canonical name: a link called "openspec" counts by the name of its target. This
  // comes first, so a folder of that name is taken itself even when it holds another `openspec`.
  if (equals_ascii_ignore_case(root->filename().native(), "openspec")) return ResolvedSpecFolder{*root, true};
  fs::path nested = *root / "openspec";
  if (is_folder(nested)) {
    // The nested folder may be a link. Its target becomes the folder that later containment checks
    // compare with.
    auto c = canonical_path(nested);
    if (!c) return err(std::string(kSpecRootFailedResolve) + c.error());
    return ResolvedSpecFolder{*c, true};
  }
  if (is_folder(*root / "changes") && is_folder(*root / "specs")) return ResolvedSpecFolder{*root, true};
  // No folder is made here. A read answers absent for it, and a write creates it.
  return ResolvedSpecFolder{std::move(nested), false};
}

Result<fs::path> resolve_external_spec_path(const fs::path& spec_folder, std::string_view relative) {
  if (platform::contains_nul(relative)) return err(std::string(kSpecPathInvalid));
  std::string text = with_forward_slashes(trim_white_space(relative));
  if (text == "openspec") return spec_folder;
  constexpr std::string_view kPrefix = "openspec/";
  if (!std::string_view(text).starts_with(kPrefix)) return err(std::string(kSpecPathNotUnderOpenspec));
  std::string_view rest = trim_white_space(std::string_view(text).substr(kPrefix.size()));
  if (rest.empty()) return spec_folder;
  // A root, a drive or share prefix, or a parent reference anywhere is refused.
  if (rest.front() == '/' || starts_with_drive_letter(rest)) return err(std::string(kSpecPathInvalid));
  fs::path out = spec_folder;
  size_t start = 0;
  // Empty and "." pieces are dropped: "openspec/changes//./a.md" gives changes/a.md below the
  // folder. With "a/" the loop runs once more at start == size, where the empty piece is skipped.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view piece = rest.substr(start, slash - start);
    if (piece == "..") return err(std::string(kSpecPathInvalid));
    if (!piece.empty() && piece != ".") out /= std::string(piece);
    start = slash + 1;
  }
  return out;
}

Result<workspaces::FileReadResponse> read_external_spec_file_capped(std::string_view spec_root,
                                                                    std::string_view relative) {
  auto folder = resolve_external_spec_root(spec_root);
  if (!folder) return std::move(folder).take_error();
  if (!folder->exists) return workspaces::FileReadResponse{};
  auto target = resolve_external_spec_path(folder->path, relative);
  if (!target) return std::move(target).take_error();

  // A failing stat, as for a dangling link, answers absent rather than an error.
  if (!stat_path(*target).ok) return workspaces::FileReadResponse{};
  auto file = canonical_path(*target);
  if (!file) return err(std::string(kSpecFileFailedResolve) + file.error());
  // Links are resolved in `file` by now, so one that leads out of the spec folder is refused here.
  if (!path_within(*file, folder->path)) return err(std::string(kSpecFileInvalidPath));
  LinkStat meta = lstat_path(*file);
  if (!meta.ok) return err(std::string(kSpecFileFailedMetadata) + os_text(meta.error));
  // Folders, links, pipes and devices read as absent.
  if (!meta.is_regular) return workspaces::FileReadResponse{};

  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the check.
  // The fstat below then judges the file really opened.
  auto fd = open_beneath(folder->path, *file, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(std::string(kSpecFileFailedOpen) + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err(std::string(kSpecFileFailedMetadata) + os_text(errno));
  if (!S_ISREG(st.st_mode)) return workspaces::FileReadResponse{};
  // One byte over the cap tells a cut file from one that just fits: 400,000 bytes come back whole,
  // 400,001 are cut and marked truncated.
  auto bytes = read_at_most(fd->get(), kExternalFileCap + 1);
  fd = UniqueFd();
  if (!bytes) return err(std::string(kSpecFileFailedRead) + bytes.error());

  workspaces::FileReadResponse out;
  out.truncated = bytes->size() > kExternalFileCap;
  if (out.truncated) bytes->resize(kExternalFileCap);
  // The cut may fall inside a character, which the cut decoder drops instead of calling the text
  // malformed.
  auto text = out.truncated ? decode_cut_text_file_bytes(*bytes, kSpecFileLabel)
                            : decode_text_file_bytes(*bytes, kSpecFileLabel);
  if (!text) return std::move(text).take_error();
  out.exists = true;
  out.content = std::move(*text);
  return out;
}

Status write_external_spec_file_checked(std::string_view spec_root, std::string_view relative,
                                        std::string_view content) {
  // Checked before any path work, so oversized content leaves no new folders behind.
  if (content.size() > kExternalFileCap) return err(std::string(kContentTooLarge));
  auto folder = resolve_external_spec_root(spec_root);
  if (!folder) return std::move(folder).take_error();
  auto target = resolve_external_spec_path(folder->path, relative);
  if (!target) return std::move(target).take_error();
  // "openspec", "openspec/" and "openspec/." all resolve to the folder itself and stop here.
  if (same_path(*target, folder->path)) return err(std::string(kSpecWriteRootDirectly));

  // The `.git` guard looks at the path as sent and at the path it resolved to
  // (blanks around pieces are trimmed there).
  std::string normalised = target->lexically_relative(folder->path).generic_string();
  if (workspaces::addresses_git_dir(with_forward_slashes(relative)) || workspaces::addresses_git_dir(normalised))
    return err(std::string(kSpecWriteGitDir));

  fs::path parent = target->parent_path();
  if (parent.empty() || !target->has_filename()) return err(std::string(kSpecFileInvalidPath));

  // Containment on canonical paths before any folder is created: a link
  // inside the tree must not make the creation land outside it.
  auto spec_planned = workspaces::canonical_through_existing(folder->path);
  if (!spec_planned) return err(std::string(kSpecFailedResolveRoot) + spec_planned.error());
  auto parent_planned = workspaces::canonical_through_existing(parent);
  if (!parent_planned) return err(std::string(kSpecFailedCreateParent) + parent_planned.error());
  if (!path_within(*parent_planned, *spec_planned)) return err(std::string(kSpecFileInvalidPath));

  // The checked folders are then created and opened one at a time, each in
  // the descriptor of the one above, without following a link: a folder
  // swapped for a link meanwhile makes the write fail instead of landing
  // outside. A folder still to be created starts at the external root, its
  // existing parent.
  const fs::path chain_root = folder->exists ? folder->path : folder->path.parent_path();
  // Takes the canonical parent that was checked, not the path as sent. With root /r and no
  // `openspec` yet, "openspec/changes/a.md" starts at /r and makes openspec, then changes.
  auto parent_fd = platform::open_dir_beneath_creating(chain_root, *parent_planned);
  if (!parent_fd) return err(std::string(kSpecFailedCreateParent) + parent_fd.error());

  const std::string name = target->filename().native();
  struct stat own {};
  // Looks at the entry itself, in the folder already opened. ENOENT is the normal case of a new
  // file; another error stops the write, since the entry's type is then unknown.
  if (::fstatat(parent_fd->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(own.st_mode)) return err(std::string(kSpecWriteSymlink));
    if (!S_ISREG(own.st_mode)) return err(std::string(kSpecPathNotAFile));
  } else if (errno != ENOENT) {
    return err(std::string(kSpecFileFailedMetadata) + os_text(errno));
  }

  storage::AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_existing_mode = true;
  // Written by bare name relative to the descriptor, so the parent path is not looked up a second
  // time.
  auto written = storage::write_file_atomic_at(parent_fd->get(), name, content, options);
  if (!written) return err(std::string(kSpecFailedWrite) + written.error());
  return {};
}

}  // namespace velto::files
