/*
 * Walks temp trees with IgnoreWalker and checks which paths reach the visitor under .ignore,
 * .gitignore, exclude and global rules, and which rule wins when several match. Most tests go
 * through walk(), which starts at the tree's root, drops the root and error items, and returns
 * sorted strings with "/" after folders and "@" after links. It also stores the walker's sources,
 * so watched() answers for the latest walk() only. Tests that need another start folder, parent
 * rules, raw order, depths or error items drive an IgnoreWalker themselves.
 */
#include "fixture.hpp"
#include "listing/ignore_walker.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace velto::listing;
using listing_test::ScopedEnv;
using listing_test::TempTree;

namespace {

// Walker tests run with a home of their own, so the user's git configuration
// never counts.
class WalkerTest : public ::testing::Test {
 protected:
  // Built before the guards below, since members are initialised in the order of declaration and
  // both guards read home.root().
  TempTree home;
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  TempTree tree;

  std::vector<std::string> walk(WalkOptions opt = {}, IgnoreWalker::Filter filter = {}) {
    // While with_parents is false this overrides whatever the caller set, so an ignore file above
    // the temp folder cannot change a result. opt is a copy, so the caller's options stay as they
    // were.
    opt.parents = opt.parents && with_parents;
    IgnoreWalker w(tree.root(), opt);
    std::vector<std::string> out;
    w.walk(filter, [&](const WalkItem& item) {
      if (item.depth > 0 && !item.error) out.push_back(std::string(item.rel) + (item.kind == EntryKind::Dir ? "/" : item.kind == EntryKind::Symlink ? "@" : ""));
      return true;
    });
    // Taken before the walker goes out of scope, for the checks in watched().
    sources = w.watched_sources();
    // Sorted so that tests need not depend on the order in which siblings are visited.
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // The label needs to match only at its start, but the path must be equal.
  bool watched(const std::string& label_prefix, const std::filesystem::path& p) const {
    for (const auto& s : sources)
      if (s.label.rfind(label_prefix, 0) == 0 && s.path == p) return true;
    return false;
  }

  bool with_parents = false;  // the temp folder's parents are not ours
  std::vector<WatchedSource> sources;
};

TEST_F(WalkerTest, ReportsEverythingWithoutIgnoreFiles) {
  tree.file("a.txt");
  tree.file("d/b.txt");
  tree.file(".hidden");
  EXPECT_EQ(walk(), (std::vector<std::string>{".hidden", "a.txt", "d/", "d/b.txt"}));
  WalkOptions no_hidden;
  // hidden = true means that dot names are reported; false leaves them out.
  no_hidden.hidden = false;
  EXPECT_EQ(walk(no_hidden), (std::vector<std::string>{"a.txt", "d/", "d/b.txt"}));
}

TEST_F(WalkerTest, DotIgnoreNestedPrecedence) {
  tree.file(".ignore", "*.txt\n");
  tree.file("a.txt");
  // The nearer file decides first: its negation brings back sub/keep.txt. It says nothing about
  // sub/other.txt, so the root's *.txt still applies there.
  tree.file("sub/.ignore", "!keep.txt\n");
  tree.file("sub/keep.txt");
  tree.file("sub/other.txt");
  tree.file("sub/code.c");
  auto got = walk();
  EXPECT_FALSE(has(got, "a.txt"));
  EXPECT_TRUE(has(got, "sub/keep.txt"));
  EXPECT_FALSE(has(got, "sub/other.txt"));
  EXPECT_TRUE(has(got, "sub/code.c"));
  EXPECT_TRUE(watched("walk:ignore", tree / ".ignore"));
  EXPECT_TRUE(watched("walk:ignore", tree / "sub/.ignore"));
}

TEST_F(WalkerTest, IgnoredFolderIsNeitherReportedNorEntered) {
  tree.file(".ignore", "skip/\n");
  tree.file("skip/inner/x.txt");
  // This negation would bring everything back if it were read, but the walk never enters skip, so
  // it has no effect.
  tree.file("skip/.ignore", "!*\n");
  tree.file("keep/skip");  // a file: the folder-only rule does not hit it
  auto got = walk();
  EXPECT_EQ(got, (std::vector<std::string>{".ignore", "keep/", "keep/skip"}));
}

TEST_F(WalkerTest, DotIgnoreBeatsGitignore) {
  tree.git_init();
  tree.file(".gitignore", "*.log\n");
  // Both files sit in the same folder and disagree on a.log, so only the precedence between the
  // two kinds decides. b.log is matched by .gitignore alone.
  tree.file(".ignore", "!a.log\n");
  tree.file("a.log");
  tree.file("b.log");
  WalkOptions opt;
  auto got = walk(opt);
  EXPECT_TRUE(has(got, "a.log"));
  EXPECT_FALSE(has(got, "b.log"));
  opt.git_ignore = false;
  got = walk(opt);
  EXPECT_TRUE(has(got, "b.log"));
  // `.gitignore` files are watched even when they are not read.
  EXPECT_TRUE(watched("walk:gitignore", tree / ".gitignore"));
}

TEST_F(WalkerTest, DeeperGitignoreBeatsShallower) {
  tree.git_init();
  tree.file(".gitignore", "*.gen\n");
  // The same pattern negated one level down: the deeper .gitignore wins for pkg/kept.gen, while
  // top.gen sees only the root rule.
  tree.file("pkg/.gitignore", "!*.gen\n");
  tree.file("top.gen");
  tree.file("pkg/kept.gen");
  auto got = walk();
  EXPECT_FALSE(has(got, "top.gen"));
  EXPECT_TRUE(has(got, "pkg/kept.gen"));
}

TEST_F(WalkerTest, GitSourcesNeedARepositoryUnlessTold) {
  tree.file(".gitignore", "*.log\n");
  tree.file("a.log");
  WalkOptions opt;
  // There is no repository here, so by default the .gitignore has no say; with require_git off the
  // same file drops a.log.
  EXPECT_TRUE(has(walk(opt), "a.log"));
  opt.require_git = false;
  EXPECT_FALSE(has(walk(opt), "a.log"));
}

TEST_F(WalkerTest, ExcludeFileOfRootAndNestedRepositories) {
  tree.git_init();
  // The leading slash ties the second rule to the repository's top, so nested/rootonly.txt
  // survives. secret/ has no such anchor and would match at any depth.
  tree.file(".git/info/exclude", "secret/\n/rootonly.txt\n");
  tree.file("secret/x.txt");
  tree.file("rootonly.txt");
  tree.file("nested/rootonly.txt");
  tree.git_init("inner");
  tree.file("inner/.git/info/exclude", "*.tmp\n");
  tree.file("inner/a.tmp");
  tree.file("inner/secret/y.txt");  // the outer exclude stops at the inner repository
  tree.file("b.tmp");
  WalkOptions opt;
  // Reading of .gitignore is switched off so that the results rest on the exclude files alone.
  opt.git_ignore = false;
  opt.require_git = false;
  auto got = walk(opt);
  EXPECT_FALSE(has(got, "secret/"));
  EXPECT_FALSE(has(got, "secret/x.txt"));
  EXPECT_FALSE(has(got, "rootonly.txt"));
  EXPECT_TRUE(has(got, "nested/rootonly.txt"));
  EXPECT_FALSE(has(got, "inner/a.tmp"));
  EXPECT_TRUE(has(got, "inner/secret/y.txt"));
  // The inner repository's *.tmp rule does not reach out to its parent.
  EXPECT_TRUE(has(got, "b.tmp"));
  EXPECT_TRUE(watched("walk:exclude", tree / ".git/info/exclude"));
  EXPECT_TRUE(watched("walk:exclude", tree / "inner/.git/info/exclude"));
}

TEST_F(WalkerTest, WorktreeUsesTheCommonExcludeFile) {
  tree.git_init("main");
  tree.file("main/.git/info/exclude", "*.secret\n");
  tree.dir("main/.git/worktrees/wt");
  // The rules are found in steps: wt/.git names main/.git/worktrees/wt, and commondir there leads
  // two levels up to main/.git, whose info/exclude drops a.secret.
  tree.file("main/.git/worktrees/wt/commondir", "../..\n");
  tree.file("wt/.git", "gitdir: " + (tree / "main/.git/worktrees/wt").string() + "\n");
  tree.file("wt/a.secret");
  tree.file("wt/b.txt");
  WalkOptions opt;
  // walk() always starts at tree.root(), so a walk from wt needs its own walker.
  IgnoreWalker w(tree / "wt", opt);
  std::vector<std::string> got;
  w.walk({}, [&](const WalkItem& i) {
    if (i.depth > 0) got.push_back(std::string(i.rel));
    return true;
  });
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".git", "b.txt"}));
}

