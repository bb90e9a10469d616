// Gemini chats turned into history: records, ordering, usage, images and
// at-references of user messages, and the listed summary.
#include "gemini/history.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace velto::gemini;

namespace {

// "id|role|kind|text" for each record.
std::vector<std::string> hi_rows(const GeminiSessionHistory& h) {
  std::vector<std::string> out;
  // Rows stay in the order of the history, so comparing them checks the sorting too. Times,
  // titles, tool fields and images are not in a row and need checks of their own.
  for (const auto& m : h.messages) out.push_back(m.id + "|" + m.role + "|" + m.kind + "|" + m.text);
  return out;
}

// Wraps a bare array in the smallest chat document, so what a test sees comes from its messages
// alone. Malformed JSON makes the parse throw, which fails the calling test.
GeminiSessionHistory hi_convert(const char* messages) {
  return parse_gemini_session_messages(Json{{"messages", Json::parse(messages)}});
}

}  // namespace

TEST(GeminiHistory, DocumentWithoutMessagesGivesAnEmptyHistoryWithoutUsage) {
  for (const char* doc : {R"({})", R"({"messages":{}})", R"({"messages":"x"})"}) {
    // The whole object is compared, so a "usage" key would fail the test even if its value were
    // null.
    auto j = to_json(parse_gemini_session_messages(Json::parse(doc)));
    EXPECT_EQ(j, (Json{{"messages", Json::array()}})) << doc;
  }
}

TEST(GeminiHistory, RecordsOfMessagesThoughtsAndToolCallsInTimeOrder) {
  // Types are matched without regard to case ("USER", "Model"), and the "info" entry gives no
  // record. Times are left out on purpose in places: a call without its own time stays with its
  // message, ahead of the answer text, while the thought at :05 and the result ended at :20 move
  // before and behind the answer of :10.
  auto h = hi_convert(R"([
    {"type":"info"},
    {"type":"USER","content":"hello","timestamp":"2026-01-01T00:00:00Z"},
    {"id":"m1","type":"Model","timestamp":"2026-01-01T00:00:10Z","content":"answer",
     "thoughts":[{"subject":" ","description":""},{"subject":"Plan","description":"Read the file","timestamp":"2026-01-01T00:00:05Z"}],
     "toolCalls":[{"name":"read","args":{"p":"a"},"result":{"ok":true},"resultDisplay":"   ","status":"success",
                   "endedAt":"2026-01-01T00:00:20Z"},
                  {"id":"t9","displayName":7,"name":"x","input":null,"resultDisplay":"  Error: not found"},
                  {"id":"t10","name":"","status":"Cancelled","result":"\"Error\""}],
     "tokens":{"input":1,"output":2,"cached":3}},
    {"id":"m2","type":"gemini","content":[{"text":"a"},{"text":" "},{"text":"b"}],"tokens":{"input":1.5}}
  ])");
  // Entries without an id get a numbered one: 2 for the greeting, 3 for the thought, 4 for the
  // first call, with the blank thought leaving no row. A call's text is its input indented by two
  // spaces. A result's text is its trimmed display, or the compact JSON of "result" when the
  // display is blank or absent, which is why the string of t10 appears quoted and escaped once
  // more. The blank part of m2 is dropped before the others are joined by a line break.
  EXPECT_EQ(hi_rows(h), (std::vector<std::string>{
                            "gemini-msg-2|user|message|hello",
                            "m1-reasoning-3|assistant|reasoning|Plan: Read the file",
                            "m1-tool-4|assistant|tool|{\n  \"p\": \"a\"\n}",
                            "t9|assistant|tool|null",
                            "t9-result|assistant|tool|Error: not found",
                            "t10|assistant|tool|",
                            "t10-result|assistant|tool|\"\\\"Error\\\"\"",
                            "m1|assistant|message|answer",
                            "m1-tool-4-result|assistant|tool|{\"ok\":true}",
                            "m2|assistant|message|a\nb",
                        }));
  const auto& call = h.messages[2];
  EXPECT_EQ(call.tool_type, "read");
  EXPECT_EQ(call.tool_input, (Json{{"p", "a"}}));
  EXPECT_EQ(h.messages[3].tool_type, "tool");  // a display name that is no string
  // An input given as null is kept as a JSON null, which differs from a call that has no input at
  // all.
  ASSERT_TRUE(h.messages[3].tool_input.has_value());
  EXPECT_TRUE(h.messages[3].tool_input->is_null());
  // This call has no status; only its display text, "Error: not found", tells that it failed.
  EXPECT_EQ(h.messages[4].tool_type, "error");
  // An empty name is kept as it is; the fallback "tool" above came from a display name of the
  // wrong type, and even there the plain name "x" was not used.
  EXPECT_EQ(h.messages[5].tool_type, "");
  EXPECT_EQ(h.messages[6].title, "Error");  // cancelled
  EXPECT_EQ(h.messages[8].tool_output, (Json{{"ok", true}}));
  EXPECT_EQ(h.messages[8].timestamp, "2026-01-01T00:00:20Z");
  EXPECT_EQ(h.messages[8].title, "Result");
  // Usage comes from the last assistant message that has tokens, whole.
  auto j = to_json(h);
  // The 1.5 of m2 is no whole number and reads as null, and the 1, 2 and 3 of m1 do not fill the
  // gaps.
  EXPECT_EQ(j["usage"], (Json{{"inputTokens", nullptr},
                              {"outputTokens", nullptr},
                              {"cacheCreationInputTokens", nullptr},
                              {"cacheReadInputTokens", nullptr}}));
  // Without images the key is left out, not written as an empty array.
  EXPECT_FALSE(j["messages"][0].contains("images"));
}

