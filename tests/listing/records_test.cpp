/*
 * Checks the functions that turn lists of paths into a listing response, on literal input and
 * without a disk. Folder names are classified, walked paths become directory entries with a child
 * state, and these go with the lists into a response that carries a content digest and two
 * budgets. The response tests build such a response and compare its fields with values worked out
 * again from the same data. The last test covers the replacement of invalid UTF-8.
 */
#include "listing/listing_records.hpp"

#include <gtest/gtest.h>

using namespace velto::listing;
namespace json = velto::json;

namespace {

// Only the last path component decides, and case counts: "a/b/target" is a build artifact,
// "target/src" is nothing. The prefix "cmake-build-" is enough with nothing after it, but without
// its hyphen it does not match.
TEST(SpecialFolders, ClassifyTable) {
  struct Case {
    const char* path;
    std::optional<WorkspaceDirectorySpecialKind> kind;
  };
  const auto D = WorkspaceDirectorySpecialKind::Dependency;
  const auto B = WorkspaceDirectorySpecialKind::BuildArtifact;
  const Case cases[] = {
      {"node_modules", D},       {"a/b/node_modules", D}, {"Node_modules", std::nullopt},
      {"env", D},                {".venv", D},            {"__pypackages__", D},
      {"Pods", D},               {"build", B},            {"Build", std::nullopt},
      {"a/b/target", B},         {"target/src", std::nullopt}, {"cmake-build", std::nullopt},
      {"cmake-build-", B},       {"cmake-build-debug", B}, {"x/.pytest_cache", B},
      {"CMakeFiles", B},         {"", std::nullopt},      {"src", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_special_directory(c.path), c.kind) << c.path;
}

// A folder with no listed child is Empty only after a complete walk; after one cut short, the walk
// may not have reached its children, so it is Unknown. In the same way, a folder with listed
// children goes from Loaded to Partial.
TEST(WalkedChildren, StatesForCompleteAndCutShortWalks) {
  std::vector<std::string> dirs{"a", "a/b", "empty", "node_modules"};
  std::vector<std::string> files{"a/b/f.txt", "node_modules/x.js", "top.txt"};
  auto complete = build_walked_directory_children(dirs, files, false);
  // Entries keep the order of `dirs` and are read by index below, so a wrong count has to stop the
  // test here.
  ASSERT_EQ(complete.size(), 4u);
  EXPECT_EQ(complete[0].child_state, WorkspaceDirectoryChildState::Loaded);  // a/b is listed
  EXPECT_EQ(complete[1].child_state, WorkspaceDirectoryChildState::Loaded);
  EXPECT_EQ(complete[2].child_state, WorkspaceDirectoryChildState::Empty);
  // Unknown even though node_modules/x.js is listed: the special kind takes precedence over the
  // children found.
  EXPECT_EQ(complete[3].child_state, WorkspaceDirectoryChildState::Unknown);
  EXPECT_EQ(complete[3].special_kind, WorkspaceDirectorySpecialKind::Dependency);
  for (const auto& e : complete) EXPECT_FALSE(e.has_more);

  auto cut = build_walked_directory_children(dirs, files, true);
  EXPECT_EQ(cut[0].child_state, WorkspaceDirectoryChildState::Partial);
  EXPECT_TRUE(cut[0].has_more);
  // `has_more` goes with Partial, not with Unknown: it stays false here although the walk was cut
  // short.
  EXPECT_EQ(cut[2].child_state, WorkspaceDirectoryChildState::Unknown);
  EXPECT_FALSE(cut[2].has_more);
  EXPECT_EQ(cut[3].child_state, WorkspaceDirectoryChildState::Unknown);
  EXPECT_FALSE(cut[3].has_more);
}

TEST(WalkedChildren, OnlyDirectChildrenCount) {
  // "a" holds only "a/b/c.txt" listed, with "a/b" not listed: no direct child.
  auto e = build_walked_directory_children({"a"}, {"a/b/c.txt", "ab/x"}, false);
  // "ab/x" shares the first letter but not the prefix "a/", so a comparison that forgot the slash
  // would wrongly count it as a child.
  EXPECT_EQ(e[0].child_state, WorkspaceDirectoryChildState::Empty);
}

// Returned by value, so a test can change its copy without touching the others. A gitignored file
// stays in `files` as well; the second list only marks it.
ListingLists sample_lists() {
  ListingLists l;
  l.files = {"a.log", "src/main.c"};
  l.directories = {"src"};
  l.gitignored_files = {"a.log"};
  return l;
}

TEST(ListingResponse, BudgetsAndMeasurement) {
  auto entries = build_walked_directory_children({"src"}, {"a.log", "src/main.c"}, false);
  auto r = build_workspace_listing_response(kTreeListingSurface, std::nullopt, kTreeListingDepth, 12000,
                                            sample_lists(), false, false, entries);
  // These optionals are dereferenced below, so the test must stop if one is unset.
  ASSERT_TRUE(r.listingBudget && r.payloadBudget && r.sourceVersion);
  // A SHA-256 digest written in hex: 32 bytes, two digits each.
  EXPECT_EQ(r.sourceVersion->size(), 64u);
  // a.log counts twice: in files and in gitignored_files.
  EXPECT_EQ(r.listingBudget->returnedEntries, 2u + 1u + 1u + 0u + 1u);
  EXPECT_EQ(r.payloadBudget->itemCount, r.listingBudget->returnedEntries);

  // The payload size is that of the response without its budgets. The size is itself stored in
  // them, so counting them would make the number depend on its own digits.
  WorkspaceListingResponse bare = r;
  bare.listingBudget.reset();
  bare.payloadBudget.reset();
  EXPECT_EQ(r.listingBudget->payloadBytes, json::to_compact_text(bare).size());
  EXPECT_EQ(r.payloadBudget->estimatedBytes, r.listingBudget->payloadBytes);
  // A new response starts as Unsupported; set_cache_state changes that afterwards.
  EXPECT_EQ(r.listingBudget->cacheState, ScanCacheState::Unsupported);
  EXPECT_EQ(r.payloadBudget->evidenceClass, "measured");
  EXPECT_EQ(r.payloadBudget->command, "list_workspace_files");
  EXPECT_EQ(r.payloadBudget->surfaceId, "workspaces.file.initial-listing");
  EXPECT_EQ(r.listingBudget->sourceVersion, *r.sourceVersion);

  json::Value v = json::to_value(r);
  EXPECT_TRUE(v["listingBudget"]["requestedPath"].is_null());
  EXPECT_TRUE(v["listingBudget"]["pageCursor"].is_null());
  EXPECT_EQ(v["listingBudget"]["depth"], 2);
  // A folder with no special kind has no such key in the output, rather than a null.
  EXPECT_FALSE(v["directory_entries"][0].contains("special_kind"));
  EXPECT_EQ(v["scan_state"], "complete");
  EXPECT_EQ(v["payloadBudget"]["cacheState"], "unsupported");
  // Keys of a parsed value come out in byte order.
  EXPECT_EQ(v["payloadBudget"].dump(),
            R"({"cacheState":"unsupported","command":"list_workspace_files","estimatedBytes":)" +
                std::to_string(r.payloadBudget->estimatedBytes) +
                R"(,"evidenceClass":"measured","itemCount":5,"partial":false,"surfaceId":"workspaces.file.initial-listing","truncated":false})");
}

// The digest covers what was found, not how it was asked for. Surface, requested path, depth and
// the number after it may differ with the same version; the lists, the entries and the scan flags
// may not.
TEST(ListingResponse, SourceVersionFollowsContentOnly) {
  auto base = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, sample_lists(), false,
                                               false, {});
  auto other_surface = build_workspace_listing_response(kDirectoryChildrenSurface, std::string("x"), 1, 2000,
                                                        sample_lists(), false, false, {});
  EXPECT_EQ(base.sourceVersion, other_surface.sourceVersion);

  // Both flags are raised together, so this shows that the pair changes the digest, not which one
  // does.
  auto flag = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, sample_lists(), true,
                                               true, {});
  EXPECT_NE(base.sourceVersion, flag.sourceVersion);
  EXPECT_TRUE(flag.listingBudget->partial);
  EXPECT_TRUE(flag.payloadBudget->truncated);
  EXPECT_EQ(flag.scan_state, WorkspaceScanState::Partial);

