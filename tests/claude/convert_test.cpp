// The conversion of stream-json lines into engine events, with the events the
// conversion sends itself captured from the session's channel.
#include "claude/stream_convert.hpp"

#include "engine/engine_manager.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using velto::claude::Json;
namespace cl = velto::claude;
namespace en = velto::engine;

// Holds one session and a receiver on its event channel, so a test can see both what a conversion
// returns and what it sends. The session keeps state per turn between lines, so lines converted on
// one rig build on each other and a case that must start clean needs a new rig. The member order
// matters: `rx` is made from `io` and `session`, and is destroyed before them.
struct ConvertRig {
  boost::asio::io_context io;
  std::shared_ptr<en::ClaudeSession> session = en::new_claude_session("w1", "/ws", {});
  std::unique_ptr<en::EngineEventReceiver> rx = session->events->subscribe(io.get_executor());

  // Gives back only the event that the conversion returns; what it sent on the channel itself must
  // be fetched with `sent()`. Lines given the same `turn` share that turn's text and tool calls,
  // so a test passes another name to keep them apart. Text that is not JSON makes the parse throw,
  // which fails the test.
  std::optional<en::EngineEvent> convert(const std::string& line, const std::string& turn = "t1") {
    return cl::convert_claude_stream_event(*session, turn, Json::parse(line));
  }
  // Events sent on the channel since the last call.
  std::vector<en::EngineEvent> sent() {
    std::vector<en::EngineEvent> out;
    // Takes what is already queued and stops at the first empty answer, so it never waits and `io`
    // need not run. Items without a message are skipped and don't end the loop.
    while (auto item = rx->try_recv())
      if (item->message) out.push_back(item->message->event);
    return out;
  }
};

// Reads the event as a T. A missing or different event is recorded as a failure and a default T is
// given instead, so the test goes on without an exception. The result refers into `e`: when `e` is
// a temporary, read or copy what is needed within the same expression.
template <class T>
const T& as(const std::optional<en::EngineEvent>& e) {
  EXPECT_TRUE(e && std::holds_alternative<T>(*e));
  // Static because it is returned by reference; T must be default constructible.
  static T none{};
  return e && std::holds_alternative<T>(*e) ? std::get<T>(*e) : none;
}

TEST(ClaudeConvert, LineKinds) {
  ConvertRig rig;
  // A line without a type gives no event at all, while an unknown type below is passed on raw.
  EXPECT_FALSE(rig.convert(R"({"no":"type"})"));
  EXPECT_TRUE(std::holds_alternative<en::RawEngineEvent>(*rig.convert(R"({"type":"result","result":"x"})")));
  EXPECT_TRUE(std::holds_alternative<en::RawEngineEvent>(*rig.convert(R"({"type":"other"})")));
  // init first, then the session id.
  EXPECT_TRUE(std::holds_alternative<en::RawEngineEvent>(*rig.convert(R"({"type":"system","subtype":"INIT","session_id":"s"})")));
  // Without a subtype, the session id alone makes the event. The line before has an id too, yet
  // its subtype wins and it comes out raw.
  EXPECT_EQ(as<en::SessionStarted>(rig.convert(R"({"type":"system","session_id":"s1"})")).session_id, "s1");
  // "pending" is not taken as a session id, so no session is announced.
  EXPECT_FALSE(rig.convert(R"({"type":"system","session_id":"pending"})"));
  // The first key present decides: `session_id` holds a number, and the usable text in `sessionId`
  // is not tried after it.
  EXPECT_FALSE(rig.convert(R"({"type":"system","session_id":5,"sessionId":"s2"})"));
  // Padding and capitals in the subtype don't keep the line from giving an event; which event it
  // is stays unchecked here.
  EXPECT_TRUE(rig.convert(R"({"type":"system","subtype":" Compact-Boundary "})"));

  // The three shapes of an error: an object gives its message and code, a missing one gives a
  // fixed text, and a plain string is the message itself.
  auto e = as<en::TurnError>(rig.convert(R"({"type":"error","error":{"message":"m","code":"c"}})"));
  EXPECT_EQ(e.message, "m");
  EXPECT_EQ(e.code, "c");
  EXPECT_EQ(as<en::TurnError>(rig.convert(R"({"type":"error"})")).message, "Unknown error");
  EXPECT_EQ(as<en::TurnError>(rig.convert(R"({"type":"error","error":"plain"})")).message, "plain");

  // Text of the user's role gives nothing, with the role found inside `message`; below, the
  // assistant's role is found at the top level.
  EXPECT_FALSE(rig.convert(R"({"type":"message","message":{"role":"User","content":"x"}})"));
  EXPECT_EQ(as<en::TextDelta>(rig.convert(R"({"type":"message","role":"assistant","content":"Hi"})")).text, "Hi");
  // An empty thinking delta is still an event. The default that `as` falls back to has empty text
  // as well, so it is the type check inside `as` that proves this.
  EXPECT_EQ(as<en::ReasoningDelta>(rig.convert(R"({"type":"thinking_delta","thinking":""})")).text, "");
}

