// The Claude session history methods over the line protocol, against the
// built daemon and a generated Claude home: listing with summaries and
// subagents, loading with deferred images and hydrating one, forking whole and
// up to a message, deleting (links are never followed), and which sessions
// belong to which workspace.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Mirrors the naming of project folders: each character of the path gives one output byte, ASCII
// letters and digits as they are and the rest as '-'. UTF-8 continuation bytes (10xxxxxx) are
// skipped, so a character of several bytes yields a single dash from its lead byte: "/tmp/é_1"
// becomes "-tmp---1". If this differed from the daemon's own encoding, the fixtures would land in
// folders it does not search.
std::string chist_encode(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if ((c & 0xC0) == 0x80) continue;
    out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  }
  return out;
}

// Ends every record with a line feed, the last one too, so further raw or generated lines can be
// appended directly to the result.
std::string chist_lines(const std::vector<Json>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}

// `content` is either a plain string or an array of blocks; both shapes occur in the transcripts
// below. The session id is fixed to "s1" whatever file the record goes into, which lets the fork
// test see that the id was rewritten.
Json chist_user(const std::string& uuid, const std::string& ts, Json content, const std::string& cwd) {
  return {{"type", "user"}, {"uuid", uuid}, {"timestamp", ts}, {"cwd", cwd}, {"sessionId", "s1"},
          {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}

// getline drops the line feed, so a last line with one and a last line without one read the same.
// Blank lines in the middle are kept as empty strings, which keeps the indexes equal to positions
// in the file.
std::vector<std::string> chist_read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One daemon, one connection and one set of transcripts serve all tests of the suite, so files a
// test adds or removes are seen by the tests after it. A new test that writes into `own_` should
// use session names of its own and leave s1 to s5 as they are.
class ClaudeHistoryE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Daemon> daemon_;
  static inline std::unique_ptr<Client> client_;
  // `own_` and `foreign_` are the project folders that belong to `ws_` and `other_`. The
  // workspaces themselves stay empty; the transcripts are written under the daemon's home.
  static inline fs::path ws_, other_, projects_, own_, foreign_;
  // `s1_before_` is the exact text written for s1. The listing is compared with its size, and the
  // fork test with its bytes, to show that the source file did not change.
  static inline std::string big_image_, small_image_, s1_before_;

  // Runs once before the first test of the suite. The paths depend on the daemon's root and home,
  // so the daemon has to be started before they are set.
  static void SetUpTestSuite() {
    daemon_ = Daemon::start();
    client_ = daemon_->connect_control();
    ws_ = daemon_->root() / "ws";
    other_ = daemon_->root() / "other";
    fs::create_directories(ws_);
    fs::create_directories(other_);
    projects_ = daemon_->home() / ".claude" / "projects";
    own_ = projects_ / chist_encode(ws_.string());
    foreign_ = projects_ / chist_encode(other_.string());
    fs::create_directories(own_);
    fs::create_directories(foreign_);
    const std::string w = ws_.string();
    // 300000 base64 characters stand for 300000 / 4 * 3 = 225000 bytes, the size expected later
    // for the deferred image. The length is a multiple of four, so no padding is needed.
    big_image_ = std::string(300000, 'A');
    small_image_ = "iVBORw0KGgo=";

    // s1: text, reasoning, a tool call and its result, images above and below
    // the inline limit, hidden, malformed and truncated lines.
    std::string s1 = chist_lines({
        chist_user("u1", "2024-05-01T10:00:00Z", "Hello there", w),
        {{"type", "file-history-snapshot"}, {"timestamp", "2024-06-01T00:00:00Z"}},
        {{"type", "assistant"},
         {"uuid", "a1"},
         {"timestamp", "2024-05-01T10:00:05Z"},
         {"sessionId", "s1"},
         {"message",
          {{"role", "assistant"},
           {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}},
           {"content",
            Json::array({{{"type", "thinking"}, {"thinking", "pondering"}},
                         {{"type", "text"}, {"text", "Answer"}},
                         {{"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}}}},
        chist_user("u2", "2024-05-01T10:00:06Z",
                   Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "file.txt"}}}), w),
    });
    // Added as raw text because neither line is a record. They take indexes 4 and 5, after the
    // four records at 0 to 3, which puts the image record u3 at index 6.
    s1 += "{not json\n";
    s1 += "\n";
    // The block order matters to the locator checks: the text is block 0, the small PNG block 1
    // and the large JPEG block 2. The two media types differ so that a locator pointing at the
    // wrong block can be told apart.
    s1 += chist_lines({chist_user(
        "u3", "2024-05-01T10:00:07Z",
        Json::array({{{"type", "text"}, {"text", "two images"}},
                     {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", small_image_}}}},
                     {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", big_image_}}}}}),
        w)});
    // A sidechain record inside a main transcript still counts as conversation: it is the fifth
    // message of the listing and the last one loaded. Its content is a bare string, unlike the
    // block array of a1, and its timestamp is the latest among the conversation records.
    s1 += chist_lines({{{"type", "assistant"},
                        {"uuid", "a2"},
                        {"isSidechain", true},
                        {"timestamp", "2024-05-01T11:00:00Z"},
                        {"message", {{"role", "assistant"}, {"content", "Done"}}}}});
    // No line feed follows, as if the writing had stopped in the middle of a record. This is line
    // index 8, the ninth and last.
    s1 += "{\"type\":\"user\",\"message\":{\"role\":";  // truncated last line
    write_file(own_ / "s1.jsonl", s1);
    s1_before_ = s1;
    // The subagent's place gives its id: the folder s1 and the file agent-a1 together become
    // "subagent:s1:a1".
    write_file(own_ / "s1" / "subagents" / "agent-a1.jsonl",
               chist_lines({chist_user("su1", "2024-05-01T10:30:00Z", "Review the change", w)}));
    write_file(own_ / "s1" / "subagents" / "agent-a1.meta.json",
               Json{{"description", "Reviewer"}, {"agentType", "code-reviewer"}}.dump());

    // s2: an invalid UTF-8 line stops the reading; what came before counts.
    std::string s2 = chist_lines({chist_user("v1", "2024-04-01T09:00:00Z", "Older session", w)});
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The record after this one is well
    // formed, so a reader that merely skipped the bad line would count two messages instead of
    // one.
    s2 += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bad \xff\xfe\"}}\n";
    s2 += chist_lines({chist_user("v2", "2024-04-02T09:00:00Z", "after the bad line", w)});
    write_file(own_ / "s2.jsonl", s2);

    // s5: one huge line (a 2 MB inline image) and its text.
    write_file(own_ / "s5.jsonl",
               chist_lines({chist_user(
                   "h1", "2024-03-01T08:00:00Z",
                   Json::array({{{"type", "text"}, {"text", "Huge image"}},
                                {{"type", "image"},
                                 {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(2 << 20, 'B')}}}}}),
                   w)}));

    // s3 lies in another folder's project directory but ran inside the
    // workspace; s4 ran in the other folder.
    write_file(foreign_ / "s3.jsonl",
               chist_lines({chist_user("x1", "2024-02-01T08:00:00Z", "From a subfolder", (ws_ / "sub").string())}));
    write_file(foreign_ / "s4.jsonl",
               chist_lines({chist_user("y1", "2024-02-02T08:00:00Z", "Other work", other_.string())}));
  }

  // The connection is dropped while the daemon still runs. Both are static, so without this they
  // would live on until the process ends.
  static void TearDownTestSuite() {
    client_.reset();
    stop_shared_daemon(daemon_);
  }

  // `extra` is taken by value, so the workspace path can be added without touching the caller's
  // object. A "workspacePath" already in it is overwritten.
  Json list(const fs::path& ws, Json extra = Json::object()) {
    extra["workspacePath"] = ws.string();
    return client_->call_result("list_claude_sessions", extra);
  }
  // Returns a pointer into `list`, or null when the id is absent. The list therefore has to be a
  // named value that outlives the pointer, not a temporary.
  static const Json* find_session(const Json& list, const std::string& id) {
    for (const auto& s : list)
      if (s["sessionId"] == id) return &s;
    return nullptr;
  }
};

// Expects exact lists, so it depends on running before the fork test, which adds transcripts to
// the same project folder. GoogleTest runs the tests of a suite in the order they are defined
// unless told to shuffle.
TEST_F(ClaudeHistoryE2e, ListsSessionsWithSummariesSubagentsAndAttribution) {
  Json sessions = list(ws_);
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s["sessionId"]);
  // Newest first; s4 ran elsewhere and is not the workspace's.
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "subagent:s1:a1", "s2", "s5", "s3"}));

  const Json& s1 = *find_session(sessions, "s1");
  EXPECT_EQ(s1["firstMessage"], "Hello there");
  // Counts u1, a1, u2, u3 and a2. The snapshot, the malformed line, the blank line and the
  // truncated line add nothing.
  EXPECT_EQ(s1["messageCount"], 5);
  EXPECT_EQ(s1["createdAt"], 1714557600000);
  // This is 11:00:00Z, the time of a2. The hidden snapshot is dated a month later, so the value
  // also shows that such records do not move a session up the list.
  EXPECT_EQ(s1["updatedAt"], 1714561200000);
  EXPECT_EQ(s1["cwd"], ws_.string());
  EXPECT_EQ(s1["attributionStatus"], "strict-match");
  EXPECT_EQ(s1["attributionReason"], "claude-transcript-cwd");
  EXPECT_EQ(s1["fileSizeBytes"], s1_before_.size());
  EXPECT_FALSE(s1.contains("parentSessionId"));
  // Keys come out in byte order.
  std::vector<std::string> keys;
  for (auto it = s1.begin(); it != s1.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  const Json& sub = *find_session(sessions, "subagent:s1:a1");
  // The title comes from the description in the meta file, not from the transcript, whose first
  // message is "Review the change".
  EXPECT_EQ(sub["firstMessage"], "Reviewer");
  EXPECT_EQ(sub["parentSessionId"], "s1");
  EXPECT_EQ(sub["subagentType"], "code-reviewer");

  EXPECT_EQ((*find_session(sessions, "s2"))["messageCount"], 1);  // the reading stopped at the bad line
  EXPECT_EQ((*find_session(sessions, "s5"))["firstMessage"], "Huge image");
  EXPECT_EQ((*find_session(sessions, "s3"))["attributionReason"], "claude-transcript-cwd");

  // The other folder sees both sessions of its own project directory: s3
  // through that directory, s4 by its working folder.
  Json others = list(other_);
  ASSERT_EQ(others.size(), 2u);
  // s3 ran in a subfolder of the other workspace, so its working folder does not match here and
  // only its place on disk ties it to this one. The same session is therefore reported with a
  // different reason depending on who asks.
  EXPECT_EQ((*find_session(others, "s3"))["attributionReason"], "claude-project-directory");
  EXPECT_EQ((*find_session(others, "s4"))["attributionReason"], "claude-transcript-cwd");

  // A limit keeps the subagent beside its main session.
  Json limited = list(ws_, {{"limit", 1}});
  // The limit counts main sessions only: one main session plus its subagent makes two entries.
  // Zero gives an empty list, while a negative limit counts as no limit and gives all five.
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[1]["sessionId"], "subagent:s1:a1");
  EXPECT_EQ(list(ws_, {{"limit", 0}}), Json::array());
  EXPECT_EQ(list(ws_, {{"limit", -1}}).size(), 5u);
  // No project folder was made for this path; that is an empty list, not an error.
  EXPECT_EQ(list(daemon_->root() / "empty"), Json::array());
}

TEST_F(ClaudeHistoryE2e, LoadsMessagesWithDeferredImagesAndHydratesOne) {
  // The blanks around the id are deliberate: loading trims them. The hydration cases below show
  // that a locator's session id is not trimmed.
  Json r = client_->call_result("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", " s1 "}});
  const Json& m = r["messages"];
  std::vector<std::string> ids;
  for (const auto& x : m) ids.push_back(x["id"]);
  // Five records give seven messages. a1 splits into its reasoning, the tool call and the text,
  // with the call placed before the text although it comes last in the record. u2 holds nothing
  // but a tool result, so it appears as "tu1-result" and no message is named u2.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a1-reasoning", "tu1", "a1", "tu1-result", "u3", "a2"}));
  EXPECT_EQ(m[2]["kind"], "tool");
  EXPECT_EQ(m[2]["toolType"], "Bash");
  EXPECT_EQ(m[2]["toolInput"], (Json{{"command", "ls"}}));
  EXPECT_EQ(m[4]["role"], "assistant");
  EXPECT_EQ(m[4]["text"], "file.txt");
  // Only a1 carries usage. The two cache counts it does not mention are reported as null, not as
  // zero.
  EXPECT_EQ(r["usage"], (Json{{"cacheCreationInputTokens", nullptr},
                              {"cacheReadInputTokens", nullptr},
                              {"inputTokens", 10},
                              {"outputTokens", 5}}));

  const Json& images = m[5];
  EXPECT_EQ(images["text"], "two images");
  // The small image stays inline as a data URL; just the large one is moved to the deferred list.
  EXPECT_EQ(images["images"], Json::array({"data:image/png;base64," + small_image_}));
  ASSERT_EQ(images["deferredImages"].size(), 1u);
  // Refers into `r`, which has to stay alive while the locator is used below.
  const Json& deferred = images["deferredImages"][0];
  EXPECT_EQ(deferred["reason"], "large-inline-image");
  EXPECT_EQ(deferred["estimatedByteSize"], 225000);
  // Line 7 of the file (from 0): the malformed and blank lines count.
  EXPECT_EQ(deferred["locator"], (Json{{"sessionId", "s1"}, {"lineIndex", 6}, {"blockIndex", 2},
                                       {"messageId", "u3"}, {"mediaType", "image/jpeg"}}));

  // The reply's locator is sent back as received, the way a client would do it. Hydrating finds
  // the image by line and block index, so it reads the transcript again rather than anything kept
  // from the load.
  Json hydrated = client_->call_result("hydrate_claude_deferred_image",
                                       {{"workspacePath", ws_.string()}, {"locator", deferred["locator"]}});
  EXPECT_EQ(hydrated["src"], "data:image/jpeg;base64," + big_image_);
  EXPECT_EQ(hydrated["byteSize"], 225000);
  EXPECT_EQ(hydrated["locator"], deferred["locator"]);
  // The array form without a message id reads the same image.
  Json as_array = Json::array({"s1", 6, 2, nullptr, "image/jpeg"});
  EXPECT_EQ(client_->call_result("hydrate_claude_deferred_image", {{"workspacePath", ws_.string()}, {"locator", as_array}})["src"],
            hydrated["src"]);

  struct Case {
    Json locator;
    std::string error;
  } cases[] = {
      {Json{{"sessionId", "s1"}, {"lineIndex", 6}, {"blockIndex", 2}, {"messageId", "other"}, {"mediaType", "image/jpeg"}},
       "Claude deferred image locator no longer matches message id"},
      {Json{{"sessionId", "s1"}, {"lineIndex", 6}, {"blockIndex", 1}, {"mediaType", "image/jpeg"}},
       "Claude deferred image media type no longer matches"},
      {Json{{"sessionId", "s1"}, {"lineIndex", 99}, {"blockIndex", 2}, {"mediaType", "image/jpeg"}},
       "Claude deferred image locator line no longer exists"},
      {Json{{"sessionId", " s1"}, {"lineIndex", 6}, {"blockIndex", 2}, {"mediaType", "image/jpeg"}},
       "Invalid Claude deferred image session id"},
      {Json{{"sessionId", "s1"}, {"lineIndex", 6}, {"blockIndex", 2}, {"mediaType", "text/plain"}},
       "Unsupported Claude deferred image media type: text/plain"},
      {Json{{"sessionId", "../s1"}, {"lineIndex", 6}, {"blockIndex", 2}, {"mediaType", "image/png"}},
       "[SESSION_NOT_FOUND] Invalid Claude session id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_->call_error("hydrate_claude_deferred_image", {{"workspacePath", ws_.string()}, {"locator", c.locator}}),
              c.error)
        << c.locator.dump();
  EXPECT_EQ(client_->call_error("hydrate_claude_deferred_image", {{"workspacePath", ws_.string()}}), "missing `locator`");
  // A null locator is present but invalid, and so gets a different error from a missing one.
  EXPECT_TRUE(client_->call_error("hydrate_claude_deferred_image", {{"workspacePath", ws_.string()}, {"locator", nullptr}})
                  .starts_with("Invalid Claude deferred image locator: "));

  // The subagent transcript loads by its id; bad ids fail before any file is read.
  Json sub = client_->call_result("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "subagent:s1:a1"}});
  EXPECT_EQ(sub["messages"][0]["text"], "Review the change");
  // The subagent's single record is a user message without usage, so the key is left out
  // altogether instead of being filled with nulls.
  EXPECT_FALSE(sub.contains("usage"));
  // Covers a parent path, a separator, a bare "..", a colon without the subagent prefix, and the
  // empty id. A well-formed id without a file, such as "nope" below, gets the other error.
  for (std::string bad : {"../s1", "a/b", "..", "x:y", ""})
    EXPECT_EQ(client_->call_error("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", bad}}),
              "[SESSION_NOT_FOUND] Invalid Claude session id");
  EXPECT_EQ(client_->call_error("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "nope"}}),
            "Session file not found: nope");
  EXPECT_EQ(client_->call_error("load_claude_session", {{"workspacePath", ws_.string()}}), "missing or invalid `sessionId`");
  EXPECT_EQ(client_->call_error("load_claude_session", nullptr), "missing `workspacePath`");
}

TEST_F(ClaudeHistoryE2e, ForksWholeAndFromAMessageLeavingTheSourceUntouched) {
  Json whole = client_->call_result("fork_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "s1"}});
  const std::string id = whole["sessionId"];
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(whole["thread"]["id"], "claude:" + id);
  EXPECT_EQ(read_file(own_ / "s1.jsonl"), s1_before_);
  auto lines = chist_read_lines(own_ / (id + ".jsonl"));
  auto source_lines = chist_read_lines(own_ / "s1.jsonl");
  ASSERT_EQ(lines.size(), source_lines.size());
  // The source record said "s1", so lines that parse are rewritten with the new id, while those
  // that do not parse are copied as they are.
  EXPECT_EQ(Json::parse(lines[0])["sessionId"], id);
  EXPECT_EQ(lines[4], "{not json");  // kept byte for byte
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines.back(), source_lines.back());  // the truncated line, now ending with a line feed
  // The forked session loads like the source.
  Json loaded = client_->call_result("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", id}});
  EXPECT_EQ(loaded["messages"].size(), 7u);

  // The target message itself is excluded: the fork holds what came before u2. The blanks around
  // the id are trimmed. u2 carries only a tool result, yet as a user record it is accepted as a
  // target.
  Json part = client_->call_result("fork_claude_session_from_message",
                                   {{"workspacePath", ws_.string()}, {"sessionId", "s1"}, {"messageId", " u2 "}});
  auto part_lines = chist_read_lines(own_ / (std::string(part["sessionId"]) + ".jsonl"));
  // u1 and a1; the hidden snapshot is left out.
  ASSERT_EQ(part_lines.size(), 2u);
  EXPECT_EQ(Json::parse(part_lines[0])["uuid"], "u1");
  EXPECT_EQ(Json::parse(part_lines[1])["uuid"], "a1");
  EXPECT_EQ(Json::parse(part_lines[1])["sessionId"], part["sessionId"]);

  // Counts regular files directly in the project folder, without the session subfolders. Comparing
  // the count before and after shows that a refused fork leaves no partial transcript behind.
  auto count_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(own_)) n += e.is_regular_file();
    return n;
  };
  const size_t before = count_files();
  EXPECT_EQ(client_->call_error("fork_claude_session_from_message",
                                {{"workspacePath", ws_.string()}, {"sessionId", "s1"}, {"messageId", "a1"}}),
            "Target user message not found in session s1: a1");
  EXPECT_EQ(count_files(), before);
  // After trimming nothing is left, so a blank id is treated as a missing one.
  EXPECT_EQ(client_->call_error("fork_claude_session_from_message",
                                {{"workspacePath", ws_.string()}, {"sessionId", "s1"}, {"messageId", "  "}}),
            "message_id is required");
  EXPECT_EQ(client_->call_error("fork_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "subagent:s1:a1"}}),
            "Session file not found: subagent:s1:a1");
  // The listing shows s3 for this workspace, but a fork looks only in the workspace's own project
  // folder. Being listed does not mean that a session can be forked or deleted from here.
  EXPECT_EQ(client_->call_error("fork_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "s3"}}),
            "Session file not found: s3");
  EXPECT_EQ(read_file(own_ / "s1.jsonl"), s1_before_);
}

TEST_F(ClaudeHistoryE2e, DeletesOnlyTheSessionsOwnFilesAndNeverFollowsLinks) {
  write_file(own_ / "d1.jsonl", chist_lines({chist_user("d", "2024-01-01T00:00:00Z", "to delete", ws_.string())}));
  write_file(own_ / "d1" / "subagents" / "agent-z.jsonl", "{}\n");
  // The content says nothing about d1, so the file can be matched by its name alone. keep.jsonl
  // has the same content and must survive.
  write_file(own_ / "agent-d1-old.jsonl", "{}\n");
  write_file(own_ / "keep.jsonl", "{}\n");
  EXPECT_EQ(client_->call_result("delete_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "d1"}}),
            (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(own_ / "d1.jsonl"));
  EXPECT_FALSE(fs::exists(own_ / "d1"));
  EXPECT_FALSE(fs::exists(own_ / "agent-d1-old.jsonl"));
  EXPECT_TRUE(fs::exists(own_ / "keep.jsonl"));

  // A link named like a session is neither followed nor removed.
  const fs::path outside = daemon_->root() / "outside.jsonl";
  write_file(outside, "{\"precious\":true}\n");
  // Both things a session may own, the transcript and the folder, are set up as links to targets
  // outside the project folder. Following either one would lose the outside file or the
  // directory's content.
  fs::create_symlink(outside, own_ / "l1.jsonl");
  fs::create_directories(daemon_->root() / "outside-dir");
  write_file(daemon_->root() / "outside-dir" / "x.txt", "x");
  fs::create_symlink(daemon_->root() / "outside-dir", own_ / "l1");
  EXPECT_EQ(client_->call_error("delete_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "l1"}}),
            "Session file not found: l1");
  EXPECT_EQ(read_file(outside), "{\"precious\":true}\n");
  EXPECT_TRUE(fs::exists(daemon_->root() / "outside-dir" / "x.txt"));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(own_ / "l1.jsonl"));

  // A subagent delete keeps the other agents and their folder.
  write_file(own_ / "p1" / "subagents" / "agent-a.jsonl", "{}\n");
  write_file(own_ / "p1" / "subagents" / "agent-a.meta.json", "{}");
  write_file(own_ / "p1" / "subagents" / "agent-b.jsonl", "{}\n");
  EXPECT_EQ(client_->call_result("delete_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "subagent:p1:a"}}),
            (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(own_ / "p1" / "subagents" / "agent-a.jsonl"));
  EXPECT_FALSE(fs::exists(own_ / "p1" / "subagents" / "agent-a.meta.json"));
  EXPECT_TRUE(fs::exists(own_ / "p1" / "subagents" / "agent-b.jsonl"));

  // Sessions of other folders' project directories are not touched.
  EXPECT_EQ(client_->call_error("delete_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "s3"}}),
            "Session file not found: s3");
  EXPECT_TRUE(fs::exists(foreign_ / "s3.jsonl"));
  EXPECT_EQ(client_->call_error("delete_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "../s3"}}),
            "[SESSION_NOT_FOUND] Invalid Claude session id");
}

// A transcript as today's `claude` writes it: the bookkeeping records beside
// the conversation (among them an "api-request-blob" whose message has role
// "user" and holds the injected CLAUDE.md context) are no conversation for the
// listing's count, the loading or a fork.
TEST(ClaudeHistoryTodaysTranscripts, BookkeepingRecordsAreNotConversation) {
  // Uses a daemon of its own, and with it a fresh home, so the listing can be expected to hold
  // exactly one session.
  auto daemon = Daemon::start();
  auto client = daemon->connect_control();
  const fs::path ws = daemon->root() / "ws";
  fs::create_directories(ws);
  const fs::path project = daemon->home() / ".claude" / "projects" / chist_encode(ws.string());
  const std::string id = "16331e2f-1f74-4b0b-b847-fbbeb96f092b";
  std::string transcript = read_file(fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude/transcript-2.1.346.jsonl");
  // The recorded working folder is replaced by the real one so that the session belongs to this
  // workspace. Each search starts again from the beginning, so the loop ends only because the
  // workspace path does not itself contain the placeholder.
  for (size_t at; (at = transcript.find("/WORK/claude/ws")) != std::string::npos;)
    transcript.replace(at, std::string("/WORK/claude/ws").size(), ws.string());
  write_file(project / (id + ".jsonl"), transcript);

  Json sessions = client->call_result("list_claude_sessions", {{"workspacePath", ws.string()}});
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["sessionId"], id);
  EXPECT_EQ(sessions[0]["firstMessage"], "say hi");
  // Two questions and two answers; the bookkeeping records add nothing.
  EXPECT_EQ(sessions[0]["messageCount"], 4);

  Json loaded = client->call_result("load_claude_session", {{"workspacePath", ws.string()}, {"sessionId", id}});
  std::vector<std::pair<std::string, std::string>> said;
  for (const auto& m : loaded["messages"]) said.emplace_back(m.value("role", ""), m.value("text", ""));
  EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{
                      {"user", "say hi"}, {"assistant", "hi from stub"}, {"user", "say hi"},
                      {"assistant", "hi from stub"}}));

  // A fork up to the second question keeps the first exchange and none of the bookkeeping.
  ASSERT_EQ(loaded["messages"].size(), 4u);
  // A user message is loaded under its record's uuid, which is what the fork takes as its target.
  // Index 2 is the second "say hi", so the fork ends after the first answer.
  const std::string second_uuid = loaded["messages"][2].value("id", "");
  Json part = client->call_result("fork_claude_session_from_message",
                                  {{"workspacePath", ws.string()}, {"sessionId", id}, {"messageId", second_uuid}});
  std::vector<std::string> types;
  std::ifstream forked(project / (part["sessionId"].get<std::string>() + ".jsonl"));
  // Json::parse throws on a malformed line, so this also requires every line of the fork to be
  // valid JSON.
  for (std::string line; std::getline(forked, line);) types.push_back(Json::parse(line).value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"user", "assistant"}));
}

// The loaded messages as text, byte for byte: a transcript with every kind of
// record the loading turns into messages (texts with escapes and characters
// beyond ASCII, reasoning, tool calls and results, errors, control events,
// an inline image, lines without an id, a malformed line, meta and hidden
// records) gives exactly the recorded reply.
TEST(ClaudeHistoryTodaysTranscripts, LoadReplyTextIsTheRecordedOne) {
  auto daemon = Daemon::start();
  auto client = daemon->connect_control();
  const fs::path ws = daemon->root() / "ws";
  fs::create_directories(ws);
  const fs::path project = daemon->home() / ".claude" / "projects" / chist_encode(ws.string());
  const std::string id = "5b0c7a51-3f0e-4d6a-9a43-2c1f0d9e8a11";
  // Continues after the inserted path, so the replacement is never searched again. It is applied
  // to the transcript and to the expected reply alike, since both have to name the same folder.
  auto with_ws = [&](std::string text) {
    for (size_t at = 0; (at = text.find("/WORK/claude/ws", at)) != std::string::npos; at += ws.string().size())
      text.replace(at, std::string("/WORK/claude/ws").size(), ws.string());
    return text;
  };
  const fs::path fixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude";
  write_file(project / (id + ".jsonl"), with_ws(read_file(fixtures / "load-reply.jsonl")));
  std::string expected = with_ws(read_file(fixtures / "load-reply.result.json"));
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();

  // Takes the reply as the raw line. Parsing it and writing it out again could change escapes or
  // spacing, the very things compared here.
  auto line = client->call_raw("load_claude_session", {{"workspacePath", ws.string()}, {"sessionId", id}});
  ASSERT_TRUE(line);
  const std::string marker = ",\"result\":";
  const size_t at = line->find(marker);
  ASSERT_NE(at, std::string::npos) << *line;
  ASSERT_EQ(line->back(), '}');
  EXPECT_EQ(line->substr(at + marker.size(), line->size() - at - marker.size() - 1), expected);
}

}  // namespace
