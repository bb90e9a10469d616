// One Gemini conversation continued turn after turn through the fake `gemini`,
// which sets the whole message list again at each continue as today's command
// line does: a continued turn reads of its chat only what its child added (and
// a chat file that appeared during the turn), unless the chat changed behind
// the daemon's back, and hands the memory its readings used back at its end.
#include "common/memory_return.hpp"
#include "engine/engine_sessions.hpp"
#include "gemini/session_files.hpp"
#include "gemini/turn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace en = velto::engine;
namespace gm = velto::gemini;
using Json = nlohmann::json;

struct CtRig {
  velto::testing::TempDir dir{"velto-gemini-continued"};
  fs::path ws = dir / "ws";
  fs::path home = dir / "gh";
  std::shared_ptr<en::GeminiSession> session;
  boost::asio::io_context io;

  CtRig() {
    fs::create_directories(ws);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("FAKE_GEMINI_SCRIPT", (dir / "script.json").c_str(), 1);
    ::setenv("GEMINI_CLI_TRUST_WORKSPACE", "true", 1);
    en::EngineConfig config;
    config.executable_path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/gemini";
    config.home_dir = home.string();
    session = en::new_gemini_session("ws-continued", ws, config);
  }
  // Each turn in the minute given: a turn in a later minute than the
  // session's first makes the command line begin a further file.
  void script(const std::string& minute) {
    std::ofstream(dir / "script.json")
        << Json{{"linger_ms", 0}, {"chat_minute", minute}, {"reply", std::string(300, 'r')},
                {"thought_parts", Json::array({"**Weighing** it"})}}
               .dump();
  }
  std::vector<fs::path> chats() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().filename().string().starts_with("session-")) out.push_back(it->path());
    return out;
  }
  uint64_t chat_bytes() const {
    uint64_t n = 0;
    for (const auto& p : chats()) n += fs::file_size(p);
    return n;
  }

  struct Turn {
    std::optional<velto::Result<std::string>> result;
    std::vector<std::string> reasoning;
    bool completed_after_reasoning = false;
  };
  Turn run(const std::string& text, const std::optional<std::string>& id) {
    Turn t;
    auto receiver = session->events->subscribe(io.get_executor());
    en::SendMessageParams params;
    params.text = text;
    if (id) {
      params.continue_session = true;
      params.session_id = id;
    }
    auto body = [&]() -> velto::awaitable<void> {
      t.result = co_await gm::run_gemini_turn(session, params, "turn-" + text);
    };
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    io.restart();
    while (!t.result) io.run_one();
    while (auto item = receiver->try_recv()) {
      if (!item->message) continue;
      if (auto* r = std::get_if<en::ReasoningDelta>(&item->message->event)) t.reasoning.push_back(r->text);
      if (std::holds_alternative<en::TurnCompleted>(item->message->event))
        t.completed_after_reasoning = !t.reasoning.empty();
    }
    return t;
  }
};

// Whether the turn's hand-back of free memory ran (it runs on the blocking
// pool once the turn has ended): waited for up to a generous bound.
bool ct_memory_returned_since(uint64_t returns) {
  for (int i = 0; i < 3000 && velto::free_memory_returns() == returns; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return velto::free_memory_returns() != returns;
}

TEST(GeminiContinuedTurn, ReadsOnlyWhatItsChildAddedUnlessTheChatChangedBehindItsBack) {
  CtRig rig;
  rig.script("2026-12-16T05-00");
  auto first = rig.run("turn 1", std::nullopt);
  ASSERT_TRUE(first.result && *first.result) << (first.result ? first.result->error() : "");
  std::optional<std::string> id;
  boost::asio::co_spawn(
      rig.io, [&]() -> velto::awaitable<void> { id = co_await gm::get_gemini_session_id(*rig.session); },
      boost::asio::detached);
  rig.io.restart();
  rig.io.run();
  ASSERT_TRUE(id);

  struct Step {
    int turn;
    std::string minute;           // a minute after the chat's first begins a further file, which the turn removes
    bool changed_behind = false;  // another writer appended a line to the chat before the turn
    uint64_t whole_reads = 0;     // chat files the turn reads whole
    bool chat_read_once = false;  // the conversation's own file among them
  };
  const std::vector<Step> steps = {
      {2, "2026-12-16T05-00", false, 1, true},  // nothing known yet of the chat
      {3, "2026-12-16T05-00", false, 0, false}, {4, "2026-12-16T05-00", false, 0, false},
      {5, "2026-12-16T05-07", false, 1, false},  // the further file only
      {6, "2026-12-16T05-07", false, 1, false}, {7, "2026-12-16T05-00", true, 1, true},
      {8, "2026-12-16T05-00", false, 0, false}, {9, "2026-12-16T05-09", false, 1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("turn " + std::to_string(step.turn));
    rig.script(step.minute);
    if (step.changed_behind) {
      auto chats = rig.chats();
      ASSERT_EQ(chats.size(), 1u);
      std::ofstream(chats.front(), std::ios::app) << R"({"$set":{"lastUpdated":"2026-12-16T05:08:00.000Z"}})" << "\n";
    }
    const uint64_t bytes_before = rig.chat_bytes();
    const uint64_t reads_before = gm::gemini_chats_read();
    const uint64_t read_bytes_before = gm::gemini_chat_bytes_read();
    const uint64_t returns_before = velto::free_memory_returns();
    auto t = rig.run("turn " + std::to_string(step.turn), id);
    ASSERT_TRUE(t.result && *t.result) << (t.result ? t.result->error() : "");
    EXPECT_EQ(**t.result, "hi from stub");
    // Its own reasoning, once, before its completion.
    EXPECT_EQ(t.reasoning, std::vector<std::string>{"Weighing: it"});
    EXPECT_TRUE(t.completed_after_reasoning);

    EXPECT_EQ(gm::gemini_chats_read() - reads_before, step.whole_reads);
    // What was added (with the few hundred bytes of a further file, gone again
    // by the end), and the conversation once where it is read whole.
    const uint64_t added = rig.chat_bytes() - bytes_before + 1024;
    EXPECT_LE(gm::gemini_chat_bytes_read() - read_bytes_before, added + (step.chat_read_once ? bytes_before : 0));
    EXPECT_EQ(rig.chats().size(), 1u) << "a further file was left";
    EXPECT_TRUE(ct_memory_returned_since(returns_before));
  }

  // Every message once, in order.
  auto loaded = gm::load_gemini_session_messages(rig.ws, *id, rig.home.string(),
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> users;
  for (const auto& m : loaded->messages)
    if (m.role == "user" && m.kind == "message") users.push_back(m.text);
  std::vector<std::string> expected;
  for (int turn = 1; turn <= 9; ++turn) expected.push_back("turn " + std::to_string(turn));
  EXPECT_EQ(users, expected);
}

}  // namespace
