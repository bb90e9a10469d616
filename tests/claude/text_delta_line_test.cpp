/*
 * Holds a quick reader of streamed text lines to two slower references: the full JSON parse for
 * the values and a raw substring scan for the tool markers. The reader may refuse a line, which
 * then goes to the full parse, but whatever it takes has to agree with both references. The tests
 * go from accepted shapes through refused ones to the markers, and last check the raw scan itself
 * against plain searches. Each test reuses one parser for all its lines with a fresh output per
 * line, so state carried over from an earlier line would show up as a mismatch.
 */
#include "claude/text_delta_line.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using velto::claude::scan_tool_markers;
using velto::claude::TextDeltaLine;
using velto::claude::TextDeltaLineParser;

// What the full parse reads from a line the quick reader takes.
void tdl_expect_same_as_full_parse(const std::string& line, const TextDeltaLine& quick) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  // Leaves only this helper, not the calling test, so the caller's loop goes on with its next
  // line.
  ASSERT_FALSE(v.is_discarded()) << line;
  EXPECT_EQ(v["type"], "stream_event");
  const auto& ev = v["event"];
  EXPECT_EQ(ev["type"], "content_block_delta");
  EXPECT_EQ(ev["delta"]["type"], "text_delta");
  EXPECT_EQ(ev["delta"]["text"].get<std::string>(), quick.text) << line;
  // ev is const, and operator[] on a const object must not be given a missing key, so presence is
  // tested first. The -1 can never equal an accepted index, because negative ones are refused; a
  // lost index therefore fails.
  if (ev.contains("index"))
    EXPECT_EQ(ev["index"].get<int64_t>(), quick.index.value_or(-1)) << line;
  else
    EXPECT_FALSE(quick.index) << line;
  // Only the presence of the session id is compared, since the reader reports it as a flag.
  EXPECT_EQ(v.contains("session_id"), quick.has_session_id) << line;
}

TEST(ClaudeTextDeltaLine, TakesTheCommonShapesWithTheTextOfTheFullParse) {
  const std::string lines[] = {
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}},"session_id":"s-1"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"a\nb\t\"q\" \\ \u00e9 \u20ac"}},"session_id":"s","parent_tool_use_id":null,"uuid":"u-1"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"no index","type":"text_delta"}}})",
      R"({ "type" : "stream_event" , "event" : { "type" : "content_block_delta" , "index" : 3 , "delta" : { "type" : "text_delta" , "text" : "" } } , "parent_tool_use_id" : "toolu_1" })",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}}",
  };
  TextDeltaLineParser parser;
  for (const auto& line : lines) {
    TextDeltaLine out;
    ASSERT_TRUE(parser.read(line, out)) << line;
    tdl_expect_same_as_full_parse(line, out);
  }
}

// Refusing a line costs no more than a full parse, while taking a wrong one would change what is
// read, so doubtful input has to be refused even where it is valid JSON. A repeated "text" with
// "a" and then "b" is an example: the full parse yields "b", and the reader does not try to match
// that.
TEST(ClaudeTextDeltaLine, LeavesEveryOtherLineToTheFullParse) {
  // Some lines are close to accepted ones. A null session_id is refused although a null parent id
  // is taken, and a space before the opening brace is refused although spaces between tokens are
  // fine. The index 99999999999999999999 is well formed but larger than the int64_t maximum of
  // 9223372036854775807.
  const std::string lines[] = {
      // other shapes and types
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})",
      R"({"type":"result","subtype":"success","result":"done","session_id":"s"})",
      // a member the quick path does not know, at each level
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}},"usage":{"input_tokens":1}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"message":{"model":"m"},"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","extra":1}}})",
      // a repeated member (the full parse keeps the last)
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}}})",
      R"({"type":"stream_event","type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      // numbers that are not plain non-negative integers
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":99999999999999999999,"delta":{"type":"text_delta","text":"x"}}})",
      // wrong value types
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}},"session_id":null})",
      // surrogate escapes, raw control bytes, broken JSON, trailing content, spaces around
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d\ude00"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\udc00"}}})",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\tb\"}}}",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}} {})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},}})",
      R"( {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
      R"(data: {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
      "",
      "{}",
  };
  TextDeltaLineParser parser;
  for (const auto& line : lines) {
    TextDeltaLine out;
    // Only the return value is checked; what a refusal leaves in the output is not relied on.
    EXPECT_FALSE(parser.read(line, out)) << line;
  }
}

