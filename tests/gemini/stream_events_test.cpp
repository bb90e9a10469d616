// The Gemini stream parser: one event line to at most one engine event, the
// session id, tool-call arrays reported as they progress, thoughts.
#include "gemini/stream_events.hpp"

#include <gtest/gtest.h>

using namespace velto::gemini;
using velto::engine::ReasoningDelta;
using velto::engine::TextDelta;
using velto::engine::ToolCompleted;
using velto::engine::ToolStarted;
using velto::engine::TurnCompleted;
using velto::engine::TurnError;

namespace {

// A short description of a parse: "none", "text:<t>", "reasoning:<t>",
// "done:<result>", "error:<m>", "tool+:<id>/<name>/<input>", "tool-:<id>/<error>/<output>".
std::string se_describe(const std::optional<EngineEvent>& e) {
  if (!e) return "none";
  // get_if takes the address of the variant inside the optional and returns null unless that
  // alternative is held, so the first matching branch decides the prefix.
  if (auto* t = std::get_if<TextDelta>(&*e)) return "text:" + t->text;
  if (auto* r = std::get_if<ReasoningDelta>(&*e)) return "reasoning:" + r->text;
  // An absent result prints as "-", while a result that holds JSON null prints as "null". The tool
  // branches below use the same mark, which lets the tables tell a missing value from an explicit
  // null.
  if (auto* d = std::get_if<TurnCompleted>(&*e)) return "done:" + (d->result ? d->result->dump() : "-");
  if (auto* x = std::get_if<TurnError>(&*e)) return "error:" + x->message;
  if (auto* s = std::get_if<ToolStarted>(&*e))
    return "tool+:" + s->tool_id + "/" + s->tool_name + "/" + (s->input ? s->input->dump() : "-");
  if (auto* c = std::get_if<ToolCompleted>(&*e))
    return "tool-:" + c->tool_id + "/" + c->error.value_or("-") + "/" + (c->output ? c->output->dump() : "-");
  // An event kind without a branch above still gives a non-empty text, so it fails a comparison
  // with "none" instead of passing as no event.
  return "other";
}

// The first argument never shows up in the description, so these tables would not notice a change
// in how the parser uses it.
std::string se_parse(const char* line) { return se_describe(parse_gemini_stream_event("w", Json::parse(line))); }

}  // namespace

