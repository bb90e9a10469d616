// The guards of guarded_opens.hpp work by standing in for the C library's
// `open` and `mmap`: the program's own definitions come first in the dynamic
// symbol lookup, so the shared libraries it loads (libgit2 among them) call
// these. Outside a guard they make the same system calls the C library would;
// inside one, they apply the guard's rules. This file is built on its own
// (never merged into a unity batch): nothing else may see these definitions
// beside other declarations of the same functions.

#include "platform/guarded_opens.hpp"

#include "platform/regular_file.hpp"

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

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string real_folder(const std::string& path) {
  std::string out;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out = real;
    std::free(real);
    if (out.back() != '/') out += '/';
  }
  return out;
}

// The git folder of the repository at `tree` (ends with "/") when it is not
// `tree/.git/`: `tree` itself for a bare repository, the target of a `.git`
// file ("gitdir: <path>", relative to `tree` unless absolute). Empty when
// there is none.
std::string own_git_folder(const std::string& tree) {
  const std::string marker = tree + ".git";
  if (is_kind(marker, S_IFREG)) {
    const FileRead read = read_regular_file(marker, 4096, LinkPolicy::Follow);
    if (!read.ok()) return {};
    std::string_view text = read.bytes;
    constexpr std::string_view kPrefix = "gitdir:";
    if (text.substr(0, kPrefix.size()) != kPrefix) return {};
    text.remove_prefix(kPrefix.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text.find('\0') != std::string_view::npos) return {};
    const std::string target(text);
    return real_folder(target.front() == '/' ? target : tree + target);
  }
  // What git takes for a git folder: HEAD beside the objects and refs folders.
  if (!is_kind(marker, S_IFDIR) && is_kind(tree + "HEAD", S_IFREG) && is_kind(tree + "objects", S_IFDIR) &&
      is_kind(tree + "refs", S_IFDIR)) {
    return tree;
  }
  return {};
}

// A path below a folder named `.git` (the folder's own or a nested
// repository's, a submodule's among them): git never tracks such a path, so
// it is no work-tree file but a repository's own.
bool inside_a_git_folder(std::string_view relative) {
  constexpr std::string_view kGit = ".git/";
  return relative.substr(0, kGit.size()) == kGit || relative.find("/.git/") != std::string_view::npos;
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
    own_git_dir_ = own_git_folder(work_tree_);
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
  if (path.substr(0, work_tree_.size()) != work_tree_) return false;
  if (!own_git_dir_.empty() && path.substr(0, own_git_dir_.size()) == own_git_dir_) return false;
  return !inside_a_git_folder(path.substr(work_tree_.size()));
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
