// A Claude session whose turn ran across a move of its folder joins the rest
// of it under the new folder's project.

#include "claude_history/claude_home.hpp"
#include "claude_history/workspace_folders.hpp"
#include "platform/regular_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace ch = velto::claude_history;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string sf_line(const std::string& uuid, const std::string& cwd, const std::string& text) {
  Json j = {{"type", "user"}, {"cwd", cwd}, {"message", {{"content", text}}}};
  if (!uuid.empty()) j["uuid"] = uuid;
  return j.dump() + "\n";
}

void sf_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string sf_read(const fs::path& p) {
  return velto::platform::read_regular_file(p, size_t{1} << 20, velto::platform::LinkPolicy::NoFollow).bytes;
}

// The lines the new transcript lacks are appended in their order (a line
// already there, by its uuid, is not repeated; one without a uuid counts by
// its text), name the new folder, and the former file goes; the former
// project folder goes only when nothing else is left in it.
TEST(ClaudeSessionFollow, TheLinesWrittenUnderTheFormerFolderJoinTheSessionOnce) {
  for (bool other_session : {false, true}) {
    SCOPED_TRACE(other_session ? "another session beside it" : "alone");
    velto::testing::TempDir dir;
    const fs::path projects = dir.path() / "projects";
    const ch::FolderMove move{"/w/a", "/w/b", "/r/a", "/r/b"};
    const fs::path former = projects / ch::encode_claude_project_dir("/r/a");
    const fs::path target = projects / ch::encode_claude_project_dir("/r/b");
    const std::string id = "s1";
    sf_write(target / (id + ".jsonl"), sf_line("u1", "/r/b", "first") + sf_line("u2", "/r/b", "held"));
    sf_write(former / (id + ".jsonl"),
             sf_line("u2", "/r/a", "held") + sf_line("u3", "/r/a/sub", "step") + sf_line("", "/r/a", "no id"));
    sf_write(former / id / "subagents" / "agent-1.jsonl", sf_line("x1", "/r/a", "agent"));
    if (other_session) sf_write(former / "s2.jsonl", sf_line("o1", "/r/a", "other"));

    ASSERT_TRUE(ch::follow_moved_claude_session(projects, move, id).ok());
    EXPECT_EQ(sf_read(target / (id + ".jsonl")), sf_line("u1", "/r/b", "first") + sf_line("u2", "/r/b", "held") +
                                                     sf_line("u3", "/r/b/sub", "step") +
                                                     sf_line("", "/r/b", "no id"));
    EXPECT_EQ(sf_read(target / id / "subagents" / "agent-1.jsonl"), sf_line("x1", "/r/b", "agent"));
    EXPECT_FALSE(fs::exists(former / (id + ".jsonl")));
    EXPECT_FALSE(fs::exists(former / id));
    EXPECT_EQ(fs::exists(former), other_session);
    if (other_session) {
      EXPECT_EQ(sf_read(former / "s2.jsonl"), sf_line("o1", "/r/a", "other"));
    }
  }
}

}  // namespace
