// The guards of guarded_opens.hpp work by standing in for the C library's
// `open` and `mmap`: the program's own definitions come first in the dynamic
// symbol lookup, so the shared libraries it loads (libgit2 among them) call
// these. Outside a guard they make the same system calls the C library would;
// inside one, they apply the guard's rules. This file is built on its own
// (never merged into a unity batch): nothing else may see these definitions
// beside other declarations of the same functions.

#include "platform/guarded_opens.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velto::platform {

namespace {

// The innermost guard of this thread. A plain pointer: reading it needs no
// thread-local initialisation, so the stand-ins below are safe to call from
// any thread at any time, before main included.
thread_local GuardedOpens* current_guard = nullptr;

int plain_open(const char* path, int flags, mode_t mode) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

bool is_plain_read_open(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_DIRECTORY | O_PATH)) == 0;
}

}  // namespace

GuardedOpens::GuardedOpens(std::string work_tree) : outer_(current_guard) {
  if (!work_tree.empty()) {
    // Compared with the names the system gives open files: its real path.
    if (char* real = ::realpath(work_tree.c_str(), nullptr)) {
      work_tree = real;
      std::free(real);
    }
    work_tree_ = std::move(work_tree);
    while (work_tree_.size() > 1 && work_tree_.back() == '/') work_tree_.pop_back();
    if (work_tree_.back() != '/') work_tree_ += '/';
    git_dir_ = work_tree_ + ".git/";
  }
  current_guard = this;
}

GuardedOpens::~GuardedOpens() {
  current_guard = outer_;
  if (outer_ && outer_->refused_.empty()) outer_->refused_ = refused_;
}

void GuardedOpens::note_refused(const char* path) {
  if (refused_.empty() && path) refused_ = path;
}

bool GuardedOpens::map_refused(int fd) const {
  if (work_tree_.empty() || fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  // A file whose name cannot be told is not mapped either: reading it is
  // always correct, mapping it only faster.
  if (n <= 0) return true;
  const std::string_view path(target, static_cast<size_t>(n));
  if (path.substr(0, git_dir_.size()) == git_dir_) return false;
  return path.substr(0, work_tree_.size()) == work_tree_;
}

}  // namespace velto::platform

using velto::platform::current_guard;

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  velto::platform::GuardedOpens* guard = current_guard;
  if (!guard || !velto::platform::is_plain_read_open(flags)) return velto::platform::plain_open(path, flags, mode);

  // A FIFO seen before the open is never opened at all (opening it would
  // wake a writer waiting on it); one swapped in after this look is opened
  // without blocking and closed at once.
  struct stat before {};
  if (::stat(path, &before) == 0 && (S_ISFIFO(before.st_mode) || S_ISSOCK(before.st_mode))) {
    guard->note_refused(path);
    errno = ENXIO;
    return -1;
  }
  const int fd = velto::platform::plain_open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  // A device the library names itself (libgit2 seeds its random numbers from
  // /dev/urandom) is no file of a user's: only a path named through /dev/.
  const bool system_device = known && S_ISCHR(st.st_mode) && std::strncmp(path, "/dev/", 5) == 0;
  if (known && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || system_device)) {
    if ((flags & O_NONBLOCK) == 0) {
      const int now = ::fcntl(fd, F_GETFL);
      if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    return fd;
  }
  ::close(fd);
  guard->note_refused(path);
  errno = ENXIO;
  return -1;
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  velto::platform::GuardedOpens* guard = current_guard;
  if (guard && (flags & MAP_ANONYMOUS) == 0 && guard->map_refused(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
