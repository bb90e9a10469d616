// The readers of stream-json values and the merge of streamed text.
#include "claude/stream_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using velto::claude::Json;
namespace cl = velto::claude;

// The cases fix an order of rules: incoming text that extends the existing text replaces it,
// incoming text already contained in it changes nothing, and otherwise the longest overlap of end
// and start is written once. "Hello" and "llo world" share "llo", so only " world" is added; "Hel"
// and "lo" share "l", which gives "Helo" and not "Hello".
TEST(ClaudeStreamHelpers, MergeStreamedText) {
  struct Case {
    std::string existing, incoming, merged;
  };
  for (const auto& c : std::vector<Case>{{"Hel", "Hello", "Hello"},
                                         {"Hello", "llo world", "Hello world"},
                                         {"Hello", "ell", "Hello"},
                                         {"Hello", "abc", "Helloabc"},
                                         {"", "x", "x"},
                                         {"x", "", "x"},
                                         {"Hel", "lo", "Helo"},
                                         // The overlap never splits a character of the incoming text.
                                         {"a\xC3", "\xC3\xA9", "a\xC3\xC3\xA9"}}) {
    EXPECT_EQ(cl::merge_streamed_text(c.existing, c.incoming), c.merged) << c.existing << " + " << c.incoming;
  }
}

// Blocks are joined without a separator, but a block that repeats the text so far adds nothing, so
// two "Hi" blocks give one "Hi".
TEST(ClaudeStreamHelpers, TextAndReasoningBlocks) {
  EXPECT_EQ(cl::collect_text_blocks(Json::parse(R"([{"type":"text","text":"Hello"},{"type":"text","text":"World"}])")),
            "HelloWorld");
  EXPECT_EQ(cl::collect_text_blocks(Json::parse(R"([{"type":"text","text":"Hi"},{"type":"text","text":"Hi"}])")), "Hi");
  EXPECT_FALSE(cl::collect_text_blocks(Json::array()));
  // Text of spaces alone counts as no text, the same as an empty array.
  EXPECT_FALSE(cl::collect_text_blocks(Json::parse(R"([{"type":"text","text":"  "}])")));
  // A "thinking" value that is not a string is passed over, and "text" is read in its place.
  EXPECT_EQ(cl::collect_reasoning_blocks(Json::parse(R"([{"type":"thinking","thinking":5,"text":"why"}])")), "why");
  // Only the first content found is read.
  EXPECT_FALSE(cl::extract_message_text(Json::parse(R"({"message":{"content":5},"content":"own"})")));
  EXPECT_EQ(cl::extract_message_text(Json::parse(R"({"content":"  own "})")), "own");
  // The content may be a single block object instead of an array, and the text comes back trimmed.
  EXPECT_EQ(cl::extract_message_text(Json::parse(R"({"result":{"content":{"type":"text","text":" r "}}})")), "r");
  // A result that is a bare string is not message text; content is looked for only inside an
  // object.
  EXPECT_FALSE(cl::extract_message_text(Json::parse(R"({"result":"plain"})")));
}

// The block's own boolean flag decides first, in either spelling; only without one do the line's
// flag and the error values count. That is why the first check is no error although "error" is
// set.
TEST(ClaudeStreamHelpers, ToolResults) {
  auto line = Json::object();
  EXPECT_FALSE(cl::tool_result_is_error(Json::parse(R"({"is_error":false,"error":"x"})"), line));
  EXPECT_TRUE(cl::tool_result_is_error(Json::parse(R"({"isError":true})"), line));
  // A flag that is no boolean leaves the decision to the line and the error values.
  EXPECT_FALSE(cl::tool_result_is_error(Json::parse(R"({"is_error":"true"})"), line));
  // The string "true" in the block is ignored, and the boolean on the line decides.
  EXPECT_TRUE(cl::tool_result_is_error(Json::parse(R"({"is_error":"true"})"), Json::parse(R"({"is_error":true})")));
  EXPECT_TRUE(cl::tool_result_is_error(Json::object(), Json::parse(R"({"toolUseResult":{"error":"bad"}})")));
  // An error member that is null counts as absent.
  EXPECT_FALSE(cl::tool_result_is_error(Json::object(), Json::parse(R"({"toolUseResult":{"error":null}})")));

  // An empty stdout is skipped, so stderr provides the text.
  EXPECT_EQ(cl::tool_output_text(Json::parse(R"({"stdout":"","stderr":"boom"})")), "boom");
  // An object without any known text member is shown as JSON indented by two spaces, so the exit
  // code is not lost.
  EXPECT_EQ(cl::tool_output_text(Json::parse(R"({"exitCode":1})")), "{\n  \"exitCode\": 1\n}");
  // Blank items are dropped before the rest is joined with newlines, so no empty line comes first.
  EXPECT_EQ(cl::tool_output_text(Json::parse(R"([" ","a"])")), "a");
  EXPECT_EQ(cl::tool_output_text(Json::parse(R"(["a","b"])")), "a\nb");
  EXPECT_FALSE(cl::tool_output_text(Json::object()));
  // An empty content does not fall back to the block's output, but to the line's result.
  EXPECT_EQ(cl::tool_result_output(Json::parse(R"({"content":"","output":"o"})"),
                                   Json::parse(R"({"toolUseResult":"line"})")),
            "line");
  // With no result on the line either there is no output at all, and the block's "o" stays unused.
  EXPECT_FALSE(cl::tool_result_output(Json::parse(R"({"content":"","output":"o"})"), Json::object()));
}

TEST(ClaudeStreamHelpers, DeltasMarkersAndErrorLines) {
  // An empty delta does not end the search; the next member that holds text is taken.
  EXPECT_EQ(cl::stream_delta_text(Json::parse(R"({"delta":"","text":"t"})")), "t");
  EXPECT_EQ(cl::stream_delta_text(Json::parse(R"({"part":{"content":"c"}})")), "c");
  EXPECT_EQ(cl::reasoning_delta_text(Json::parse(R"({"thinking":""})")), std::string_view());
  // The match is exact about spacing and case: after "data: " the word done may be in lower case,
  // but a bare "[done]", a missing space or a capital "Event" makes it an ordinary line.
  for (auto [text, marker] : std::vector<std::pair<const char*, bool>>{{"[DONE]", true},
                                                                       {"data: [done]", true},
                                                                       {"data:[DONE]", false},
                                                                       {"[done]", false},
                                                                       {"event: ping", true},
                                                                       {"Event: ping", false}})
    EXPECT_EQ(cl::is_stream_marker_line(text), marker) << text;
  // The "Error:" prefix is tested after leading spaces and includes the colon, so "Errors: 3" is
  // no error. The phrase about unexpected end of input counts anywhere in the line.
  for (auto [text, error] : std::vector<std::pair<const char*, bool>>{{"API Error: 500", true},
                                                                      {"  Error: x", true},
                                                                      {"Errors: 3", false},
                                                                      {"got Unexpected end of JSON input", true},
                                                                      {"   ", false}})
    EXPECT_EQ(cl::is_error_output_line(text), error) << text;
}

}  // namespace
