/*
 * Reaches paths below a root folder by stepping from one folder's descriptor to the next. Both
 * opening functions first compare root and target as text, so a target outside the root fails
 * before any system call. They then hold one descriptor, open the next component relative to it
 * and let the move assignment close the one before. Removal recurses the same way, handing its own
 * descriptor down as the parent. Failures come back as errno values or their text, with
 * descriptors closed by their owners.
 */
#include "platform/beneath.hpp"

#include "platform/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Taking the descriptor through release() leaves `o` at -1, so its destructor closes nothing.
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

bool beneath_skipped_component(const fs::path& c) { return c.empty() || c == "."; }

// The components of `target` below `root`, compared whole; none when `target`
// does not lie beneath `root` or names a parent folder or a NUL on the way.
std::optional<std::vector<std::string>> beneath_components(const fs::path& root, const fs::path& target) {
  if (contains_nul(root.native()) || contains_nul(target.native())) return std::nullopt;
  auto r = root.begin(), re = root.end();
  auto t = target.begin(), te = target.end();
  // Matches whole components: root /srv/a and target /srv/ab/x share a text prefix, but "a" and
  // "ab" differ, so the result is none.
  for (;;) {
    while (r != re && beneath_skipped_component(*r)) ++r;
    while (t != te && beneath_skipped_component(*t)) ++t;
    if (r == re) break;
    if (t == te || *r != *t) return std::nullopt;
    ++r, ++t;
  }
  std::vector<std::string> parts;
  for (; t != te; ++t) {
    if (beneath_skipped_component(*t)) continue;
    // Refused rather than resolved, since `openat` would follow ".." back up out of the root.
    if (*t == "..") return std::nullopt;
    parts.push_back(t->native());
  }
  return parts;
}

Result<UniqueFd> open_beneath_root_folder(const fs::path& root, int flags) {
  int fd = ::open(root.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> open_beneath(const fs::path& root, const fs::path& target, int flags) {
  auto parts = beneath_components(root, target);
  if (!parts) return err(os_error_text(EXDEV));
  // The target is the root itself, so the caller's flags apply to it directly.
  if (parts->empty()) {
    int fd = ::open(root.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    return UniqueFd(fd);
  }
  // O_PATH suffices for a folder that only serves as the base of the next `openat`; it needs no
  // read permission on it.
  auto dir = open_beneath_root_folder(root, O_PATH);
  if (!dir) return dir;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    int next = ::openat(dir->get(), (*parts)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return err(os_error_text(errno));
    *dir = UniqueFd(next);
  }
  int fd = ::openat(dir->get(), parts->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_dir_beneath_creating(const fs::path& root, const fs::path& target, mode_t mode) {
  auto parts = beneath_components(root, target);
  if (!parts) return err(os_error_text(EXDEV));
  // Opened readable, not O_PATH, because with no components left this descriptor is itself the
  // result.
  auto dir = open_beneath_root_folder(root, O_RDONLY);
  if (!dir) return dir;
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const std::string& part : *parts) {
    int next = ::openat(dir->get(), part.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT) {
      // Another writer may create it first: that folder is opened the same way.
      if (::mkdirat(dir->get(), part.c_str(), mode) != 0 && errno != EEXIST) return err(os_error_text(errno));
      next = ::openat(dir->get(), part.c_str(), kFolderFlags);
    }
    if (next < 0) return err(os_error_text(errno));
    *dir = UniqueFd(next);
  }
  return dir;
}

Result<UniqueFd> reopen_dir_for_reading(int dir_fd) {
  // Opening "." gives a new open file description with its own read position; `dir_fd` stays open
  // and the caller's.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  return UniqueFd(fd);
}

int remove_tree_at(int parent_fd, const std::string& name, const std::filesystem::path& shown,
                   const std::function<bool(const std::filesystem::path&)>& before_unlink) {
  UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  // `closedir` closes the descriptor its stream owns, so the stream gets a duplicate and `dir`
  // stays usable for the calls on the entries.
  UniqueFd listing(::dup(dir.get()));
  if (!listing) return errno;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return errno;
  listing.release();  // the stream owns it now
  int result = 0;
  while (dirent* e = ::readdir(d)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    struct stat st {};
    // An entry that cannot be examined is skipped; if it still exists, removing the folder below
    // fails and reports that.
    if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::filesystem::path child_shown = shown / child;
    // Folders recurse without asking `before_unlink` about the folder itself; anything else, links
    // included, is asked about and then unlinked.
    int r = S_ISDIR(st.st_mode)                          ? remove_tree_at(dir.get(), child, child_shown, before_unlink)
            : before_unlink && before_unlink(child_shown) ? EINTR
            : ::unlinkat(dir.get(), child.c_str(), 0) == 0 ? 0
                                                           : errno;
    // ENOENT means someone else removed the entry first, so the loop goes on.
    if (r && r != ENOENT) {
      result = r;
      break;
    }
  }
  ::closedir(d);
  if (result) return result;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace velto::platform
