/*
 * Pins how the text of a tool call's output is read: which string stands for a JSON value, whether
 * that text counts as a success, and how many changed lines it reports. JSON cases go through one
 * helper that parses and extracts; the others hand plain text straight to the function under test.
 * The tables pair each input with its expected answer and print the input when it fails.
 */
#include "local_codex/tool_output.hpp"

#include <gtest/gtest.h>

namespace velto::local_codex {
namespace {

std::string to_text_of(const char* json) {
  // The element points into the parser's own document, which the next parse overwrites, so the
  // text is extracted before returning.
  static simdjson::dom::parser parser;
  simdjson::padded_string padded{std::string_view(json)};
  JsonElement e;
  EXPECT_EQ(parser.parse(padded).get(e), simdjson::SUCCESS) << json;
  return extract_tool_output_text(e);
}

TEST(ToolOutput, TextOfValues) {
  EXPECT_EQ(to_text_of(R"({"output": " ", "stdout": "ok"})"), "ok");
  EXPECT_EQ(to_text_of(R"(["a", "b"])"), "a\nb");
  EXPECT_EQ(to_text_of("[]"), "[]");
  EXPECT_EQ(to_text_of("5"), "5");
  EXPECT_EQ(to_text_of("null"), "null");
  EXPECT_EQ(to_text_of(R"({"x": 1})"), R"({"x":1})");
}

TEST(ToolOutput, SuccessClassification) {
  // An exit code of 1 in the metadata does not outweigh output text reporting 0, while failure
  // wording does outweigh a zero code. A bare "0" proves nothing.
  const std::pair<const char*, bool> cases[] = {
      {"Success. Updated the following files:\nM a.txt", true},
      {"Process exited with code 1", false},
      {"Exit code: 0", true},
      {"exit code: 01", true},
      {R"({"metadata": {"exit_code": 0}})", true},
      {R"({"metadata": {"exit_code": 1}, "output": "Exit code: 0"})", true},
      {R"({"exitCode": "0"})", true},
      {R"({"output": "done"})", false},
      {"Verification failed: exit code: 0", false},
      {"  ", false},
      {"0", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(classify_tool_call_output(text), expected) << text;
  EXPECT_TRUE(output_indicates_success("SUCCESS. UPDATED THE FOLLOWING FILES:"));
}

TEST(ToolOutput, PatchAndReportedCounts) {
  EXPECT_EQ(count_patch_changed_lines("*** Begin Patch\n*** Update File: a\n-old\n+new\n+++ b\n--- a\n*** End Patch"), 2);
  // A bare "+++" or "---" counts as a change, unlike the "+++ b" header above: "+++", "---", "++x"
  // and "-" make 4.
  EXPECT_EQ(count_patch_changed_lines("+++\n---\n++x\n-\r\n\n x"), 4);
  EXPECT_EQ(number_before_word("3 files changed, 10 insertions(+), 2 deletions(-)", "insertion"), 10);
  EXPECT_EQ(number_before_word("3 files changed, 10 insertions(+), 2 deletions(-)", "deletion"), 2);
  EXPECT_EQ(number_before_word("insertions 5", "insertion"), std::nullopt);
  // The summary line wins over the per-file rows: 9 + 5 = 14, not 12 + 3 = 15.
  EXPECT_EQ(output_changed_lines(" a.txt | 12 ++\n b.txt | 3 -\n 2 files changed, 9 insertions(+), 5 deletions(-)"), 14);
  EXPECT_EQ(output_changed_lines(" a.txt | 12 ++\n b.txt | 3 -"), 15);
  EXPECT_EQ(output_changed_lines(" img.png | Bin 0 -> 10 bytes"), std::nullopt);
  EXPECT_EQ(output_changed_lines("| 12"), std::nullopt);
  EXPECT_EQ(output_changed_lines("nothing here"), std::nullopt);
  // A summary is found whatever comes before it and in either case; a lone
  // "file" or a word ending in it is not one.
  const std::pair<const char*, std::optional<int64_t>> summaries[] = {
      {"profile filed: 1 File Changed, 4 insertions(+)", 4},
      {"fileS CHANGED 2 insertions, 3 deletions", 5},
      {"file file  changed, files, 1 file changed, 7 deletions(-)", 7},
      {"a file was changed, 1 insertion", std::nullopt},
      {"file changed", 0},
      {"file", std::nullopt},
      {"files change", std::nullopt},
  };
  // A summary without counts gives 0, which stays distinct from nullopt for no summary at all.
  for (const auto& [text, expected] : summaries) EXPECT_EQ(output_changed_lines(text), expected) << text;
}

}  // namespace
}  // namespace velto::local_codex