TEST_F(WalkerTest, GlobalExcludesFromConfigAndDefault) {
  tree.file("a.swp");
  tree.file("b.bak");
  tree.file("c.txt");
  WalkOptions opt;
  // The tree is not a repository, and without this the global rules would not count.
  opt.require_git = false;
  // Default place: $XDG_CONFIG_HOME/git/ignore.
  home.file(".config/git/ignore", "*.swp\n");
  auto got = walk(opt);
  EXPECT_FALSE(has(got, "a.swp"));
  EXPECT_TRUE(has(got, "b.bak"));
  EXPECT_TRUE(watched("walk:global-excludes", home / ".config/git/ignore"));
  // core.excludesFile in ~/.gitconfig wins, with "~/" expanded.
  home.file(".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n");
  home.file("my-ignore", "*.bak\n");
  // walk() builds a new walker each time, so the configuration written since the last call takes
  // effect.
  got = walk(opt);
  // The configured file replaces the default one instead of adding to it, so *.swp no longer
  // applies.
  EXPECT_TRUE(has(got, "a.swp"));
  EXPECT_FALSE(has(got, "b.bak"));
  EXPECT_TRUE(watched("walk:global-excludes", home / "my-ignore"));
  opt.git_global = false;
  EXPECT_TRUE(has(walk(opt), "b.bak"));
}

