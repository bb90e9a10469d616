// Finding a workspace's Gemini chats: homes, match forms, the walk, both chat
// forms, lookups by id and the delete of exactly one file.
#include "gemini/session_files.hpp"

#include "platform/environment.hpp"
#include "support/proc.hpp"
#include "support/summary_records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace velto::gemini;
namespace fs = std::filesystem;

namespace {

void gemini_sf_write(const fs::path& p, const std::string& text) {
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
    gemini_sf_write(home / "tmp" / "ws" / ".project_root", "  " + ws.string() + "\n");
    gemini_sf_write(home / "tmp" / "ws" / "chats" / "session-2026-01-01T00-00-aaaa.jsonl",
             sf_jsonl("aaaa-1", "say hi", "2026-01-03T00:00:00Z"));
    gemini_sf_write(home / "history" / "ws" / "chats" / "session-old.json", sf_json("bbbb-2", "older", "2026-01-02T00:00:00Z"));
    gemini_sf_write(home / "history" / "ws" / "chats" / "session-broken.json", "{not json");
    gemini_sf_write(home / "history" / "ws" / "session-top.json", sf_json("cccc-3", "not in chats", "2026-01-09T00:00:00Z"));
    gemini_sf_write(home / "tmp" / "ws" / "chats" / "Session-caps.json", sf_json("dddd-4", "caps", "2026-01-09T00:00:00Z"));
    // A sibling whose name begins with the workspace's name, tied through projects.json.
    gemini_sf_write(home / "projects.json", Json{{"projects", {{(dir / "proj" / "ws-other").string(), "other"}, {"/x", " "}}}}.dump());
    gemini_sf_write(home / "tmp" / "other" / "chats" / "session-o.json", sf_json("eeee-5", "other", "2026-01-09T00:00:00Z"));
    // A chat outside the home, and a link to it named like a chat of the workspace.
    gemini_sf_write(outside / "session-link.json", sf_json("ffff-6", "linked", "2026-01-09T00:00:00Z"));
    fs::create_symlink(outside / "session-link.json", home / "tmp" / "ws" / "chats" / "session-link.json");
    // A folder link that leaves the home.
    fs::create_directories(outside / "chats");
    gemini_sf_write(outside / "chats" / "session-x.json", sf_json("gggg-7", "via folder link", "2026-01-09T00:00:00Z"));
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

namespace {

// Waits until the file's last change is far enough in the past for a listing
// to remember what it read of it.
void sf_wait_settled(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double age = double(now.tv_sec - st.st_ctim.tv_sec) + double(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
    if (age > 0.25) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Listings remember each chat's summary under its file's size, modification
// time, change time and inode: any change is read again, and a removed chat is
// gone.
TEST(GeminiSessionFiles, RepeatedListingsReadOnlyChangedChatsAgain) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const fs::path chat = rig.home / "history" / "ws" / "chats" / "session-old.json";
  const struct timespec past {1700000000, 0};
  sf_set_mtime(chat, past);
  sf_wait_settled(chat);
  ASSERT_EQ(sf_title_of(rig, "bbbb-2"), "older");

  // Rewritten in place with the same size, the modification time put back:
  // only the change time tells.
  gemini_sf_write(chat, sf_json("bbbb-2", "OLDER", "2026-01-02T00:00:00Z"));
  sf_set_mtime(chat, past);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "OLDER");
  sf_wait_settled(chat);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "OLDER");

  // Another time.
  sf_set_mtime(chat, {past.tv_sec + 5, 0});
  gemini_sf_write(chat, sf_json("bbbb-2", "Older", "2026-01-02T00:00:00Z"));
  sf_set_mtime(chat, {past.tv_sec + 5, 0});
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "Older");
  sf_wait_settled(chat);

  // Another size, same time.
  gemini_sf_write(chat, sf_json("bbbb-2", "longer text", "2026-01-02T00:00:00Z"));
  sf_set_mtime(chat, {past.tv_sec + 5, 0});
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "longer text");
  sf_wait_settled(chat);