// The reader reports the markers of the lines it takes as the raw scan finds
// them, whether the words stand alone in a value, follow an escaped quote or
// sit inside an escaped text.
TEST(ClaudeTextDeltaLine, ReportsTheToolMarkersOfTheLinesItTakes) {
  struct Case {
    std::string line;
    // The first flag stands for a quoted tool_result or a type of user or result, the second for a
    // quoted tool_use.
    bool settles, starts;
  };
  // Stops right after the "text" key, so each case supplies the quoted value and the closing
  // braces of delta, event and line.
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  const Case cases[] = {
      {head + R"("plain"}}})", false, false},
      {head + R"("tool_use"}}})", false, true},
      {head + R"("tool_result"}}})", true, false},
      {head + R"("say \"tool_use"}}})", false, true},
      {head + R"("say \"tool_use\""}}})", false, false},
      {head + R"("say \\"}},"session_id":"tool_use"})", false, true},
      {head + R"("\"tool_result\" and \"tool_use"}}})", false, true},
      {head + R"("x\"tool_result"}},"uuid":"u\"tool_use"})", true, true},
      {head + R"("x"}},"parent_tool_use_id":"tool_result"})", true, false},
      {head + R"("x"}},"parent_tool_use_id":null,"session_id":"s"})", false, false},
      {head + R"("\u0022tool_use"}}})", false, false},
      {head + R"("\\tool_use"}}})", false, false},
      {head + R"("a tool_use"}}})", false, false},
      {head + R"("\"type\":\"user\" \"type\":\"result\""}}})", false, false},
      {head + R"("tool_use" }} , "session_id" : "tool_result" })", true, true},
  };
  TextDeltaLineParser parser;
  for (const auto& c : cases) {
    TextDeltaLine out;
    ASSERT_TRUE(parser.read(c.line, out)) << c.line;
    EXPECT_EQ(out.markers.settles, c.settles) << c.line;
    EXPECT_EQ(out.markers.starts, c.starts) << c.line;
    // The flags written by hand come first, then the scan, so a mistake shared by reader and scan
    // would still be noticed.
    const auto scanned = scan_tool_markers(c.line);
    EXPECT_EQ(out.markers.settles, scanned.settles) << c.line;
    EXPECT_EQ(out.markers.starts, scanned.starts) << c.line;
  }
  // Every text of up to four pieces, in each string member: the reader
  // agrees with the raw scan on every line it takes.
  const std::string pieces[] = {"tool_use", "tool_result", R"(\")", R"(\\)", "x", R"(\u0022)", "type", ":"};
  // Each pattern puts the text into another string member; the last three use "x" as the delta
  // text so that the line keeps its accepted shape.
  const std::string members[] = {R"(%s}}})", R"("x"}},"session_id":%s})", R"("x"}},"uuid":%s})",
                                 R"("x"}},"parent_tool_use_id":%s})"};
  int taken = 0, with_markers = 0;
  // The empty text is only the seed. Every round adds each of the 8 pieces to every text of the
  // round before, giving 8, 64, 512 and 4096 texts.
  std::vector<std::string> texts{""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const auto& t : texts)
      for (const auto& p : pieces) next.push_back(t + p);
    for (const auto& text : next) {
      for (const auto& member : members) {
        std::string line = head + member;
        // The head has no "%s", so the first one found is the member's. Every piece is plain text
        // or a complete escape, so any sequence of them is still a valid JSON string.
        line.replace(line.find("%s"), 2, "\"" + text + "\"");
        TextDeltaLine out;
        // A refusal is allowed here, unlike in the cases above; only the lines taken have to
        // agree.
        if (!parser.read(line, out)) continue;
        ++taken;
        const auto scanned = scan_tool_markers(line);
        with_markers += scanned.settles || scanned.starts;
        // Stops at the first disagreement instead of reporting what could be thousands of similar
        // ones.
        ASSERT_EQ(out.markers.settles, scanned.settles) << line;
        ASSERT_EQ(out.markers.starts, scanned.starts) << line;
      }
    }
    texts = std::move(next);
  }
  // Without these counts the loop would also pass if the reader refused everything. It builds 4680
  // texts in 4 members, 18720 lines, and more than 10000 of them must be taken.
  EXPECT_GT(taken, 10000);
  EXPECT_GT(with_markers, 500);
}

// The scan is the reference for the reader above, so it is itself checked here against
// std::string::find.
TEST(ClaudeTextDeltaLine, ToolMarkersMatchPlainSubstringTests) {
  // The scan works on bytes, so the lines need not be JSON: two of them break off inside a marker
  // and must report nothing. A delta whose text is just tool_use does count, because the scan
  // cannot tell a value from a block type.
  const std::string lines[] = {
      R"({"type":"user","message":{}})",
      R"({"type":"result"})",
      R"({"a":"tool_result"})",
      R"({"content":[{"type":"tool_use","id":"t"}]})",
      R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"tool_use"}}})",
      R"({"text":"say \"tool_use\" and \"type\":\"user\""})",
      R"({"x":"tool_use","y":"tool_result"})",
      R"("tool_use)",
      R"("type":"resul)",
      "",
      R"({"type":"assistant"})",
  };
  for (const auto& line : lines) {
    auto m = scan_tool_markers(line);
    // The searched strings contain no spaces, so a type written with spaces around its colon would
    // not count as settling.
    const bool settles = line.find("\"tool_result\"") != std::string::npos ||
                         line.find("\"type\":\"user\"") != std::string::npos ||
                         line.find("\"type\":\"result\"") != std::string::npos;
    EXPECT_EQ(m.settles, settles) << line;
    EXPECT_EQ(m.starts, line.find("\"tool_use\"") != std::string::npos) << line;
  }
}

}  // namespace
