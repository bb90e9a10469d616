/*
 * Finds folders and programs, asking the environment first: the home folder falls back to the
 * password database, the temporary folder to a fixed path, and a program name without a slash is
 * tried in each folder of a search path. Nothing is kept between calls, so each one sees the
 * environment and the disk as they are then.
 */
#include "platform/paths.hpp"

#include "platform/environment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velto::platform {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_get_non_empty("HOME")) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // This also catches the -1 that sysconf gives when it has no limit to report.
  if (size < 1024) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A return of 0 with a null result means that the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty()) return "/tmp";
  return p;
}

std::vector<std::filesystem::path> split_search_path(std::string_view path_value) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  // The end > start test drops empty parts: "/a::/b:" gives "/a" and "/b", and an empty value
  // gives no folder.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    if (end > start) out.emplace_back(std::string(path_value.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // Any one of the three bits is enough; whether the current user may run the file is not asked.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_executable(std::string_view program,
                                                     std::optional<std::string_view> path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(program)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  // Declared outside the branch because path_value is only a view: the text must live until the
  // loop below is done.
  std::string owned;
  if (!path_value) {
    owned = env_get("PATH").value_or("");
    path_value = owned;
  }
  for (const auto& dir : split_search_path(*path_value)) {
    auto candidate = dir / std::string(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velto::platform