TEST(GeminiHistory, InjectedContextOfTodaysCommandLineIsNoUserMessage) {
  // The context block has the type "user" just like typed text, so its content is what sets it
  // apart.
  auto h = hi_convert(R"([
    {"id":"c","type":"user","content":[{"text":"<session_context>\nThis is the Gemini CLI.\n</session_context>"}]},
    {"id":"u","type":"user","content":[{"text":"say hi"}]}
  ])");
  EXPECT_EQ(hi_rows(h), std::vector<std::string>{"u|user|message|say hi"});
}

// A part marked as a thought is reasoning, never answer text: as the command
// line records it (its thoughts beside the text) and as it sets the message
// again on a continue (the thought parts in front of the text).
TEST(GeminiHistory, ThoughtPartsAreReasoning) {
  auto rewritten = hi_convert(R"([
    {"id":"g","type":"gemini","content":[{"text":"Thinking it over","thought":true},{"text":"hi from stub"}]}
  ])");
  EXPECT_EQ(hi_rows(rewritten), (std::vector<std::string>{"g-reasoning-1|assistant|reasoning|Thinking it over",
                                                          "g|assistant|message|hi from stub"}));
  // The same thought stands in both places here and must give one reasoning record, not two.
  auto both = hi_convert(R"([
    {"id":"g","type":"gemini","thoughts":[{"subject":"","description":"Thinking it over"}],
     "content":[{"text":"Thinking it over","thought":true},{"text":"hi from stub"}]}
  ])");
  EXPECT_EQ(hi_rows(both), hi_rows(rewritten));
}