// The piece is pasted into the JSON as it stands, so it must hold no quote, backslash or line
// break. The same goes for the three helpers below. The block index is 0 for both text and
// thinking, so a stretch of text and one of thinking can't be told apart by index.
std::string cv_test_streamed(const std::string& piece) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         piece + R"("}}})";
}
std::string cv_test_block(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}
std::string cv_test_streamed_thinking(const std::string& piece) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
         piece + R"("}}})";
}
std::string cv_test_thinking_block(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":")" + text +
         R"(","signature":"c2ln"}]}})";
}

TEST(ClaudeConvert, AssistantDeltasAgainstStreamedText) {
  ConvertRig rig;
  const std::string with_tool =
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"},{"type":"tool_use","id":"u1","name":"Read","input":{}}]}})";
  // The message has three blocks but a conversion returns at most one event. With nothing streamed
  // before, the text is the one returned.
  EXPECT_EQ(as<en::TextDelta>(rig.convert(with_tool)).text, "Hello");
  auto sent = rig.sent();
  // One event on the channel also means that the tool block was not announced on this pass.
  ASSERT_EQ(sent.size(), 1u);  // the reasoning goes first
  EXPECT_EQ(std::get<en::ReasoningDelta>(sent[0]).text, "hmm");
  // Streamed fragments are appended, so the complete message adds nothing and
  // its tool block is processed.
  for (const char* piece : {"Hel", "lo"}) rig.convert(cv_test_streamed(piece));
  // "Hel" and "lo" make up "Hello", so no text is left to return and the tool's start takes its
  // place. The channel is not looked at here.
  EXPECT_EQ(as<en::ToolStarted>(rig.convert(with_tool)).tool_id, "u1");
}