TEST(GeminiStreamEvents, ClassifiesOneEventLine) {
  struct Case {
    const char* line;
    std::string want;
  };
  // Neighbouring rows pin down near misses. Type names match in any case and with outer blanks, so
  // "Turn_Completed " ends the turn, yet the dotted "turn.completed" gives nothing. A role ignores
  // case but is not trimmed, so " user" counts as someone other than the user and its text comes
  // through. For a result, an error of null is no error, while a blank error string still fails
  // the turn even with status "success", and the message then falls back to the status.
  const Case cases[] = {
      {R"({"type":5})", "none"},
      {R"({"text":"hi"})", "none"},
      {R"({"type":"text_delta","delta":"  hello  "})", "text:hello"},
      {R"({"type":"Text_Delta","delta":"x"})", "text:x"},
      {R"({"type":"message","role":"user","content":"hi"})", "none"},
      {R"({"type":"message","role":"USER","content":"hi"})", "none"},
      {R"({"type":"message","role":" user","content":"hi"})", "text:hi"},
      {R"({"type":"message","role":"model","isThought":true,"text":"plan"})", "reasoning:plan"},
      {R"({"type":"message","role":"model","thought":true,"text":"plan"})", "text:plan"},
      // Today's command line streams its answer in pieces split between words.
      {R"({"type":"message","role":"assistant","content":"hi from ","delta":true})", "text:hi from "},
      {R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","content":[{"text":"a"},{"text":"b"}]}})",
       "text:a\nb"},
      {R"({"type":"response.output_item.added","item":{"role":"user","content":"x"}})", "none"},
      {R"({"type":"result","status":"success","response":{"text":"Done"}})",
       R"(done:{"raw":{"response":{"text":"Done"},"status":"success","type":"result"},"text":"Done"})"},
      {R"({"type":"result"})", R"(done:{"type":"result"})"},
      {R"({"type":"result","status":"FAILED"})", "error:Gemini result status: failed"},
      {R"({"type":"result","error":null})", R"(done:{"error":null,"type":"result"})"},
      {R"({"type":"result","error":{"message":"quota"}})", "error:quota"},
      {R"({"type":"result","status":"success","error":" "})", "error:Gemini result status: success"},
      {R"({"type":"result","status":"error","error":{"type":"unknown","message":"[API Error: bad key]"}})",
       "error:[API Error: bad key]"},
      {R"({"type":"turn.completed"})", "none"},
      {R"({"type":"Turn_Completed "})", R"(done:{"type":"Turn_Completed "})"},
      {R"({"type":"error"})", R"(error:{"type":"error"})"},
      {R"({"type":"tool_use","name":"shell"})", "none"},
      {R"({"type":"tool_use","id":" t1 "})", "tool+:t1/tool/-"},
      {R"({"type":"tool_use","tool_id":"t2","tool_name":"read_file","parameters":{"p":1}})", R"(tool+:t2/read_file/{"p":1})"},
      {R"({"type":"tool_result","tool_id":"t1","status":"Failed"})", "tool-:t1/Tool execution failed/-"},
      {R"({"type":"tool_result","tool_id":"t1","status":"success","output":"ok"})", R"(tool-:t1/-/"ok")"},
      {R"({"type":"thinking_delta","delta":"hmm"})", "reasoning:hmm"},
      {R"({"type":"agent.thought","thought":{"subject":"Plan","description":"read"}})", "reasoning:Plan: read"},
      {R"({"type":"init","session_id":"abc","model":"m"})", "none"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed line
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(se_parse(c.line), c.want) << c.line;
}

TEST(GeminiStreamEvents, TextExtractionReadsFiveLevels) {
  // The string sits inside four arrays, so it is the fifth level and is still read. One more array
  // puts it on the sixth, and the result is nullopt rather than an empty string.
  EXPECT_EQ(extract_gemini_text_delta(Json::parse(R"([[[["x"]]]])")), "x");
  EXPECT_EQ(extract_gemini_text_delta(Json::parse(R"([[[[["x"]]]]])")), std::nullopt);
}

TEST(GeminiStreamEvents, SessionIdIsFoundWithinThreeLevelsAndChecked) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // The placeholder "pending" is passed over in favour of the nested id. Ids with a slash, an
  // inner blank, ".." or a leading dash are refused, but outer blanks are only trimmed. For depth,
  // result, metadata and thread are three steps down and still searched; turn is the fourth and is
  // not.
  const Case cases[] = {
      {R"({"session_id":"pending","session":{"id":"abc"}})", "abc"},
      {R"({"sessionId":"a/b"})", std::nullopt},
      {R"({"sessionId":"a b"})", std::nullopt},
      {R"({"sessionId":"a..b"})", std::nullopt},
      {R"({"sessionId":"-rf"})", std::nullopt},
      {R"({"sessionId":"  s-1  "})", "s-1"},
      {R"({"result":{"metadata":{"thread":{"session_id":"x"}}}})", "x"},
      {R"({"result":{"metadata":{"thread":{"turn":{"session_id":"x"}}}}})", std::nullopt},
      {R"({"type":"init","timestamp":"t","session_id":"50c5ce72-4355-48b9-b393-5f98d89e5192","model":"m"})",
       "50c5ce72-4355-48b9-b393-5f98d89e5192"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_gemini_session_id(Json::parse(c.value)), c.want) << c.value;
}

TEST(GeminiStreamEvents, ToolCallArraysReportEachStartAndEachChangedCompletionOnce) {
  // One state object serves every call below, so the order of the checks matters and each new case
  // takes a fresh id. Reusing an id would suppress its start event.
  GeminiToolCallStates states;
  auto run = [&](const char* event) {
    std::vector<std::string> out;
    for (auto& e : parse_gemini_tool_call_event("w", Json::parse(event), states)) out.push_back(se_describe(e));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(run(R"({"type":"x"})"), V{});
  EXPECT_EQ(run(R"({"toolCalls":[]})"), V{});
  // Only the tool calls of the last message are reported, so "a" yields nothing.
  EXPECT_EQ(run(R"({"messages":[{"toolCalls":[{"id":"a"}]},{"toolCalls":[{"id":"b"}]}]})"), V{"tool+:b/tool/-"});
  // The entry 5 is skipped as a non-object but still counts for position, so the call without an
  // id is numbered 2, counting from one.
  EXPECT_EQ(run(R"({"toolCalls":[5,{"name":"read"}]})"), V{"tool+:gemini-tool-call-2/read/-"});
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c1","name":"shell","args":{"cmd":"ls"},"status":"running"}]})"),
            V{R"(tool+:c1/shell/{"cmd":"ls"})"});
  const char* done = R"({"toolCalls":[{"id":"c1","name":"shell","args":{"cmd":"ls"},"status":"success","result":"out"}]})";
  // The start was already reported by the previous call, so only the completion appears. With both
  // input and output known, the output is wrapped to carry the two together.
  EXPECT_EQ(run(done), V{R"(tool-:c1/-/{"_input":{"cmd":"ls"},"_output":"out"})"});
  EXPECT_EQ(run(done), V{});
  // A call first seen already finished yields its start and then its completion. The outer
  // parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c2","status":"Error"}]})"),
            (V{"tool+:c2/tool/-", "tool-:c2/Tool execution failed/-"}));
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c3","args":{},"status":"done"}]})"), (V{"tool+:c3/tool/{}", "tool-:c3/-/-"}));
  // Without a status, the presence of an output is enough to complete the call, and with no input
  // it is passed on unwrapped.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c4","resultDisplay":"ok"}]})"), (V{"tool+:c4/tool/-", R"(tool-:c4/-/"ok")"}));
  // The key alone marks the end here, even with a null value.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c5","endedAt":null}]})"), (V{"tool+:c5/tool/-", "tool-:c5/-/-"}));
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c6","done":"yes"}]})"), (V{"tool+:c6/tool/-", "tool-:c6/-/-"}));
  // A floating-point 1.0 does not count as a true flag, unlike the string "yes" above.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c7","done":1.0}]})"), V{"tool+:c7/tool/-"});
  // The null "completed" is taken first and hides the true "done", so the call stays open.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c8","completed":null,"done":true}]})"), V{"tool+:c8/tool/-"});
  // A null "result" leaves the call open, whereas a null "output" in the next check completes it
  // and is kept as JSON null.
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c9","result":null}]})"), V{"tool+:c9/tool/-"});
  EXPECT_EQ(run(R"({"toolCalls":[{"id":"c10","output":null}]})"), (V{"tool+:c10/tool/-", "tool-:c10/-/null"}));
}

