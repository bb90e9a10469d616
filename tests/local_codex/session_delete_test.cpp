/*
 * Checks the deletion of a workspace's session files from a live and an archived root. Ids are
 * validated first, then matched to files by name or by the id recorded inside, and the files'
 * recorded folder decides whether they belong to the workspace. Results come back per id, so one
 * that cannot be matched does not stop the others. The tests build small rollouts in a temporary
 * folder and check both the results and what is left on disk.
 */
#include "local_codex/session_delete.hpp"

#include "session_files.hpp"

#include <gtest/gtest.h>

namespace velto::local_codex {
namespace {

using namespace velto::local_codex::testing;

// Ids are trimmed and repeats dropped, with the first order kept. One unusable id rejects the
// whole list, even beside a good one, and a blank id has its own message. A file stem matches when
// it equals the id or ends in it right after a hyphen: abc matches, bc does not.
TEST(SessionDelete, IdValidationAndStemMatching) {
  EXPECT_EQ(validate_session_ids_for_delete({" abc ", "abc", "d"}).value(), (std::vector<std::string>{"abc", "d"}));
  for (const char* bad : {"a/b", "a\\b", "..x", "."})
    EXPECT_EQ(validate_session_ids_for_delete({"ok", bad}).error(), "invalid session_id") << bad;
  EXPECT_EQ(validate_session_ids_for_delete({" "}).error(), "session_id is required");
  const std::string stem = "rollout-2025-05-01T10-00-00-abc";
  for (const char* id : {"abc", "00-abc", "rollout-2025-05-01T10-00-00-abc"}) EXPECT_TRUE(session_stem_matches(stem, id)) << id;
  for (const char* id : {"bc", "abc2", ""}) EXPECT_FALSE(session_stem_matches(stem, id)) << id;
}

class SessionDeleteTest : public ::testing::Test {
 protected:
  velto::testing::TempDir dir;
  fs::path live() const { return dir / "sessions"; }
  fs::path archived() const { return dir / "archived_sessions"; }
  std::vector<fs::path> roots() const { return {live(), archived()}; }
  // Fixes the workspace at /w/app and searches both roots, so the tests vary only in ids and
  // files.
  Result<std::vector<CodexSessionDeleteResult>> del(std::vector<std::string> ids) {
    return delete_codex_session_files_blocking(ids, "/w/app", roots());
  }
};

TEST_F(SessionDeleteTest, DeletesMatchingFilesOfTheWorkspaceOnly) {
  lc_write_file(live() / "2025/rollout-1-abc.jsonl", lc_lines({lc_meta("abc", "/w/app")}));
  lc_write_file(archived() / "rollout-1-abc.jsonl", lc_lines({lc_meta("abc", "/w/app/sub")}));
  lc_write_file(live() / "other.jsonl", lc_lines({lc_meta("foreign", "/w/other")}));
  lc_write_file(live() / "named-by-line.jsonl", lc_lines({lc_meta("inner", "/w/app")}));
  // Not valid UTF-8 anywhere in a file no longer blocks every deletion.
  lc_write_file(live() / "broken.jsonl", "{\"type\":\"x\",\"a\":\"\xff\"}\n" + lc_lines({lc_meta("broken", "/w/app")}));
  // The ids cover different routes: abc has a file in each root, one of them recorded in a
  // subfolder, foreign belongs to another workspace, inner is known only from its meta line, and
  // missing has no file.
  auto r = del({"abc", "foreign", "inner", "missing", "broken"});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  // Matching errors first, then the deletions, each in id order.
  EXPECT_EQ((*r)[0].session_id, "foreign");
  // A file of another workspace is reported just like a file that does not exist.
  EXPECT_EQ((*r)[0].error, "codex session file not found for session foreign");
  EXPECT_EQ((*r)[1].error, "codex session file not found for session missing");
  EXPECT_EQ((*r)[2].session_id, "abc");
  EXPECT_EQ((*r)[2].deleted_count, 2u);
  EXPECT_TRUE((*r)[2].deleted);
  EXPECT_EQ((*r)[3].session_id, "inner");
  EXPECT_TRUE((*r)[3].deleted);
  EXPECT_EQ((*r)[4].session_id, "broken");
  EXPECT_TRUE((*r)[4].deleted);
  EXPECT_TRUE(fs::exists(live() / "other.jsonl"));
  EXPECT_FALSE(fs::exists(live() / "2025/rollout-1-abc.jsonl"));
  EXPECT_FALSE(fs::exists(archived() / "rollout-1-abc.jsonl"));
}

// These files record no folder, so nothing ties them to the workspace. A single candidate is
// accepted, but with two there is no way to choose and the id gets an error.
TEST_F(SessionDeleteTest, FilesWithoutAFolderAreUsedOnlyAlone) {
  lc_write_file(live() / "x-dup.jsonl", lc_lines({lc_user_event("hi")}));
  lc_write_file(archived() / "x-dup.jsonl", lc_lines({lc_user_event("hi")}));
  lc_write_file(live() / "x-solo.jsonl", lc_lines({lc_user_event("hi")}));
  auto r = del({"dup", "solo"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].error, "ambiguous codex session files for session dup: 2 candidates missing workspace metadata");
  EXPECT_TRUE((*r)[1].deleted);
  EXPECT_FALSE(fs::exists(live() / "x-solo.jsonl"));
}

TEST_F(SessionDeleteTest, OneFileMatchedByTwoIdsIsDeletedOnceAndCountsForBoth) {
  // The stem ends in both a-b and b, so the two ids lead to the same path. The second must not
  // fail because the first has already removed the file.
  lc_write_file(live() / "rollout-a-b.jsonl", lc_lines({lc_meta("b", "/w/app")}));
  auto r = del({"a-b", "b"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].deleted);
  EXPECT_TRUE((*r)[1].deleted);
  EXPECT_EQ((*r)[1].deleted_count, 1u);
}

// The outside file would match by name and by folder, and it can be reached through a file link
// and through a folder link. Neither route may lead to it, or a deletion could leave the session
// roots.
TEST_F(SessionDeleteTest, LinksAreNeitherFollowedNorDeleted) {
  velto::testing::TempDir outside;
  lc_write_file(outside / "rollout-l.jsonl", lc_lines({lc_meta("l", "/w/app")}));
  fs::create_directories(live());
  fs::create_symlink(outside / "rollout-l.jsonl", live() / "rollout-l.jsonl");
  fs::create_directory_symlink(outside.path(), live() / "linked-folder");
  auto r = del({"l"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].error, "codex session file not found for session l");
  EXPECT_TRUE(fs::exists(outside / "rollout-l.jsonl"));
}

TEST_F(SessionDeleteTest, SingleSessionLookup) {
  lc_write_file(live() / "rollout-1.jsonl", lc_lines({lc_meta("s1", "/w/app")}));
  // Shares the session id with the first file but records another folder, so the lookup has to
  // leave it out, not report two candidates.
  lc_write_file(live() / "rollout-2.jsonl", lc_lines({lc_meta("s1", "/w/elsewhere")}));
  auto found = find_codex_session_file("s1", "/w/app", roots());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<fs::path>{live() / "rollout-1.jsonl"});
  EXPECT_EQ(find_codex_session_file("zz", "/w/app", roots()).error(), "codex session file not found for session zz");
  EXPECT_EQ(codex_session_file_workspace_match(live() / "rollout-2.jsonl", "/w/app").value(), WorkspaceMatch::No);
}

}  // namespace
}  // namespace velto::local_codex