  // Replaced by another file of the same size and time.
  const fs::path other = rig.dir / "replacement.json";
  gemini_sf_write(other, sf_json("bbbb-2", "other text!", "2026-01-02T00:00:00Z"));
  ASSERT_EQ(fs::file_size(other), fs::file_size(chat));
  sf_set_mtime(other, {past.tv_sec + 5, 0});
  fs::rename(other, chat);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "other text!");

  fs::remove(chat);
  EXPECT_EQ(sf_title_of(rig, "bbbb-2"), "absent");
}

namespace {

constexpr const char* kContinuedId = "ab780627-7f6d-4055-a38e-592f72a973da";

// The chats today's command line wrote for a session whose second turn ran in
// a later minute: the first file holds the whole conversation, the later one
// only a header and the context block.
std::vector<fs::path> sf_put_continued(const GeminiHomeRig& rig) {
  const fs::path fixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/gemini";
  std::vector<fs::path> out;
  for (const char* name : {"session-2026-12-15T17-34-ab780627.jsonl", "session-2026-12-15T17-35-ab780627.jsonl"}) {
    std::ifstream in(fixtures / (std::string("continued.") + name), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << name;
    out.push_back(rig.home / "tmp" / "ws" / "chats" / name);
    gemini_sf_write(out.back(), text);
  }
  return out;
}

std::optional<GeminiSessionSummary> sf_listed(const GeminiHomeRig& rig, const std::string& id, size_t* copies) {
  auto listed = list_gemini_sessions(rig.ws, rig.home.string(), std::nullopt, sf_far());
  EXPECT_TRUE(listed);
  std::optional<GeminiSessionSummary> found;
  *copies = 0;
  if (listed)
    for (const auto& s : *listed)
      if (s.session_id == id) ++*copies, found = s;
  return found;
}

std::vector<std::string> sf_loaded_texts(const GeminiHomeRig& rig, const std::string& id) {
  auto h = load_gemini_session_messages(rig.ws, id, rig.home.string(), sf_far());
  if (!h) return {h.error()};
  std::vector<std::string> out;
  for (const auto& m : h->messages) out.push_back(m.role + ":" + m.text);
  return out;
}

}  // namespace

// A session continued in a later minute is one session: listed once (the first
// file's start and first message, the latest activity, each message counted
// once), loaded whole and deleted whole, also when the command line has
// removed one of its files itself.
TEST(GeminiSessionFiles, ASessionContinuedInALaterMinuteIsOneSession) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const auto files = sf_put_continued(rig);
  const std::vector<std::string> whole = {"user:say hi", "assistant:hi from stub", "user:say hi again",
                                          "assistant:hi from stub"};
  for (int pass = 0; pass < 2; ++pass) {  // read, then remembered
    SCOPED_TRACE(pass);
    size_t copies = 0;
    auto s = sf_listed(rig, kContinuedId, &copies);
    ASSERT_TRUE(s);
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(s->first_message, "say hi");
    EXPECT_EQ(s->message_count, 5u);  // the context block, two questions, two answers
    EXPECT_EQ(s->created_at, 1797356058824);
    EXPECT_EQ(s->updated_at, 1797356124901);
    EXPECT_EQ(s->file_size_bytes, fs::file_size(files[0]) + fs::file_size(files[1]));
    EXPECT_EQ(sf_loaded_texts(rig, kContinuedId), whole);
    for (const auto& f : files) sf_wait_settled(f);
  }
  // A further turn written to the first file is seen.
  {
    std::ofstream(files[0], std::ios::app)
        << R"({"id":"u3","timestamp":"2026-12-15T17:36:00.000Z","type":"user","content":[{"text":"third"}]})" "\n"
        << R"({"$set":{"lastUpdated":"2026-12-15T17:36:00.000Z"}})" "\n";
  }
  size_t copies = 0;
  auto s = sf_listed(rig, kContinuedId, &copies);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message_count, 6u);
  EXPECT_EQ(s->updated_at, 1797356160000);

  // The command line removed the later file itself: the answers stay the same.
  const fs::path kept = rig.dir / "later.jsonl";
  fs::copy_file(files[1], kept);
  fs::remove(files[1]);
  s = sf_listed(rig, kContinuedId, &copies);
  ASSERT_TRUE(s);
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(s->message_count, 6u);
  EXPECT_EQ(sf_loaded_texts(rig, kContinuedId).size(), 5u);
  fs::rename(kept, files[1]);

  ASSERT_TRUE(delete_gemini_session_file(rig.ws, kContinuedId, rig.home.string(), sf_far()));
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_FALSE(sf_listed(rig, kContinuedId, &copies));
  EXPECT_EQ(sf_loaded_texts(rig, kContinuedId), std::vector<std::string>{std::string("Gemini session not found: ") + kContinuedId});
  EXPECT_EQ(rig.listed_ids(), (std::vector<std::string>{"aaaa-1", "bbbb-2"}));
}

