/*
 * Claims a data directory for one process through an exclusive flock on a file inside it.
 * Acquiring opens or creates that file, takes the flock without waiting, notes the pid and hands
 * the open descriptor to the returned object. That descriptor is the lock: closing it releases the
 * directory, while the file stays behind. The pid text only feeds the refusal message.
 */
#include "storage/instance_lock.hpp"

#include "common/text.hpp"
#include "platform/os_error.hpp"
#include "storage/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace velto::storage {

namespace {

int open_lock_file(const std::filesystem::path& lock) {
  int fd;
  do {
    // O_CLOEXEC matters for the lock itself: a descriptor inherited by an executed program would
    // keep the flock after this process ended.
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The pid the holder wrote, for the refusal; read without taking anything.
std::string holder_suffix(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  // An empty file, as when the holder has not written its note yet, gives a refusal without a pid.
  if (n <= 0) return {};
  auto pid = lock_holder_pid(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!pid) return {};
  return " (pid " + std::to_string(*pid) + ")";
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  const auto lock = data_dir / kInstanceLockFileName;
  int fd = open_lock_file(lock);
  if (fd < 0 && errno == ENOENT) {
    // A first start: nobody can hold a lock in a folder that does not exist.
    if (auto made = create_private_dirs(data_dir); !made) return err("cannot lock " + lossy_path_text(lock) + ": " + made.error());
    fd = open_lock_file(lock);
  }
  if (fd < 0) return err("cannot lock " + lossy_path_text(lock) + ": " + platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("cannot lock " + lossy_path_text(lock) + ": not a regular file");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    std::string text = e == EWOULDBLOCK ? std::string(kInstanceLockHeldPrefix) + lossy_path_text(data_dir) + holder_suffix(fd)
                                        : "cannot lock " + lossy_path_text(lock) + ": " + platform::os_error_text(e);
    ::close(fd);
    return err(std::move(text));
  }
  // Held: note who holds it (the same "pid=<id>" line as the store's locks).
  const std::string note = "pid=" + std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter note from leaving old digits: "pid=99" written over
  // "pid=12345" would leave "45" behind. Failure is ignored because the flock is already held.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, note.data(), note.size(), 0);
  return InstanceLock(fd);
}

// The source is left at -1, so the descriptor is closed once.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velto::storage