// Today's command line prints one complete message per content block: each
// block, text or thinking, is compared with what was streamed for it, so
// nothing is sent twice, however many tool calls (model requests) stand
// between the blocks.
TEST(ClaudeConvert, EachContentBlockIsSentOnce) {
  // One line fed to the conversion and the one delta it must cause. For a complete message the
  // delta is what remains after the streamed part: "Runn" streamed and then "Running." complete
  // leaves "ing.".
  struct Step {
    bool streamed;  // a streamed fragment, else a complete message
    std::string text;
    std::string delta;      // what is sent ("" for nothing)
    bool thinking = false;  // a thinking block, else a text block
  };
  const std::string tool_use =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Bash","input":{}}]}})";
  const std::string tool_result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1","content":"ok"}]}})";
  // The steps on either side of one tool call in the same turn. `answer` and `reasoning` are the
  // turn's whole text after both halves, joined with nothing between them.
  struct Case {
    const char* name;
    std::vector<Step> before_tool, after_tool;
    std::string answer;
    // The default lets cases without thinking leave this field out.
    std::string reasoning = {};
  };
  const std::vector<Step> thought = {{true, "Let me think ", "Let me think ", true},
                                     {true, "about it.", "about it.", true},
                                     {false, "Let me think about it.", "", true}};
  // Takes the first list by value, so `thought` stays unchanged and can be used for both halves.
  auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Several cases repeat text on purpose, to show that a message is compared with its own block's
  // stretch and not with the whole answer. After "Run" and a tool call, "Run" and "ning" are
  // streamed; the message "Running" then adds nothing and the answer is "RunRunning". Where
  // nothing was streamed, a second "Done." is sent again in full, and so is "Done. More", although
  // it begins like the block before it.
  const std::vector<Case> cases = {
      {"streamed blocks", {{true, "Running ", "Running "}, {true, "now.", "now."}, {false, "Running now.", ""}},
       {{true, "hi from ", "hi from "}, {true, "stub", "stub"}, {false, "hi from stub", ""}},
       "Running now.hi from stub"},
      {"the second block begins like the first", {{true, "Run", "Run"}, {false, "Run", ""}},
       {{true, "Run", "Run"}, {true, "ning", "ning"}, {false, "Running", ""}}, "RunRunning"},
      {"blocks that were not streamed", {{false, "Done.", "Done."}},
       {{false, "Done.", "Done."}, {false, "Done. More", "Done. More"}}, "Done.Done.Done. More"},
      {"a block streamed in part", {{true, "Runn", "Runn"}, {false, "Running.", "ing."}},
       {{true, "hi", "hi"}, {false, "hi from stub", " from stub"}}, "Running.hi from stub"},
      // A block whose message comes after the next block began streaming.
      {"a message behind the stream", {{true, "One.", "One."}, {true, "Two.", "Two."}, {false, "One.", ""},
        {false, "Two.", ""}},
       {}, "One.Two."},
      // Each model request thinks the same before its text.
      {"a streamed thinking block in each request",
       then(thought, {{true, "Running.", "Running."}, {false, "Running.", ""}}),
       then(thought, {{true, "hi from stub", "hi from stub"}, {false, "hi from stub", ""}}), "Running.hi from stub",
       "Let me think about it.Let me think about it."},
      {"thinking blocks that were not streamed", {{false, "Hmm.", "Hmm.", true}},
       {{false, "Hmm.", "Hmm.", true}, {false, "ok", "ok"}}, "ok", "Hmm.Hmm."},
      {"a thinking block streamed in part", {{true, "Let me", "Let me", true}, {false, "Let me see.", " see.", true}},
       {}, "", "Let me see."},
      // Text and thinking streamed in turn: each block has its own stretch.
      {"thinking and text interleaved", {{true, "Hm", "Hm", true}, {true, "A", "A"}, {false, "Hm", "", true},
        {false, "A", ""}},
       {}, "A", "Hm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertRig rig;
    // Plays one half of a case on the rig, whose state carries over to the next half. An ASSERT in
    // here leaves only this lambda, so the tool call and the checks after it still run.
    auto play = [&](const std::vector<Step>& steps) {
      for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        std::string line = step.thinking ? (step.streamed ? cv_test_streamed_thinking(step.text)
                                                          : cv_test_thinking_block(step.text))
                                         : (step.streamed ? cv_test_streamed(step.text) : cv_test_block(step.text));
        auto returned = rig.convert(line);
        // What the conversion sent itself goes out before what it returns.
        auto events = rig.sent();
        // Joining both routes in the order a client would see them lets the checks below count
        // every event of the step, whether it was sent or returned.
        if (returned) events.push_back(*returned);
        // An empty delta asks for no event by either route; an event with empty text would fail
        // too.
        if (step.delta.empty()) {
          EXPECT_TRUE(events.empty());
        } else if (step.thinking) {
          ASSERT_EQ(events.size(), 1u);
          EXPECT_EQ(as<en::ReasoningDelta>(std::optional(events[0])).text, step.delta);
        } else {
          ASSERT_EQ(events.size(), 1u);
          EXPECT_EQ(as<en::TextDelta>(std::optional(events[0])).text, step.delta);
        }
      }
    };
    play(c.before_tool);
    // The tool's start and result stand between the halves, and must not make text from the first
    // half count for blocks of the second.
    EXPECT_TRUE(std::holds_alternative<en::ToolStarted>(*rig.convert(tool_use)));
    EXPECT_TRUE(std::holds_alternative<en::ToolCompleted>(*rig.convert(tool_result)));
    play(c.after_tool);
    EXPECT_EQ(rig.session->tables.turn_text["t1"].answer, c.answer);
    // This table also keeps its text under `answer`, though it is the turn's thinking.
    EXPECT_EQ(rig.session->tables.turn_reasoning["t1"].answer, c.reasoning);
  }
}

