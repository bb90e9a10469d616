/*
 * Scans small trees built on disk and checks the listing that comes back: which paths it holds,
 * which are marked as git-ignored, and how it is flagged when a cap or a budget cuts it short. A
 * test fills `tree`, usually calls scan(), and looks up paths and folder entries in the returned
 * listing. Facts outside the listing, such as the time cut and the sources, are read from `last`,
 * which the next scan() overwrites. HOME and XDG_CONFIG_HOME point into a second temp folder, so
 * the user's git configuration stays out of the results.
 */
#include "fixture.hpp"
#include "listing/tree_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velto::listing;
using listing_test::ScopedEnv;
using listing_test::TempTree;
using Strings = std::vector<std::string>;

namespace {

class TreeListingTest : public ::testing::Test {
 protected:
  // Must be declared before the two environment guards, whose initialisers call home.root().
  // Destruction runs in reverse, so the guards go before the folder they name.
  TempTree home;
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  TempTree tree;

  // Unless a test sets its own budgets, the time budget is lifted so that
  // only the caps under test cut a listing, however busy the machine.
  static TreeScanBudgets untimed_budgets() {
    TreeScanBudgets b;
    b.time = std::chrono::minutes(10);
    return b;
  }
  // Keeps the whole outcome in `last` and returns a copy of its listing, so a listing from an
  // earlier call stays valid after the next scan.
  WorkspaceListingResponse scan(uint64_t cap = kTreeEntryCap, TreeScanBudgets budgets = untimed_budgets()) {
    last = scan_workspace_file_tree(tree.root(), cap, budgets);
    return last.listing;
  }
  static bool has(const Strings& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
  // The pointer leads into r.directory_entries and lives only as long as r. It is null when no
  // entry has that path, so a test that dereferences it directly relies on the folder being
  // listed.
  static const WorkspaceDirectoryChild* entry(const WorkspaceListingResponse& r, const std::string& path) {
    for (const auto& e : r.directory_entries)
      if (e.path == path) return &e;
    return nullptr;
  }
  ScanOutcome last;
};

TEST_F(TreeListingTest, ListsFilesFoldersAndSkipsWhatItMust) {
  tree.file("b.txt");
  tree.file("a/x.txt");
  tree.file("a/.DS_Store");
  // The name only starts with .DS_Store: a skip rule that matched prefixes would lose this folder.
  tree.dir("a/.DS_Store.d");
  tree.dir(".DS_Store");  // a folder of that name is listed
  tree.file(".git", "gitdir: elsewhere\n");  // a file named .git is listed
  tree.dir("deep/.git/objects");
  tree.file("deep/.git/HEAD");
  tree.file("deep/y.txt");
  tree.file(".hidden/z");
  tree.link("a", "link-dir");
  tree.link("b.txt", "a/link-file");
  auto r = scan();
  // Exact comparison also fixes the byte order of the list and proves that neither link shows up,
  // as a file here or as a folder below.
  EXPECT_EQ(r.files, (Strings{".git", ".hidden/z", "a/x.txt", "b.txt", "deep/y.txt"}));
  EXPECT_EQ(r.directories, (Strings{".DS_Store", ".hidden", "a", "a/.DS_Store.d", "deep"}));
  EXPECT_EQ(r.scan_state, WorkspaceScanState::Complete);
  EXPECT_FALSE(r.limit_hit);
  EXPECT_TRUE(r.gitignored_files.empty());
  EXPECT_EQ(r.listingBudget->cacheState, ScanCacheState::Unsupported);
  EXPECT_EQ(r.listingBudget->maxEntries, kTreeEntryCap);
  EXPECT_EQ(entry(r, "a")->child_state, WorkspaceDirectoryChildState::Loaded);
  // Empty means the folder was read and held nothing, unlike Unknown, which stands for a folder
  // that was not read.
  EXPECT_EQ(entry(r, ".DS_Store")->child_state, WorkspaceDirectoryChildState::Empty);
}

TEST_F(TreeListingTest, SpecialFoldersAreListedButNotEntered) {
  tree.file("node_modules/pkg/index.js");
  tree.file("packages/a/node_modules/dep/x.js");
  tree.file("packages/a/src/main.ts");
  tree.file("target/debug/app");
  auto r = scan();
  EXPECT_TRUE(has(r.directories, "node_modules"));
  EXPECT_TRUE(has(r.directories, "packages/a/node_modules"));
  EXPECT_TRUE(has(r.directories, "target"));
  EXPECT_FALSE(has(r.directories, "node_modules/pkg"));
  EXPECT_FALSE(has(r.files, "packages/a/node_modules/dep/x.js"));
  EXPECT_TRUE(has(r.files, "packages/a/src/main.ts"));
  // Looked up at depth three, so the special treatment is shown to hold below the first level as
  // well. The null check comes first because the next lines dereference the pointer.
  auto* nm = entry(r, "packages/a/node_modules");
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(nm->special_kind, WorkspaceDirectorySpecialKind::Dependency);
  EXPECT_EQ(nm->child_state, WorkspaceDirectoryChildState::Unknown);
  EXPECT_EQ(entry(r, "target")->special_kind, WorkspaceDirectorySpecialKind::BuildArtifact);
}

TEST_F(TreeListingTest, GitIgnoredEntriesAreListedAndMarked) {
  tree.git_init();
  tree.file(".gitignore", "*.log\nlogs/\nbuild/\n");
  tree.file("app.log");
  tree.file("src/deep.log");
  tree.file("src/main.c");
  tree.file("logs/today.txt");
  tree.file("build/out.o");
  auto r = scan();
  EXPECT_TRUE(has(r.files, "app.log"));
  EXPECT_TRUE(has(r.files, "logs/today.txt"));
  // logs/today.txt matches no file pattern itself; it takes its mark from the ignored folder logs.
  // build/out.o is absent, although build is marked as a folder.
  EXPECT_EQ(r.gitignored_files, (Strings{"app.log", "logs/today.txt", "src/deep.log"}));
  EXPECT_EQ(r.gitignored_directories, (Strings{"build", "logs"}));
}

TEST_F(TreeListingTest, ExcludeAndDotIgnoreSkipBelowTheFirstLevel) {
  tree.git_init();
  tree.file(".git/info/exclude", "private/\n");
  tree.file("private/key.txt");
  tree.file("src/private/deep.txt");
  tree.file(".ignore", "generated/\n");
  tree.file("generated/a.txt");
  tree.file("src/generated/b.txt");
  tree.file("src/keep.txt");
  auto r = scan();
  // First level: listed (and, for the exclude file, marked) but not walked.
  EXPECT_TRUE(has(r.directories, "private"));
  EXPECT_TRUE(has(r.gitignored_directories, "private"));
  EXPECT_FALSE(has(r.files, "private/key.txt"));
  EXPECT_TRUE(has(r.directories, "generated"));
  EXPECT_FALSE(has(r.files, "generated/a.txt"));
  // Deeper: neither listed nor entered.
  EXPECT_FALSE(has(r.directories, "src/private"));
  EXPECT_FALSE(has(r.directories, "src/generated"));
  EXPECT_TRUE(has(r.files, "src/keep.txt"));
}

TEST_F(TreeListingTest, NoMarksBelowTheTopOfARepository) {
  tree.git_init();
  tree.file(".gitignore", "*.log\n");
  tree.file("ws/a.log");
  // The scan starts one level below the repository's top, so the parent's *.log rule matches a.log
  // but leaves no mark. Called directly because scan() always starts at tree.root().
  auto r = scan_workspace_file_tree(tree / "ws", kTreeEntryCap).listing;
  EXPECT_EQ(r.files, (Strings{"a.log"}));
  EXPECT_TRUE(r.gitignored_files.empty());
}

TEST_F(TreeListingTest, MissingRootIsEmptyAndComplete) {
  auto r = scan_workspace_file_tree(tree / "gone", kTreeEntryCap).listing;
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.directories.empty());
  EXPECT_EQ(r.scan_state, WorkspaceScanState::Complete);
  EXPECT_FALSE(r.limit_hit);
}

TEST_F(TreeListingTest, EntryCapReachedExactlyIsPartial) {
  for (int i = 0; i < 5; ++i) tree.file("d/f" + std::to_string(i));
  // The cap counts files, not the folder d: five files fill a cap of 5. The limit is flagged on
  // reaching the cap, even though nothing was left out, while a cap of 6 stays clear of it.
  auto r = scan(5);
  EXPECT_EQ(r.files.size(), 5u);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_EQ(r.scan_state, WorkspaceScanState::Partial);
  EXPECT_TRUE(r.listingBudget->partial);
  EXPECT_FALSE(last.time_cut);
  EXPECT_EQ(entry(r, "d")->child_state, WorkspaceDirectoryChildState::Partial);
  EXPECT_TRUE(entry(r, "d")->has_more);

  auto full = scan(6);
  EXPECT_FALSE(full.limit_hit);
}

TEST_F(TreeListingTest, EntryCapInTheRootPassSkipsTheWalk) {
  tree.file("a");
  tree.file("b");
  tree.file("node_modules/x");
  tree.file("z/deep");
  // The root pass takes names in order, so "a" and "b" use up the cap of 2. Had the walk still
  // run, z would show up among the folders.
  auto r = scan(2);
  EXPECT_EQ(r.files, (Strings{"a", "b"}));
  EXPECT_TRUE(r.limit_hit);
  // node_modules sorts after "b": the root pass stopped before it.
  EXPECT_TRUE(r.directories.empty());
}

TEST_F(TreeListingTest, ExaminedBudgetStopsTheWalk) {
  for (int i = 0; i < 10; ++i) tree.file("d/f" + std::to_string(i));
  TreeScanBudgets budgets;
  // Both passes draw on one count: d in the root pass, then the root and d in the walk, which
  // makes 3. The scan ends before the first file in d, so d stays Unknown.
  budgets.examined = 3;
  auto r = scan(kTreeEntryCap, budgets);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_FALSE(last.time_cut);
  EXPECT_EQ(r.directories, (Strings{"d"}));
  EXPECT_TRUE(r.files.empty());  // root pass 1, walker: root and d
  EXPECT_EQ(entry(r, "d")->child_state, WorkspaceDirectoryChildState::Unknown);
}

TEST_F(TreeListingTest, TimeLimitGivesATimeCutPartialListing) {
  tree.file("a.txt");
  TreeScanBudgets budgets;
  // A budget of zero is used up at the first check, before even a.txt in the root is listed.
  budgets.time = std::chrono::nanoseconds(0);
  auto r = scan(kTreeEntryCap, budgets);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(last.time_cut);
}

TEST_F(TreeListingTest, FolderCapStillListsTheFilesInside) {
  // With an entry cap of 1 the folder cap is 1000.
  for (int i = 0; i < 1001; ++i) tree.dir("d" + std::to_string(1000 + i));
  tree.file("d1500/inner/file.txt");
  // The tree holds a single file, which stays under the entry cap of 2, so the folders are what
  // set limit_hit. They run from d1000 to d2000, 1001 names of equal length, so d2000 sorts last
  // and is the one dropped.
  auto r = scan(2);
  EXPECT_EQ(r.directories.size(), 1000u);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_FALSE(has(r.directories, "d2000"));
}

TEST_F(TreeListingTest, OverCapFoldersAreEnteredAndListTheirFiles) {
  // d1000 to d1999 fill the folder cap exactly, and zz sorts after them.
  for (int i = 0; i < 1000; ++i) tree.dir("d" + std::to_string(1000 + i));
  tree.file("zz/inner/file.txt");  // its folders come after the cap
  auto r = scan(5);
  EXPECT_EQ(r.directories.size(), 1000u);
  EXPECT_FALSE(has(r.directories, "zz"));
  EXPECT_TRUE(has(r.files, "zz/inner/file.txt"));
  bool watched = false;
  // An unlisted folder must still be recorded as a source, because a change inside it changes the
  // files in the listing.
  for (const auto& s : last.sources) watched |= s.label == "walk:dir" && s.path == tree / "zz/inner";
  EXPECT_TRUE(watched);
}

TEST_F(TreeListingTest, InvalidUtf8NamesAreListedLossily) {
  // The byte 0xFF cannot occur in UTF-8, so the listing shows U+FFFD in its place, encoded as EF
  // BF BD. A hex escape swallows any hex digits after it; the "n" that follows ends it here.
  tree.file(std::string("bad\xFFname"));
  auto r = scan();
  EXPECT_EQ(r.files, (Strings{"bad\xEF\xBF\xBDname"}));
}

}  // namespace