namespace {

std::string sf_fixture(const std::string& name) {
  std::ifstream in(fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/gemini" / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The daemon hands a turn's images to the command line as "@path" references
// after the user's text. The listing's title shows that message as loading
// shows it: the user's text without the references, in both chat forms.
TEST(GeminiSessionFiles, ATitleLeavesOutTheImageReferencesAsLoadingDoes) {
  GeminiHomeRig rig;
  const fs::path chats = rig.home / "tmp" / "ws" / "chats";
  // What today's command line wrote for "Look at these" with a picture of the
  // workspace and one copied in from outside: the references in
  // "displayContent", the pictures as inline data in "content".
  const std::string captured = sf_fixture("images.session-2026-12-15T22-30-035a4b58.jsonl");
  ASSERT_FALSE(captured.empty());
  const std::string captured_id = "035a4b58-52f6-410e-aa4a-d4fa179ce185";
  auto document = parse_gemini_chat_bytes("x.jsonl", captured);
  ASSERT_TRUE(document);
  Json whole = *document;
  whole["sessionId"] = "json-form";
  // An older chat that names the pictures only by reference, one of them on disk.
  const fs::path pic = rig.dir / "pic one.png";
  gemini_sf_write(pic, "png");
  const std::string ref = "@" + (rig.dir / "pic\\ one.png").string();
  Json by_reference{{"sessionId", "by-reference"},
                    {"messages", Json::array({Json{{"id", "u"},
                                                   {"type", "user"},
                                                   {"displayContent", "Compare\n\n" + ref + " @gone/away.png"},
                                                   {"content", "Compare\n\n" + ref + " @gone/away.png"}}})}};
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string id;
    std::string text;
    size_t images;
  };
  const std::vector<Case> cases = {
      {"JSON Lines of today's command line", "session-2026-12-15T22-30-035a4b58.jsonl", captured, captured_id,
       "Look at these", 2},
      {"one JSON document", "session-whole.json", whole.dump(), "json-form", "Look at these", 2},
      {"references alone", "session-ref.json", by_reference.dump(), "by-reference", "Compare", 1},
  };
  for (const auto& c : cases) gemini_sf_write(chats / c.file, c.bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_gemini_session_messages(rig.ws, c.id, rig.home.string(), sf_far());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_FALSE(loaded->messages.empty());
    const auto& first = loaded->messages.front();
    EXPECT_EQ(first.text, c.text);
    ASSERT_TRUE(first.images);
    EXPECT_EQ(first.images->size(), c.images);
    EXPECT_EQ(sf_title_of(rig, c.id), c.text);
  }
}

// What today's command line wrote for a turn "Look at these\nmail a@b.com" with
// three pictures ("in.png" and "my shot.png" of the workspace, one copied in
// from outside), continued within the same minute: the continue sets every
// message again as it was sent to the model, the first user message without
// its "displayContent" and stamped anew. That message reads the same after
// the continue as before it, in the listing and in the load.
TEST(GeminiSessionFiles, AContinuedSessionKeepsItsMessagesAsFirstRecorded) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const std::string name = "session-2026-12-16T02-45-b2c36ffc.jsonl";
  const std::string id = "b2c36ffc-1bb9-4290-ad19-058c5ac8f351";
  const std::string whole = sf_fixture("continued-same-minute." + name);
  ASSERT_FALSE(whole.empty());
  // The file as the first turn left it: up to the second header.
  const size_t second_header = whole.find("{\"sessionId\"", 1);
  ASSERT_NE(second_header, std::string::npos);
  const std::string first_turn = whole.substr(0, second_header);
  const fs::path chat = rig.home / "tmp" / "ws" / "chats" / name;
  struct Case {
    const char* name;
    const std::string& bytes;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"after the first turn", first_turn, {"user:Look at these\nmail a@b.com", "assistant:hi from stub"}},
      {"after the continue",
       whole,
       {"user:Look at these\nmail a@b.com", "assistant:hi from stub", "user:And now?", "assistant:hi from stub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_gemini_summary_memory();
    gemini_sf_write(chat, c.bytes);
    EXPECT_EQ(sf_title_of(rig, id), "Look at these\nmail a@b.com");
    auto loaded = load_gemini_session_messages(rig.ws, id, rig.home.string(), sf_far());
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::string> texts;
    for (const auto& m : loaded->messages) texts.push_back(m.role + ":" + m.text);
    EXPECT_EQ(texts, c.texts);
    ASSERT_FALSE(loaded->messages.empty());
    const auto& first = loaded->messages.front();
    EXPECT_EQ(first.timestamp, "2026-12-16T02:45:08.285Z");
    ASSERT_TRUE(first.images);
    EXPECT_EQ(first.images->size(), 3u);
    for (const auto& image : *first.images) EXPECT_TRUE(image.starts_with("data:image/png;base64,")) << image;
  }
}

// After a continued turn the further file that holds only a header and the
// context block is removed, beside the file that holds the conversation; a
// session that has nothing else keeps it, and other sessions are not touched.
// What today's command line wrote for a thinking turn continued two minutes
// later: the continue sets the answer again with its thought part in front of
// its text. The thought loads as reasoning, never as part of the answer.
TEST(GeminiSessionFiles, AThoughtStaysReasoningAfterAContinue) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const fs::path chats = rig.home / "tmp" / "ws" / "chats";
  for (const char* name : {"session-2026-12-16T08-28-fc922d41.jsonl", "session-2026-12-16T08-30-fc922d41.jsonl"}) {
    const std::string bytes = sf_fixture(std::string("thoughts-continued.") + name);
    ASSERT_FALSE(bytes.empty()) << name;
    gemini_sf_write(chats / name, bytes);
  }
  auto loaded = load_gemini_session_messages(rig.ws, "fc922d41-2119-4865-aa54-2758912fc1f7", rig.home.string(), sf_far());
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> rows;
  for (const auto& m : loaded->messages) rows.push_back(m.role + ":" + m.kind + ":" + m.text);
  EXPECT_EQ(rows, (std::vector<std::string>{"user:message:hello there", "assistant:reasoning:Thinking it over",
                                            "assistant:message:hi from stub", "user:message:again",
                                            "assistant:message:hi from stub"}));
}

TEST(GeminiSessionFiles, AContinuedSessionLosesOnlyItsStrayFile) {
  GeminiHomeRig rig;
  clear_gemini_summary_memory();
  const auto files = sf_put_continued(rig);
  auto removed = remove_stray_gemini_chat_files(rig.ws, kContinuedId, rig.home.string(), sf_far());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_EQ(sf_loaded_texts(rig, kContinuedId).size(), 4u);
  removed = remove_stray_gemini_chat_files(rig.ws, kContinuedId, rig.home.string(), sf_far());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);

