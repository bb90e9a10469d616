// The approval wait of a Claude turn and its resume, driven through the
// decision seam (resolve_claude_approval) with the scripted fake `claude`.
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace cl = velto::claude;
namespace en = velto::engine;
using Json = nlohmann::json;

// The prompts used below each hold just one of the three "contains" words: "please edit" has
// "edit", "a question" has "question", and the two non-blank decisions have "approved". The order
// of the entries therefore decides nothing. Both asking entries end in "hang", so a turn that
// succeeds got its result from the "approved" entry.
const char* kArFakeScript = R"({"responses": [
  {"contains": "approved", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "text", "text": "resumed: $prompt"}]}}},
    {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "resumed"}}]},
  {"contains": "question", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": "S-edit"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_q", "name": "AskUserQuestion", "input": {"questions": [{"question": "Go?"}]}}]}}},
    {"hang": true}]},
  {"contains": "edit", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": "S-edit"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_1", "name": "Write", "input": {"file_path": "/x/a"}}]}}},
    {"send": {"type": "user", "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_1", "is_error": true,
       "content": "This command requires approval"}]}}},
    {"hang": true}]}]})";

// Runs one turn, handing `decision` to its approval wait once it waits.
velto::Result<std::string> ar_run_turn(const std::string& decision, std::vector<std::string>* resume_argv,
                                       bool question = false) {
  // The folder is named by process id, so test processes running side by side do not share scripts
  // or records. Runs within one process reuse the name one after another.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velto-approval-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Json table = Json::parse(kArFakeScript);
    table["record"] = (dir / "record.jsonl").string();
    std::ofstream(dir / "script.json") << table.dump();
  }
  // The children of a turn write to one record, so a file left by an interrupted run would add its
  // "start" lines to the count made below.
  std::filesystem::remove(dir / "record.jsonl");
  ::setenv("FAKE_CLAUDE_SCRIPT", (dir / "script.json").c_str(), 1);
  ::setenv("VELTO_CLAUDE_APPROVAL_WAIT_MS", "60000", 1);
  ::setenv("VELTO_CLAUDE_QUESTION_WAIT_MS", "60000", 1);
  boost::asio::io_context io;
  en::EngineConfig config;
  config.executable_path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";
  auto session = en::new_claude_session("w1", dir, config);
  en::SendMessageParams params;
  params.text = question ? "a question" : "please edit";
  params.session_id = "S-edit";
  // Empty while the turn runs. The decide loop reads it as its sign to stop, and a run that times
  // out leaves it empty.
  std::optional<velto::Result<std::string>> outcome;
  // Both coroutine lambdas are named variables because their bodies reach the captures through the
  // lambda object, which has to live until io.run_for returns.
  auto turn = [&]() -> velto::awaitable<void> {
    outcome = co_await cl::run_claude_turn(session, params, "turn-1", false);
  };
  auto decide = [&]() -> velto::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    auto& waiters = question ? session->tables.question_waiters : session->tables.approval_waiters;
    // Polls until the turn has registered its waiter. The check of outcome ends the loop for a
    // turn that finishes without waiting; without it the loop would keep io busy for the full 60
    // seconds.
    while (!outcome && !waiters.count("turn-1")) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (outcome) co_return;
    if (question)
      cl::answer_claude_question(*session, "turn-1", decision);
    else
      cl::resolve_claude_approval(*session, "turn-1", decision);
  };
  boost::asio::co_spawn(io, turn(), boost::asio::detached);
  boost::asio::co_spawn(io, decide(), boost::asio::detached);
  // Returns early once io has no work left; 60 seconds is the cap.
  io.run_for(std::chrono::seconds(60));
  if (resume_argv) {
    std::ifstream in(dir / "record.jsonl");
    std::string line, last;
    int starts = 0;
    while (std::getline(in, line)) {
      // Parsing without exceptions gives a discarded value for a broken line, which is then
      // skipped.
      auto v = Json::parse(line, nullptr, false);
      if (!v.is_discarded() && v.value("event", "") == "start") {
        ++starts;
        *resume_argv = v["argv"].get<std::vector<std::string>>();
      }
    }
    // Fewer than two starts means that no second child ran. Clearing the list keeps the first
    // child's arguments from passing for those of a resume, so the callers' checks fail.
    if (starts < 2) resume_argv->clear();
  }
  std::filesystem::remove_all(dir);
  if (!outcome) return velto::err(std::string("turn did not end"));
  return std::move(*outcome);
}

TEST(ClaudeApprovalResume, ADecisionResumesTheSessionInANewChild) {
  std::vector<std::string> argv;
  auto r = ar_run_turn("approved: apply it", &argv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "resumed: approved: apply it");
  ASSERT_FALSE(argv.empty());
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "S-edit");
}

TEST(ClaudeApprovalResume, AnAnswerEndsTheAskingChildAndResumesWithIt) {
  std::vector<std::string> argv;
  auto r = ar_run_turn("approved: Postgres", &argv, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "resumed: approved: Postgres");
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "S-edit");
}

// A null argv leaves the record unread: the point here is the error the turn ends with when the
// decision is nothing but spaces.
TEST(ClaudeApprovalResume, ABlankDecisionEndsTheTurn) {
  auto r = ar_run_turn("   ", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Approval resolved but missing Claude resume context.");
}

}  // namespace
