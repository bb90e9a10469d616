// The open and map guards: inside one, an open for reading of anything but a
// regular file or a folder (a FIFO above all) fails at once instead of
// waiting, and no file of the work tree outside its `.git` is mapped; outside
// a guard, and on other threads, nothing changes.
#include "platform/guarded_opens.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velto::platform::GuardedOpens;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The errno of a guarded open, or 0 when it succeeded (the descriptor is closed).
int guarded_open_errno(const fs::path& p, GuardedOpens& guard) {
  errno = 0;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int fl = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(fl & O_NONBLOCK, 0) << p;  // a regular file is handed back as it was asked for
  ::close(fd);
  (void)guard;
  return 0;
}

TEST(GuardedOpens, SpecialFilesFailAtOnceAndRegularOnesOpen) {
  velto::testing::TempDir dir("velto-guarded-opens");
  const fs::path root = dir.path();
  write_text(root / "file.txt", "x");
  fs::create_directories(root / "folder");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "fifo", root / "link-to-fifo");
  fs::create_symlink("/dev/tty", root / "link-to-tty");

  GuardedOpens guard;
  struct Case {
    fs::path path;
    int error;  // 0: opens
  } cases[] = {
      {root / "file.txt", 0},
      {root / "folder", 0},
      {"/dev/null", 0},  // a device named through /dev/ by the library itself
      {root / "fifo", ENXIO},
      {root / "link-to-fifo", ENXIO},
      {root / "link-to-tty", ENXIO},
      {root / "missing", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(guarded_open_errno(c.path, guard), c.error) << c.path;
  EXPECT_EQ(guard.refused_path(), (root / "fifo").string());

  // Opens to write or create are left alone.
  const int w = ::open((root / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(w, 0);
  if (w >= 0) ::close(w);

  // Another thread is not guarded: its non-blocking open of the FIFO works.
  std::thread([&] {
    const int fd = ::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }).join();
}

TEST(GuardedOpens, WorkTreeFilesAreNeverMappedOutsideTheGitFolder) {
  velto::testing::TempDir dir("velto-guarded-maps");
  const fs::path tree = fs::canonical(dir.path()) / "tree";
  const fs::path outside = fs::canonical(dir.path()) / "outside.bin";
  const std::string page(4096, 'p');
  write_text(tree / "src" / "a.txt", page);
  write_text(tree / ".git" / "objects" / "pack.bin", page);
  write_text(outside, page);

  auto maps = [&](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    errno = 0;
    void* m = ::mmap(nullptr, page.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    if (m == MAP_FAILED) {
      EXPECT_EQ(error, ENODEV) << p;
      return false;
    }
    ::munmap(m, page.size());
    return true;
  };
  // The work tree as named through a link: its files are still known.
  const fs::path link = fs::canonical(dir.path()) / "link-to-tree";
  fs::create_directory_symlink(tree, link);
  for (const fs::path& named : {tree, link}) {
    GuardedOpens guard(named.string() + "/");
    EXPECT_FALSE(maps(link / "src" / "a.txt"));
    EXPECT_TRUE(maps(tree / ".git" / "objects" / "pack.bin"));
    EXPECT_TRUE(maps(outside));
    {
      GuardedOpens inner;  // no work tree: maps are left alone
      EXPECT_TRUE(maps(tree / "src" / "a.txt"));
    }
  }
  EXPECT_TRUE(maps(tree / "src" / "a.txt"));
}

bool maps_page(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  ::munmap(m, 4096);
  return true;
}

// Every repository's own files are mapped wherever its git folder lies; the
// work-tree files beside them never are.
TEST(GuardedOpens, RepositoryFilesAreMappedWhereverTheGitFolderLies) {
  const std::string page(4096, 'p');
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // path in the tree, content ("" : a page)
    const char* file;
    bool mapped;
  } cases[] = {
      {"submodule's own git folder", {{"sub/.git/packed-refs", ""}, {"sub/a.txt", ""}}, "sub/.git/packed-refs", true},
      {"submodule's work tree", {{"sub/.git/packed-refs", ""}, {"sub/a.txt", ""}}, "sub/a.txt", false},
      {"absorbed submodule", {{".git/modules/sub/packed-refs", ""}}, ".git/modules/sub/packed-refs", true},
      {"git file's target in the tree", {{".git", "gitdir: store\n"}, {"store/packed-refs", ""}}, "store/packed-refs", true},
      {"git file's target, absolute", {{".git", "gitdir: @/store\n"}, {"store/index", ""}}, "store/index", true},
      {"beside a git file's target", {{".git", "gitdir: store\n"}, {"store2/x", ""}}, "store2/x", false},
      {"bare repository", {{"HEAD", "ref: refs/heads/main\n"}, {"refs/heads/.keep", "x"}, {"objects/pack/p.pack", ""}},
       "objects/pack/p.pack", true},
      {"not quite bare: no refs folder", {{"HEAD", "ref: refs/heads/main\n"}, {"objects/p", ""}}, "objects/p", false},
      {"a file named like a git folder", {{"x.git/f", ""}, {".gitx/f", ""}}, "x.git/f", false},
  };
  for (const auto& c : cases) {
    velto::testing::TempDir dir("velto-guarded-git-maps");
    const fs::path tree = fs::canonical(dir.path());
    for (const auto& [name, content] : c.files) {
      std::string text = *content ? content : page;
      if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, tree.string());
      write_text(tree / name, text);
    }
    GuardedOpens guard(tree.string());
    EXPECT_EQ(maps_page(tree / c.file), c.mapped) << c.name;
  }
}

}  // namespace
