// The reply of a session load, written straight from the transcript's lines,
// against the replies recorded from the loader that built every message as a
// value first: byte for byte, over every shape the fixtures hold, whole and
// read as two parts split at each line.

#include "claude_history/claude_home.hpp"
#include "claude_history/entry_class.hpp"
#include "claude_history/session_summary.hpp"
#include "claude_history/session_load.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>
#include <iterator>

namespace ch = velto::claude_history;
namespace fs = std::filesystem;

namespace {

std::string load_test_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClaudeSessionLoad, RepliesAreTheRecordedOnes) {
  // load-shapes.jsonl holds "@LARGE@" where a pasted image's base64 text is
  // too long to keep in the repository.
  const fs::path fixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude";
  velto::testing::TempDir tmp{"velto-chload"};
  const fs::path projects = tmp / "projects";
  const fs::path ws = "/WORK/claude/ws";
  const fs::path dir = projects / ch::encode_claude_project_dir(ws.string());
  fs::create_directories(dir);
  const std::string id = "5b0c7a51-3f0e-4d6a-9a43-2c1f0d9e8a11";
  for (const char* name :
       {"load-reply", "load-shapes", "transcript-2.1.346", "transcript-e500", "transcript-compact-2.1.346"}) {
    std::string transcript = load_test_read(fixtures / (std::string(name) + ".jsonl"));
    for (size_t at = 0; (at = transcript.find("@LARGE@", at)) != std::string::npos;)
      transcript.replace(at, 7, std::string(300000, 'A'));
    std::ofstream(dir / (id + ".jsonl"), std::ios::binary | std::ios::trunc) << transcript;
    std::string expected = load_test_read(fixtures / (std::string(name) + ".result.json"));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    auto text = ch::load_claude_session_text(projects, ws, id);
    ASSERT_TRUE(text.ok()) << name << ": " << text.error();
    EXPECT_EQ(*text, expected) << name;
    // Each line start as the start of a second part, alone and with the
    // next one as the start of a third.
    std::vector<uint64_t> starts;
    for (size_t at = transcript.find('\n'); at != std::string::npos; at = transcript.find('\n', at + 1))
      starts.push_back(at + 1);
    for (size_t i = 0; i < starts.size(); ++i) {
      for (size_t count : {1, 2}) {
        if (i + count > starts.size()) continue;
        const std::vector<uint64_t> splits(starts.begin() + i, starts.begin() + i + count);
        auto parts = ch::load_claude_transcript_text(dir / (id + ".jsonl"), id, splits);
        ASSERT_TRUE(parts.ok()) << name << ": " << parts.error();
        ASSERT_EQ(*parts, expected) << name << " split at byte " << splits.front() << " (" << count << ")";
      }
    }
  }
}

// The message with which the daemon resumed a session after an approval is
// nobody's words: loading, the listing's count and its first message leave it out.
TEST(ClaudeSessionLoad, TheDaemonsResumeMessageIsNotTheUsers) {
  const fs::path fixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude";
  velto::testing::TempDir tmp{"velto-chresume"};
  const fs::path projects = tmp / "projects";
  const fs::path ws = "/WORK/claude/ws";
  const fs::path dir = projects / ch::encode_claude_project_dir(ws.string());
  fs::create_directories(dir);
  const std::string id = "5b0c7a51-3f0e-4d6a-9a43-2c1f0d9e8a12";
  const std::string hand_typed = "The user approved: rm README.md. Run it now.";
  std::string transcript = load_test_read(fixtures / "transcript-compact-2.1.346.jsonl");
  auto summary_of = [&](const std::string& text) {
    std::ofstream(dir / (id + ".jsonl"), std::ios::binary | std::ios::trunc) << text;
    auto summary = ch::summarize_claude_session_file_scan(dir / (id + ".jsonl"), {{ws, "ws"}}, true);
    EXPECT_TRUE(summary.has_value());
    return summary ? summary->message_count : 0;
  };
  const uint64_t typed_count = summary_of(transcript);
  ASSERT_NE(transcript.find(hand_typed), std::string::npos);
  for (bool approved : {true, false}) {
    std::string ours = transcript;
    const std::string resume = ch::approval_resume_text(approved, "Bash", "rm README.md");
    for (size_t at; (at = ours.find(hand_typed)) != std::string::npos;) ours.replace(at, hand_typed.size(), resume);
    EXPECT_EQ(summary_of(ours), typed_count - 1) << approved;
    auto text = ch::load_claude_session_text(projects, ws, id);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->find("The user "), std::string::npos) << *text;
    EXPECT_NE(text->find("remove the readme"), std::string::npos);
  }
}

}  // namespace
