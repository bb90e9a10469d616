#pragma once
// The descriptor chain behind every check-then-use of a client path: a folder
// that was checked (a canonical root) is opened without following a link, and
// everything below it is reached with `openat`/`mkdirat` on the descriptor of
// the folder above, never by a second lookup of the path text. A folder
// swapped for a link between the check and the use makes the open fail
// instead of leading out of the checked tree.

#include "common/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velto::platform {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when the text holds a NUL byte: the system would see a shorter path
// than every check that compares the text.
bool contains_nul(std::string_view text);

// Opens `target`, which must equal `root` or lie below it (compared by whole
// components), by walking from `root` one component at a time without
// following any link on the way or at the end. Both are canonical paths, so a
// link met here appeared after they were resolved. `flags` are the open flags
// of the final component (O_RDONLY, O_DIRECTORY, O_PATH ...). The error is the
// operating system's text.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& target, int flags);

// The same for a folder that may not exist yet: every missing folder from
// `root` down to `target` is created with `mkdirat` in the folder opened just
// before it (`mode`, less the umask), then opened the same way. Gives a
// readable descriptor of `target` (usable for `fdopendir`, `fsync` and the
// `*at` calls).
Result<UniqueFd> open_dir_beneath_creating(const std::filesystem::path& root, const std::filesystem::path& target,
                                           mode_t mode = 0777);

// A folder opened for reading its entries from a descriptor of it (an O_PATH
// one included), without a lookup by path.
Result<UniqueFd> reopen_dir_for_reading(int dir_fd);

// Removes the folder `name` below `parent_fd` and everything in it without
// following any link (links inside are removed as links). `before_unlink`,
// when set, is asked before each file is removed (with the file's path below
// `shown`); true stops the removal with EINTR. Returns 0 or the first error
// (a missing entry is no error).
int remove_tree_at(int parent_fd, const std::string& name, const std::filesystem::path& shown,
                   const std::function<bool(const std::filesystem::path&)>& before_unlink = {});

}  // namespace velto::platform
