/*
 * Reads whole files into memory under a size limit and reports each outcome as a status. The path
 * form calls the folder-relative form, which opens the file and hands the descriptor to the shared
 * reader, then closes it. The size is checked twice, first as fstat claims it and then by the
 * bytes that arrive.
 */
#include "platform/regular_file.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velto::platform {

FileRead read_regular_file_at(int dir_fd, const char* name, std::size_t limit, LinkPolicy links) {
  FileRead out;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == LinkPolicy::NoFollow) flags |= O_NOFOLLOW;
  int fd = ::openat(dir_fd, name, flags);
  if (fd < 0) {
    out.error = errno;
    out.status = (out.error == ENOENT || out.error == ENOTDIR) ? FileReadStatus::Missing : FileReadStatus::Failed;
    return out;
  }
  FileRead read = read_regular_fd(fd, limit);
  ::close(fd);
  return read;
}

FileRead read_regular_fd(int fd, std::size_t limit) {
  FileRead out;
  // The status is still Failed by default, so the error returns below only set errno.
  out.opened = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = FileReadStatus::NotRegular;
    return out;
  }
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
    out.status = FileReadStatus::TooLarge;
    return out;
  }
  // The claimed size only sizes the first buffer; a file that grows while it
  // is read still stops at the limit.
  std::string bytes;
  // The extra byte tells a full file from one too large: with a limit of 10, a 10-byte file leaves
  // one byte free and the next read finds the end, while an eleventh byte makes got exceed the
  // limit.
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      // A file that claims size 0 but has content grows the buffer from 1 to 4096, then doubles
      // it, up to limit + 1.
      bytes.resize(std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    out.status = FileReadStatus::TooLarge;
    return out;
  }
  bytes.resize(got);
  out.bytes = std::move(bytes);
  out.status = FileReadStatus::Ok;
  return out;
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit, LinkPolicy links) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), limit, links);
}

std::string file_read_problem(const FileRead& read, std::size_t limit) {
  switch (read.status) {
    case FileReadStatus::Ok: return {};
    case FileReadStatus::NotRegular: return "not a regular file";
    case FileReadStatus::TooLarge: return "larger than " + std::to_string(limit) + " bytes";
    case FileReadStatus::Missing:
    case FileReadStatus::Failed: break;
  }
  return os_error_text(read.error ? read.error : EIO);
}

bool exists_but_not_regular(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be examined, missing or not, also answers false.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

}  // namespace velto::platform
