/*
 * Wraps the POSIX calls that the file commands share. A failed call becomes a Result with the
 * system's text or, for metadata, a LinkStat with the errno. The containment test compares path
 * text only, so callers resolve links with canonical_path first. Nothing is kept between calls.
 */
#include "files/fs_util.hpp"

#include "listing/listing_records.hpp"
#include "workspaces/path_guard.hpp"
#include "platform/os_error.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::files {

std::string os_text(int errno_value) { return platform::os_error_text(errno_value); }

Result<fs::path> canonical_path(const fs::path& p) {
  if (p.empty()) return err(os_text(ENOENT));
  // Given a null buffer, realpath allocates the result itself, so it is freed once fs::path has
  // copied it.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return err(os_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {
fs::path without_trailing_separator(fs::path x) {
  x = x.lexically_normal();
  // Normalising keeps a final slash: "/a/b/" has no filename and becomes "/a/b", while "/" has no
  // relative part and stays.
  if (!x.has_filename() && x.has_relative_path()) x = x.parent_path();
  return x;
}
}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
  return workspaces::path_is_within(without_trailing_separator(root), without_trailing_separator(path));
}

bool is_absolute_path_text(std::string_view text) {
  return !text.empty() && text.front() == '/' && !platform::contains_nul(text);
}

bool starts_with_drive_letter(std::string_view text) {
  if (text.size() < 2) return false;
  unsigned char c = static_cast<unsigned char>(text[0]);
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && text[1] == ':';
}

namespace {
LinkStat from_stat(int rc, const struct stat& st) {
  LinkStat out;
  if (rc != 0) {
    // Must run straight after the stat call, before anything else can overwrite errno.
    out.error = errno;
    return out;
  }
  out.ok = true;
  out.is_link = S_ISLNK(st.st_mode);
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  return out;
}
}  // namespace

LinkStat lstat_path(const fs::path& p) {
  struct stat st {};
  int rc = ::lstat(p.c_str(), &st);
  return from_stat(rc, st);
}

LinkStat stat_path(const fs::path& p) {
  struct stat st {};
  int rc = ::stat(p.c_str(), &st);
  return from_stat(rc, st);
}

Result<std::string> read_at_most(int fd, size_t limit) {
  std::string out;
  out.resize(std::min<size_t>(limit, 1 << 16));
  size_t got = 0;
  while (got < limit) {
    // The buffer doubles when full but stops at the limit: a limit of 400,001 grows it through
    // 65,536, 131,072 and 262,144 to 400,001.
    if (out.size() == got) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string path_text(const fs::path& p) { return lossy_path_text(p); }

std::string name_text(std::string_view name) { return listing::lossy_utf8(name); }

}  // namespace velto::files
