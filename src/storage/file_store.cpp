#include "storage/file_store.hpp"

#include "common/text.hpp"

#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <cstdio>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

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

std::string lock_timeout_text(const fs::path& lock) { return std::string(kLockTimeoutPrefix) + lossy_path_text(lock); }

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

// The lock files this process holds now, by device and inode. A lock file
// that names this very process but is not among them was left by an earlier
// process that had the same id (a restarted container often gets the same
// small pid again).
class HeldLocks {
 public:
  void add(const struct stat& st) {
    std::lock_guard lk(mutex_);
    held_.insert({st.st_dev, st.st_ino});
  }
  void remove(const struct stat& st) {
    std::lock_guard lk(mutex_);
    held_.erase({st.st_dev, st.st_ino});
  }
  bool contains(const struct stat& st) {
    std::lock_guard lk(mutex_);
    return held_.count({st.st_dev, st.st_ino}) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> held_;
};

HeldLocks& held_locks() {
  static HeldLocks held;
  return held;
}

// True when the lock at `lock` names a holder that is certainly gone: a
// process id that no process has, or this process's own id on a lock it
// cannot have made. An unreadable lock or one without a "pid=" line has an
// unknown holder: false.
bool holder_is_gone(const fs::path& lock, const struct stat& st) {
  auto read = platform::read_regular_file(lock, 64, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return false;
  auto pid = lock_holder_pid(read.bytes);
  if (!pid) return false;
  if (*pid == ::getpid()) return !held_locks().contains(st);
  return !process_is_running(*pid);
}

bool is_stale(const fs::path& lock, const struct stat& st, const LockTiming& timing) {
  return lock_age_is_stale(age_of(st), timing) || (S_ISREG(st.st_mode) && holder_is_gone(lock, st));
}

// Removes a lock found stale, after checking again, under the folder guard,
// that the file now at the lock path is stale (a lock another writer has
// just created in its place is fresh and stays). False when a stale lock is
// still there because it could not be removed.
bool take_over_stale_lock(const fs::path& lock, const LockTiming& timing) {
  FolderGuard guard(lock.parent_path());
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0 && is_stale(lock, st, timing)) {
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
  int take_overs = 0;
  for (;;) {
    int fd = ::open(h.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Known as held before the content names this process.
      struct stat mine {};
      if (::fstat(fd, &mine) == 0) held_locks().add(mine);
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
    if (::lstat(h.path.c_str(), &st) == 0 && is_stale(h.path, st, timing)) {
      const bool removed = take_over_stale_lock(h.path, timing);
      // A removed stale lock is retried at once, even at the deadline.
      if (removed && ++take_overs <= 16) continue;
      if (std::chrono::steady_clock::now() >= deadline) return err(lock_timeout_text(h.path));
      // A stale lock that cannot be removed is waited on like a fresh one
      // instead of being retried in a tight loop.
      std::this_thread::sleep_for(timing.retry_pause);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return err(lock_timeout_text(h.path));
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

std::optional<pid_t> lock_holder_pid(std::string_view content) {
  constexpr std::string_view kPrefix = "pid=";
  if (content.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  content.remove_prefix(kPrefix.size());
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (content.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), value);
  if (ec != std::errc() || end != content.data() + content.size() || value <= 0 || value > 0x7fffffff)
    return std::nullopt;
  return static_cast<pid_t>(value);
}

bool process_is_running(pid_t pid) {
  if (pid <= 0) return true;  // never a holder we could judge
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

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
  struct stat st {};
  const bool known = ::lstat(lock.c_str(), &st) == 0;
  ::unlink(lock.c_str());
  if (known) held_locks().remove(st);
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
    const bool known = ::fstat(fd_, &mine) == 0;
    if (known && ::lstat(lock_.c_str(), &now) == 0 && mine.st_dev == now.st_dev && mine.st_ino == now.st_ino) {
      ::unlink(lock_.c_str());
    }
    if (known) held_locks().remove(mine);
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
  if (!has_parent) return err(std::string(kNoParentPrefix) + lossy_path_text(path));
  const std::string name = path.filename().string();
  if (!is_plain_stored_file_name(name)) return err(std::string(kInvalidFilenamePrefix) + lossy_path_text(path));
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

// ------------------------------------------------------------------ live temporaries

namespace {

std::mutex& live_temporary_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& live_temporary_names() {
  static std::set<std::string> names;
  return names;
}

bool is_live_temporary_name(const std::string& name) {
  std::lock_guard held(live_temporary_mutex());
  return live_temporary_names().count(name) != 0;
}

}  // namespace

LiveTemporary::LiveTemporary(LiveTemporary&& o) noexcept
    : name_(std::move(o.name_)), fd_(std::exchange(o.fd_, -1)), registered_(std::exchange(o.registered_, false)) {}

LiveTemporary& LiveTemporary::operator=(LiveTemporary&& o) noexcept {
  if (this != &o) {
    reset();
    name_ = std::move(o.name_);
    fd_ = std::exchange(o.fd_, -1);
    registered_ = std::exchange(o.registered_, false);
  }
  return *this;
}

LiveTemporary::~LiveTemporary() { reset(); }

void LiveTemporary::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (registered_) {
    std::lock_guard held(live_temporary_mutex());
    live_temporary_names().erase(name_);
  }
  registered_ = false;
}

void LiveTemporary::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<LiveTemporary> LiveTemporary::create_at(int dir_fd, std::string name, mode_t mode) {
  LiveTemporary t;
  {
    std::lock_guard held(live_temporary_mutex());
    live_temporary_names().insert(name);
  }
  t.name_ = std::move(name);
  t.registered_ = true;
  t.fd_ = ::openat(dir_fd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (t.fd_ < 0) return err(os_error_text(errno));
  // Another daemon's sweep sees the file held while this writer runs; the
  // lock ends with the descriptor, so a killed writer's file is free to go.
  (void)::flock(t.fd_, LOCK_EX | LOCK_NB);
  return t;
}

std::size_t remove_leftover_rewrite_temporaries(const fs::path& dir,
                                                const std::function<bool(std::string_view target)>& is_own) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dir_fd < 0) return 0;
  std::vector<std::string> found;
  if (int listing = ::dup(dir_fd); listing >= 0) {
    if (DIR* d = ::fdopendir(listing)) {
      while (dirent* e = ::readdir(d)) {
        std::string target;
        if (!is_store_temporary_name(e->d_name, &target) || !is_own(target)) continue;
        found.emplace_back(e->d_name);
      }
      ::closedir(d);
    } else {
      ::close(listing);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : found) {
    if (is_live_temporary_name(name)) continue;  // a writer of this process is still at it
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    // Held by a writer of another process: it is still being written.
    const bool free = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free && !is_live_temporary_name(name) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
      std::fprintf(stderr, "[storage] removed leftover temporary file %s\n", lossy_path_text(dir / name).c_str());
    }
    ::close(fd);
  }
  ::close(dir_fd);
  return removed;
}

Status create_checked_file_at(int dir_fd, std::string_view name_text, std::string_view bytes, mode_t mode) {
  const std::string name(name_text);
  if (!is_plain_stored_file_name(name)) return err(std::string(kInvalidFilenamePrefix) + lossy_utf8(name));
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(errno == EEXIST ? std::string("exists") : os_error_text(errno));
  const bool ok = write_all(fd, bytes);
  const int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return err(os_error_text(e));
  }
  return {};
}

Status write_file_atomic_at(int dir_fd, std::string_view name_text, std::string_view bytes,
                            const AtomicWriteOptions& options) {
  const std::string name(name_text);
  if (!is_plain_stored_file_name(name)) return err(std::string(kInvalidFilenamePrefix) + lossy_utf8(name));

  mode_t mode = options.mode;
  if (options.keep_existing_mode) {
    // The mode of the file the rename replaces (a link's own bits mean nothing).
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      mode = st.st_mode & 07777;
  }

  auto created = LiveTemporary::create_at(dir_fd, "." + name + "." + fresh_uuid() + ".tmp", 0600);
  if (!created) return err(created.error());
  LiveTemporary temp = std::move(*created);
  const std::string& tmp = temp.name();
  const int fd = temp.fd();
  auto fail = [&](int e) -> Status {
    temp.close_file();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err(os_error_text(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (options.durable && ::fsync(fd) != 0) return fail(errno);
  // The target is replaced by the rename itself, never deleted first, so a
  // reader (or a crash) sees the old file or the new one.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  temp.close_file();
  if (options.durable) ::fsync(dir_fd);
  return {};
}

namespace {

// The error text of a stored file that exists but cannot be read.
std::string stored_read_error(const fs::path& path, const platform::FileRead& read) {
  switch (read.status) {
    case platform::FileReadStatus::NotRegular: {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
      return lossy_path_text(path) + " is not a regular file";
    }
    case platform::FileReadStatus::TooLarge:
      return lossy_path_text(path) + " is larger than " + std::to_string(kStoredFileLimit) + " bytes";
    default: return os_error_text(read.error ? read.error : EIO);
  }
}

}  // namespace

Status check_stored_size(const fs::path& path, std::size_t size) {
  if (size <= kStoredFileLimit) return {};
  return err(lossy_path_text(path) + " would be larger than " + std::to_string(kStoredFileLimit) + " bytes");
}

Result<std::optional<std::string>> read_stored_file(const fs::path& path) {
  auto read = platform::read_regular_file(path, kStoredFileLimit, platform::LinkPolicy::Follow);
  if (read.status == platform::FileReadStatus::Missing) return std::optional<std::string>();
  if (!read.ok()) return err(stored_read_error(path, read));
  if (!is_valid_utf8(read.bytes)) return err(std::string(kInvalidUtf8));
  return std::optional<std::string>(std::move(read.bytes));
}

Status check_replaceable(const fs::path& path) {
  auto read = platform::read_regular_file(path, kStoredFileLimit, platform::LinkPolicy::Follow);
  if (read.ok() || read.status == platform::FileReadStatus::Missing) return {};
  return err(std::string(kRefuseReplacePrefix) + lossy_path_text(path) + std::string(kRefuseReplaceMiddle) +
             stored_read_error(path, read));
}

Status replace_stored_file(const fs::path& path, std::string_view text) {
  if (auto st = check_replaceable(path); !st) return st;
  return write_file_atomic(path, text);
}

void report_unreadable_stored_file(const fs::path& path, std::string_view error) {
  std::fprintf(stderr, "[storage] %s could not be read (%.*s); using defaults and leaving the file as it is\n",
               lossy_path_text(path).c_str(), static_cast<int>(error.size()), error.data());
}

Status write_stored_file(const fs::path& path, std::string_view text, const LockTiming& timing) {
  auto lock = StorageLock::acquire(path, timing);
  if (!lock) return std::move(lock).take_error();
  return replace_stored_file(path, text);
}

Result<fs::path> preserve_unreadable_file(const fs::path& path) {
  auto fail = [&](const std::string& why) -> Result<fs::path> {
    std::fprintf(stderr, "[storage] failed to keep a copy of unreadable %s: %s\n", lossy_path_text(path).c_str(),
                 why.c_str());
    return err(why);
  };
  auto read = platform::read_regular_file(path, kStoredFileLimit, platform::LinkPolicy::Follow);
  if (!read.ok()) return fail(stored_read_error(path, read));
  std::string bytes = std::move(read.bytes);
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
  std::fprintf(stderr, "[storage] %s could not be read; kept a copy as %s\n", lossy_path_text(path).c_str(),
               lossy_path_text(copy).c_str());
  return copy;
}

bool is_store_temporary_name(std::string_view name, std::string* target) {
  constexpr std::size_t kUuid = 36;
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + kUuid + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
    return false;
  std::string_view core = name.substr(1, name.size() - 1 - kSuffix.size());  // "<name>.<uuid>"
  std::string_view uuid = core.substr(core.size() - kUuid);
  if (core[core.size() - kUuid - 1] != '.') return false;
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view base = core.substr(0, core.size() - kUuid - 1);
  if (base.empty()) return false;
  if (target) *target = std::string(base);
  return true;
}

std::size_t remove_left_storage_locks(const fs::path& dir, const std::function<bool(std::string_view stored)>& is_own) {
  constexpr std::string_view kLockSuffix = ".lock";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= kLockSuffix.size() || !name.ends_with(kLockSuffix)) continue;
    if (!is_own(name.substr(0, name.size() - kLockSuffix.size()))) continue;
    found.emplace_back(name);
  }
  // Checked and removed through the folder's own descriptor, never a link.
  const int fd = ::dirfd(d);
  std::size_t removed = 0;
  FolderGuard guard(dir);
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        held_locks().contains(st))
      continue;
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      ++removed;
      std::fprintf(stderr, "[storage] removed lock file left by an earlier instance: %s\n",
                   lossy_path_text(dir / name).c_str());
    }
  }
  ::closedir(d);
  return removed;
}

std::size_t remove_leftover_temporary_files(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> found;  // (target, temporary file name)
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string target;
      if (!is_store_temporary_name(e->d_name, &target)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      found.emplace_back(std::move(target), e->d_name);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  LockTiming no_wait;
  no_wait.wait_limit = std::chrono::milliseconds(0);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && found[j].first == found[i].first) ++j;
    // A writer that still runs holds the lock while its temporary file exists.
    if (auto lock = StorageLock::acquire(dir / found[i].first, no_wait)) {
      for (std::size_t k = i; k < j; ++k) {
        fs::path tmp = dir / found[k].second;
        if (::unlink(tmp.c_str()) == 0) {
          ++removed;
          std::fprintf(stderr, "[storage] removed leftover temporary file %s\n", lossy_path_text(tmp).c_str());
        }
      }
    }
    i = j;
  }
  return removed;
}

}  // namespace velto::storage
