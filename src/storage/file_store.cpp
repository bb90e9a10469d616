#include "storage/file_store.hpp"

#include "common/text.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace velto::storage {

namespace fs = std::filesystem;
using platform::os_error_text;

std::string fresh_uuid() {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_lower(id, text);
  return text;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

struct LockHandle {
  fs::path path;
  int fd = -1;  // the created lock file, still open
};

// Serialises the removal of lock files in one folder, across threads and
// processes: an advisory lock on the folder itself. Creation needs no guard
// (it is exclusive); with every removal under this guard, a lock file seen
// under it cannot be replaced before it is removed.
class FolderGuard {
 public:
  explicit FolderGuard(const fs::path& folder) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int fd_ = -1;
};

std::chrono::nanoseconds age_of(const struct stat& st) {
  auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now) - mtime;
}

bool is_stale(const struct stat& st, const LockTiming& timing) { return lock_age_is_stale(age_of(st), timing); }

// Removes a lock found stale, after checking again, under the folder guard,
// that the file now at the lock path is stale (a lock another writer has
// just created in its place is fresh and stays). False when a stale lock is
// still there because it could not be removed.
bool take_over_stale_lock(const fs::path& lock, const LockTiming& timing) {
  FolderGuard guard(lock.parent_path());
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0 && is_stale(st, timing)) {
    return ::unlink(lock.c_str()) == 0 || errno == ENOENT;
  }
  return true;
}