  // Only the stray file is left of a session: it stays.
  const std::string stray = sf_fixture("continued.session-2026-12-15T17-35-ab780627.jsonl");
  fs::remove(files[0]);
  gemini_sf_write(files[1], stray);
  removed = remove_stray_gemini_chat_files(rig.ws, kContinuedId, rig.home.string(), sf_far());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_EQ(rig.listed_ids().size(), 3u);
}

// What the listings learnt of the chats is kept in records of the daemon's
// data folder: after a restart (the memory forgotten, the records loaded) an
// unchanged chat is not read again, a session spread over two chats included,
// and the listing is as a fresh one; a chat appended to or added while the
// daemon was down is read, one removed is left out (of the listing and of the
// records); a record cut short, damaged or in another layout is written anew
// without a wrong answer.
TEST(GeminiSessionFiles, ARestartReadsOnlyTheChatsThatChanged) {
  GeminiHomeRig rig;
  fs::remove(rig.home / "tmp" / "ws" / "chats" / "session-link.json");  // a link is never read, so never remembered
  sf_put_continued(rig);
  const fs::path chats = rig.home / "tmp" / "ws" / "chats";
  const fs::path records = rig.dir / "data" / "gemini";
  struct PutBack {
    ~PutBack() {
      use_gemini_summary_folder(std::nullopt);
      clear_gemini_summary_memory();
    }
  } put_back;
  auto listing = [&] {
    auto listed = list_gemini_sessions(rig.ws, rig.home.string(), std::nullopt, sf_far());
    EXPECT_TRUE(listed);
    std::string text;
    if (listed)
      for (const auto& s : *listed) text += to_json(s).dump() + "\n";
    return text;
  };
  // Chats are remembered once their last change is clearly past.
  auto settle = [&] {
    return velto::testing::wait_until([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      for (const auto& e : fs::recursive_directory_iterator(rig.home)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) return false;
        if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) < 300'000'000)
          return false;
      }
      return true;
    });
  };
  // A restart's listing: the chats it read, and those a fresh one reads.
  auto restarted = [&] {
    clear_gemini_summary_memory();
    uint64_t before = gemini_chats_read();
    const std::string text = listing();
    const uint64_t read = gemini_chats_read() - before;
    use_gemini_summary_folder(std::nullopt);
    clear_gemini_summary_memory();
    before = gemini_chats_read();
    EXPECT_EQ(text, listing());
    const uint64_t fresh = gemini_chats_read() - before;
    use_gemini_summary_folder(records);
    return std::make_pair(read, fresh);
  };
  auto record_files = [&] { return velto::testing::summary_record_files(records); };
  ASSERT_TRUE(settle());
  use_gemini_summary_folder(records);
  clear_gemini_summary_memory();
  EXPECT_NE(listing().find(kContinuedId), std::string::npos);
  velto::testing::expect_owner_only_summary_records(records);
  EXPECT_EQ(restarted().first, 0u);
  EXPECT_EQ(restarted().first, 0u);

  // While the daemon was down: one appended to, one added, one removed.
  const fs::path appended = chats / "session-2026-01-01T00-00-aaaa.jsonl";
  std::ofstream(appended, std::ios::binary | std::ios::app)
      << R"({"id":"u2","timestamp":"2026-01-04T00:00:00Z","type":"user","content":[{"text":"more"}]})" "\n";
  gemini_sf_write(chats / "session-new.json", sf_json("hhhh-8", "new words", "2026-01-05T00:00:00Z"));
  const fs::path removed = rig.home / "history" / "ws" / "chats" / "session-old.json";
  fs::remove(removed);
  ASSERT_TRUE(settle());
  EXPECT_EQ(restarted().first, 2u);
  for (const auto& f : record_files()) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(removed.string()), std::string::npos) << f;
  }
  EXPECT_EQ(restarted().first, 0u);

  // Every record broken alike: the chats are read as afresh, the records are
  // written anew, and the listing stays.
  auto rewrite = [](const fs::path& f, const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
      std::ifstream in(f, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    change(bytes);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> breaks{
      {"cut short", [](std::string& b) { b.pop_back(); }},
      {"damaged", [](std::string& b) { b[b.size() / 2] ^= 0x20; }},
      {"another layout", [](std::string& b) { b[b.find('\n') - 1] = '9'; }},
      {"not a record", [](std::string& b) { b = "not a record"; }},
  };
  for (const auto& [what, change] : breaks) {
    SCOPED_TRACE(what);
    for (const auto& f : record_files()) rewrite(f, change);
    const auto [read, fresh] = restarted();
    EXPECT_EQ(read, fresh);
    EXPECT_EQ(restarted().first, 0u);
  }
  // Every record replaced by a folder: read as afresh once, then each is a
  // record again (the folder replaced).
  const auto files = record_files();
  for (const auto& f : files) {
    fs::remove(f);
    fs::create_directories(f / "inside");
  }
  const auto [read, fresh] = restarted();
  EXPECT_EQ(read, fresh);
  EXPECT_EQ(restarted().first, 0u);
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f))) << f;
}

