#pragma once
// Rewrites a file and puts its access and modification times back, as a
// writer followed by `touch -r` with the old file would: only the change
// time (and the content) tells the rewrite from the file before.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace velto::testing {

// Whether the file could be looked at and its times put back.
inline bool rewrite_with_times_put_back(const std::filesystem::path& path, const std::function<void()>& rewrite) {
  struct stat was {};
  if (::stat(path.c_str(), &was) != 0) return false;
  rewrite();
  struct timespec times[2] = {was.st_atim, was.st_mtim};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace velto::testing
