// Ignore sources and git files that are FIFOs: the listings come back, and
// the git marks come from the sources that are still readable.
#include "fixture.hpp"
#include "listing/directory_children.hpp"
#include "listing/git_ignore_check.hpp"
#include "listing/libgit.hpp"
#include "listing/tree_listing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>

using namespace velto::listing;
using listing_test::ScopedEnv;
using listing_test::TempTree;
using Strings = std::vector<std::string>;

namespace {

using namespace std::chrono_literals;

constexpr auto kSourcesBound = 20s;  // far above what a scan of this tree needs

// Runs `fn` on its own thread and waits up to the bound. A scan stuck on a
// FIFO is released by writers opening it, so a failing test ends.
template <class R>
std::optional<R> scan_within_bound(std::function<R()> fn, const std::filesystem::path& fifo) {
  auto fut = std::async(std::launch::async, std::move(fn));
  if (fut.wait_for(kSourcesBound) == std::future_status::ready) return fut.get();
  while (fut.wait_for(10ms) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  (void)fut.get();
  return std::nullopt;
}

class SpecialSourcesTest : public ::testing::Test {
 protected:
  TempTree home;
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  TempTree tree;

};

// A repository with one rule per git source and a file each rule ignores.
void build_sources_tree(const TempTree& home, const TempTree& tree) {
  {
    tree.git_init();
    tree.file(".gitignore", "*.log\n");
    tree.file(".git/info/exclude", "*.ex\n");
    tree.file("sub/.gitignore", "*.tmp\n!keep.tmp\n");
    tree.file(".ignore", "walk-skipped/\n");
    tree.file("sub/.ignore", "also-skipped/\n");
    home.file(".gitconfig", "[user]\n\tname = t\n");
    home.file(".config/git/config", "[user]\n\temail = t@t\n");
    home.file(".config/git/ignore", "*.glob\n");
    for (const char* f : {"a.log", "b.ex", "main.c", "sub/c.tmp", "sub/keep.tmp", "sub/e.log", "sub/f.ex", "sub/g.c"})
      tree.file(f);
  }
}

// One table over every ignore source and git file: with a FIFO in its place,
// the tree listing and the folder listing still answer, and the marks are
// those of the other sources.
TEST_F(SpecialSourcesTest, FifoAtAnySourceNeitherHangsNorLosesTheOtherMarks) {
  // Below the first level the walk leaves out what the exclude file names
  // (sub/f.ex); the folder listing lists it and marks it.
  const Strings all = {"a.log", "b.ex", "sub/c.tmp", "sub/e.log"};
  const Strings all_sub = {"sub/c.tmp", "sub/e.log", "sub/f.ex"};
  struct Case {
    std::string source;  // relative to the tree, or "~/" for the home folder
    Strings marked;      // gitignored files of the tree listing
    Strings marked_sub;  // gitignored files of the listing of "sub"
  } cases[] = {
      {".gitignore", {"b.ex", "sub/c.tmp"}, {"sub/c.tmp", "sub/f.ex"}},
      {"sub/.gitignore", {"a.log", "b.ex", "sub/e.log"}, {"sub/e.log", "sub/f.ex"}},
      {".git/info/exclude", {"a.log", "sub/c.tmp", "sub/e.log"}, {"sub/c.tmp", "sub/e.log"}},
      {".git/config", all, all_sub},
      {".ignore", all, all_sub},
      {"sub/.ignore", all, all_sub},
      {"~/.gitconfig", all, all_sub},
      {"~/.config/git/config", all, all_sub},
      {"~/.config/git/ignore", all, all_sub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempTree home, tree;
    ScopedEnv h{"HOME", home.root().string()};
    ScopedEnv x{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
    build_sources_tree(home, tree);
    const std::filesystem::path fifo =
        c.source.rfind("~/", 0) == 0 ? home.root() / c.source.substr(2) : tree.root() / c.source;
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto whole = scan_within_bound<ScanOutcome>(
        [&] { return scan_workspace_file_tree(tree.root(), kTreeEntryCap); }, fifo);
    ASSERT_TRUE(whole.has_value()) << "the tree listing did not come back";
    EXPECT_EQ(whole->listing.gitignored_files, c.marked);

    auto folder = scan_within_bound<ScanOutcome>(
        [&] { return scan_workspace_directory_children(tree.root(), tree.root() / "sub", "sub", kChildrenEntryCap); },
        fifo);
    ASSERT_TRUE(folder.has_value()) << "the folder listing did not come back";
    EXPECT_EQ(folder->listing.gitignored_files, c.marked_sub);
  }
}

// libgit2 finds the user's git files in the folders it noted when first set
// up: it notes them again from HOME and XDG_CONFIG_HOME as they are now.
bool libgit2_finds_user_files_again() {
  velto::listing::ensure_libgit2();
  for (int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG})
    if (git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, static_cast<const char*>(nullptr)) != 0) return false;
  return true;
}

// The paths of `paths` that `git check-ignore` names in the work tree `root`
// (the user's files found through HOME and XDG_CONFIG_HOME as set).
std::set<std::string> check_ignore_with_git(const std::filesystem::path& root, const std::vector<std::string_view>& paths,
                                            const std::filesystem::path& scratch) {
  const std::filesystem::path list = scratch / "check-ignore-paths";
  {
    std::ofstream out(list, std::ios::binary);
    for (std::string_view p : paths) out << p << '\0';
  }
  const std::string cmd = "git -C '" + root.string() + "' check-ignore -z --stdin < '" + list.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::set<std::string> ignored;
  for (size_t from = 0, nul; (nul = out.find('\0', from)) != std::string::npos; from = nul + 1)
    ignored.insert(out.substr(from, nul - from));
  return ignored;
}

// Our own reading of git's rules gives the answers `git check-ignore` gives,
// rule set by rule set, and those of libgit2 where libgit2 reads them as git
// does; the listings take their git marks from it.
TEST_F(SpecialSourcesTest, OwnMarksAgreeWithGitAndLibgit2) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // path -> content
  struct Case {
    const char* name;
    Files ignore_files;
    Strings files;
    Strings dirs;
    Files home_files = {};  // the user's git files, below the private home
    // libgit2 (1.5) reads the global excludes file before the exclude file,
    // and a re-include undoes only rules of its own file: rows that rely on
    // either are compared with git alone.
    bool library_too = true;
  };
  const std::vector<Case> cases = {
      {"nested files, negation, anchors, exclude file",
       {{".gitignore", "*.log\n!important.log\n/build/\ndocs/*.html\n**/cache\n"},
        {".git/info/exclude", "secret*\n"},
        {"src/.gitignore", "*.o\n!keep.o\ngen/\n"}},
       {"a.log", "important.log", "build/x.c", "docs/i.html", "docs/sub/j.html", "src/m.o", "src/keep.o",
        "src/gen/k.c", "src/cache/z", "secret.txt", "src/secret2", "plain.c", "src/build/y.c"},
       {"build", "docs", "docs/sub", "src", "src/gen", "src/cache", "src/build"}},
      {"double stars, classes, escapes, trailing spaces, comments",
       {{".gitignore",
         "# a comment\n\\#hash\n\\!bang\na/**/b\n**/deep/*.x\n[ab]c?.t\nspace \nesc\\ \n*.[0-9]\nlit\\*\n"}},
       {"#hash", "!bang", "a/b", "a/q/r/b", "z/deep/k.x", "deep/k.x", "ac1.t", "bcd.t", "cc1.t", "space",
        "esc ", "file.7", "file.x", "lit*", "litx"},
       {"a", "a/q", "a/q/r", "z", "z/deep", "deep"}},
      {"folders only, middle slashes, re-includes inside an ignored folder",
       {{".gitignore", "out/\n!out/keep.txt\nlogs\n!logs/\nsub/x/\n/top.txt\nmid/dle.txt\n"},
        {"p/.gitignore", "top.txt\n!/mid/\n*.tmp\n!special.tmp\n"}},
       {"out/keep.txt", "out/a", "logs/l", "sub/x/y", "p/sub/x/y", "top.txt", "p/top.txt", "mid/dle.txt",
        "p/mid/dle.txt", "p/a.tmp", "p/special.tmp", "p/q/special.tmp"},
       {"out", "logs", "sub", "sub/x", "p", "p/sub", "p/sub/x", "p/mid", "p/q"}},
      {"deeper rules win over shallower ones and the exclude file",
       {{".gitignore", "*.c\n!*.h\n"},
        {".git/info/exclude", "*.h\n!x.c\n"},
        {"a/.gitignore", "!*.c\n"},
        {"a/b/.gitignore", "one.c\n"}},
       {"x.c", "y.h", "a/x.c", "a/b/one.c", "a/b/two.c", "a/b/c/one.c"},
       {"a", "a/b", "a/b/c"}},
      // The global excludes file comes last: the exclude file and every
      // .gitignore win over it, re-includes too.
      {"the default global excludes file under the user's configuration folder",
       {{".git/info/exclude", "!x.c\n"}, {".gitignore", "!keep.tmp\n"}, {"a/.gitignore", "!*.log\n"}},
       {"x.c", "y.c", "a/x.c", "a/y.c", "a.tmp", "keep.tmp", "a/keep.tmp", "out/o", "a.log", "a/b.log"},
       {"a", "out"},
       {{".config/git/ignore", "*.c\n*.tmp\nout/\n*.log\n"}},
       false},
      {"core.excludesFile of ~/.gitconfig, in place of the default file",
       {{".git/info/exclude", "!x.c\n"}},
       {"x.c", "y.c", "a/x.c", "a/y.c", "z.h", "a/z.h", "w.o"},
       {"a"},
       {{".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n"},
        {"my-ignore", "*.c\n*.o\n"},
        {".config/git/ignore", "*.h\n"}},
       false},
      {"~/.gitconfig's core.excludesFile wins over that of the configuration folder",
       {{".git/info/exclude", "!x.c\n"}},
       {"x.c", "y.c", "a/y.c", "z.h", "w.o"},
       {"a"},
       {{".config/git/config", "[core]\n\texcludesFile = ~/xdg-ignore\n"},
        {"xdg-ignore", "*.h\n"},
        {".gitconfig", "[core]\n\texcludesfile = ~/home-ignore\n"},
        {"home-ignore", "*.c\n*.o\n"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree home, t;
    ScopedEnv h{"HOME", home.root().string()};
    ScopedEnv x{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
    // libgit2 finds the user's files from the folders it noted when first
    // set up: it notes them again from the variables just set.
    ASSERT_TRUE(libgit2_finds_user_files_again());
    for (const auto& [path, content] : c.home_files) home.file(path, content);
    t.git_init();
    for (const auto& [path, content] : c.ignore_files) t.file(path, content);
    for (const auto& f : c.files) t.file(f);
    for (const auto& d : c.dirs) t.dir(d);
    std::vector<std::string_view> paths(c.files.begin(), c.files.end());
    paths.insert(paths.end(), c.dirs.begin(), c.dirs.end());
    ASSERT_FALSE(git_ignore_needs_library(t.root()));
    ASSERT_TRUE(git_ignore_sources_are_regular(t.root(), paths));
    auto library = git_ignore_marks(t.root(), paths);
    auto own = own_git_ignore_marks(t.root(), paths, c.files.size());
    ASSERT_EQ(library.size(), own.size());
    const auto git = check_ignore_with_git(t.root(), paths, home.root());
    int ignored = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      const bool by_git = git.count(std::string(paths[i])) > 0;
      EXPECT_EQ(bool(own[i]), by_git) << paths[i] << " (git check-ignore)";
      if (c.library_too) {
        EXPECT_EQ(bool(own[i]), bool(library[i])) << paths[i] << " (libgit2)";
      }
      ignored += by_git;
    }
    EXPECT_GT(ignored, 2);
  }
  EXPECT_TRUE(libgit2_finds_user_files_again());  // the fixture's home again
  // Not the top of a work tree: nothing is marked.
  tree.git_init();
  tree.file("src/.gitignore", "*.o\n");
  auto below = own_git_ignore_marks(tree / "src", {"m.o"}, 1);
  EXPECT_EQ(below, std::vector<char>{0});
}

// Below the first level the tree listing walks with the exclude file and the
// user's global excludes file (no .gitignore files): what it drops is what
// `git check-ignore` names, the exclude file deciding before the global file
// (its re-includes too); the files it lists carry git's marks.
TEST_F(SpecialSourcesTest, TheTreeWalkDropsWhatGitIgnoresThroughTheExcludeAndGlobalFiles) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // path -> content
  struct Case {
    const char* name;
    std::string exclude;  // .git/info/exclude
    Files home_files;     // the user's git files, below the private home
  };
  const Strings files = {"x.c",     "y.c",        "sub/x.c",       "sub/y.c",     "sub/deep/x.c",
                         "sub/a.o", "sub/keep.o", "sub/gen/x.txt", "sub/gen/y.o", "sub/logs/z.txt"};
  const std::vector<Case> cases = {
      {"a re-include of the exclude file wins over the default global file", "!x.c\n",
       {{".config/git/ignore", "*.c\n"}}},
      {"a rule of the exclude file wins over a re-include of the global file", "*.c\n",
       {{".config/git/ignore", "!x.c\n"}}},
      {"core.excludesFile, folder rules re-included by the exclude file", "!keep.o\n!gen/\n",
       {{".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n"}, {"my-ignore", "*.o\ngen/\nlogs/\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree home, t;
    ScopedEnv h{"HOME", home.root().string()};
    ScopedEnv x{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
    for (const auto& [path, content] : c.home_files) home.file(path, content);
    t.git_init();
    t.file(".git/info/exclude", c.exclude);
    for (const auto& f : files) t.file(f);
    const auto git = check_ignore_with_git(t.root(), std::vector<std::string_view>(files.begin(), files.end()),
                                           home.root());
    ASSERT_GT(git.size(), 1u);
    ASSERT_LT(git.size(), files.size());

    TreeScanBudgets untimed;  // only the rules decide, however busy the machine
    untimed.time = std::chrono::minutes(10);
    const auto listing = scan_workspace_file_tree(t.root(), kTreeEntryCap, untimed).listing;
    ASSERT_FALSE(listing.limit_hit);
    const std::set<std::string> listed(listing.files.begin(), listing.files.end());
    const std::set<std::string> marked(listing.gitignored_files.begin(), listing.gitignored_files.end());
    for (const auto& f : files) {
      const bool by_git = git.count(f) > 0;
      if (f.find('/') != std::string::npos) {
        EXPECT_EQ(listed.count(f) == 0, by_git)
            << f << (by_git ? " is listed, though git ignores it" : " is dropped by the walk, though git keeps it")
            << " (git check-ignore)";
      }
      if (listed.count(f)) {
        EXPECT_EQ(marked.count(f) > 0, by_git) << f << " (marked as git ignored)";
      }
    }
  }
}

// A configuration that our reading of the rules does not follow sends the
// question to libgit2.
TEST_F(SpecialSourcesTest, ConfigurationsOurReadingDoesNotFollowGoToLibgit2) {
  struct Case {
    const char* config;
    bool library;
  };
  const Case cases[] = {
      {"[core]\n\trepositoryformatversion = 0\n\tignorecase = false\n", false},
      {"[core]\n\tIgnoreCase = true\n", true},
      {"[core]\n\tignorecase\n", true},
      {"[CORE]\n\texcludesFile = /tmp/x\n", true},
      {"[user]\n\texcludesfile = not-core\n", false},
      {"[include]\n\tpath = other.conf\n", true},
      {"[includeIf \"gitdir:/x/\"]\n\tpath = other.conf\n", true},
      {"# [include]\n; excludesfile = x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TempTree t;
    t.git_init();
    t.file(".git/config", c.config);
    EXPECT_EQ(git_ignore_needs_library(t.root()), c.library);
  }
  // The user's own excludes file is followed: naming it needs no library.
  TempTree home, t;
  ScopedEnv h{"HOME", home.root().string()};
  ScopedEnv x{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  home.file(".gitconfig", "[core]\n\texcludesFile = ~/ignore-these\n");
  t.git_init();
  EXPECT_FALSE(git_ignore_needs_library(t.root()));
  home.file(".gitconfig", "[core]\n\tignoreCase = yes\n");
  EXPECT_TRUE(git_ignore_needs_library(t.root()));
}

}  // namespace