  auto lists = sample_lists();
  lists.files.push_back("z");
  auto more = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, lists, false, false, {});
  EXPECT_NE(base.sourceVersion, more.sourceVersion);

  WorkspaceDirectoryChild child{"src", WorkspaceDirectoryChildState::Loaded, std::nullopt, false};
  auto with_entry = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, sample_lists(),
                                                     false, false, {child});
  EXPECT_NE(base.sourceVersion, with_entry.sourceVersion);
  // Computing the version again from the finished response gives the same digest, so neither the
  // budgets nor the stored version feed into it.
  EXPECT_EQ(listing_content_version(with_entry), *with_entry.sourceVersion);
}

// Pins the exact text that is hashed, since a renamed or reordered key would change every version.
// The top-level keys are camelCase, but those inside an entry keep their underscores.
TEST(ListingResponse, ContentDigestIsOverSortedCamelCaseText) {
  // The empty content: {"directories":[],"directoryEntries":[],"files":[],
  // "gitignoredDirectories":[],"gitignoredFiles":[],"limitHit":false,"scanState":"complete"}
  auto r = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, {}, false, false, {});
  EXPECT_EQ(*r.sourceVersion,
            sha256_hex(R"({"directories":[],"directoryEntries":[],"files":[],"gitignoredDirectories":[],)"
                       R"("gitignoredFiles":[],"limitHit":false,"scanState":"complete"})"));
  WorkspaceDirectoryChild child{"node_modules", WorkspaceDirectoryChildState::Unknown,
                                WorkspaceDirectorySpecialKind::Dependency, false};
  auto r2 = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, {}, false, false, {child});
  EXPECT_EQ(*r2.sourceVersion,
            sha256_hex(R"({"directories":[],"directoryEntries":[{"child_state":"unknown","has_more":false,)"
                       R"("path":"node_modules","special_kind":"dependency"}],"files":[],"gitignoredDirectories":[],)"
                       R"("gitignoredFiles":[],"limitHit":false,"scanState":"complete"})"));
}