TEST_F(WalkerTest, ParentIgnoreFilesApply) {
  // The anchored rule is resolved against the folder that holds this file, not the folder where
  // the walk starts. It therefore drops ws/anchored.txt and leaves ws/sub/anchored.txt alone.
  tree.file(".ignore", "*.bak\n/ws/anchored.txt\n");
  tree.file("ws/x.bak");
  tree.file("ws/anchored.txt");
  tree.file("ws/sub/anchored.txt");
  tree.file("ws/y.txt");
  WalkOptions opt;
  // Uses the default options directly, because walk() would turn the parent lookup off.
  IgnoreWalker w(tree / "ws", opt);
  std::vector<std::string> got;
  w.walk({}, [&](const WalkItem& i) {
    if (i.depth > 0) got.push_back(std::string(i.rel));
    return true;
  });
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sub", "sub/anchored.txt", "y.txt"}));
  bool found = false;
  // A parent's ignore file must be watched too, since editing it changes what the walk reports.
  for (const auto& s : w.watched_sources()) found |= s.path == tree / ".ignore";
  EXPECT_TRUE(found);
}

TEST_F(WalkerTest, LinksAreReportedNotFollowed) {
  tree.file("real/f.txt");
  tree.link("real", "to-real");
  // Following this link would lead back to the root without end, and the next one would leave the
  // tree altogether.
  tree.link("..", "real/loop");
  tree.link("/", "root-link");
  auto got = walk();
  EXPECT_EQ(got, (std::vector<std::string>{"real/", "real/f.txt", "real/loop@", "root-link@", "to-real@"}));
}

TEST_F(WalkerTest, FilterPrunesAndVisitStops) {
  tree.file("a/x.txt");
  tree.file("b/y.txt");
  // Refusing the folder a also removes a/x.txt, although the filter would accept that name.
  auto got = walk({}, [](const WalkItem& i) { return i.name != "a"; });
  EXPECT_EQ(got, (std::vector<std::string>{"b/", "b/y.txt"}));

  IgnoreWalker w(tree.root(), {});
  int seen = 0;
  // Returning false ends the whole walk, not just one folder: the second call is the last,
  // although the tree has five items including the root.
  w.walk({}, [&](const WalkItem&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST_F(WalkerTest, FolderComesBeforeItsContent) {
  tree.file("d/e/f.txt");
  IgnoreWalker w(tree.root(), {});
  // Every folder here has one child, so the expected order does not hang on how siblings are
  // sorted. The root comes first, at depth 0 with an empty relative path.
  std::vector<std::pair<int, std::string>> order;
  w.walk({}, [&](const WalkItem& i) {
    order.push_back({i.depth, std::string(i.rel)});
    return true;
  });
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(order[1], (std::pair<int, std::string>{1, "d"}));
  EXPECT_EQ(order[2], (std::pair<int, std::string>{2, "d/e"}));
  EXPECT_EQ(order[3], (std::pair<int, std::string>{3, "d/e/f.txt"}));
}

TEST_F(WalkerTest, MissingRootGivesAnErrorItem) {
  IgnoreWalker w(tree / "nope", {});
  int errors = 0, items = 0;
  w.walk({}, [&](const WalkItem& i) {
    ++items;
    errors += i.error;
    return true;
  });
  // The visitor gets two items for a missing root, and just one of them carries an error.
  EXPECT_EQ(items, 2);
  EXPECT_EQ(errors, 1);
}

TEST_F(WalkerTest, UnreadableFolderGivesAnErrorItem) {
  tree.file("locked/x.txt");
  tree.file("open/y.txt");
  // The walk runs as an unprivileged user that owns both trees, so the
  // folder's mode stops it even when the tests run as root.
  velto::testing::give_to_unprivileged(home.root());
  velto::testing::give_to_unprivileged(tree.root());
  // With no read or search permission, the folder still shows up in its parent, but its content
  // cannot be listed.
  std::filesystem::permissions(tree / "locked", std::filesystem::perms::none);
  int errors = 0;
  std::vector<std::string> listed;
  // The results come back through captured references, so the callback has to run in this process
  // and finish before the checks below.
  velto::testing::as_unprivileged([&] {
    IgnoreWalker w(tree.root(), {});
    w.walk({}, [&](const WalkItem& i) {
      errors += i.error;
      if (i.depth > 0 && !i.error) listed.push_back(std::string(i.rel));
      return true;
    });
  });
  // Given back before the checks, since without access an ordinary user could not remove the
  // folder's content during cleanup.
  std::filesystem::permissions(tree / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(errors, 1);
  // The rest of the tree is still walked.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "open/y.txt"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "locked/x.txt"), listed.end());
}

}  // namespace
