// History reads that must not leave the Claude projects folder through a link,
// deletes that remove the transcript last, and forks that clear what killed
// forks left.

#include "claude_history/claude_home.hpp"
#include "claude_history/session_files.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/session_load.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace ch = velto::claude_history;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Missing parent folders are created first, so tests can name nested paths directly. Binary mode
// keeps "\n" as one byte on each platform, and the stream is closed before the function returns.
void links_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives one complete transcript line, newline included. The uuid is derived from the text, so
// different texts in one file get different ids.
std::string links_user(const std::string& text) {
  return Json{{"timestamp", "2024-01-01T00:00:00Z"}, {"uuid", "u-" + text}, {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

// The ids are sorted so that tests compare which sessions are listed and not their order. A failed
// scan marks the test as failed and returns an empty list instead of reading a missing value.
std::vector<std::string> listed_ids(const fs::path& projects, const fs::path& ws) {
  auto r = ch::scan_claude_project_dirs(projects, ws, {}, std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> ids;
  if (r)
    for (const auto& s : *r) ids.push_back(s.session_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each test gets a new fixture and so a temporary folder of its own. `tmp` has to stay the first
// member, because the paths below are built from it in declaration order.
class ClaudeHistoryFiles : public ::testing::Test {
 protected:
  velto::testing::TempDir tmp{"velto-chlinks"};
  fs::path home = tmp / "claude";
  fs::path projects = home / "projects";
  fs::path ws = tmp / "ws";
  fs::path own;
  // Lies beside the Claude home, so a link to it from a project folder leaves `projects`.
  fs::path outside = tmp / "outside";

  void SetUp() override {
    fs::create_directories(ws);
    own = projects / ch::encode_claude_project_dir(ws.string());
    // Present in each test, which is why "real" turns up in the expected lists.
    links_write(own / "real.jsonl", links_user("real"));
  }
};

TEST_F(ClaudeHistoryFiles, ListingAndLoadingDoNotFollowLinksOutOfTheProjectsFolder) {
  links_write(outside / "secret.jsonl", links_user("secret"));
  links_write(outside / "subs/agent-9.jsonl", links_user("outside agent"));
  links_write(projects / "other-project/kept.jsonl", links_user("kept"));
  // Links out of the projects folder: a transcript, a session's subagents
  // folder and one subagent transcript.
  fs::create_symlink(outside / "secret.jsonl", own / "lnk.jsonl");
  // Session "a" is a real file whose subagents folder is the link. The session must stay listed
  // while the agent behind the link does not appear.
  links_write(own / "a.jsonl", links_user("a"));
  fs::create_directories(own / "a");
  fs::create_directory_symlink(outside / "subs", own / "a/subagents");
  // Session "b" has a real subagents folder with one real and one linked transcript, so the check
  // has to be made for each file and not just for the folder.
  links_write(own / "b.jsonl", links_user("b"));
  links_write(own / "b/subagents/agent-1.jsonl", links_user("inner agent"));
  fs::create_symlink(outside / "subs/agent-9.jsonl", own / "b/subagents/agent-9.jsonl");
  // A link that stays inside the projects folder is followed.
  fs::create_symlink(projects / "other-project/kept.jsonl", own / "inside.jsonl");

  // The followed link is listed as "inside", the name of the link, and not as "kept", the name of
  // its target.
  EXPECT_EQ(listed_ids(projects, ws), (std::vector<std::string>{"a", "b", "inside", "real", "subagent:b:1"}));
  auto secret = ch::load_claude_session_text(projects, ws, "lnk");
  ASSERT_FALSE(secret.ok());
  // The message is the one for a session that does not exist, so it does not reveal that a link
  // was refused.
  EXPECT_EQ(secret.error(), "Session file not found: lnk");
  EXPECT_FALSE(ch::load_claude_session_text(projects, ws, "subagent:a:9").ok());
  EXPECT_FALSE(ch::load_claude_session_text(projects, ws, "subagent:b:9").ok());
  EXPECT_TRUE(ch::load_claude_session_text(projects, ws, "inside").ok());
  EXPECT_FALSE(ch::resolve_claude_session_file(projects, ws, "lnk").ok());

  // The workspace's own project folder as a link out of the projects folder.
  const fs::path ws2 = tmp / "ws2";
  fs::create_directories(ws2);
  links_write(outside / "proj/elsewhere.jsonl", links_user("elsewhere"));
  fs::create_directory_symlink(outside / "proj", projects / ch::encode_claude_project_dir(ws2.string()));
  auto ids = listed_ids(projects, ws2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "elsewhere"), 0);
  EXPECT_FALSE(ch::load_claude_session_text(projects, ws2, "elsewhere").ok());

  // A Claude home reached through a link (a dotfiles folder) is read as usual.
  fs::create_directory_symlink(home, tmp / "home-link");
  // The boundary is where the projects folder really lies. Comparing resolved transcripts with the
  // unresolved path through the link would put them all outside and empty this list.
  EXPECT_EQ(listed_ids(tmp / "home-link/projects", ws),
            (std::vector<std::string>{"a", "b", "inside", "real", "subagent:b:1"}));
}

// A delete removes the transcript, which lists the session, last: a delete
// stopped on the way leaves the session listed, and repeating it finishes.
TEST_F(ClaudeHistoryFiles, InterruptedDeleteLeavesTheSessionListedAndCanBeRepeated) {
  links_write(own / "held.jsonl", links_user("held"));
  links_write(own / "held/subagents/agent-1.jsonl", links_user("one"));
  links_write(own / "held/subagents/agent-1.meta.json", "{}");
  links_write(own / "agent-held-legacy.jsonl", links_user("legacy"));
  // One row is one interrupted delete. The rows share the same files, each going on from what the
  // previous one left, so a row can only stop at a file that earlier rows have not removed. Keep
  // this in mind when reordering or adding rows.
  struct Stop {
    std::string session;
    std::string at;  // the file name the delete stops before
    std::string still_listed;
  } stops[] = {
      {"subagent:held:1", "agent-1.meta.json", "subagent:held:1"},
      {"held", "agent-1.jsonl", "held"},
      {"held", "agent-held-legacy.jsonl", "held"},
  };
  for (const auto& s : stops) {
    // The delete stops before the first file for which the hook returns true. The lambda refers to
    // `s`, so it must not outlive this pass of the loop.
    ch::set_claude_delete_interrupt_hook([&](const fs::path& p) { return p.filename() == s.at; });
    auto stopped = ch::delete_claude_session_files(ws.string(), s.session, home);
    // Cleared straight after the call, before any check, since the final delete below has to run
    // to its end.
    ch::set_claude_delete_interrupt_hook(nullptr);
    EXPECT_FALSE(stopped.ok()) << s.at;
    auto ids = listed_ids(projects, ws);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), s.still_listed), 1) << s.at;
  }
  // Repeats the delete on the half-removed session: files that are already gone must not make it
  // fail.
  auto done = ch::delete_claude_session_files(ws.string(), "held", home);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(listed_ids(projects, ws), (std::vector<std::string>{"real"}));
  // The session's folder goes too, not just the files in it.
  EXPECT_FALSE(fs::exists(own / "held"));
  EXPECT_FALSE(fs::exists(own / "agent-held-legacy.jsonl"));
}

TEST_F(ClaudeHistoryFiles, ForksClearWhatKilledForksLeft) {
  // The name is a dot, the fork's target name, a dot, a second id and ".tmp". The next name has
  // the same shape around "notes.md", which is no fork target, so that file must survive both
  // clean-ups.
  const std::string left = ".0f8fad5b-d9cb-469f-a165-70867728950e.jsonl.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  const std::string not_a_fork = ".notes.md.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  links_write(own / left, "partial");
  links_write(own / not_a_fork, "user data");
  links_write(projects / "other-project" / left, "partial");
  EXPECT_TRUE(ch::is_fork_target_name("0f8fad5b-d9cb-469f-a165-70867728950e.jsonl"));
  EXPECT_FALSE(ch::is_fork_target_name("rewind-x.jsonl"));
  EXPECT_FALSE(ch::is_fork_target_name("0f8fad5b-d9cb-469f-a165-70867728950e.json"));

  ::testing::internal::CaptureStderr();
  // A fork clears the folder it writes to and no other: the copy in "other-project" is still there
  // afterwards. Captured stderr keeps anything logged by the call out of the test output.
  auto forked = ch::fork_claude_transcript(own / "real.jsonl", "real", std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forked.ok()) << forked.error();
  EXPECT_FALSE(fs::exists(own / left));
  EXPECT_TRUE(fs::exists(own / not_a_fork));
  // The new transcript is placed beside its source and named after the session id that the fork
  // returns.
  EXPECT_TRUE(fs::exists(own / ((*forked)["sessionId"].get<std::string>() + ".jsonl")));
  // Start-up clears every project folder.
  EXPECT_TRUE(fs::exists(projects / "other-project" / left));
  ::testing::internal::CaptureStderr();
  // The return value counts the removed files. It is 1 because the fork has already cleared the
  // copy in `own`.
  EXPECT_EQ(ch::remove_leftover_fork_temporaries(projects), 1u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(projects / "other-project" / left));
  EXPECT_TRUE(fs::exists(own / not_a_fork));
}

}  // namespace
