/*
 * Checks the listing of the direct children of one workspace folder: which names appear, which are
 * marked as ignored, and what each directory entry says about its own contents. Tests of ordinary
 * listings and of refused paths go through the cached task by way of `list` and `ok`, while tests
 * of the read and time limits call the scan function directly, because its result also tells
 * whether time ran out. Each test builds its own small tree.
 */
#include "fixture.hpp"
#include "listing/directory_children.hpp"

#include <gtest/gtest.h>

using namespace velto::listing;
using listing_test::ScopedEnv;
using listing_test::TempTree;
using Strings = std::vector<std::string>;

namespace {

class ChildrenTest : public ::testing::Test {
 protected:
  // Home starts empty, and HOME and XDG_CONFIG_HOME point into it, so the excludes of the user who
  // runs the tests cannot mark anything here. It has to be declared above the two variables that
  // read its path.
  TempTree home;
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  TempTree tree;
  ListingCache cache;

  velto::Result<WorkspaceListingResponse> list(const std::string& path, uint64_t cap = kChildrenEntryCap) {
    return list_workspace_directory_children_task(cache, tree.root(), path, cap, false);
  }
  // A failed request is recorded and turned into an empty response, so the caller's checks run on
  // without reading the value of an error.
  WorkspaceListingResponse ok(const std::string& path, uint64_t cap = kChildrenEntryCap) {
    auto r = list(path, cap);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : WorkspaceListingResponse{};
  }
};

TEST_F(ChildrenTest, ListsOneFolderWithIgnoreMarksBelowTheRoot) {
  tree.git_init();
  tree.file(".gitignore", "*.log\ncache/\n");
  tree.file("root.log");
  tree.file("a/b/c.txt");
  tree.file("a/b/d.log");
  tree.dir("a/b/cache");
  tree.dir("a/b/sub");
  tree.link("c.txt", "a/b/link");
  auto r = ok("a/b");
  EXPECT_EQ(r.files, (Strings{"a/b/c.txt", "a/b/d.log"}));
  EXPECT_EQ(r.directories, (Strings{"a/b/cache", "a/b/sub"}));
  EXPECT_EQ(r.gitignored_files, (Strings{"a/b/d.log"}));
  EXPECT_EQ(r.gitignored_directories, (Strings{"a/b/cache"}));
  EXPECT_EQ(r.scan_state, WorkspaceScanState::Complete);
  // Entry 0 is the requested folder itself, followed by its two subfolders. Only the requested one
  // has been read, so its subfolder is Unknown. The symbolic link made above appears among neither
  // files nor directories.
  ASSERT_EQ(r.directory_entries.size(), 3u);
  EXPECT_EQ(r.directory_entries[0].path, "a/b");
  EXPECT_EQ(r.directory_entries[0].child_state, WorkspaceDirectoryChildState::Loaded);
  EXPECT_EQ(r.directory_entries[1].child_state, WorkspaceDirectoryChildState::Unknown);
  EXPECT_EQ(*r.listingBudget->requestedPath, "a/b");
  EXPECT_EQ(r.listingBudget->depth, 1u);
  EXPECT_EQ(r.payloadBudget->surfaceId, "workspaces.file.subtree-listing");
  EXPECT_EQ(r.listingBudget->cacheState, ScanCacheState::Miss);

  // The workspace folder itself: no marks.
  auto root = ok("");
  EXPECT_EQ(root.files, (Strings{".gitignore", "root.log"}));
  EXPECT_TRUE(root.gitignored_files.empty());
  EXPECT_EQ(*root.listingBudget->requestedPath, "");
  EXPECT_EQ(root.directory_entries[0].path, "");
}

TEST_F(ChildrenTest, RequestedPathKeepsTheClientsSpelling) {
  tree.file("a/b/x.txt");
  struct Case {
    std::string path;
    std::string requested;  // as the reply reports it
  };
  const Case cases[] = {
      {"\\\\a\\b\\", "a/b"},  // leading and trailing separators dropped, backslashes turned
      {"//a/b", "a/b"},
      {"a//./b", "a//./b"},   // repeated separators and inner "." only skipped when resolving
  };
  // All three spellings reach the same folder and return the same file path; only the path
  // reported back differs.
  for (const auto& c : cases) {
    auto r = ok(c.path);
    EXPECT_EQ(r.files, (Strings{"a/b/x.txt"})) << c.path;
    ASSERT_TRUE(r.listingBudget && !r.directory_entries.empty()) << c.path;
    EXPECT_EQ(r.listingBudget->requestedPath, c.requested) << c.path;
    EXPECT_EQ(r.directory_entries[0].path, c.requested) << c.path;
  }
}

TEST_F(ChildrenTest, EmptyFolderAndSkippedNames) {
  tree.dir("empty");
  auto r = ok("empty");
  EXPECT_TRUE(r.files.empty());
  ASSERT_EQ(r.directory_entries.size(), 1u);
  EXPECT_EQ(r.directory_entries[0].child_state, WorkspaceDirectoryChildState::Empty);
  EXPECT_FALSE(r.directory_entries[0].has_more);
  // The entry for the folder itself is counted, so an empty folder returns 1.
  EXPECT_EQ(r.listingBudget->returnedEntries, 1u);

  tree.dir("only/.git");
  tree.file("only/.DS_Store");
  EXPECT_EQ(ok("only").directory_entries[0].child_state, WorkspaceDirectoryChildState::Empty);

  // The skipping depends on the kind of entry: .git is left out as a folder but listed as a file,
  // and .DS_Store the other way round.
  tree.file("wt/.git", "gitdir: x");
  tree.dir("wt/.DS_Store");
  auto wt = ok("wt");
  EXPECT_EQ(wt.files, (Strings{"wt/.git"}));
  EXPECT_EQ(wt.directories, (Strings{"wt/.DS_Store"}));
}

TEST_F(ChildrenTest, SpecialFolderEntries) {
  tree.dir("node_modules/.bin");
  tree.dir("node_modules/dist");
  auto r = ok("node_modules");
  EXPECT_EQ(r.directory_entries[0].special_kind, WorkspaceDirectorySpecialKind::Dependency);
  EXPECT_EQ(r.directory_entries[1].path, "node_modules/.bin");
  EXPECT_FALSE(r.directory_entries[1].special_kind.has_value());
  EXPECT_EQ(r.directory_entries[2].special_kind, WorkspaceDirectorySpecialKind::BuildArtifact);
  EXPECT_EQ(r.directory_entries[2].child_state, WorkspaceDirectoryChildState::Unknown);
}

TEST_F(ChildrenTest, EntryCapReachedExactlyIsPartial) {
  for (int i = 0; i < 3; ++i) tree.file("d/f" + std::to_string(i));
  // A cap equal to the number of files already counts as reached: 3 files with cap 3 are reported
  // as partial although none is left out, and 4 is the smallest cap that gives a complete listing.
  auto r = ok("d", 3);
  EXPECT_EQ(r.files.size(), 3u);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_EQ(r.scan_state, WorkspaceScanState::Partial);
  EXPECT_EQ(r.directory_entries[0].child_state, WorkspaceDirectoryChildState::Partial);
  EXPECT_TRUE(r.directory_entries[0].has_more);
  // The smallest names are the ones listed.
  EXPECT_EQ(ok("d", 2).files, (Strings{"d/f0", "d/f1"}));
  EXPECT_FALSE(ok("d", 4).limit_hit);
}

TEST_F(ChildrenTest, ReadCapMakesThePartialListing) {
  // Entry cap 1: at most 8 entries are read. The first sorted entries are the
  // skipped `.DS_Store` and `.git`, so even one listed entry may not be reached
  // before the read cap counts.
  for (int i = 0; i < 9; ++i) tree.file("d/f" + std::to_string(i));
  auto r = scan_workspace_directory_children(tree.root(), tree / "d", "d", 1);
  // Nine files are one more than the 8 reads allowed; running into this count is not a time cut.
  EXPECT_TRUE(r.listing.limit_hit);
  EXPECT_FALSE(r.time_cut);
}

TEST_F(ChildrenTest, TimeLimitIsPartialAndTimeCut) {
  tree.file("d/f");
  ChildrenScanBudgets none;
  none.time = std::chrono::nanoseconds(0);
  auto r = scan_workspace_directory_children(tree.root(), tree / "d", "d", kChildrenEntryCap, none);
  EXPECT_TRUE(r.listing.limit_hit);
  EXPECT_TRUE(r.time_cut);
  EXPECT_TRUE(r.listing.files.empty());
}

TEST_F(ChildrenTest, UnopenableFolderIsEmptyAndPartial) {
  // Calls the scan directly, since the task answers a missing folder with an error. The scan
  // itself reports a partial listing with more to come.
  auto r = scan_workspace_directory_children(tree.root(), tree / "missing", "missing", kChildrenEntryCap);
  EXPECT_TRUE(r.listing.limit_hit);
  EXPECT_EQ(r.listing.directory_entries[0].child_state, WorkspaceDirectoryChildState::Partial);
  EXPECT_TRUE(r.listing.directory_entries[0].has_more);
}

TEST_F(ChildrenTest, Errors) {
  tree.file("file.txt");
  tree.dir("inside");
  TempTree outside;
  // The target exists, so the refusal comes from its lying outside the workspace and not from a
  // failed lookup.
  tree.link(outside.root().string(), "escape");
  tree.link("inside", "alias");
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  // Blanks alone and bare separators are refused, whereas an empty string lists the workspace
  // folder. None of the `..` and .git paths exists here, so they must be turned down before the
  // lookup on disk, which would give the "Failed to resolve" text.
  const Case cases[] = {
      {"   ", "Directory path cannot be empty."},
      {"//", "Directory path cannot be empty."},
      {"../x", "Invalid directory path."},
      {"a/../../x", "Invalid directory path."},
      {"C:/x", "Invalid directory path."},
      {".git", "Cannot access .git directory."},
      {"a/.git/x", "Cannot access .git directory."},
      {"file.txt", "Path is not a directory."},
      {"escape", "Invalid directory path."},
      {"nope", "Failed to resolve directory path: "},
  };
  for (const auto& c : cases) {
    auto r = list(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.path << ": " << r.error();
  }
  auto missing_root = list_workspace_directory_children_task(cache, tree / "gone", "", kChildrenEntryCap, false);
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error().rfind("Failed to resolve workspace root: ", 0), 0u);

  // A link that stays inside the workspace is followed; paths are those of the real folder.
  tree.file("inside/x.txt");
  EXPECT_EQ(ok("alias").files, (Strings{"inside/x.txt"}));
}

}  // namespace