// One changed chat among many workspaces, most of them without chats of their
// own: one walk of the Gemini folders serves every workspace, the chat is read
// once, and only the workspace that holds it decides its chats again; every
// other workspace is handed its listing as it was.
TEST(GeminiSessionFiles, OneChangedChatIsDecidedForItsWorkspaceOnly) {
  velto::testing::TempDir dir("velto-gemini-many");
  const fs::path home = dir / "gh" / ".gemini";
  std::vector<fs::path> workspaces;
  for (int w = 0; w < 32; ++w) {
    workspaces.push_back(dir / ("ws" + std::to_string(w)));
    fs::create_directories(workspaces.back());
  }
  // Workspace 0 holds five chats, workspace 1 three (one through projects.json); the rest none.
  std::vector<fs::path> chats;
  for (int c = 0; c < 5; ++c) {
    chats.push_back(home / "tmp" / "a" / "chats" / ("session-a" + std::to_string(c) + ".jsonl"));
    gemini_sf_write(chats.back(), sf_jsonl("a-" + std::to_string(c), "words " + std::to_string(c), "2026-01-03T00:00:00Z"));
  }
  gemini_sf_write(home / "tmp" / "a" / ".project_root", workspaces[0].string());
  for (int c = 0; c < 3; ++c)
    gemini_sf_write(home / "tmp" / "b" / "chats" / ("session-b" + std::to_string(c) + ".json"),
             sf_json("b-" + std::to_string(c), "other " + std::to_string(c), "2026-01-02T00:00:00Z"));
  gemini_sf_write(home / "projects.json", Json{{"projects", {{workspaces[1].string(), "b"}}}}.dump());
  for (const auto& c : chats) sf_wait_settled(c);
  sf_wait_settled(home / "tmp" / "b" / "chats" / "session-b2.json");
  clear_gemini_summary_memory();

  auto list_all = [&] {
    std::vector<SharedGeminiSummaries> out;
    for (const auto& w : workspaces) {
      auto listed = list_gemini_sessions_shared(w, home.string(), std::nullopt, sf_far());
      EXPECT_TRUE(listed) << (listed ? "" : listed.error());
      out.push_back(listed ? *listed : nullptr);
    }
    return out;
  };
  struct Counts {
    uint64_t walks, decided, read;
  };
  auto counts = [] { return Counts{gemini_folder_walks(), gemini_chats_decided(), gemini_chats_read()}; };

  const Counts cold = counts();
  const auto first = list_all();
  Counts now = counts();
  EXPECT_EQ(now.walks - cold.walks, 1u) << "one walk serves every workspace";
  EXPECT_EQ(now.decided - cold.decided, 8u);
  EXPECT_EQ(now.read - cold.read, 8u);
  ASSERT_EQ(first[0]->size(), 5u);
  ASSERT_EQ(first[1]->size(), 3u);
  for (size_t w = 2; w < first.size(); ++w) EXPECT_TRUE(first[w]->empty());

  // Unchanged: nothing walked, decided or read; the same answers.
  Counts before = counts();
  auto again = list_all();
  now = counts();
  EXPECT_EQ(now.walks, before.walks);
  EXPECT_EQ(now.decided, before.decided);
  EXPECT_EQ(now.read, before.read);
  for (size_t w = 0; w < again.size(); ++w) EXPECT_EQ(again[w], first[w]) << "workspace " << w;

  // One message appended to one chat of workspace 0.
  std::ofstream(chats[2], std::ios::app)
      << Json{{"id", "u2"}, {"timestamp", "2026-01-04T00:00:00Z"}, {"type", "user"},
              {"content", Json::array({Json{{"text", "one more"}}})}}
             .dump()
      << "\n";
  before = counts();
  auto changed = list_all();
  now = counts();
  EXPECT_EQ(now.walks - before.walks, 1u);
  EXPECT_EQ(now.read - before.read, 1u) << "only the changed chat is read";
  EXPECT_EQ(now.decided - before.decided, 5u) << "only the chats of the workspace that holds it are decided";
  EXPECT_NE(changed[0], first[0]);
  for (size_t w = 1; w < changed.size(); ++w) EXPECT_EQ(changed[w], first[w]) << "workspace " << w;
  ASSERT_EQ(changed[0]->size(), 5u);
  bool seen = false;
  for (const auto& s : *changed[0])
    if (s.session_id == "a-2") {
      seen = true;
      EXPECT_EQ(s.message_count, (*std::find_if(first[0]->begin(), first[0]->end(), [](const auto& x) {
                                   return x.session_id == "a-2";
                                 })).message_count + 1);
    }
  EXPECT_TRUE(seen);
}
