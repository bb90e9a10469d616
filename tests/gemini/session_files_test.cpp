// Finding a workspace's Gemini chats: homes, match forms, the walk, both chat
// forms, lookups by id and the delete of exactly one file.
#include "gemini/session_files.hpp"

#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

using namespace velto::gemini;
namespace fs = std::filesystem;

namespace {

void sf_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string sf_jsonl(const std::string& id, const std::string& text, const std::string& updated) {
  std::string out;
  out += Json{{"sessionId", id}, {"projectHash", "0"}, {"startTime", "2026-01-01T00:00:00Z"},
              {"lastUpdated", "2026-01-01T00:00:00Z"}, {"kind", "main"}}
             .dump() +
         "\n";
  out += R"({"$set":{"messages":[{"id":"ctx","type":"user","content":[{"text":"<session_context>\nx\n</session_context>"}]}]}})"
         "\n";
  out += Json{{"id", "u1"}, {"timestamp", "2026-01-01T00:00:01Z"}, {"type", "user"}, {"content", Json::array({Json{{"text", text}}})}}
             .dump() +
         "\n";
  out += Json{{"$set", {{"lastUpdated", updated}}}}.dump() + "\n";
  out += R"({"id":"g1","timestamp":"2026-01-01T00:00:02Z","type":"gemini","content":"first","thoughts":[]})" "\n";
  // The same message written again (as the command line rewrites one that grew).
  out += R"({"id":"g1","timestamp":"2026-01-01T00:00:02Z","type":"gemini","content":"hi from stub","thoughts":[],"tokens":{"input":100,"output":5,"cached":0}})" "\n";
  out += R"({"$set":{"summary":"hi"})" "\n";  // cut short by a writer
  return out;
}

std::string sf_json(const std::string& id, const std::string& text, const std::string& updated) {
  return Json{{"sessionId", id},
              {"startTime", "2026-01-01T00:00:00Z"},
              {"lastUpdated", updated},
              {"messages", Json::array({Json{{"id", "u"}, {"type", "user"}, {"content", text}},
                                        Json{{"id", "g"}, {"type", "gemini"}, {"content", "answer"}}})}}
      .dump();
}

auto sf_far() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

// A Gemini home with chats of a workspace in both forms, of a sibling folder,
// and a link named like a chat.
struct GeminiHomeRig {
  velto::testing::TempDir dir{"velto-gemini-home"};
  fs::path home = dir / "gh" / ".gemini";
  fs::path ws = dir / "proj" / "ws";
  fs::path outside = dir / "outside";

  GeminiHomeRig() {
    fs::create_directories(ws);
    fs::create_directories(dir / "proj" / "ws-other");
    sf_write(home / "tmp" / "ws" / ".project_root", "  " + ws.string() + "\n");
    sf_write(home / "tmp" / "ws" / "chats" / "session-2026-01-01T00-00-aaaa.jsonl",
             sf_jsonl("aaaa-1", "say hi", "2026-01-03T00:00:00Z"));
    sf_write(home / "history" / "ws" / "chats" / "session-old.json", sf_json("bbbb-2", "older", "2026-01-02T00:00:00Z"));
    sf_write(home / "history" / "ws" / "chats" / "session-broken.json", "{not json");
    sf_write(home / "history" / "ws" / "session-top.json", sf_json("cccc-3", "not in chats", "2026-01-09T00:00:00Z"));
    sf_write(home / "tmp" / "ws" / "chats" / "Session-caps.json", sf_json("dddd-4", "caps", "2026-01-09T00:00:00Z"));
    // A sibling whose name begins with the workspace's name, tied through projects.json.
    sf_write(home / "projects.json", Json{{"projects", {{(dir / "proj" / "ws-other").string(), "other"}, {"/x", " "}}}}.dump());
    sf_write(home / "tmp" / "other" / "chats" / "session-o.json", sf_json("eeee-5", "other", "2026-01-09T00:00:00Z"));
    // A chat outside the home, and a link to it named like a chat of the workspace.
    sf_write(outside / "session-link.json", sf_json("ffff-6", "linked", "2026-01-09T00:00:00Z"));
    fs::create_symlink(outside / "session-link.json", home / "tmp" / "ws" / "chats" / "session-link.json");
    // A folder link that leaves the home.
    fs::create_directories(outside / "chats");
    sf_write(outside / "chats" / "session-x.json", sf_json("gggg-7", "via folder link", "2026-01-09T00:00:00Z"));
    fs::create_directory_symlink(outside, home / "tmp" / "ws" / "sub");
  }