TEST(ListingResponse, CacheStateIsWrittenIntoBothBudgets) {
  auto r = build_workspace_listing_response(kTreeListingSurface, std::nullopt, 2, 12000, {}, false, false, {});
  // The state is held once in each budget, so both copies must change together.
  set_cache_state(r, ScanCacheState::Hit);
  EXPECT_EQ(r.listingBudget->cacheState, ScanCacheState::Hit);
  EXPECT_EQ(r.payloadBudget->cacheState, ScanCacheState::Hit);
}

TEST(ListingResponse, RoundTripsThroughTheRecordLayer) {
  // The requested path is an empty string here, not a missing one.
  auto r = build_workspace_listing_response(kDirectoryChildrenSurface, std::string(""), 1, 2000, sample_lists(), false,
                                            false, build_walked_directory_children({"src"}, {"src/main.c"}, false));
  auto back = json::decode_text<WorkspaceListingResponse>(json::to_compact_text(r));
  // Stops before `back` is dereferenced and prints the decoder's error.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(LossyUtf8, Table) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for the longest piece that could still begin a valid character. E2 82
  // is such a piece and gives one; in ED A0 80 the second byte cannot follow ED, so each of the
  // three bytes is replaced alone. The literal "a\xFF" "b" is split because b would otherwise be
  // read as another hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},
      {"\xE2\x82", R},                      // one maximal subpart
      {"\xE2\x82x", R + "x"},
      {"\xED\xA0\x80", R + R + R},          // surrogates are invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
