// What a continued Gemini turn reads of its chat while the command line is
// still writing it: a look that finds a line half written keeps its start, and
// a later look that finds the rest gives the whole record.
#include "gemini/session_files.hpp"
#include "gemini/stream_events.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace velto::gemini;
namespace fs = std::filesystem;

namespace {

void cf_append(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

std::string cf_line(const Json& record) { return record.dump() + "\n"; }

// A chat of one earlier turn, as the command line leaves it.
std::string cf_earlier_turn(const std::string& id) {
  return cf_line({{"sessionId", id}, {"projectHash", std::string(64, '0')}, {"startTime", "2026-12-16T05:00:00.000Z"},
                  {"lastUpdated", "2026-12-16T05:00:00.000Z"}, {"kind", "main"}}) +
         cf_line({{"$set", {{"messages", Json::array({{{"id", "ctx"}, {"type", "user"},
                                                        {"content", Json::array({{{"text", "<session_context>\nx\n</session_context>"}}})}}})}}}}) +
         cf_line({{"id", "u1"}, {"timestamp", "2026-12-16T05:00:01.000Z"}, {"type", "user"},
                  {"content", Json::array({{{"text", "turn 1"}}})}}) +
         cf_line({{"id", "g1"}, {"timestamp", "2026-12-16T05:00:02.000Z"}, {"type", "gemini"}, {"content", "answer 1"},
                  {"thoughts", Json::array()}}) +
         cf_line({{"$set", {{"lastUpdated", "2026-12-16T05:00:02.000Z"}}}});
}

// What the next turn's child adds: its user message, then its answer with the
// reasoning the command line writes only into its chat.
std::string cf_next_turn() {
  return cf_line({{"id", "u2"}, {"timestamp", "2026-12-16T05:01:01.000Z"}, {"type", "user"},
                  {"content", Json::array({{{"text", "turn 2"}}})}}) +
         cf_line({{"$set", {{"lastUpdated", "2026-12-16T05:01:01.000Z"}}}}) +
         cf_line({{"id", "g2"}, {"timestamp", "2026-12-16T05:01:02.000Z"}, {"type", "gemini"}, {"content", "answer 2"},
                  {"thoughts", Json::array({{{"subject", "Weighing"}, {"description", "it"},
                                             {"timestamp", "2026-12-16T05:01:02.000Z"}}})},
                  {"tokens", {{"input", 100}, {"output", 5}, {"cached", 0}, {"thoughts", 0}, {"tool", 0}, {"total", 105}}},
                  {"model", "gemini-2.5-flash"}}) +
         cf_line({{"$set", {{"lastUpdated", "2026-12-16T05:01:02.000Z"}}}});
}

std::vector<std::string> cf_rows(const GeminiSessionHistory& h) {
  std::vector<std::string> rows;
  for (const auto& m : h.messages) rows.push_back(m.role + ":" + m.kind + ":" + m.text);
  return rows;
}

}  // namespace

TEST(GeminiChatReading, ALineHalfWrittenAtALookIsReadWholeAtTheNext) {
  const std::string added = cf_next_turn();
  const size_t answer = added.find(R"("id":"g2")");
  ASSERT_NE(answer, std::string::npos);
  struct Case {
    const char* name;
    size_t cut;  // bytes of the turn's lines written at the first look
  };
  const std::vector<Case> cases = {
      {"in the user message", added.find("turn 2")},
      {"in the answer's reasoning", added.find("Weighing")},
      {"the answer's first byte alone", answer},
      {"the answer whole but for its line's end", added.find('\n', answer)},
  };
  const std::vector<std::string> whole = {"user:message:turn 2", "assistant:reasoning:Weighing: it",
                                          "assistant:message:answer 2"};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::testing::TempDir dir("velto-gemini-follow");
    const fs::path ws = dir / "ws", home = dir / "gh" / ".gemini";
    fs::create_directories(ws);
    cf_append(home / "tmp" / "ws" / ".project_root", ws.string() + "\n");
    // A session of its own each time: what a turn leaves known is kept by file.
    const std::string id = "aaaa000" + std::to_string(++round) + "-2222-4333-8444-555566667777";
    const fs::path chat = home / "tmp" / "ws" / "chats" / ("session-2026-12-16T05-00-" + id.substr(0, 8) + ".jsonl");
    cf_append(chat, cf_earlier_turn(id));

    auto follow = GeminiChatFollow::begin(ws, id, home.string(), 64ull << 20,
                                          std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(follow) << follow.error();
    ASSERT_TRUE((*follow)->found());
    ASSERT_NE(c.cut, std::string::npos);
    cf_append(chat, added.substr(0, c.cut));
    const auto early = cf_rows((*follow)->added_messages());
    ASSERT_LE(early.size(), whole.size());
    EXPECT_TRUE(std::equal(early.begin(), early.end(), whole.begin())) << ::testing::PrintToString(early);

    cf_append(chat, added.substr(c.cut));
    const auto later = (*follow)->added_messages();
    EXPECT_EQ(cf_rows(later), whole);
    EXPECT_EQ(collect_gemini_turn_reasoning(later.messages, 0), std::vector<std::string>{"Weighing: it"});
    (*follow)->finish();
  }
}
