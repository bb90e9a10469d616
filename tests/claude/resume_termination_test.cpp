// A child that resumes a Claude turn (after an approval decision or an answer)
// and fails while it is set up is ended with its whole tree, and the turn ends
// with the set-up error. Driven through the decision seams with the fake
// `claude`, whose resume child closes its standard input unread.
#include "support/proc.hpp"
#include "claude/turn.hpp"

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
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every script ends in a hang, so no child ever exits by itself: the prompt scripts stop at a
// pending question or a refused Write, and a start with --resume leaves a grandchild behind,
// closes its input and hangs. If both of those processes are gone later, something must have ended
// them. rt_run fills in the record and pid file paths.
const char* kRtFakeScript = R"({"responses": [
  {"contains": "question", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": "S-rt"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_q", "name": "AskUserQuestion", "input": {"questions": [{"question": "Go?"}]}}]}}},
    {"hang": true}]},
  {"contains": "edit", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": "S-rt"}},
    {"send": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_1", "name": "Write", "input": {"file_path": "/x/a"}}]}}},
    {"send": {"type": "user", "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_1", "is_error": true,
       "content": "This command requires approval"}]}}},
    {"hang": true}]}],
  "start_rules": [{"has": "--resume", "actions": [
    {"grandchild": {"pid_file": "GRANDCHILD"}}, {"close_stdin": true}, {"hang": true}]}]})";

// An empty result means the turn was still running when the loop's time ran out. A pid of -1 means
// the fake never recorded that process, which the test tells apart from a process that ended.
struct RtOutcome {
  std::optional<velto::Result<std::string>> result;
  int resume_pid = -1;
  int grandchild_pid = -1;
};

// Runs one turn up to its pending decision, answers it with an oversized text so that the resume
// child's set-up fails, then reads from the fake's files which processes were started.
RtOutcome rt_run(bool question) {
  fs::path dir = fs::temp_directory_path() / ("velto-resume-term-" + std::to_string(::getpid()));
  // The name holds only the pid, so both cases of one test process share this folder; a left-over
  // record or pid file would be taken for this run's.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    Json table = Json::parse(kRtFakeScript);
    table["record"] = (dir / "record.jsonl").string();
    // This path relies on the script's order: the grandchild must stay the first action of the
    // first start rule.
    table["start_rules"][0]["actions"][0]["grandchild"]["pid_file"] = (dir / "grandchild.pid").string();
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before the fake is started.
    std::ofstream(dir / "script.json") << table.dump();
  }
  ::setenv("FAKE_CLAUDE_SCRIPT", (dir / "script.json").c_str(), 1);
  ::setenv("VELTO_CLAUDE_APPROVAL_WAIT_MS", "60000", 1);
  ::setenv("VELTO_CLAUDE_QUESTION_WAIT_MS", "60000", 1);
  boost::asio::io_context io;
  en::EngineConfig config;
  config.executable_path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";
  auto session = en::new_claude_session("w1", dir, config);
  en::SendMessageParams params;
  params.text = question ? "a question" : "please edit";
  params.session_id = "S-rt";
  RtOutcome out;
  // The coroutine reads its captures through the closure, so the lambda has a name and lives past
  // io.run_for; a temporary one would be gone at the first suspension.
  auto turn = [&]() -> velto::awaitable<void> {
    out.result = co_await cl::run_claude_turn(session, params, "turn-rt", false);
  };
  auto decide = [&]() -> velto::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    auto& waiters = question ? session->tables.question_waiters : session->tables.approval_waiters;
    // The decision can only be delivered once the turn has registered its waiter, so this looks
    // every 5 ms. A turn that ends early also stops the loop, which would otherwise spin until the
    // time limit.
    while (!out.result && !waiters.count("turn-rt")) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (out.result) co_return;
    // Far more than a pipe holds: the write blocks until the child lets go.
    std::string big = "approved: " + std::string(1 << 20, 'y');
    // The text is a little over 1 MiB, against a usual pipe capacity of 64 KiB, so the write is
    // still under way when the child closes its end.
    if (question)
      cl::answer_claude_question(*session, "turn-rt", big);
    else
      cl::resolve_claude_approval(*session, "turn-rt", big);
  };
  boost::asio::co_spawn(io, turn(), boost::asio::detached);
  boost::asio::co_spawn(io, decide(), boost::asio::detached);
  // Returns as soon as both coroutines are done; the limit turns a stuck turn into an empty result
  // instead of a hanging test.
  io.run_for(std::chrono::seconds(60));
  std::ifstream in(dir / "record.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets a half-written last line be skipped.
    auto v = Json::parse(line, nullptr, false);
    if (v.is_discarded() || v.value("event", "") != "start") continue;
    auto argv = v["argv"].get<std::vector<std::string>>();
    // A later match overwrites an earlier one, so the last start with --resume counts.
    if (std::find(argv.begin(), argv.end(), "--resume") != argv.end()) out.resume_pid = v["pid"];
  }
  // The grandchild's pid file is written before the child closes its input.
  if (fs::exists(dir / "grandchild.pid")) {
    std::ifstream g(dir / "grandchild.pid");
    g >> out.grandchild_pid;
  }
  fs::remove_all(dir);
  return out;
}

TEST(ClaudeResumeTermination, AResumeChildThatFailsItsSetUpIsEndedWithItsTree) {
  struct Case {
    const char* name;
    bool question;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"approval", false, "Failed to write approval resume message to stdin: "},
      {"question", true, "Failed to write AskUserQuestion resume message to stdin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rt_run(c.question);
    // Guards the dereferences below. An ASSERT leaves the whole test, so a failure in the approval
    // case also skips the question case.
    ASSERT_TRUE(out.result.has_value()) << "the turn did not end";
    ASSERT_FALSE(*out.result);
    // Finding the prefix at position 0 is a starts-with test; the system's own error text after it
    // is left open.
    EXPECT_EQ(out.result->error().rfind(c.error_prefix, 0), 0u) << out.result->error();
    ASSERT_GT(out.resume_pid, 0);
    EXPECT_TRUE(velto::testing::wait_proc_gone(out.resume_pid, std::chrono::seconds(30)));
    // The resume child started this process, so ending only the child would leave it running and
    // fail the wait below.
    ASSERT_GT(out.grandchild_pid, 0);
    EXPECT_TRUE(velto::testing::wait_proc_gone(out.grandchild_pid, std::chrono::seconds(30)));
  }
}

}  // namespace
