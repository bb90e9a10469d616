/*
 * Turns a client's relative path into the text of one regular file under a workspace root. The
 * path is normalised, joined to the canonical root and canonicalised again, and the result has to
 * lie within the root before the file is opened. The type is tested before and after the open,
 * then a bounded read is decoded, tolerating a split last character when the cap was exceeded. A
 * failing step ends the read with an error message.
 */
#include "files/workspace_files.hpp"

#include "files/fs_util.hpp"
#include "files/text_decode.hpp"
#include "workspaces/path_guard.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace velto::files {

namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and the caller leaves the empty one out of
// the join.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

Result<std::string> resolve_workspace_relative_path(std::string_view path, std::string_view empty_message,
                                                    std::string_view invalid_message) {
  auto n = workspaces::normalise_relative_path(path);
  switch (n.problem) {
    case workspaces::RelativePathProblem::Empty: return err(std::string(empty_message));
    case workspaces::RelativePathProblem::Invalid: return err(std::string(invalid_message));
    case workspaces::RelativePathProblem::GitDir: return err(std::string(kCannotAccessGit));
    case workspaces::RelativePathProblem::None: break;
  }
  return std::move(n.path);
}

Result<WorkspaceFileContent> read_workspace_file_capped(const std::string& workspace_root,
                                                        std::string_view relative_path, uint64_t cap) {
  auto rel = resolve_workspace_relative_path(relative_path, kFilePathEmpty, kFilePathInvalid);
  if (!rel) return std::move(rel).take_error();

  auto root = canonical_path(workspace_root);
  if (!root) return err(std::string(kFailedResolveWorkspaceRoot) + root.error());

  fs::path joined = *root;
  for (std::string_view piece : split_pieces(*rel))
    if (!piece.empty()) joined /= std::string(piece);
  auto file = canonical_path(joined);
  if (!file) return err(std::string(kFailedOpenFile) + file.error());
  // The canonical path is compared, so a link inside the workspace that points outside it is
  // refused here.
  if (!path_within(*file, *root)) return err(std::string(kInvalidFilePathNoPeriod));

  LinkStat meta = lstat_path(*file);
  if (!meta.ok) return err(std::string(kFailedReadFileMetadata) + os_text(meta.error));
  if (!meta.is_regular) return err(std::string(kPathIsNotAFile));

  // O_NONBLOCK keeps the open from hanging on a FIFO. fstat then repeats the type test on the
  // descriptor, as the name may stand for something else since lstat.
  auto fd = open_beneath(*root, *file, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(std::string(kFailedOpenFile) + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err(std::string(kFailedReadFileMetadata) + os_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kPathIsNotAFile));

  // The extra byte tells a full file from a cut one: with cap 4, a 4-byte file reads as 4 and is
  // whole, a longer one reads as 5 and is cut back to 4.
  auto bytes = read_at_most(fd->get(), static_cast<size_t>(cap) + 1);
  fd = UniqueFd();
  if (!bytes) return err(std::string(kFailedReadFile) + bytes.error());

  WorkspaceFileContent out;
  out.truncated = bytes->size() > cap;
  if (out.truncated) bytes->resize(static_cast<size_t>(cap));
  auto text = out.truncated ? decode_cut_text_file_bytes(*bytes, kFileLabel) : decode_text_file_bytes(*bytes, kFileLabel);
  if (!text) return std::move(text).take_error();
  out.content = std::move(*text);
  return out;
}

}  // namespace velto::files