TEST(GeminiStreamEvents, ThoughtsAndReasoningOfTheLastExchange) {
  // The first spelling present decides, so a false isThought wins over a true is_thought.
  EXPECT_FALSE(is_gemini_thought_part(Json::parse(R"({"isThought":false,"is_thought":true})"), "model"));
  EXPECT_TRUE(is_gemini_thought_part(Json::parse(R"({"channel":"Thinking"})"), "model"));
  EXPECT_EQ(gemini_thought_summary_text(Json::parse(R"({"subject":" Plan ","description":"read files"})")),
            "Plan: read files");
  EXPECT_EQ(gemini_thought_summary_text(Json::parse(R"({"text":"x"})")), "x");
  EXPECT_EQ(extract_gemini_thoughts(Json::parse(R"({"thoughts":[{"subject":"A"},{"subject":"B"}]})")), "B");
  // The cast turns the temporary into an lvalue whose address can be taken; it lives until the
  // call has returned. Flag strings are matched after trimming and without regard to case.
  EXPECT_TRUE(gemini_json_flag(&static_cast<const Json&>(Json(" ON "))));
  EXPECT_FALSE(gemini_json_flag(&static_cast<const Json&>(Json(1.5))));

  auto msg = [](const char* role, const char* kind, const char* text) {
    GeminiHistoryMessage m;
    m.role = role;
    m.kind = kind;
    m.text = text;
    return m;
  };
  // Two exchanges, the second opened by an upper-case role. Its reasoning comes back trimmed, with
  // the blank entry dropped and the plain answer "a" left out.
  std::vector<GeminiHistoryMessage> messages{msg("user", "message", "q1"),        msg("assistant", "reasoning", "r1"),
                                             msg("USER", "message", "q2"),        msg("assistant", "reasoning", " r2 "),
                                             msg("assistant", "reasoning", "  "), msg("assistant", "message", "a")};
  // A turn's reasoning is that of its own exchange: after its own user
  // message, never an earlier turn's while its own message is not yet written.
  EXPECT_EQ(collect_gemini_turn_reasoning(messages, 1), std::vector<std::string>{"r2"});
  // Turns count from zero, and collection stops at the next user message, so r2 does not leak into
  // the first turn.
  EXPECT_EQ(collect_gemini_turn_reasoning(messages, 0), std::vector<std::string>{"r1"});
  EXPECT_TRUE(collect_gemini_turn_reasoning(messages, 2).empty());
}
