// The Codex rollouts that follow a moved folder: what changes in them, what
// stays byte for byte, and what is not read at all.
#include "local_codex/rollout_move.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velto::local_codex::move_codex_rollout_folders;
using velto::local_codex::RolloutMoveScope;

struct RmDir {
  fs::path path;
  RmDir() {
    char pattern[] = "/tmp/velto-rollout-move-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~RmDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string rm_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void rm_write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// A rollout's name for a thread begun at `when` (UTC).
std::string rm_name(std::chrono::system_clock::time_point when, const std::string& id) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  return std::string("rollout-") + stamp + "-" + id + ".jsonl";
}

std::string rm_meta(const std::string& id, const std::string& cwd, const Json& extra = Json::object()) {
  Json payload{{"id", id}, {"cwd", cwd}};
  payload.update(extra);
  return Json{{"type", "session_meta"}, {"payload", payload}}.dump() + "\n";
}

uint64_t rm_bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

TEST(RolloutMove, MovesTheFoldersThreadsAloneKeepingTheRestOfEveryByte) {
  RmDir dir;
  const fs::path sessions = dir.path / "sessions";
  const auto now = std::chrono::system_clock::now();
  const std::string before = "/w/old", after = "/w/new-name";
  // The worktree's thread: its last line has no line feed, its mode is its own.
  const std::string own_id = "11111111-0000-7000-8000-000000000001";
  const fs::path own = sessions / "2026/12/17" / rm_name(now, own_id);
  const std::string context = R"({"type":"turn_context","payload":{"cwd":"/w/old/sub","model":"m"}})";
  rm_write(own, rm_meta(own_id, before) + context + "\n" + R"({"type":"event_msg","payload":{"text":"/w/old"}})",
           0640);
  // A fork of it in another folder reads it up to its end (its payload's keys
  // in another order than codex's: `cwd` before the fork's marker).
  const std::string fork_id = "11111111-0000-7000-8000-000000000002";
  const uint64_t end = fs::file_size(own);
  const fs::path fork = sessions / "2026/12/17" / rm_name(now, fork_id);
  rm_write(fork, rm_meta(fork_id, "/elsewhere",
                         {{"forked_from_id", own_id},
                          {"history_base", {{"thread_id", own_id}, {"end_byte_offset", end}}}}));
  // A thread of the former folder begun days before the worktree's folder was
  // made belongs to an earlier folder of that name: not read, not changed.
  const std::string old_id = "11111111-0000-7000-8000-000000000003";
  const fs::path earlier = sessions / "2026/12/10" / rm_name(now - std::chrono::hours(24 * 7), old_id);
  rm_write(earlier, rm_meta(old_id, before));
  // Other folders' threads with long first lines, in codex's order, are read
  // only up to their folder.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "22222222-0000-7000-8000-00000000000" + std::to_string(i);
    const fs::path p = sessions / "2026/12/17" / rm_name(now, id);
    rm_write(p, R"({"timestamp":"2026-12-17T00:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                    R"(","timestamp":"2026-12-17T00:00:00.000Z","cwd":"/other/)" + std::to_string(i) +
                    R"(","base_instructions":{"text":")" + std::string(1 << 20, 'i') + "\"}}}\n");
  }
  const std::string own_before = rm_read(own), earlier_before = rm_read(earlier);

  RolloutMoveScope scope;
  scope.begun_after = now - std::chrono::minutes(5);
  const uint64_t read_before = rm_bytes_read();
  ASSERT_TRUE(move_codex_rollout_folders({sessions}, {{before, after}}, scope));
  const uint64_t read = rm_bytes_read() - read_before;

  // The worktree's rollout: only its folders changed, its last line still
  // without a line feed, its mode kept.
  std::string expected = own_before;
  expected.replace(expected.find("\"cwd\":\"/w/old\""), 14, "\"cwd\":\"/w/new-name\"");
  expected.replace(expected.find("\"cwd\":\"/w/old/sub\""), 18, "\"cwd\":\"/w/new-name/sub\"");
  EXPECT_EQ(rm_read(own), expected);
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The fork's offset follows the lines that grew.
  Json fork_meta = Json::parse(rm_read(fork));
  EXPECT_EQ(fork_meta["payload"]["history_base"]["end_byte_offset"], fs::file_size(own));
  EXPECT_EQ(fork_meta["payload"]["cwd"], "/elsewhere");
  EXPECT_EQ(rm_read(earlier), earlier_before);
  // 8 MiB of other threads' first lines, read a few KiB each.
  EXPECT_LT(read, 256u << 10) << read << " bytes read";
}

// A worktree's folder moves again and again (A renamed, then B to B2, then B2
// to B3): what an earlier move read of a rollout's head is not taken for the
// file a later move, or another writer, put in its place, so B's threads
// follow every rename.
TEST(RolloutMove, ARolloutFollowsEveryMoveOfItsFolder) {
  RmDir dir;
  const fs::path sessions = dir.path / "sessions";
  const auto now = std::chrono::system_clock::now();
  // Heads in codex's order and longer than a first read, as codex writes them:
  // each read only up to its folder while that folder stays.
  auto head = [](const std::string& id, const std::string& cwd) {
    return R"({"timestamp":"2026-12-17T00:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
           R"(","timestamp":"2026-12-17T00:00:00.000Z","cwd":")" + cwd + R"(","base_instructions":{"text":")" +
           std::string(4096, 'i') + "\"}}}\n" + R"({"type":"turn_context","payload":{"cwd":")" + cwd + "\"}}\n";
  };
  const fs::path a = sessions / "2026/12/17" / rm_name(now, "33333333-0000-7000-8000-00000000000a");
  const fs::path b = sessions / "2026/12/17" / rm_name(now, "33333333-0000-7000-8000-00000000000b");
  rm_write(a, head("33333333-0000-7000-8000-00000000000a", "/w/A"));
  rm_write(b, head("33333333-0000-7000-8000-00000000000b", "/w/B"));
  const std::pair<std::string, std::string> moves[] = {{"/w/A", "/w/A2"}, {"/w/B", "/w/B2"}, {"/w/B2", "/w/B3"}};
  for (const auto& move : moves) {
    SCOPED_TRACE(move.first + " -> " + move.second);
    ASSERT_TRUE(move_codex_rollout_folders({sessions}, {move}));
  }
  EXPECT_EQ(rm_read(a), head("33333333-0000-7000-8000-00000000000a", "/w/A2"));
  EXPECT_EQ(rm_read(b), head("33333333-0000-7000-8000-00000000000b", "/w/B3"));
  // And back: each file is read as it is now.
  ASSERT_TRUE(move_codex_rollout_folders({sessions}, {{"/w/B3", "/w/B"}}));
  EXPECT_EQ(rm_read(b), head("33333333-0000-7000-8000-00000000000b", "/w/B"));
  // Another writer puts a file of another folder in B's place (written beside
  // it, then renamed over it) after a move read B's head: a move of that
  // other folder reads the new file.
  ASSERT_TRUE(move_codex_rollout_folders({sessions}, {{"/w/A2", "/w/A3"}}));
  rm_write(b.string() + ".new", head("33333333-0000-7000-8000-00000000000b", "/w/C"));
  fs::rename(b.string() + ".new", b);
  ASSERT_TRUE(move_codex_rollout_folders({sessions}, {{"/w/C", "/w/C2"}}));
  EXPECT_EQ(rm_read(b), head("33333333-0000-7000-8000-00000000000b", "/w/C2"));
  EXPECT_EQ(rm_read(a), head("33333333-0000-7000-8000-00000000000a", "/w/A3"));
}

}  // namespace