TEST(GeminiHistory, UserImagesFromContentAndAtReferences) {
  velto::testing::TempDir dir("velto-gemini-hist");
  std::filesystem::create_directories(dir.path() / "shots");
  std::ofstream(dir.path() / "shots" / "a b.png") << "x";
  std::ofstream(dir.path() / "b.png") << "x";
  std::error_code ec;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    Json message;
    std::vector<std::string> images;
    std::string text;
  };
  // Inline image data comes before references, and references before file parts. In the third case
  // the text after the blank line is cut, the mention in front of it stays, and b.png is listed
  // once although it is named twice.
  const Case cases[] = {
      // The user's own mentions stay in the text; only the references the
      // turn appended after a blank line (or alone) are left out.
      {"existing quoted reference", {{"type", "user"}, {"displayContent", "see @\"shots/a b.png\" please"}},
       {"shots/a b.png"}, "see @\"shots/a b.png\" please"},
      {"missing reference still named",
       {{"type", "user"}, {"displayContent", "see @\"shots/none.png\" please"}},
       {"shots/none.png"},
       "see @\"shots/none.png\" please"},
      {"the turn's references after the user's mention",
       {{"type", "user"}, {"displayContent", "See @b.png\n\n@b.png @\"shots/a b.png\""}},
       {"b.png", "shots/a b.png"},
       "See @b.png"},
      {"inline image wins",
       {{"type", "user"},
        {"displayContent", "look @b.png"},
        {"content", Json::parse(R"([{"inlineData":{"data":"QUJD","mimeType":"image/jpeg"}}])")}},
       {"data:image/jpeg;base64,QUJD"},
       "look @b.png"},
      {"kept reference wins over a file part",
       {{"type", "user"},
        {"displayContent", "look @b.png"},
        {"content", Json::parse(R"([{"fileData":{"fileUri":"file:///C:/a.png"}}])")}},
       {"b.png"},
       "look @b.png"},
      {"parts that are no images give a placeholder",
       {{"type", "user"},
        {"content", Json::parse(R"([{"inlineData":{"data":"QQ==","mimeType":"application/pdf"}},
                                     {"inlineData":{"data":"QQ==","mimeType":"application/pdf"}}])")}},
       {},
       "[image x2]"},
      {"escaped blank in a plain reference", {{"type", "user"}, {"displayContent", "@shots/a\\ b.png"}},
       {"shots/a b.png"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parse_gemini_session_messages(Json{{"messages", Json::array({c.message})}});
    // The last case expects an empty text and still one record, because its image keeps the
    // message from counting as blank.
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].images.value_or(std::vector<std::string>{}), c.images);
    EXPECT_EQ(h.messages[0].text, c.text);
  }
  // The working directory belongs to the whole process, so tests that run later would otherwise
  // start from the temporary folder.
  std::filesystem::current_path(old);
  // A blank user message without images gives no record.
  EXPECT_TRUE(hi_convert(R"([{"type":"user","content":"  "}])").messages.empty());
}

TEST(GeminiHistory, AtReferencesFileUrisAndImageExtensions) {
  // The text file is passed over because only image extensions count.
  auto refs = extract_gemini_at_references("a @x.png b @\"y z.jpg\" c @notes.txt @my\\ file.gif");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].path, "x.png");
  EXPECT_EQ(refs[1].path, "y z.jpg");
  EXPECT_EQ(refs[2].path, "my file.gif");
  // Start and end cover the "@" and the quotes, end exclusive: here 11 to 21, ten characters for a
  // path of seven. The shorter string works because it is a prefix of the one searched.
  EXPECT_EQ(std::string("a @x.png b @\"y z.jpg\"").substr(refs[1].start, refs[1].end - refs[1].start),
            "@\"y z.jpg\"");
  // Case is ignored, and the query and fragment are cut off before the extension is looked at.
  EXPECT_TRUE(has_image_extension("A.PNG?size=2#top"));
  EXPECT_FALSE(has_image_extension("a.png.txt"));
  struct Case {
    const char* in;
    const char* out;
  };
  // A drive path loses its leading slash, "localhost" is dropped, and another host becomes a
  // network path. A plain path is only trimmed.
  for (const Case& c : {Case{"file:///C:/Users/a/b%20c.png", "C:/Users/a/b c.png"}, Case{"file:///C|/x.png", "C:/x.png"},
                        Case{"file:///home/u/x.png", "/home/u/x.png"}, Case{"file://localhost/C:/x.png", "C:/x.png"},
                        Case{"file://server/share/x.png", "//server/share/x.png"},
                        Case{"  ./pics/a.png ", "./pics/a.png"}, Case{"file:///p/%C3%A9.png", "/p/\u00e9.png"}})
    EXPECT_EQ(file_uri_to_path(c.in), c.out) << c.in;
  EXPECT_EQ(extract_gemini_json_text(Json::parse(R"({"parts":[{"text":"a"},{"text":" "},{"text":"b"}]})")), "a\nb");
  // A blank "text" does not end the search; "content" is tried next.
  EXPECT_EQ(extract_gemini_json_text(Json::parse(R"({"text":"  ","content":"x"})")), "x");
}

TEST(GeminiHistory, SummaryTitleTimesAndCounts) {
  const int64_t mtime = 1'700'000'000'000;
  auto sum = [&](const Json& doc) { return summarize_gemini_session("/h/chats/session-abc.json", doc, 42, mtime); };
  // An id that is no string gives no summary, while an empty one does, titled by the file's name
  // without its extension.
  EXPECT_FALSE(sum(Json{{"sessionId", 12}}));
  auto empty = sum(Json{{"sessionId", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first_message, "session-abc");
  EXPECT_EQ(empty->created_at, mtime);  // no valid time anywhere: the file's time
  EXPECT_EQ(empty->updated_at, mtime);

  std::string sixty(60, 'a');
  // The title wants the exact type "user", unlike the history, so "User" is passed over, as is the
  // blank message. The third has 61 characters and is cut to 60 plus an ellipsis.
  auto s = sum(Json{{"sessionId", "s1"},
                    {"messages", Json::array({Json{{"type", "User"}, {"content", "not this"}},
                                              Json{{"type", "user"}, {"content", " "}, {"timestamp", "bad"}},
                                              Json{{"type", "user"}, {"content", sixty + "\u00e9"},
                                                   {"timestamp", "2026-01-01T00:00:01Z"}},
                                              Json{{"type", "info"}}})}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first_message, sixty + "\u2026");
  // Every entry counts, the blank one and the "info" one included.
  EXPECT_EQ(s->message_count, 4u);
  EXPECT_EQ(s->created_at, mtime);  // the first message's time is invalid; the second is not looked at
  // Without "lastUpdated" the third message's time is used: 00:00:01Z in milliseconds.
  EXPECT_EQ(s->updated_at, 1767225601000);
  EXPECT_EQ(s->file_size_bytes, 42u);
  auto j = to_json(*s);
  EXPECT_EQ(j["engine"], "gemini");
  EXPECT_EQ(j["canonicalSessionId"], "s1");
  EXPECT_EQ(j["attributionStatus"], "strict-match");

  // The document's own times win over the file's, and a title of exactly sixty characters stays
  // uncut.
  auto exact = sum(Json{{"sessionId", "s2"},
                        {"startTime", "2026-01-01T00:00:00Z"},
                        {"lastUpdated", "2026-01-02T00:00:00Z"},
                        {"messages", Json::array({Json{{"type", "user"}, {"content", sixty}}})}});
  EXPECT_EQ(exact->first_message, sixty);
  EXPECT_EQ(exact->created_at, 1767225600000);
  EXPECT_EQ(exact->updated_at, 1767312000000);
}
