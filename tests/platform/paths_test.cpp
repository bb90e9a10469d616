#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

TEST(Paths, HomeFolder) {
  auto saved = env_get("HOME");
  env_set("HOME", "/some/home");
  EXPECT_EQ(home_dir(), fs::path("/some/home"));
  // An empty HOME falls back to the password database.
  env_set("HOME", "");
  auto fallback = home_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_FALSE(fallback->empty());
  if (saved) env_set("HOME", *saved);
  else env_unset("HOME");
}

TEST(Paths, TempFolder) { EXPECT_TRUE(fs::is_directory(temp_dir())); }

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