// Past its cap the answer keeps nothing more, yet a complete message still
// adds only what was not streamed for its block.
TEST(ClaudeConvert, AnswerPastItsCapKeepsNoMoreAndRepeatsNothing) {
  ConvertRig rig;
  // Leaves room for two more bytes below the cap. Of the ten in `tail`, two are kept and eight are
  // counted in `left_out`.
  const std::string head(en::kTurnAnswerCap - 2, 'a'), tail = "bbbbbbbbbb";
  for (const std::string& piece : {head, tail}) rig.convert(cv_test_streamed(piece));
  // A reference to the live entry, so the checks below see what each later line changes.
  const en::ClaudeTurnText& kept = rig.session->tables.turn_text["t1"];
  EXPECT_EQ(kept.answer, head + "bb");
  EXPECT_EQ(kept.left_out, 8u);
  // Two blocks streamed before their messages, the second past the cap.
  EXPECT_FALSE(rig.convert(cv_test_block(head)));
  // The message for `head` used up its own stretch. All ten bytes of `tail` still wait for their
  // message, though the answer kept only two of them: the comparison must not rest on the capped
  // answer, or the missing eight would be sent again.
  EXPECT_EQ(kept.streamed_size(), tail.size());
  EXPECT_FALSE(rig.convert(cv_test_block(tail)));
  EXPECT_EQ(kept.streamed_size(), 0u);
  // A block streamed in part past the cap sends only its rest.
  rig.convert(cv_test_streamed("cc"));
  EXPECT_EQ(as<en::TextDelta>(rig.convert(cv_test_block("cc more"))).text, " more");
  // " more" was sent as a delta, yet the full answer did not grow.
  EXPECT_EQ(kept.answer.size(), en::kTurnAnswerCap);
  EXPECT_EQ(kept.streamed_size(), 0u);
}

