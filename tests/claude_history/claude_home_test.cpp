// Session ids, project folder names and lookups, entry classification, the
// large-image rules and the records of the Claude session history.

#include "claude_history/claude_home.hpp"
#include "claude_history/entry_class.hpp"
#include "claude_history/history_records.hpp"
#include "claude_history/large_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <regex>

namespace ch = velto::claude_history;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The error text is checked to be the same for each refused form, so a caller cannot learn from it
// which rule an id broke. Rules are applied after trimming: " abc " comes back as "abc", and " -x"
// is refused just like "-x". In a subagent id both parts are held to the leading-dash rule, while
// a dash at the end, as in "x-", is fine.
TEST(ClaudeSessionIds, AcceptsPlainAndSubagentIdsAndRefusesEveryOtherForm) {
  // An empty `out` marks an input that must be refused. The row with a NUL byte passes its length
  // of 3, since a plain literal would end at the NUL and test "a", a valid id. The "\xC2\x85" row
  // splits its literal because a following `b` would be read as another hex digit.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" abc ", "abc"}, {"subagent", "subagent"}, {"subagent:P:A", "subagent:P:A"}, {"caf\xC3\xA9 x", "caf\xC3\xA9 x"},
      {"a/b", std::nullopt}, {"..", std::nullopt}, {".", std::nullopt}, {"a..b", std::nullopt}, {"x:y", std::nullopt},
      {"", std::nullopt}, {"subagent:P", std::nullopt}, {"subagent::A", std::nullopt}, {"subagent:P:A:B", std::nullopt},
      {"Subagent:P:A", std::nullopt}, {"a\\b", std::nullopt}, {std::string("a\0b", 3), std::nullopt},
      {"a\xC2\x85" "b", std::nullopt}, {"-x", std::nullopt}, {" -x", std::nullopt}, {"subagent:-P:A", std::nullopt},
      {"subagent:P:-A", std::nullopt}, {"x-", "x-"}, {"a*b", std::nullopt}, {"a\"b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ch::parse_claude_session_id(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), "[SESSION_NOT_FOUND] Invalid Claude session id");
    }
  }
}

// Folder names are a lossy encoding of the workspace path, so different paths can share one. The
// test first pins the encoding, then which folders count as the workspace's own, then how looking
// up a session differs from resolving it.
TEST(ClaudeProjectDirs, EncodesNamesAndFindsTheWorkspacesOwnFolders) {
  // The colon and the backslash each become a dash, hence the two dashes after "C".
  EXPECT_EQ(ch::encode_claude_project_dir("C:\\Users\\me\\proj"), "C--Users-me-proj");
  EXPECT_EQ(ch::encode_claude_project_dir("/home/me/my app"), "-home-me-my-app");
  // Six bytes of UTF-8 that form two characters give two dashes: the replacement goes by
  // character, not by byte.
  EXPECT_EQ(ch::encode_claude_project_dir("\xE4\xB8\xAD\xE6\x96\x87"), "--");
  // A byte that is not valid UTF-8 becomes one dash and the text after it is kept.
  EXPECT_EQ(ch::encode_claude_project_dir("a\xff" "b"), "a-b");

  velto::testing::TempDir tmp("velto-chist");
  const fs::path ws = tmp / "proj";
  fs::create_directories(ws);
  const fs::path projects = tmp / "projects";
  const std::string name = ch::encode_claude_project_dir(ws.string());
  // The three names separate the exact match, a longer name that goes on with a dash, and one that
  // goes on with another character. The first two belong to the workspace; `name + "X"` does not,
  // although it has the same prefix.
  for (std::string d : {name, name + "-web", name + "X"}) fs::create_directories(projects / d);
  fs::create_directories(tmp / "elsewhere");
  // The name of this link would qualify, since it goes on with a dash, but the folder it leads to
  // lies outside `projects`, so it must be missing from the result.
  fs::create_directory_symlink(tmp / "elsewhere", projects / (name + "-link"));
  auto dirs = ch::find_claude_project_dirs(projects, ws);
  EXPECT_EQ(dirs, (std::vector<fs::path>{projects / name, projects / (name + "-web")}));
  // A trailing separator adds the direct candidate of that form first.
  auto trailing = ch::find_claude_project_dirs(projects, fs::path(ws.string() + "/"));
  // Stops the test here if fewer than two folders came back, since the next lines read elements 0
  // and 1.
  ASSERT_GE(trailing.size(), 2u);
  // The final "/" is encoded as one more dash. No folder of that name was created, so a direct
  // candidate is returned without having to exist, and callers must not take its presence in the
  // list as proof of a folder.
  EXPECT_EQ(trailing[0], projects / (name + "-"));
  EXPECT_EQ(trailing[1], projects / name);
  EXPECT_TRUE(ch::find_claude_project_dirs(projects, fs::path()).empty());

  // The transcript goes into the "X" folder, which is not one of the workspace's own. Finding
  // still reaches it there, while resolving reports it as missing, so the two calls are not
  // interchangeable. The temporary stream closes at the end of the statement, so the file is
  // complete before the lookup.
  std::ofstream(projects / (name + "X") / "s9.jsonl") << "{}\n";
  auto found = ch::find_claude_session_file(projects, ws, "s9");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, projects / (name + "X") / "s9.jsonl");
  EXPECT_EQ(ch::resolve_claude_session_file(projects, ws, "s9").error(), "Session file not found: s9");

  // A description that is just "Agent" and a number yields no label, and the name "R" does not
  // step in for it here.
  EXPECT_EQ(ch::subagent_label_field(Json{{"description", "Agent 12"}, {"name", "R"}}, {"description", "name"}),
            std::nullopt);
  // With a letter after the digits the text counts as a real label. It is trimmed but keeps its
  // case.
  EXPECT_EQ(ch::subagent_label_field(Json{{"description", " agent 12b "}}, {"description"}), "agent 12b");
}