  std::vector<std::string> listed_ids(std::optional<uint32_t> limit = std::nullopt) const {
    auto listed = list_gemini_sessions(ws, home.string(), limit, sf_far());
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::vector<std::string> ids;
    if (listed)
      for (const auto& s : *listed) ids.push_back(s.session_id);
    return ids;
  }
};

}  // namespace

TEST(GeminiSessionFiles, MatchFormsAndContainment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalize_gemini_match_path("   "), V{});
  EXPECT_EQ(normalize_gemini_match_path("/"), (V{"/", "/private/"}));
  EXPECT_EQ(normalize_gemini_match_path("C:\\Users\\a\\"), (V{"C:/Users/a", "c:/Users/a", "c:/users/a"}));
  EXPECT_EQ(normalize_gemini_match_path("//?/UNC/srv/Share"), (V{"//srv/Share", "//srv/share", "/private//srv/Share"}));
  EXPECT_EQ(normalize_gemini_match_path("/private/var/x"), (V{"/private/var/x", "/var/x"}));
  auto ws = normalize_gemini_match_path("/home/u/ws");
  struct Case {
    const char* root;
    bool match;
  };
  for (const Case& c : {Case{"/home/u/ws", true}, Case{"/home/u", true}, Case{"/home/u/ws/sub", true},
                        Case{"/home/u/ws-other", false}, Case{"/HOME/u/ws", false}, Case{"/private/home/u/ws", true},
                        Case{"\\home\\u\\ws\\", true}})
    EXPECT_EQ(gemini_root_matches(normalize_gemini_match_path(c.root), ws), c.match) << c.root;
  EXPECT_TRUE(gemini_root_matches(normalize_gemini_match_path("//?/C:/Work"), normalize_gemini_match_path("c:\\work")));
}

TEST(GeminiSessionFiles, HomesOfTodaysCommandLine) {
  const fs::path user = "/u";
  auto none = gemini_home_paths(std::nullopt, user);
  if (!velto::platform::env_get("GEMINI_CLI_HOME")) {
    EXPECT_EQ(none.lookup_homes, std::vector<fs::path>{"/u/.gemini"});
    EXPECT_FALSE(none.cli_home);
    EXPECT_EQ(none.settings_dir, "/u/.gemini");
  }
  auto dot = gemini_home_paths(" /g/.gemini/ ", user);
  EXPECT_EQ(dot.lookup_homes, std::vector<fs::path>{"/g/.gemini"});
  EXPECT_EQ(dot.cli_home, fs::path("/g"));
  EXPECT_EQ(dot.settings_dir, "/g/.gemini");
  auto plain = gemini_home_paths("/g/home", user);
  EXPECT_EQ(plain.lookup_homes, (std::vector<fs::path>{"/g/home", "/g/home/.gemini"}));
  EXPECT_EQ(plain.cli_home, fs::path("/g/home"));
  EXPECT_EQ(plain.settings_dir, "/g/home/.gemini");
}

TEST(GeminiSessionFiles, ListsBothChatFormsOfTheWorkspaceOnly) {
  GeminiHomeRig rig;
  // Newest first; the broken file, a chat outside "chats", a capitalised
  // name, a sibling's chat and everything behind a link are left out.
  EXPECT_EQ(rig.listed_ids(), (std::vector<std::string>{"aaaa-1", "bbbb-2"}));
  EXPECT_EQ(rig.listed_ids(1), std::vector<std::string>{"aaaa-1"});
  auto listed = list_gemini_sessions(rig.ws, rig.home.string(), std::nullopt, sf_far());
  ASSERT_TRUE(listed);
  const auto& first = (*listed)[0];
  EXPECT_EQ(first.first_message, "say hi");  // the injected context is not the title
  EXPECT_EQ(first.message_count, 3u);
  EXPECT_EQ(first.created_at, 1767225600000);
  EXPECT_EQ(first.updated_at, 1767398400000);
  // A blank workspace path lists nothing; a passed deadline is the scan's time-out.
  EXPECT_TRUE(list_gemini_sessions("", rig.home.string(), std::nullopt, sf_far())->empty());
  auto late = list_gemini_sessions(rig.ws, rig.home.string(), std::nullopt, std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kGeminiScanTimedOut);
}

