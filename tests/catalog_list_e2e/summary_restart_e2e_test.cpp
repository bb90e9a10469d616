// A daemon started again over the same data folder: its first listings read
// only the Codex rollouts and Gemini chats that changed while it was down, and
// answer byte for byte as the daemon before it did.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Bytes this process has read so far ("rchar" of /proc/<pid>/io).
uint64_t sre_bytes_read(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar for " << pid;
  return 0;
}

class SummaryRestartE2e : public ::testing::Test {
 protected:
  TempDir dir_{"velto-summary-restart"};
  fs::path ws1_ = dir_.path() / "ws1", ws2_ = dir_.path() / "ws2";
  fs::path codex_ = dir_.path() / "codex", gemini_ = dir_.path() / "gh" / ".gemini";
  fs::path data_ = dir_.path() / "data";
  std::string workspaces_;
  uint64_t history_ = 0;  // bytes of the rollouts and chats

  void SetUp() override {
    fs::create_directories(ws1_);
    fs::create_directories(ws2_);
    Json list = Json::array();
    list.push_back({{"id", "w1"}, {"name", "one"}, {"path", ws1_.string()}, {"settings", Json::object()}});
    list.push_back({{"id", "w2"}, {"name", "two"}, {"path", ws2_.string()}, {"settings", Json::object()}});
    workspaces_ = list.dump();
    write_file(gemini_ / "projects.json", Json{{"projects", {{ws1_.string(), "proj"}}}}.dump());
    for (int i = 0; i < 24; ++i) rollout("r" + std::to_string(i), i % 3 == 2 ? ws2_ : ws1_, i);
    for (int i = 0; i < 6; ++i) chat("g" + std::to_string(i), i);
  }

  fs::path rollout_path(const std::string& id) const {
    return codex_ / "sessions/2025/05/01" / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl");
  }
  // A rollout of about 160 KB, most of it reasoning the listing takes nothing from.
  void rollout(const std::string& id, const fs::path& cwd, int minute) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-05-01T10:%02d:00Z", minute);
    std::string text =
        Json{{"timestamp", ts},
             {"type", "session_meta"},
             {"payload", {{"id", id}, {"cwd", cwd.string()}, {"originator", "codex_cli_rs"}, {"model_provider", "openai"}}}}
            .dump() +
        "\n" +
        Json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "task " + id}}}}
            .dump() +
        "\n";
    for (int k = 0; k < 4; ++k) text += padding(ts);
    write_file(rollout_path(id), text);
    history_ += text.size();
  }
  static std::string padding(const char* ts) {
    return Json{{"timestamp", ts},
                {"type", "response_item"},
                {"payload", {{"type", "reasoning"}, {"summary", Json::array()}, {"content", std::string(40000, 'x')}}}}
               .dump() +
           "\n";
  }
  fs::path chat_path(const std::string& id) const { return gemini_ / "tmp/proj/chats" / ("session-" + id + ".json"); }
  // A chat of about 100 KB.
  void chat(const std::string& id, int day) {
    const std::string when = "2026-01-0" + std::to_string(day + 1) + "T00:00:00Z";
    const std::string text =
        Json{{"sessionId", id},
             {"startTime", when},
             {"lastUpdated", when},
             {"messages", Json::array({Json{{"id", "u"}, {"type", "user"}, {"content", "gemini " + id}},
                                       Json{{"id", "g"}, {"type", "gemini"}, {"content", std::string(100000, 'y')}}})}}
            .dump();
    write_file(chat_path(id), text);
    history_ += text.size();
  }

  // Waits until every change made to the history is clearly past: a chat
  // changed in the last moments is read again rather than remembered.
  bool settled() const {
    return wait_until([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "gh")) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) return false;
        if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) < 300'000'000)
          return false;
      }
      return true;
    });
  }

  std::unique_ptr<Daemon> start(const fs::path& data) {
    DaemonConfig config;
    config.env["CODEX_HOME"] = codex_.string();
    config.env["CLAUDE_HOME"] = (dir_.path() / "claude").string();
    config.env["GEMINI_CLI_HOME"] = gemini_.string();
    fs::create_directories(data);
    if (!fs::exists(data / "workspaces.json")) write_file(data / "workspaces.json", workspaces_);
    config.raw_args =
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", data.string(), "--token", "test-token"};
    return Daemon::start(config);
  }

  // The first listings a client asks for, as the daemon answers them, and the
  // bytes the daemon read for them.
  std::pair<std::string, uint64_t> first_listings(Daemon& daemon) {
    auto client = daemon.connect_control();
    const uint64_t before = sre_bytes_read(daemon.pid());
    std::string out;
    auto ask = [&](const std::string& method, const Json& params) {
      out += method + " " + params.dump() + "\n" + client->call_result(method, params).dump() + "\n";
    };
    ask("list_global_codex_sessions", {{"query", {{"status", "all"}}}, {"limit", 50}});
    for (const char* w : {"w1", "w2"}) {
      ask("list_workspace_sessions", {{"workspaceId", w}});
      for (const char* engine : {"codex", "gemini"})
        ask("list_workspace_sessions", {{"workspaceId", w}, {"query", {{"engine", engine}}}});
    }
    for (const auto& w : {ws1_, ws2_}) ask("list_gemini_sessions", {{"workspacePath", w.string()}});
    const uint64_t read = sre_bytes_read(daemon.pid()) - before;
    client->close();
    return {out, read};
  }
};