// Feeds one line to both overloads of the classifier, the nlohmann one and the simdjson one, and
// returns the first result, so a caller's checks cover both. A mismatch is recorded without
// stopping the test. The simdjson element points into memory owned by `p`, so the parser has to
// outlive each use of `e`.
ch::HistoryEntryClass classify_text(const std::string& line) {
  Json j = Json::parse(line);
  auto a = ch::classify_history_entry(j);
  simdjson::dom::parser p;
  simdjson::dom::element e = p.parse(line);
  auto b = ch::classify_history_entry(e);
  EXPECT_EQ(a.kind, b.kind) << line;  // both readers agree
  EXPECT_EQ(a.text, b.text) << line;
  return a;
}

// Builds a line without a "type" field, so rows using it are judged by the role and content of the
// message alone.
Json user_text(const std::string& text) { return {{"message", {{"role", "user"}, {"content", text}}}}; }

TEST(ClaudeProbeCopies, AreVersionFourIdsWithTheirMarkAndNothingElseIs) {
  const std::string id = ch::new_context_probe_copy_id();
  // The pattern fixes the version digit 4, the variant digit (8, 9, a or b) and the whole last
  // group, which is the mark. `regex_match` must cover the full string, so extra characters at
  // either end fail.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-0000c0de7e57"))) << id;
  // The last group is the same in each id, so two calls can differ only in the digits before it.
  EXPECT_NE(id, ch::new_context_probe_copy_id());
  EXPECT_TRUE(ch::is_context_probe_copy(id));
  EXPECT_TRUE(ch::is_context_probe_copy(id + ".jsonl"));
  // An ordinary version 4 id lacks the mark. The last two carry the mark without the shape of an
  // id, so a check of the ending alone would wrongly accept them.
  for (const char* other : {"16331e2f-1f74-4b0b-b847-fbbeb96f092b", "16331e2f-1f74-4b0b-b847-fbbeb96f092b.jsonl",
                            "x0000c0de7e57", "agent-0000c0de7e57.jsonl"})
    EXPECT_FALSE(ch::is_context_probe_copy(other)) << other;
}