TEST(GeminiSessionFiles, LoadsJsonLinesChatWithTheLastVersionOfEachMessage) {
  GeminiHomeRig rig;
  auto h = load_gemini_session_messages(rig.ws, " aaaa-1 ", rig.home.string(), sf_far());
  ASSERT_TRUE(h) << h.error();
  auto j = to_json(*h);
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][0]["text"], "say hi");
  EXPECT_EQ(j["messages"][1]["text"], "hi from stub");
  EXPECT_EQ(j["usage"]["inputTokens"], 100);
  EXPECT_EQ(load_gemini_session_messages(rig.ws, "ffff-6", rig.home.string(), sf_far()).error(),
            "Gemini session not found: ffff-6");
}

TEST(GeminiSessionFiles, SessionIdsThatCouldLeaveOneFileAreRefused) {
  for (const char* id : {"", "  ", ".", "a..b", "../x", "a/b", "a\\b", "-rf"})
    EXPECT_EQ(validate_gemini_session_id(id).error(), kInvalidGeminiSessionId) << id;
  EXPECT_EQ(validate_gemini_session_id(std::string("a\0b", 3)).error(), kInvalidGeminiSessionId);
  EXPECT_EQ(*validate_gemini_session_id(" .abc. "), ".abc.");
}

TEST(GeminiSessionFiles, DeleteRemovesExactlyOneRegularFile) {
  GeminiHomeRig rig;
  const fs::path link = rig.home / "tmp" / "ws" / "chats" / "session-link.json";
  EXPECT_EQ(delete_gemini_session_file(rig.ws, "ffff-6", rig.home.string(), sf_far()).error(),
            "[SESSION_NOT_FOUND] Gemini session file not found: ffff-6");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(rig.outside / "session-link.json"));
  ASSERT_TRUE(delete_gemini_session_file(rig.ws, "bbbb-2", rig.home.string(), sf_far()));
  EXPECT_FALSE(fs::exists(rig.home / "history" / "ws" / "chats" / "session-old.json"));
  EXPECT_EQ(rig.listed_ids(), std::vector<std::string>{"aaaa-1"});
  EXPECT_TRUE(fs::exists(rig.outside / "chats" / "session-x.json"));
}

namespace {

std::string sf_title_of(const GeminiHomeRig& rig, const std::string& id) {
  auto listed = list_gemini_sessions(rig.ws, rig.home.string(), std::nullopt, sf_far());
  if (!listed) return "error: " + listed.error();
  for (const auto& s : *listed)
    if (s.session_id == id) return s.first_message;
  return "absent";
}

void sf_set_mtime(const fs::path& p, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

// Listings remember each chat's summary under its file's size, time and inode:
// a chat that keeps all three is not read again, any change is, and a removed
// chat is gone.
TEST(GeminiSessionFiles, RepeatedListingsReadOnlyChangedChatsAgain) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const fs::path chat = rig.home / "history" / "ws" / "chats" / "session-old.json";
  const struct timespec past {1700000000, 0};
  sf_set_mtime(chat, past);
  ASSERT_EQ(sf_title_of(rig, "bbbb-2"), "older");

  // Rewritten in place with the same size and time: the signature holds.
  sf_write(chat, sf_json("bbbb-2", "OLDER", "2026-01-02T00:00:00Z"));
  sf_set_mtime(chat, past);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "older");

  // Another time.
  sf_set_mtime(chat, {past.tv_sec + 5, 0});
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "OLDER");

  // Another size, same time.
  sf_write(chat, sf_json("bbbb-2", "longer text", "2026-01-02T00:00:00Z"));
  sf_set_mtime(chat, {past.tv_sec + 5, 0});
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "longer text");

  // Replaced by another file of the same size and time: only the inode tells.
  const fs::path other = rig.dir / "replacement.json";
  sf_write(other, sf_json("bbbb-2", "other text!", "2026-01-02T00:00:00Z"));
  ASSERT_EQ(fs::file_size(other), fs::file_size(chat));
  sf_set_mtime(other, {past.tv_sec + 5, 0});
  fs::rename(other, chat);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "other text!");

  fs::remove(chat);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "absent");
}