TEST_F(SummaryRestartE2e, AFirstListingAfterARestartReadsWhatChangedWhileTheDaemonWasDown) {
  ASSERT_TRUE(settled());
  auto first = start(data_);
  const auto [cold, cold_read] = first_listings(*first);
  first->stop();
  ASSERT_NE(cold.find("task r23"), std::string::npos) << cold;
  ASSERT_NE(cold.find("gemini g5"), std::string::npos) << cold;
  EXPECT_GT(cold_read, history_) << "the cold listings read the history";

  // Started again: nothing changed, nothing is read of the history.
  auto second = start(data_);
  const auto [again, again_read] = first_listings(*second);
  second->stop();
  EXPECT_EQ(again, cold);
  EXPECT_LT(again_read, history_ / 50);

  // While it was down: a rollout and a chat appended to, a rollout and a
  // chat added, one of each removed.
  std::string appended;
  for (int k = 0; k < 2; ++k) appended += padding("2025-05-01T11:00:00Z");
  appended += Json{{"timestamp", "2025-05-01T11:00:01Z"},
                   {"type", "event_msg"},
                   {"payload", {{"type", "token_count"},
                                {"info", {{"total_token_usage", {{"input_tokens", 9}, {"output_tokens", 4}}}}}}}}
                  .dump() +
              "\n";
  std::ofstream(rollout_path("r3"), std::ios::binary | std::ios::app) << appended;
  rollout("r-new", ws1_, 59);
  fs::remove(rollout_path("r5"));
  chat("g1", 8);  // rewritten whole, as the command line writes a JSON chat
  chat("g-new", 7);
  fs::remove(chat_path("g2"));
  const uint64_t changed = fs::file_size(rollout_path("r3")) + fs::file_size(rollout_path("r-new")) +
                           fs::file_size(chat_path("g1")) + fs::file_size(chat_path("g-new"));
  ASSERT_TRUE(settled());
  auto third = start(data_);
  const auto [changed_listings, changed_read] = first_listings(*third);
  third->stop();
  EXPECT_GE(changed_read, changed);
  EXPECT_LT(changed_read, changed + history_ / 50);
  // As a daemon that never saw the history answers.
  auto fresh = start(dir_.path() / "fresh-data");
  const auto [fresh_listings, fresh_read] = first_listings(*fresh);
  fresh->stop();
  EXPECT_EQ(changed_listings, fresh_listings);
  EXPECT_NE(changed_listings.find("task r-new"), std::string::npos);
  EXPECT_EQ(changed_listings.find("task r5"), std::string::npos);
  EXPECT_EQ(changed_listings.find("gemini g2"), std::string::npos);
  EXPECT_GT(fresh_read, changed_read);
}

}  // namespace
