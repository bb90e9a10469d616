/*
 * Runs the external spec folder scanner over small trees on disk and compares the whole answer:
 * files, folders, scan state, limits and error text. Most tests build a tree and go through
 * scan(), which unwraps the result; the refusal test calls the scanner directly because it wants
 * the error. Listed paths start with "openspec" whatever the real folder is called. The
 * environment belongs to the process, not to a test, so the fixture swaps two variables before
 * each test and puts them back after it.
 */
#include "files/spec_files.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velto::files {
namespace {

using testing::Tree;

// Points HOME and XDG_CONFIG_HOME at an empty folder, so the user's own
// global git excludes cannot change what the walk lists.
class SpecTree : public ::testing::Test {
 protected:
  Tree t;
  Tree fake_home;
  // Empty means the variable was not set at all, which differs from being set to an empty string.
  std::optional<std::string> saved_home, saved_xdg;

  void SetUp() override {
    // The values are copied before setenv runs, because a pointer from getenv may not survive a
    // change to the variable.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg = x;
    ::setenv("HOME", fake_home.str().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", fake_home.str(".config").c_str(), 1);
  }
  void TearDown() override {
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_xdg ? ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  }

  // The time limit is lifted so that only the caps under test cut a listing,
  // however busy the machine.
  listing::WorkspaceListingResponse scan(const std::string& root, uint64_t cap = kSpecTreeEntryCap) {
    auto r = scan_external_spec_tree(root, cap, std::chrono::minutes(10));
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed scan is
    // recorded here and an empty listing goes back for the caller to compare.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : listing::WorkspaceListingResponse{};
  }
};

using Paths = std::vector<std::string>;

TEST_F(SpecTree, ListsTheSpecFolderUnderOpenspec) {
  t.write("proj/OpenSpec/specs/auth/spec.md", "x");
  t.write("proj/OpenSpec/Zeta.md", "x");
  t.write("proj/OpenSpec/alpha.md", "x");
  auto r = scan(t.str("proj/OpenSpec"));
  // Whole paths are sorted by byte value: "Z" (0x5A) comes before "a" (0x61), and "alpha.md"
  // before "specs/".
  EXPECT_EQ(r.files, (Paths{"openspec/Zeta.md", "openspec/alpha.md", "openspec/specs/auth/spec.md"}));
  EXPECT_EQ(r.directories, (Paths{"openspec", "openspec/specs", "openspec/specs/auth"}));
  EXPECT_EQ(r.scan_state, listing::WorkspaceScanState::Complete);
  EXPECT_FALSE(r.limit_hit);
  EXPECT_TRUE(r.gitignored_files.empty());
  ASSERT_EQ(r.directory_entries.size(), 3u);
  EXPECT_EQ(r.directory_entries[0].path, "openspec");
  EXPECT_EQ(r.directory_entries[0].child_state, listing::WorkspaceDirectoryChildState::Loaded);
  ASSERT_TRUE(r.listingBudget.has_value());
  EXPECT_EQ(r.listingBudget->depth, 2u);
  EXPECT_EQ(r.listingBudget->maxEntries, kSpecTreeEntryCap);
  EXPECT_FALSE(r.listingBudget->requestedPath.has_value());
  ASSERT_TRUE(r.payloadBudget.has_value());
  EXPECT_EQ(r.payloadBudget->command, "list_external_spec_tree");
  EXPECT_EQ(r.payloadBudget->surfaceId, "workspaces.file.external-spec-listing");
}

TEST_F(SpecTree, LayoutsOfTheSpecRoot) {
  t.write("flat/changes/c1/proposal.md", "x");
  t.mkdir("flat/specs");
  EXPECT_EQ(scan(t.str("flat")).files, (Paths{"openspec/changes/c1/proposal.md"}));

  // With both layouts present the inner openspec folder wins, and outer.md beside it is not
  // listed.
  t.write("both/openspec/inner.md", "x");
  t.write("both/changes/outer.md", "x");
  t.mkdir("both/specs");
  EXPECT_EQ(scan(t.str("both")).files, (Paths{"openspec/inner.md"}));

  // A root with neither layout is not an error: the answer is a complete scan holding only the top
  // folder.
  t.write("neither/readme.md", "x");
  auto r = scan(t.str("neither"));
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.directories, (Paths{"openspec"}));
  EXPECT_EQ(r.scan_state, listing::WorkspaceScanState::Complete);
}

TEST_F(SpecTree, WhatIsLeftOut) {
  t.write("s/openspec/.git/config", "x");
  t.write("s/openspec/nested/.git/HEAD", "x");
  t.write("s/openspec/.DS_Store", "x");
  t.write("s/openspec/sub/.DS_Store/kept.md", "x");  // a folder of that name stays
  t.write("s/openspec/.hidden.md", "x");
  t.write("s/openspec/.gitignore", "ignored-by-git.md\n");
  t.write("s/openspec/ignored-by-git.md", "x");
  // Unlike .gitignore, whose pattern has no effect here, a .ignore file is obeyed, so draft.md is
  // missing from the expected list.
  t.write("s/openspec/.ignore", "draft.md\n");
  t.write("s/openspec/draft.md", "x");
  Tree outside;
  outside.write("far/away.md", "x");
  t.link("s/openspec/link-dir", outside / "far");
  t.link("s/openspec/link-file.md", outside / "far/away.md");
  auto r = scan(t.str("s"));
  EXPECT_EQ(r.files, (Paths{"openspec/.gitignore", "openspec/.hidden.md", "openspec/.ignore",
                            "openspec/ignored-by-git.md", "openspec/sub/.DS_Store/kept.md"}));
  // openspec/nested stays although its only child, .git, was skipped.
  EXPECT_EQ(r.directories, (Paths{"openspec", "openspec/nested", "openspec/sub", "openspec/sub/.DS_Store"}));
}

TEST_F(SpecTree, EntryCap) {
  for (const char* name : {"a.md", "b.md", "c.md"}) t.write(std::string("cap/openspec/") + name, "x");
  auto r = scan(t.str("cap"), 3);
  EXPECT_EQ(r.files.size(), 3u);
  EXPECT_TRUE(r.limit_hit);  // the third file reaches the cap
  EXPECT_EQ(r.scan_state, listing::WorkspaceScanState::Partial);
  EXPECT_EQ(r.listingBudget->maxEntries, 3u);

  r = scan(t.str("cap"), 0);  // clamped to one
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.listingBudget->maxEntries, 1u);
  r = scan(t.str("cap"), 100'000);
  EXPECT_EQ(r.listingBudget->maxEntries, kSpecTreeEntryCap);
}

TEST_F(SpecTree, FolderCapDropsFoldersButKeepsWalking) {
  // With an entry cap of 1 the folder cap is 1,000, "openspec" included.
  for (int i = 0; i < 1000; ++i) t.mkdir("many/openspec/d" + std::to_string(i));
  auto r = scan(t.str("many"), 1);
  // 1,000 subfolders plus "openspec" make 1,001, so exactly one folder is dropped.
  EXPECT_EQ(r.directories.size(), 1000u);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.limit_hit);
  EXPECT_EQ(r.scan_state, listing::WorkspaceScanState::Partial);
}

TEST_F(SpecTree, SpecRootErrorsPassThrough) {
  auto r = scan_external_spec_tree("docs/specs", kSpecTreeEntryCap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Spec root must be an absolute path.");
  // Three blanks count as empty, and that is tested before whether the path is absolute.
  r = scan_external_spec_tree("   ", kSpecTreeEntryCap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Spec root cannot be empty.");
}

}  // namespace
}  // namespace velto::files
