/*
 * Reads the end of a file as text once the file is shown to lie in one of two allowed folders. The
 * path is made canonical, matched with the canonical folders, and opened starting from the folder
 * that matched. Type and size are then taken from the open descriptor, and that size decides
 * whether to seek before reading.
 */
#include "files/task_artifact.hpp"

#include "files/fs_util.hpp"
#include "files/text_decode.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::files {

Result<TaskOutputArtifactContent> read_task_output_artifact_tail(const std::string& workspace_folder,
                                                                 std::string_view path,
                                                                 const std::filesystem::path& temp_folder) {
  std::string trimmed(trim_white_space(path));
  if (!is_absolute_path_text(trimmed)) return err(std::string(kArtifactPathNotAbsolute));

  // Does not follow links, so a dangling link counts as present and fails in canonical_path below
  // instead of answering absent.
  if (!lstat_path(trimmed).ok) return TaskOutputArtifactContent{};

  auto canonical = canonical_path(trimmed);
  if (!canonical) return err(std::string(kArtifactFailedResolve) + canonical.error());
  LinkStat meta = lstat_path(*canonical);
  if (!meta.ok) return err(std::string(kArtifactFailedMetadata) + os_text(meta.error));
  // Only regular files: a folder, a link, or a pipe or device (which could
  // block the read) is refused.
  if (!meta.is_regular) return err(std::string(kArtifactNotAFile));

  std::vector<fs::path> allowed;
  for (const fs::path& folder : {fs::path(workspace_folder), temp_folder}) {
    auto c = canonical_path(folder);
    // A folder that cannot be resolved allows nothing. If neither resolves, each path is refused
    // as outside.
    if (!c) continue;
    if (std::find(allowed.begin(), allowed.end(), *c) == allowed.end()) allowed.push_back(*c);
  }
  const fs::path* root = nullptr;
  for (const auto& a : allowed)
    if (path_within(*canonical, a)) {
      // Points into `allowed`, which must not change from here on.
      root = &a;
      break;
    }
  if (!root) return err(std::string(kArtifactOutsideAllowed));

  auto fd = open_beneath(*root, *canonical, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(std::string(kArtifactFailedOpen) + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err(std::string(kArtifactFailedMetadata) + os_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kArtifactNotAFile));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  bool cut_head = size > kTaskArtifactTailBytes;
  // A file of 50,000 bytes is read from offset 34,000.
  if (cut_head && ::lseek(fd->get(), static_cast<off_t>(size - kTaskArtifactTailBytes), SEEK_SET) < 0)
    return err(std::string(kArtifactFailedSeek) + os_text(errno));
  auto bytes = read_at_most(fd->get(), kTaskArtifactTailBytes + 1);
  fd = UniqueFd();
  if (!bytes) return err(std::string(kArtifactFailedRead) + bytes.error());
  // A file that grew while it was read: keep the first 16,000 bytes.
  bool cut_tail = bytes->size() > kTaskArtifactTailBytes;
  if (cut_tail) bytes->resize(kTaskArtifactTailBytes);

  // The tail may start inside a UTF-8 character: drop its continuation bytes.
  std::string_view view = cut_head ? drop_cut_utf8_head(*bytes) : std::string_view(*bytes);
  // When the read was cut as well, the last character may be incomplete and is dropped.
  auto text = cut_tail ? decode_cut_text_file_bytes(view, kArtifactLabel) : decode_text_file_bytes(view, kArtifactLabel);
  if (!text) return std::move(text).take_error();

  TaskOutputArtifactContent out;
  out.exists = true;
  out.content = std::move(*text);
  // Reports only a cut at the head. The length below is the size at fstat time, so later growth
  // shows in neither.
  out.truncated = cut_head;
  out.byte_length = size;
  return out;
}

}  // namespace velto::files
