#include "platform/beneath.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// Opens through the chain never leave the checked root: a link anywhere on the
// way (or at the end), a parent reference or a path outside the root fails.
TEST(Beneath, OpenNeverLeavesTheRoot) {
  velto::testing::TempDir dir("velto-beneath");
  const fs::path root = dir / "root";
  fs::create_directories(root / "a/b");
  fs::create_directories(dir / "outside/b");
  std::ofstream(root / "a/b/f") << "in";
  std::ofstream(dir / "outside/b/f") << "out";
  fs::create_directory_symlink(dir / "outside", root / "link");
  fs::create_symlink(root / "a/b/f", root / "a/file-link");

  EXPECT_TRUE(open_beneath(root, root / "a/b/f", O_RDONLY).ok());
  EXPECT_TRUE(open_beneath(root, root, O_RDONLY | O_DIRECTORY).ok());
  EXPECT_TRUE(open_beneath(root / "", root / "a/./b/", O_RDONLY | O_DIRECTORY).ok());
  struct Case {
    fs::path target;
    int flags;
  };
  const Case refused[] = {
      {root / "link/b/f", O_RDONLY}, {root / "link", O_RDONLY | O_DIRECTORY}, {root / "a/file-link", O_RDONLY},
      {root / "a/../link/b/f", O_RDONLY}, {dir / "outside/b/f", O_RDONLY}, {dir / "root2", O_RDONLY},
      {fs::path(root.string() + std::string(1, '\0') + "/x"), O_RDONLY},
  };
  for (const auto& k : refused) EXPECT_FALSE(open_beneath(root, k.target, k.flags).ok()) << k.target;
  // A root that is itself a link is not opened either.
  EXPECT_FALSE(open_beneath(root / "link", root / "link/b/f", O_RDONLY).ok());
}

// Creating through the chain makes the missing folders below the root, and
// stops at a link instead of creating through it.
TEST(Beneath, CreatingOpenMakesFoldersOnlyBelowTheRoot) {
  velto::testing::TempDir dir("velto-beneath");
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "link");

  auto made = open_dir_beneath_creating(root, root / "a/new/deeper");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(fs::is_directory(root / "a/new/deeper"));
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The descriptor reads the folder and serves the *at calls.
  EXPECT_EQ(::mkdirat(made->get(), "child", 0700), 0);
  EXPECT_TRUE(fs::is_directory(root / "a/new/deeper/child"));

  EXPECT_FALSE(open_dir_beneath_creating(root, root / "link/sub").ok());
  EXPECT_FALSE(open_dir_beneath_creating(root, dir / "elsewhere").ok());
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace velto::platform