TEST(ClaudeConvert, ToolCallsThroughTheirLife) {
  ConvertRig rig;
  // The id of a call without one comes from its block index, if that is a whole number: 3 gives
  // "tool-block-3", while no index or 3.5 gives "unknown".
  EXPECT_EQ(as<en::ToolStarted>(rig.convert(R"({"type":"tool_use","name":"X"})")).tool_id, "unknown");
  EXPECT_EQ(as<en::ToolStarted>(rig.convert(R"({"type":"tool_use","name":"X","index":3})")).tool_id, "tool-block-3");
  EXPECT_EQ(as<en::ToolStarted>(rig.convert(R"({"type":"tool_use","name":"X","index":3.5})")).tool_id, "unknown");

  auto block_start = R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"Bash"}}})";
  // Here the index comes from the surrounding stream event, not from the tool block. Turn "t2"
  // keeps this call apart from those started above under "t1".
  EXPECT_EQ(as<en::ToolStarted>(rig.convert(block_start, "t2")).tool_id, "tool-block-1");
  // Built as JSON and dumped, because the fragments hold quotes that must be escaped.
  auto fragment = [](const std::string& pj) {
    Json j = {{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", pj}}}}}};
    return j.dump();
  };
  // The input arrives in pieces. The first, {"cmd":, is not complete JSON, so nothing is reported;
  // joined with the second it parses, and the update carries the whole input.
  EXPECT_FALSE(rig.convert(fragment("{\"cmd\":"), "t2"));
  auto updated = as<en::ToolUpdated>(rig.convert(fragment("\"ls\"}"), "t2"));
  EXPECT_EQ(updated.input, Json::parse(R"({"cmd":"ls"})"));
  // The fragments name no tool; the name is the one from the block's start, found by the index.
  EXPECT_EQ(updated.tool_name, "Bash");
  // Text at a tool block is the tool's output.
  auto out = as<en::ToolOutputDelta>(rig.convert(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"line\n  "}}})", "t2"));
  // The line break and blanks at the end of the output are dropped.
  EXPECT_EQ(out.delta, "line");
  // A result without an id settles the newest tool call of the turn with that name.
  auto done = as<en::ToolCompleted>(rig.convert(
      R"({"type":"user","message":{"content":[{"type":"tool_result","name":"Bash","content":"ok"}]}})", "t2"));
  EXPECT_EQ(done.tool_id, "tool-block-1");
  EXPECT_EQ(done.tool_name, "Bash");
  EXPECT_EQ(done.output, Json("ok"));  // no input was recorded at the start
  // Settled calls are forgotten: the same result now finds nothing of that turn.
  EXPECT_TRUE(std::holds_alternative<en::RawEngineEvent>(*rig.convert(
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", "t3")));
  // A result may also stand at the top level of a line. This one names the id "unknown" that the
  // first calls were given, and being an error it fills `error` and leaves `output` empty.
  auto failed = as<en::ToolCompleted>(rig.convert(R"({"type":"tool_result","tool_use_id":"unknown","is_error":true,"content":"bad"})"));
  EXPECT_EQ(failed.error, "bad");
  EXPECT_FALSE(failed.output);
}

TEST(ClaudeConvert, UsageReports) {
  struct Case {
    const char* name;
    const char* line;
    // Empty means that the count is not reported, which is not the same as 0.
    std::optional<int64_t> input, output, cached, window, used;
    const char* source;  // null: no report
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The context in use is the input plus the cached tokens, without the output: 100 + 20 + 0 = 120
  // with 5 put out. A sum that doesn't fit in 64 bits leaves it empty, while its parts are still
  // reported. A context window goes before the usage: its plain 5000 is the count in use even as
  // the input of 7 comes from the message, and its null leaves the count empty instead of falling
  // back to 3. A window size may be text, but not with a blank in front.
  std::vector<Case> cases = {
      {"message usage", R"({"type":"assistant","message":{"usage":{"input_tokens":100,"output_tokens":5,"cache_read_input_tokens":20,"cache_creation_input_tokens":0}}})",
       100, 5, 20, std::nullopt, 120, "message_usage"},
      {"top level", R"({"type":"result","usage":{"input_tokens":100}})", 100, std::nullopt, std::nullopt, std::nullopt, 100, "top_level_usage"},
      {"hook window", R"({"hook":{"context_window":{"context_window_size":200000,"used_percentage":12.5,"current_usage":{"input_tokens":1000,"cache_read_input_tokens":500}}}})",
       1000, std::nullopt, 500, 200000, 1500, "context_window"},
      {"window as text, usage as number", R"({"context_window":{"context_window_size":"200000","current_usage":5000},"message":{"usage":{"input_tokens":7}}})",
       7, std::nullopt, std::nullopt, 200000, 5000, "context_window"},
      {"window with a blank", R"({"context_window":{"context_window_size":" 200000"},"usage":{"input_tokens":1}})",
       1, std::nullopt, std::nullopt, std::nullopt, 1, "top_level_usage"},
      {"null current usage", R"({"context_window":{"current_usage":null},"usage":{"input_tokens":3}})",
       3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "context_window"},
      {"first key decides", R"({"usage":{"input_tokens":null,"inputTokens":5,"output_tokens":1}})",
       std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, "top_level_usage"},
      {"overflow", R"({"usage":{"input_tokens":9223372036854775807,"cache_read_input_tokens":9223372036854775807}})",
       max, std::nullopt, max, std::nullopt, std::nullopt, "top_level_usage"},
      {"empty usage", R"({"usage":{}})", {}, {}, {}, {}, {}, nullptr},
      {"inside a stream event", R"({"type":"stream_event","event":{"usage":{"input_tokens":4}}})", {}, {}, {}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertRig rig;
    // Called directly, not through `convert`, so the report can only be seen on the channel.
    cl::emit_usage_from_line(*rig.session, "t1", Json::parse(c.line));
    auto sent = rig.sent();
    if (!c.source) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto& u = std::get<en::UsageUpdate>(sent[0]);
    EXPECT_EQ(u.input_tokens, c.input);
    EXPECT_EQ(u.output_tokens, c.output);
    EXPECT_EQ(u.cached_input_tokens, c.cached);
    EXPECT_EQ(u.model_context_window, c.window);
    EXPECT_EQ(u.context_used_tokens, c.used);
    EXPECT_EQ(u.context_usage_source, c.source);
    // The session remembers the same count as the report, and has none where the report has none.
    EXPECT_EQ(rig.session->tables.last_context_tokens, c.used);
  }
  // A percentage may be text, but a negative one or NaN is refused in place of being clamped.
  EXPECT_EQ(cl::percentage_value(Json("12.5")), 12.5);
  EXPECT_FALSE(cl::percentage_value(Json("-1")));
  EXPECT_FALSE(cl::percentage_value(Json("NaN")));
  EXPECT_FALSE(cl::percentage_value(Json(-1)));
  // "-0" is read as zero, while a sign without digits is no number.
  EXPECT_EQ(cl::token_count(Json("-0")), 0);
  EXPECT_FALSE(cl::token_count(Json("+")));
}

TEST(ClaudeConvert, ServedModelAndValidEvents) {
  // The target of a fallback block goes before the model the message names, so N is given and not
  // M.
  EXPECT_EQ(cl::claude_served_model(Json::parse(
                R"({"message":{"model":"M","content":[{"type":"fallback","to":{"model":"N"}}]}})")),
            "N");
  EXPECT_EQ(cl::claude_served_model(Json::parse(R"({"event":{"message":{"model":"M"}}})")), "M");
  // An empty name counts as no model.
  EXPECT_FALSE(cl::claude_served_model(Json::parse(R"({"message":{"model":""}})")));
  EXPECT_TRUE(cl::is_valid_claude_stream_event(Json::parse(R"({"type":"assistant"})")));
  // The type must match in case here, unlike the system subtype, where "INIT" is accepted.
  EXPECT_FALSE(cl::is_valid_claude_stream_event(Json::parse(R"({"type":"Assistant"})")));
  EXPECT_FALSE(cl::is_valid_claude_stream_event(Json::parse(R"({"kind":"assistant"})")));
}

// A refused shell call that no client can approve ends its item (failed, with
// the refusal) before anything else of the turn; a call on one path, whatever
// its quoted path holds, is asked instead.
TEST(ClaudeConvert, EveryRefusedCallEndsItsItemOrIsAsked) {
  const std::string outside = "cp in '/h/x.txt' needs approval. The path is outside the working directories.";
  // A shell command, the text it was refused with, and whether the client is asked. If not, the
  // call's item must end as failed.
  struct Case {
    std::string command, refusal;
    bool asked;
  };
  // The outcome depends on the command and the refusal together. Unquoted, /h/a;b.txt is a path
  // and a second command, so the call ends; in quotes the same characters are one path, and the
  // client is asked. Two paths end it as well: for `rm -f ~/a ~/b` the refusal names only /h/a. So
  // do a pipe, a chain, a redirection and a `find` with -delete. The word "parts" in a refusal
  // settles nothing by itself, since the single `mkdir -p /h/new` is asked.
  const std::vector<Case> cases = {
      {"cp README.md ~/x.txt", outside, false},
      {"mv f ~/", "mv in '/h' needs approval. The path is outside the working directories.", false},
      {"cd ~/x && ls", "cd ~/x && ls requires approval", false},
      {"echo hi | tee ~/a", "This command contains multiple operations. The following parts require approval: tee ~/a",
       false},
      {"rm -f ~/a ~/b", "rm in '/h/a' needs approval. The path is outside the working directories.", false},
      {"ls ~/x; rm ~/y", "The following parts require approval: rm ~/y", false},
      {"cd /h && touch a", "cd /h && touch a requires manual approval", false},
      {"touch /h/a;b.txt", "touch in '/h/a' needs approval.", false},
      {"touch '/h/a;b.txt'", "touch in '/h/a;b.txt' needs approval.", true},
      {"touch \"/h/a&b.txt\"", "touch in '/h/a&b.txt' needs approval.", true},
      {"rm -f '/h/a|b'", "rm -f '/h/a|b' requires manual approval", true},
      {"mkdir -p /h/new", "The following parts require approval: mkdir -p /h/new", true},
      // What today's `claude` answers for these, word for word.
      {"echo hi | tee ~/a", "This Bash command contains multiple operations. The following part requires approval: tee ~/a",
       false},
      {"echo a > ~/o1 && echo b > ~/o2",
       "This Bash command contains multiple operations. The following parts require approval: echo a, echo b", false},
      {"cd ~/x && ls",
       "cd in '/h/x' was blocked. For security, Claude Code may only change directories to the allowed working "
       "directories for this session: '/w'.",
       false},
      {"echo hi > ~/o3", "Shell expansion syntax in paths requires manual approval", false},
      {"find ~ -name x -delete",
       "find with '-delete' executes commands or modifies files \u2014 cannot be auto-allowed by a Bash(find:*) "
       "prefix rule",
       false},
      {"touch ~/k1.txt",
       "touch in '/h/k1.txt' needs approval. The path is outside the working directories for this session ('/w'). "
       "Allowing runs the command as written.",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ConvertRig rig;
    const std::string id = "toolu_" + std::to_string(n++);
    // Built as JSON so that the quotes in the commands are escaped. The start has to be converted
    // first: the result line below holds only the id and the refusal, not the command.
    Json use = {{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                                        {"input", {{"command", c.command}}}}})}}}};
    EXPECT_EQ(as<en::ToolStarted>(rig.convert(use.dump())).tool_id, id);
    (void)rig.sent();
    Json result = {{"type", "user"},
                   {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                          {"is_error", true}, {"content", c.refusal}}})}}}};
    auto event = rig.convert(result.dump());
    auto sent = rig.sent();
    // When the client is asked, the request goes out on the channel and nothing is returned. It
    // carries the tool call's id, which ties it to the item it is about.
    if (c.asked) {
      EXPECT_FALSE(event.has_value());
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<en::ApprovalRequest>(sent[0]));
      EXPECT_EQ(std::get<en::ApprovalRequest>(sent[0]).request_id, Json(id));
      continue;
    }
    // The item ends first, failed with the refusal; then the notice.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<en::ToolCompleted>(sent[0]));
    const auto& done = std::get<en::ToolCompleted>(sent[0]);
    EXPECT_EQ(done.tool_id, id);
    EXPECT_EQ(done.error, c.refusal);
    EXPECT_FALSE(done.output);
    const auto& notice = as<en::RawEngineEvent>(event);
    // A missing key reads as empty text, so it shows up as a failed comparison and not as an
    // exception.
    EXPECT_EQ(notice.params.value("blockedMethod", ""), "item/commandExecution/requestApproval");
    EXPECT_EQ(notice.params.value("requestId", ""), id);
    // Nothing of the call is left open.
    EXPECT_TRUE(rig.session->tables.tool_calls.empty());
    // No approval may stay pending either, since the client was never asked for one.
    EXPECT_TRUE(rig.session->tables.pending_file_approvals.empty());
  }
}

}  // namespace