// Many rows come in near pairs that pin one condition each. A client name matches in any case but
// needs `experimentalApi` to be true; " initialize" with its leading space is not the method;
// command output of 240 characters is shown while 241 is hidden. When adding a rule, add the
// closest line that must not match too.
TEST(ClaudeEntryClass, ClassifiesHiddenOrdinaryAndControlLines) {
  using K = ch::HistoryEntryClass::Kind;
  // `text` is compared for control events alone, so the rows for hidden and ordinary lines leave
  // it empty.
  struct Case {
    Json line;
    K kind;
    std::string text = "";
  } cases[] = {
      {{{"method", "initialize"}}, K::Hidden},
      {{{"method", " initialize"}}, K::Ordinary},
      {{{"params", {{"clientInfo", {{"name", "CoDex-TUI"}}}, {"capabilities", {{"experimentalApi", true}}}}}}, K::Hidden},
      {{{"params", {{"clientInfo", {{"name", "codex-tui"}}}, {"capabilities", {{"experimentalApi", false}}}}}}, K::Ordinary},
      {{{"x", {{"developer_instructions", 1}}}}, K::Hidden},
      {{{"x", Json::array({"a developer_instructions=b"})}}, K::Hidden},
      {user_text("\"C:\\tools\\codex.exe\" app-server --x"), K::Hidden},
      {user_text("codex app-server"), K::Hidden},
      {user_text("Codex app-server"), K::Ordinary},
      {{{"type", " file-history-snapshot "}}, K::Hidden},
      {{{"type", "history-snapshot"}}, K::Ordinary},
      // Today's bookkeeping records, the request blob with its user-role context among them.
      {{{"type", "api-request-blob"},
        {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "<system-reminder>x"}}})}}}},
       K::Hidden},
      {{{"type", "api-request"}}, K::Hidden},
      {{{"type", "api-request-shape"}}, K::Hidden},
      {{{"type", "api-request-route"}}, K::Hidden},
      {{{"type", "atis-latch"}}, K::Hidden},
      {{{"type", "cost-state"}}, K::Hidden},
      {{{"type", "mode"}, {"mode", "normal"}}, K::Hidden},
      {{{"type", "api-request-x"}}, K::Ordinary},
      {user_text("<local-command-stdout></local-command-stdout>"), K::Hidden},
      {user_text("<local-command-stdout>\x1b[1mSet model to Opus\x1b[22m</local-command-stdout>"), K::ControlEvent,
       "Set model to Opus"},
      {user_text("<local-command-stdout>Session abc was not found</local-command-stdout>"), K::ControlEvent,
       "Session abc was not found"},
      {user_text("<local-command-stdout>" + std::string(240, 'x') + "</local-command-stdout>"), K::ControlEvent,
       std::string(240, 'x')},
      {user_text("<local-command-stdout>" + std::string(241, 'x') + "</local-command-stdout>"), K::Hidden},
      {user_text("  [Request interrupted by user]  "), K::ControlEvent, "[Request interrupted by user]"},
      {user_text("[Request interrupted by user now]"), K::Ordinary},
      {user_text("Warmup"), K::Hidden},
      {user_text("<command-name>/model</command-name>"), K::Hidden},
      {{{"message", {{"role", "assistant"}, {"model", "<synthetic>"}, {"content", "No response requested."}}}}, K::Hidden},
      {user_text("No response requested."), K::Ordinary},
      // A compaction's summary is its marker, whatever its text says; what
      // `/compact` prints after it is hidden.
      {{{"isCompactSummary", true},
        {"message", {{"role", "user"}, {"content", "This session is being continued from a previous conversation that ran out of context. Summary: Primary Request and Intent"}}}},
       K::ControlEvent, "Compacted"},
      {{{"isCompactSummary", true},
        {"isVisibleInTranscriptOnly", true},
        {"message", {{"role", "user"}, {"content", "This session is being continued from a previous conversation that ran out of context. The summary below covers the earlier portion of the conversation.\n\nhi from stub"}}}},
       K::ControlEvent, "Compacted"},
      {user_text("<local-command-stdout>Compacted </local-command-stdout>"), K::Hidden},
      {{{"isMeta", true},
        {"message", {{"role", "user"}, {"content", "This session is being continued from a previous conversation that ran out of context. Summary: Primary Request and Intent"}}}},
       K::Hidden},
      {user_text("This session is being continued from a previous conversation that ran out of context. Summary: Primary Request and Intent"),
       K::Ordinary},
      {user_text("x\x1bYz"), K::Ordinary},
      {{{"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "t"}}})}}}}, K::Ordinary},
  };
  // Each row is turned back into text first, because the two readers must start from the same
  // bytes.
  for (const auto& c : cases) {
    auto r = classify_text(c.line.dump());
    EXPECT_EQ(r.kind, c.kind) << c.line.dump();
    if (c.kind == K::ControlEvent) {
      EXPECT_EQ(r.text, c.text) << c.line.dump();
    }
  }
  // Just the escape byte is dropped when no known sequence follows it, so "Y" survives. In the
  // table above, a colour code such as "\x1b[1m" disappears as a whole.
  EXPECT_EQ(ch::local_command_tags("x\x1bYz"), "xYz");
}

// Two limits work together: the line must exceed 524288 bytes before it is examined, and a "data"
// string must exceed 262144 characters before it is replaced. Both are tested at the limit and one
// past it.
TEST(ClaudeLargeImages, ReplacesOnlyLongDataStringsOfLongLines) {
  // Returns valid JSON of exactly `total` bytes, filling the rest with padding. For 300000 and
  // 524288 the head takes 300024 bytes and the tail 2, leaving 224262 for the padding. `total`
  // must not be smaller than head and tail together, or the unsigned subtraction wraps around.
  auto line_with = [](size_t data_len, size_t total) {
    std::string head = "{\"a\":{\"data\":\"" + std::string(data_len, 'Q') + "\"},\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  // An empty result means the line was short enough to be left alone, even though its data string
  // is over the other limit.
  EXPECT_FALSE(ch::omit_large_inline_images(line_with(300000, 524288)));
  auto cut = ch::omit_large_inline_images(line_with(300000, 524289));
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("\"data\":\"__velto_omitted_large_claude_image__\""), std::string::npos);
  EXPECT_TRUE(Json::accept(*cut));
  // The line is long enough to be examined but its data string is exactly at the limit. The result
  // is then present and unchanged in length, so a present result does not mean that something was
  // cut.
  auto kept = ch::omit_large_inline_images(line_with(262144, 600000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 600000u);
  EXPECT_TRUE(ch::omit_large_inline_images(line_with(262145, 600000))->size() < 600000u);
  // Escaped quotes do not end the string early; a number value is left alone.
  std::string escaped = "{\"data\" : \"" + std::string(300000, 'x') + "\\\"" + std::string(10, 'y') +
                        "\",\"n\":{\"data\":5},\"p\":\"" + std::string(300000, 'z') + "\"}";
  // If the scan took the escaped quote for the end of the string, the ten `y` would be left behind
  // the marker and the parse below would throw.
  auto e = ch::omit_large_inline_images(escaped);
  EXPECT_EQ(Json::parse(*e)["data"], "__velto_omitted_large_claude_image__");
  EXPECT_EQ(Json::parse(*e)["n"]["data"], 5);

  // Eight characters stand for six bytes, less two for the padding, which gives 4. With "====" the
  // padding exceeds the three bytes of the group, and the result stays at 0 instead of wrapping.
  EXPECT_EQ(ch::estimate_base64_byte_size("AAAAAA=="), 4u);
  EXPECT_EQ(ch::estimate_base64_byte_size("===="), 0u);
  EXPECT_EQ(ch::estimate_base64_byte_size(""), 0u);
  EXPECT_TRUE(ch::is_image_media_type(" IMAGE/PNG "));
  EXPECT_FALSE(ch::is_image_media_type("text/plain"));

  // One parser serves both calls below, and each parse invalidates the elements of the one before.
  // The results can still be read because they hold strings of their own.
  simdjson::dom::parser p;
  Json content = Json::array({{{"type", "text"}, {"text", "x"}},
                              {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", " Image/PNG "}, {"data", "AAAA"}}}},
                              {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", " Image/PNG "}, {"data", "AAAA"}}}},
                              {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AAAA"}}}},
                              {{"type", "image"}, {"source", {{"type", "URL"}, {"url", " http://x/y.png "}}}},
                              {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/gif"}, {"data", std::string(262145, 'G')}}}}});
  auto images = ch::defer_large_image_block(p.parse(content.dump()), "s1", 4, std::nullopt);
  // Six blocks leave two sources: the repeated PNG is listed once, the text block and the image
  // without a media type give nothing, and the GIF is deferred. The URL is trimmed, whereas the
  // media type keeps its spaces and case.
  EXPECT_EQ(images.sources, (std::vector<std::string>{"data: Image/PNG ;base64,AAAA", "http://x/y.png"}));
  ASSERT_EQ(images.deferred.size(), 1u);
  // The index counts each content block, the text block included, so the GIF is number 5 and not
  // the fifth image.
  EXPECT_EQ(images.deferred[0].locator.block_index, 5u);
  EXPECT_EQ(images.deferred[0].locator.line_index, 4u);
  // Without a session id a locator could not lead back to the image, so the large GIF is handed
  // out directly and the count rises from two to three.
  EXPECT_EQ(ch::defer_large_image_block(p.parse(content.dump()), "", 4, std::nullopt).sources.size(), 3u);
}

// The expected strings are compared byte for byte, so a renamed key, a changed order or a null in
// place of an absent field fails here.
TEST(ClaudeHistoryRecords, WritesAndReadsTheirJsonForms) {
  // The values are positional: 2 is the update time and 1 the creation time, as the JSON below
  // shows. Reordering the struct's fields would swap them without a compile error.
  ch::ClaudeSessionSummary s{"id", "first", 2, 1, 3};
  EXPECT_EQ(ch::serialize_claude_session_summary(s).dump(),
            R"({"createdAt":1,"firstMessage":"first","messageCount":3,"sessionId":"id","updatedAt":2})");
  ch::ClaudeHistoryLoadResult r;
  EXPECT_EQ(ch::serialize_claude_history_load_result(r).dump(), R"({"messages":[]})");
  // An absent usage is left out of the JSON, but a present one with no numbers writes each of them
  // as null.
  r.usage = ch::ClaudeHistoryUsage{};
  EXPECT_EQ(ch::serialize_claude_history_load_result(r)["usage"].dump(),
            R"({"cacheCreationInputTokens":null,"cacheReadInputTokens":null,"inputTokens":null,"outputTokens":null})");
  ch::ClaudeHistoryMessage m;
  m.images = std::vector<std::string>{};
  EXPECT_EQ(ch::serialize_claude_history_message(m)["images"], Json::array());

  ch::ClaudeSessionSourceFactCacheEntry e;
  e.cache_namespace = "ns";
  e.physical_path = "/p";
  const std::string text = ch::serialize_claude_source_fact_cache_entry(e);
  // This form keeps its own key order with `schemaVersion` first, unlike the alphabetical order of
  // the records above.
  EXPECT_EQ(text, R"({"schemaVersion":1,"scannerVersion":2,"cacheNamespace":"ns","physicalPath":"/p","fileMtimeMs":null,"fileSizeBytes":null,"fact":null,"diagnostics":[]})");
  auto back = ch::deserialize_claude_source_fact_cache_entry(text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->fact);
  // `rfind` with position 0 returns 0 only when the message starts with the given text, so
  // whatever follows it is free to change.
  EXPECT_EQ(ch::deserialize_claude_source_fact_cache_entry(
                R"({"scannerVersion":2,"cacheNamespace":"ns","physicalPath":"/p"})").error().rfind("missing field `schemaVersion`", 0),
            0u);
  // 4294967296 is one more than 32 unsigned bits can hold. It must be refused, not wrapped around
  // to 0.
  EXPECT_FALSE(ch::deserialize_claude_source_fact_cache_entry(
                   R"({"schemaVersion":4294967296,"scannerVersion":2,"cacheNamespace":"ns","physicalPath":"/p"})").ok());
  EXPECT_NE(ch::deserialize_claude_source_fact_cache_entry(
                R"({"schemaVersion":1,"scannerVersion":2,"cacheNamespace":"ns","physicalPath":"/p","diagnostics":[{"code":"unknown","reason":"r","physicalPath":"/p"}]})")
                .error()
                .find("unknown variant `unknown`, expected one of `unreadable-file`, `empty-transcript`"),
            std::string::npos);

  // A locator can also be read from an array, by position: session, line, block, an optional value
  // and media type. The null in fourth place is left out when the locator is written again. The
  // array needs exactly five items; four or six are refused below.
  auto loc = ch::read_claude_deferred_image_locator(Json::parse(R"(["s",1,2,null,"image/png"])"));
  ASSERT_TRUE(loc.ok()) << loc.error();
  EXPECT_EQ(ch::serialize_claude_deferred_image_locator(*loc).dump(),
            R"({"blockIndex":2,"lineIndex":1,"mediaType":"image/png","sessionId":"s"})");
  EXPECT_FALSE(ch::read_claude_deferred_image_locator(Json::parse(R"(["s",1,2,null])")).ok());
  EXPECT_FALSE(ch::read_claude_deferred_image_locator(Json::parse(R"(["s",1,2,null,"x",1])")).ok());
  EXPECT_FALSE(ch::read_claude_deferred_image_locator(Json::parse(R"({"sessionId":"s","lineIndex":-1,"blockIndex":0,"mediaType":"x"})")).ok());
}

// The launch line is recognised by whole words: "app-servers" and "app-server-x" fail, and "node"
// in front of the word fails too, while the word alone passes. Text with `developer_instructions=`
// passes without any launch command.
TEST(ClaudeEntryClass, TellsTheCodexAppServerLaunchLine) {
  // Makes texts of over 5000 characters, so that length alone is shown neither to match a line nor
  // to keep the real command from matching.
  const std::string long_word(5000, 'b');
  struct Case {
    std::string text;
    bool app_server;
  };
  for (const Case& c : std::vector<Case>{
           {"app-server", true},
           {"  codex app-server  ", true},
           {"/usr/local/bin/codex app-server --listen stdio", true},
           {"\"codex.exe\"\tapp-server", true},
           {"codex app-servers", false},
           {"codex app-server-x", false},
           {"node app-server", false},
           {"codex", false},
           {"turn " + long_word, false},
           {"codex " + long_word, false},
           {"codex app-server " + long_word, true},
           {"x developer_instructions=\"be brief\"", true},
       }) {
    // Cuts the label to 60 characters so that a failure in a long row stays readable.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(ch::is_codex_app_server_text(c.text), c.app_server);
  }
}

}  // namespace
