#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

// Sets or unsets an environment variable for one scope.
class ScopedVar {
 public:
  explicit ScopedVar(std::string name) : name_(std::move(name)), saved_(env_get(name_)) {}
  ~ScopedVar() {
    if (saved_) env_set(name_, *saved_);
    else env_unset(name_);
  }
  void set(const std::string& value) { env_set(name_, value); }
  void unset() { env_unset(name_); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The home folder the password database gives this user.
std::optional<fs::path> password_database_home() {
  std::vector<char> buf(1 << 16);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

TEST(Paths, HomeFolder) {
  ScopedVar home("HOME");
  home.set("/some/home");
  EXPECT_EQ(home_dir(), fs::path("/some/home"));
  // An empty or missing HOME falls back to the password database.
  const auto entry = password_database_home();
  ASSERT_TRUE(entry.has_value());
  ASSERT_NE(*entry, fs::path("/some/home"));
  home.set("");
  EXPECT_EQ(home_dir(), entry);
  home.unset();
  EXPECT_EQ(home_dir(), entry);
}

TEST(Paths, TempFolder) {
  ScopedVar tmpdir("TMPDIR");
  testing::TempDir dir;
  tmpdir.set(dir.path().string());
  EXPECT_EQ(temp_dir(), dir.path());
  tmpdir.unset();
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  // A TMPDIR that names no folder is not used.
  tmpdir.set((dir / "missing").string());
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST(Paths, SplitSearchPath) {
  struct Case {
    std::string value;
    std::vector<fs::path> want;
  } cases[] = {
      {"", {}},
      {"/a", {"/a"}},
      {"/a:/b", {"/a", "/b"}},
      {"/a::/b:", {"/a", "/b"}},
      {":/x/y z:", {"/x/y z"}},
      {"C:\\bin;/b", {"C", "\\bin;/b"}},  // ":" is the only separator
  };
  for (const auto& c : cases) EXPECT_EQ(split_search_path(c.value), c.want) << c.value;
}

TEST(Paths, FindExecutable) {
  testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  make_file(dir / "a" / "tool", 0644);      // not executable: skipped
  make_file(dir / "b" / "tool", 0755);      // found here
  make_file(dir / "a" / "only-a", 0700);
  fs::create_directories(dir / "a" / "adir");  // a folder never counts
  ::chmod((dir / "a" / "adir").c_str(), 0755);
  make_file(dir / "b" / "tool.cmd", 0644);

  std::string path_value = (dir / "a").string() + ":" + (dir / "b").string();
  EXPECT_EQ(find_executable("tool", path_value), dir / "b" / "tool");
  EXPECT_EQ(find_executable("only-a", path_value), dir / "a" / "only-a");
  EXPECT_EQ(find_executable("adir", path_value), std::nullopt);
  EXPECT_EQ(find_executable("tool.cmd", path_value), std::nullopt);
  EXPECT_EQ(find_executable("missing", path_value), std::nullopt);
  EXPECT_EQ(find_executable("", path_value), std::nullopt);
  // A name with a slash is a path and is not searched.
  EXPECT_EQ(find_executable((dir / "b" / "tool").string(), std::string_view("")), dir / "b" / "tool");
  EXPECT_EQ(find_executable((dir / "a" / "tool").string(), path_value), std::nullopt);
  EXPECT_EQ(find_executable("b/tool", path_value), std::nullopt);  // relative to cwd, not the search path
  // The daemon's PATH by default.
  EXPECT_TRUE(find_executable("sh").has_value());
}

}  // namespace
}  // namespace velto::platform
