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

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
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

std::string os_text(int errno_value) { return platform::os_error_text(errno_value); }

Result<fs::path> canonical_path(const fs::path& p) {
  if (p.empty()) return err(os_text(ENOENT));
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return err(os_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {
fs::path without_trailing_separator(fs::path x) {
  x = x.lexically_normal();
  if (!x.has_filename() && x.has_relative_path()) x = x.parent_path();
  return x;
}
}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
  return workspaces::path_is_within(without_trailing_separator(root), without_trailing_separator(path));
}

bool is_absolute_path_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

bool starts_with_drive_letter(std::string_view text) {
  if (text.size() < 2) return false;
  unsigned char c = static_cast<unsigned char>(text[0]);
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && text[1] == ':';
}

namespace {
LinkStat from_stat(int rc, const struct stat& st) {
  LinkStat out;
  if (rc != 0) {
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

Result<UniqueFd> open_beneath(const fs::path& root, const fs::path& target, int flags) {
  if (!path_within(target, root)) return err(os_text(EXDEV));
  fs::path rel = without_trailing_separator(target).lexically_relative(without_trailing_separator(root));
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return err(os_text(EXDEV));
    parts.push_back(std::move(s));
  }
  if (parts.empty()) {
    int fd = ::open(root.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(os_text(errno));
    return UniqueFd(fd);
  }
  int first = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (first < 0) return err(os_text(errno));
  UniqueFd dir(first);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return err(os_text(errno));
    dir = UniqueFd(next);
  }
  int fd = ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_text(errno));
  return UniqueFd(fd);
}

Result<std::string> read_at_most(int fd, size_t limit) {
  std::string out;
  out.resize(std::min<size_t>(limit, 1 << 16));
  size_t got = 0;
  while (got < limit) {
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

std::string path_text(const fs::path& p) { return listing::lossy_utf8(p.native()); }

std::string name_text(std::string_view name) { return listing::lossy_utf8(name); }

}  // namespace velto::files