Result<LockHandle> acquire_lock(const fs::path& lock_path, const LockTiming& timing, bool keep_open) {
  LockHandle h;
  h.path = lock_path;
  if (auto parent = h.path.parent_path(); !parent.empty()) {
    if (auto st = create_private_dirs(parent); !st) return std::move(st).take_error();
  }
  const auto deadline = std::chrono::steady_clock::now() + timing.wait_limit;
  const std::string content = "pid=" + std::to_string(::getpid()) + "\n";
  for (;;) {
    int fd = ::open(h.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A failure to write the content still counts as holding the lock.
      [[maybe_unused]] ssize_t w = ::write(fd, content.data(), content.size());
      if (keep_open) {
        h.fd = fd;
      } else {
        ::close(fd);
      }
      return h;
    }
    if (errno != EEXIST) return err(os_error_text(errno));

    struct stat st {};
    if (::lstat(h.path.c_str(), &st) == 0 && is_stale(st, timing)) {
      const bool removed = take_over_stale_lock(h.path, timing);
      if (std::chrono::steady_clock::now() >= deadline) return err(std::string(kLockTimeoutPrefix) + h.path.string());
      // A stale lock that cannot be removed is waited on like a fresh one
      // instead of being retried in a tight loop.
      if (!removed) std::this_thread::sleep_for(timing.retry_pause);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return err(std::string(kLockTimeoutPrefix) + h.path.string());
    }
    std::this_thread::sleep_for(timing.retry_pause);
  }
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace


bool lock_age_is_stale(std::chrono::nanoseconds age, const LockTiming& timing) { return age > timing.stale_after; }

fs::path lock_path_for(const fs::path& stored) {
  fs::path name = stored.filename();
  const std::string text = name.string();
  // An extension that is not valid UTF-8 is replaced; otherwise ".lock" is
  // appended to the whole name ("a.tar.gz" -> "a.tar.gz.lock", "data" -> "data.lock").
  auto dot = text.rfind('.');
  if (dot != std::string::npos && dot > 0 && !is_valid_utf8(std::string_view(text).substr(dot + 1))) {
    return stored.parent_path() / (text.substr(0, dot) + ".lock");
  }
  return stored.parent_path() / (text + ".lock");
}

Result<fs::path> acquire_storage_lock(const fs::path& stored, const LockTiming& timing) {
  auto h = acquire_lock(lock_path_for(stored), timing, false);
  if (!h) return std::move(h).take_error();
  return h->path;
}

void release_storage_lock(const fs::path& lock) {
  FolderGuard guard(lock.parent_path());
  ::unlink(lock.c_str());
}

Result<StorageLock> StorageLock::acquire(const fs::path& stored, const LockTiming& timing) {
  return acquire_file(lock_path_for(stored), timing);
}

Result<StorageLock> StorageLock::acquire_file(const fs::path& lock, const LockTiming& timing) {
  auto h = acquire_lock(lock, timing, true);
  if (!h) return std::move(h).take_error();
  return StorageLock(h->path, h->fd);
}

StorageLock::StorageLock(StorageLock&& o) noexcept : lock_(std::move(o.lock_)), fd_(std::exchange(o.fd_, -1)) {}

StorageLock& StorageLock::operator=(StorageLock&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = std::move(o.lock_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StorageLock::~StorageLock() { release(); }

void StorageLock::release() {
  if (fd_ < 0) return;
  {
    // The open descriptor keeps the inode allocated, so an equal inode at the
    // lock path is this very file and not a new lock that reused the number.
    FolderGuard guard(lock_.parent_path());
    struct stat mine {}, now {};
    if (::fstat(fd_, &mine) == 0 && ::lstat(lock_.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
        mine.st_ino == now.st_ino) {
      ::unlink(lock_.c_str());
    }
  }
  ::close(fd_);
  fd_ = -1;
}

namespace {

Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(os_error_text(EEXIST));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = create_dirs(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return err(os_error_text(e));
  }
  return {};
}

}  // namespace

Status create_private_dirs(const fs::path& dir) { return create_dirs(dir, 0700); }

namespace {

bool is_plain_stored_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && is_valid_utf8(name);
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  const bool has_parent = !path.empty() && path.has_relative_path();
  fs::path parent = has_parent ? path.parent_path() : fs::path();
  if (has_parent && !parent.empty()) {
    const mode_t folder_mode = (options.mode & 0777) | 0700 | ((options.mode & 0044) >> 2);
    if (auto st = create_dirs(parent, folder_mode); !st) return st;
  }
  if (!has_parent) return err(std::string(kNoParentPrefix) + path.string());
  const std::string name = path.filename().string();
  if (!is_plain_stored_file_name(name)) return err(std::string(kInvalidFilenamePrefix) + path.string());
  const char* folder = parent.empty() ? "." : parent.c_str();
  int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be written but not read is still written into (it is
  // only not synced).
  if (dir < 0 && errno == EACCES) dir = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(os_error_text(errno));
  auto written = write_file_atomic_at(dir, name, bytes, options);
  ::close(dir);
  return written;
}

Status write_file_atomic_at(int dir_fd, std::string_view name_text, std::string_view bytes,
                            const AtomicWriteOptions& options) {
  const std::string name(name_text);
  if (!is_plain_stored_file_name(name)) return err(std::string(kInvalidFilenamePrefix) + name);

  mode_t mode = options.mode;
  if (options.keep_existing_mode) {
    // The mode of the file the rename replaces (a link's own bits mean nothing).
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      mode = st.st_mode & 07777;
  }

  const std::string tmp = "." + name + "." + fresh_uuid() + ".tmp";
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error_text(errno));
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err(os_error_text(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // The target is replaced by the rename itself, never deleted first, so a
  // reader (or a crash) sees the old file or the new one.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  ::close(fd);
  ::fsync(dir_fd);
  return {};
}

Result<std::optional<std::string>> read_stored_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return err(std::string(kInvalidUtf8));
  return std::optional<std::string>(std::move(text));
}

Status write_stored_file(const fs::path& path, std::string_view text, const LockTiming& timing) {
  auto lock = StorageLock::acquire(path, timing);
  if (!lock) return std::move(lock).take_error();
  return write_file_atomic(path, text);
}

Result<fs::path> preserve_unreadable_file(const fs::path& path) {
  auto fail = [&](const std::string& why) -> Result<fs::path> {
    std::fprintf(stderr, "[storage] failed to keep a copy of unreadable %s: %s\n", path.c_str(), why.c_str());
    return err(why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path copy = path;
  copy += ".unreadable-" + std::to_string(ms);
  for (int i = 1; ::access(copy.c_str(), F_OK) == 0; ++i) {
    copy = path;
    copy += ".unreadable-" + std::to_string(ms) + "-" + std::to_string(i);
  }
  if (auto st = write_file_atomic(copy, bytes); !st) return fail(st.error());
  std::fprintf(stderr, "[storage] %s could not be read; kept a copy as %s\n", path.c_str(), copy.c_str());
  return copy;
}

}  // namespace velto::storage
