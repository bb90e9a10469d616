// Turn forwarders over an engine session's channel: turn filtering, thread id
// switch, final agent message, Gemini segment ids, stop rules, lag; and the
// channel itself.
#include "engine/event_channel.hpp"
#include "engine/forwarder.hpp"
#include "engine/turn_failure.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <tuple>

namespace velto::engine {
namespace {

using namespace std::chrono_literals;

// One call of the publish callback: the workspace the notification is meant for and the
// notification itself.
struct Published {
  std::string workspace_id;
  Json message;
};

// Runs the forwarder `st` until it ends.
void fwd_drive(asio::io_context& io, std::shared_ptr<ForwarderState> st) {
  // io.run() also returns when no work is left while the coroutine still waits, so only this flag
  // shows that the forwarder really came to its end.
  bool finished = false;
  // The state and the flag are parameters because a coroutine keeps its parameters in its own
  // frame, whereas captures would live in the lambda object.
  auto task = [](std::shared_ptr<ForwarderState> s, bool* done) -> awaitable<void> {
    co_await forward_turn_events(std::move(s));
    *done = true;
  };
  asio::co_spawn(io, task(std::move(st), &finished), asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

// Runs one forwarder over the messages already queued on `ch` until it ends.
std::vector<Published> fwd_run(asio::io_context& io, std::shared_ptr<ForwarderState> st) {
  std::vector<Published> out;
  // The callback refers to the local `out`, so nothing may be published through `st` once this
  // function has returned. That holds because fwd_drive runs the forwarder to its end first.
  st->publish = [&out](const std::string& ws, Json m) { out.push_back({ws, std::move(m)}); };
  fwd_drive(io, std::move(st));
  return out;
}

// Builds a state for turn t1 and subscribes it at once. Call it before sending: a receiver sees
// only messages sent after its subscription. Tests may still change the turn id or the time limits
// before the forwarder starts.
std::shared_ptr<ForwarderState> fwd_state(asio::io_context& io, EngineEventChannel& ch, EngineType engine) {
  auto st = std::make_shared<ForwarderState>(make_forwarder_state(engine));
  st->turn_id = "t1";
  st->thread_id = "thr0";
  st->item_id = "item";
  st->reasoning_item_id = "reason";
  st->receiver = ch.subscribe(io.get_executor());
  return st;
}

// Shortens each notification to method, thread id, item id and item text, leaving out what is
// absent. Only an itemId directly in params is shown; a completed item carries its id inside
// `item`, so its line shows the text instead.
std::vector<std::string> fwd_summary(const std::vector<Published>& out) {
  std::vector<std::string> lines;
  for (const auto& p : out) {
    const auto& params = p.message["params"];
    std::string s = p.message["method"].get<std::string>() + " " + params.value("threadId", "");
    if (params.contains("itemId")) s += " " + params["itemId"].get<std::string>();
    if (params.contains("item") && params["item"].contains("text"))
      s += " text=" + params["item"]["text"].get<std::string>();
    lines.push_back(s);
  }
  return lines;
}

TEST(EngineForwarder, ClaudeTurnKeepsItsOwnEventsAndStopsOnTheContextReport) {
  asio::io_context io;
  auto ch = EngineEventChannel::create();
  auto st = fwd_state(io, *ch, EngineType::Claude);
  // The session id "pending" is a placeholder: the thread id stays thr0 until the real id "abc"
  // comes.
  ch->send("t1", SessionStarted{"w", "pending", std::string("t1"), EngineType::Claude});
  ch->send("t1", TextDelta{"w", "Hel"});
  // Belongs to another turn on the same channel and must leave no trace, neither as a delta nor in
  // the final text.
  ch->send("t2", TextDelta{"w", "other turn"});
  ch->send("t1", ReasoningDelta{"w", "thinking"});
  // This notification still goes out under thr0, so the client can connect the old thread with the
  // new session. The switch to claude:abc applies from the next event on.
  ch->send("t1", SessionStarted{"w", "abc", std::string("t1"), EngineType::Claude});
  ch->send("t1", TextDelta{"w", "lo"});
  // The final message is put together from the streamed text, "Hel" and "lo" giving "Hello",
  // without the reasoning. It is published just before the completion.
  ch->send("t1", TurnCompleted{"w", std::nullopt});
  // Claude's forwarder goes on after the completion to wait for the context report. A usage update
  // from another source is passed on but does not end the wait.
  UsageUpdate other{.workspace_id = "w"};
  other.context_usage_source = "stream";
  ch->send("t1", other);
  UsageUpdate probe{.workspace_id = "w"};
  // This source marks the report waited for: it is published, then the forwarder ends, so the text
  // queued after it is never seen.
  probe.context_usage_source = "context_command";
  ch->send("t1", probe);
  ch->send("t1", TextDelta{"w", "after the end"});

  auto out = fwd_run(io, st);
  EXPECT_EQ(fwd_summary(out), (std::vector<std::string>{
                                  "thread/started thr0",
                                  "item/agentMessage/delta thr0 item",
                                  "item/reasoning/textDelta thr0 reason",
                                  "thread/started thr0",
                                  "item/agentMessage/delta claude:abc item",
                                  "item/completed claude:abc text=Hello",
                                  "turn/completed claude:abc",
                                  "thread/tokenUsage/updated claude:abc",
                                  "thread/tokenUsage/updated claude:abc",
                              }));
  // Index 5 is the final message, which has the same item id as the deltas, so it completes the
  // item they were building.
  EXPECT_EQ(out[5].message.dump(),
            R"({"method":"item/completed","params":{"item":{"id":"item","status":"completed","text":"Hello","type":"agentMessage"},"threadId":"claude:abc"}})");
  EXPECT_EQ(out[6].message["params"]["turnId"], "t1");
  for (const auto& p : out) EXPECT_EQ(p.workspace_id, "w");
}

TEST(EngineForwarder, GeminiSegmentsAndFinalText) {
  {
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::Gemini);
    // Text and reasoning alternate here, and each change opens a new segment with its own item id.
    // The first text keeps the plain id, the two reasoning deltas in a row share reasoning-seg-1,
    // and the text after them becomes text-1.
    ch->send("t1", TextDelta{"w", "a"});
    ch->send("t1", ReasoningDelta{"w", "r"});
    ch->send("t1", ReasoningDelta{"w", "r"});
    ch->send("t1", TextDelta{"w", "b"});
    // A tool start also ends the text segment, so "c" goes to text-2 although no reasoning came
    // between.
    ch->send("t1", ToolStarted{"w", "tool", "Read", std::nullopt});
    ch->send("t1", TextDelta{"w", "c"});
    // The event is still published; what is ignored is its session id, so the thread id stays
    // thr0.
    ch->send("t1", SessionStarted{"w", "g-1", std::nullopt, EngineType::Claude});  // not Gemini's: ignored
    ch->send("t1", TurnCompleted{"w", Json{{"response", "ignored, text was streamed"}}});
    // Closing ends the forwarder without waiting for the grace period. Messages already queued are
    // still delivered first.
    ch->close();
    auto out = fwd_run(io, st);
    EXPECT_EQ(fwd_summary(out), (std::vector<std::string>{
                                    "item/agentMessage/delta thr0 item",
                                    "item/reasoning/textDelta thr0 item:reasoning-seg-1",
                                    "item/reasoning/textDelta thr0 item:reasoning-seg-1",
                                    "item/agentMessage/delta thr0 item:text-1",
                                    "item/started thr0",
                                    "item/agentMessage/delta thr0 item:text-2",
                                    "thread/started thr0",
                                    "turn/completed thr0",
                                }));
  }
  {
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::Gemini);
    st->grace = 1ms;  // ends by itself after the completion
    ch->send("t1", SessionStarted{"w", "g-1", std::nullopt, EngineType::Gemini});
    // No text was streamed, so the final message is taken from the result: the nested "response"
    // is found and trimmed to "answer".
    ch->send("t1", TurnCompleted{"w", Json{{"result", Json{{"response", "  answer  "}}}}});
    auto out = fwd_run(io, st);
    EXPECT_EQ(fwd_summary(out), (std::vector<std::string>{"thread/started thr0", "item/completed gemini:g-1 text=answer",
                                                          "turn/completed gemini:g-1"}));
  }
}

// The lines of one forwarder run over a copy of `events`: every notification
// as compact text, taken from the written text where `with_text` and from the
// value otherwise.
std::vector<std::string> fwd_lines(EngineType engine, const std::string& turn,
                                   const std::vector<std::pair<std::string, EngineEvent>>& events, bool with_text) {
  asio::io_context io;
  auto ch = EngineEventChannel::create();
  auto st = fwd_state(io, *ch, engine);
  // Replaces the t1 set by fwd_state, since one case uses a turn id with blanks around it.
  st->turn_id = turn;
  // Keeps the wait after a completion short, as no context report is sent.
  st->grace = 1ms;
  for (const auto& [t, e] : events) ch->send(t, e);
  ch->close();
  std::vector<std::string> lines;
  // Set in both modes, because kinds of notification without a text form still arrive as values
  // when publish_text is present. Both callbacks add to the same list, so the order is compared
  // too.
  st->publish = [&lines](const std::string& ws, Json m) { lines.push_back(ws + " " + json::dump_compact(m)); };
  if (with_text)
    st->publish_text = [&lines](const std::string& ws, size_t, const NotificationTextWriter& write) {
      // The workspace prefix is already in the string when the writer is called, so the writer has
      // to append and must not clear it.
      std::string out = ws + " ";
      write(out);
      lines.push_back(std::move(out));
    };
  fwd_drive(io, std::move(st));
  return lines;
}

// The text deltas, the final agent message and the completed turn written as
// text are byte for byte the compact form of their values.
TEST(EngineForwarder, NotificationsWrittenAsTextEqualTheirValues) {
  // Covers what JSON escaping can get wrong: quotes, backslash, newline, tab, control bytes, DEL,
  // two- and four-byte UTF-8 characters, a closing script tag and the line separator.
  const std::string odd = "q\"uote \\ back\nline\ttab \x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x98\x80 </script> \u2028";
  std::string long_text;
  // Builds 98,890 bytes: 16 fixed bytes in each of 5000 pieces plus 18,890 digits. Every piece has
  // two quotes and a newline to escape, so the written form is longer than the input.
  for (int i = 0; i < 5000; ++i) long_text += "piece " + std::to_string(i) + " \"quoted\"\n";
  // Has a switch of the thread id between deltas, an empty delta, and completions with a large
  // result, with none and with an explicit null.
  const std::vector<std::pair<std::string, EngineEvent>> claude = {
      {"t1", SessionStarted{"w", "pending", std::string("t1"), EngineType::Claude}},
      {"t1", TextDelta{"w", odd}},
      {"t1", ReasoningDelta{"w", "thinking"}},
      {"t1", SessionStarted{"w", "abc", std::string("t1"), EngineType::Claude}},
      {"t1", TextDelta{"w", long_text}},
      {"t1", TextDelta{"w", ""}},
      {"t1", TurnCompleted{"w", Json{{"text", odd + long_text}, {"n", 1.5}, {"list", Json::array({1, nullptr, "x"})}}}},
      {"t1", TextDelta{"w", "after"}},
      {"t1", TurnCompleted{"w", std::nullopt}},
      {"t1", TurnCompleted{"w", Json(nullptr)}},
  };
  // Reasoning between two texts makes the item id change, so the text writers must use the
  // segment's id as well as the new thread id.
  const std::vector<std::pair<std::string, EngineEvent>> gemini = {
      {"t1", TextDelta{"w2", "a"}},
      {"t1", ReasoningDelta{"w2", "r"}},
      {"t1", TextDelta{"w2", odd}},
      {"t1", SessionStarted{"w2", "g-1", std::nullopt, EngineType::Gemini}},
      {"t1", TurnCompleted{"w2", Json{{"result", Json{{"response", "  answer  "}}}}}},
  };
  // Nothing is streamed here, so the final message comes from the result. The turn id has blanks
  // on both sides in the event and in the state, which must match for the event to be taken.
  const std::vector<std::pair<std::string, EngineEvent>> from_result = {
      {" t1 ", TurnCompleted{"w", Json{{"result", Json{{"response", odd}}}}}},
  };
  // OpenCode gets the Claude list again, since its forwarder stops at the first completion and
  // publishes no final message for streamed text.
  for (const auto& [engine, turn, events] :
       {std::tuple{EngineType::Claude, std::string("t1"), claude}, std::tuple{EngineType::Gemini, std::string("t1"), gemini},
        std::tuple{EngineType::Claude, std::string(" t1 "), from_result},
        std::tuple{EngineType::OpenCode, std::string("t1"), claude}}) {
    const auto values = fwd_lines(engine, turn, events, false);
    const auto texts = fwd_lines(engine, turn, events, true);
    // Two empty lists would also be equal, so the comparison below means something only if lines
    // were published.
    EXPECT_FALSE(values.empty());
    EXPECT_EQ(texts, values);
  }
}

TEST(EngineForwarder, StopRulesAndDeadlines) {
  {  // OpenCode stops at the completion.
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::OpenCode);
    ch->send("t1", SessionStarted{"w", "o-1", std::nullopt, EngineType::OpenCode});
    ch->send("t1", TextDelta{"w", "x"});
    // OpenCode sends no report afterwards that would be worth waiting for, so "late" is not read.
    // The streamed "x" is not repeated as a completed item.
    ch->send("t1", TurnCompleted{"w", std::nullopt});
    ch->send("t1", TextDelta{"w", "late"});
    auto out = fwd_run(io, st);
    EXPECT_EQ(fwd_summary(out), (std::vector<std::string>{"thread/started thr0", "item/agentMessage/delta opencode:o-1 item",
                                                          "turn/completed opencode:o-1"}));
  }
  {  // Every engine stops at a turn error.
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::Claude);
    // The error ends the turn at once, without a grace period, a final message or a completion.
    ch->send("t1", TurnError{"w", "boom", std::nullopt});
    ch->send("t1", TextDelta{"w", "late"});
    EXPECT_EQ(fwd_summary(fwd_run(io, st)), (std::vector<std::string>{"turn/error thr0"}));
  }
  {  // The Claude grace period ends the task when no context report comes.
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::Claude);
    // The channel stays open and silent, so the grace period is what ends this run. The result is
    // a bare string and no text was streamed, so that string becomes the final message.
    st->grace = 5ms;
    ch->send("t1", TurnCompleted{"w", Json("final words")});
    auto out = fwd_run(io, st);
    EXPECT_EQ(fwd_summary(out), (std::vector<std::string>{"item/completed thr0 text=final words", "turn/completed thr0"}));
  }
  {  // A turn that never ends keeps its forwarder until the overall limit.
    asio::io_context io;
    auto ch = EngineEventChannel::create();
    auto st = fwd_state(io, *ch, EngineType::OpenCode);
    // A heartbeat neither completes the turn nor starts the grace period, which leaves the overall
    // limit as the only way out.
    st->overall_limit = 5ms;
    ch->send("t1", Heartbeat{"w", 1});
    EXPECT_EQ(fwd_summary(fwd_run(io, st)), (std::vector<std::string>{"processing/heartbeat thr0"}));
  }
}

TEST(EngineChannel, SubscribersLagAndLateSubscribersSeeOnlyNewMessages) {
  asio::io_context io;
  // The channel keeps two messages for a slow receiver, small enough to make it lag.
  auto ch = EngineEventChannel::create(2);
  EXPECT_EQ(ch->send("t1", Heartbeat{"w", 1}), 0u);  // nobody listens: dropped
  auto early = ch->subscribe(io.get_executor());
  // send returns the number of receivers, one here. `early` reads nothing meanwhile, so older
  // messages are pushed out.
  for (uint64_t i = 2; i <= 6; ++i) EXPECT_EQ(ch->send("t1", Heartbeat{"w", i}), 1u);
  auto late = ch->subscribe(io.get_executor());
  ch->send("t1", Heartbeat{"w", 7});

  // The loss is reported first, as an item with a count and no message, and the messages still
  // held follow it.
  auto lag = early->try_recv();
  ASSERT_TRUE(lag && !lag->message);
  EXPECT_EQ(lag->lagged, 4u);  // 2..5 lost (6 and 7 fit)
  for (uint64_t expect : {6u, 7u}) {
    auto it = early->try_recv();
    ASSERT_TRUE(it && it->message);
    EXPECT_EQ(std::get<Heartbeat>(it->message->event).pulse, expect);
  }
  EXPECT_FALSE(early->try_recv());
  // Subscribed after pulse 6, `late` starts at 7 and reports no loss.
  auto only = late->try_recv();
  ASSERT_TRUE(only && only->message);
  EXPECT_EQ(std::get<Heartbeat>(only->message->event).pulse, 7u);

  // A waiting receiver wakes for a message sent later, and sees the close.
  std::vector<std::string> seen;
  // The receiver and the list are passed as raw pointers, so both must outlive the last io.run()
  // below.
  auto waiter = [](EngineEventReceiver* rx, std::vector<std::string>* out) -> awaitable<void> {
    for (;;) {
      // An empty result means the deadline passed. Both that and the close end the loop, so a
      // missed wake-up cannot hang the test for good.
      auto it = co_await rx->recv_until(std::chrono::steady_clock::now() + 60s);
      if (!it || it->closed) break;
      if (it->message) out->push_back(it->message->turn_id);
    }
    out->push_back("end");
  };
  asio::co_spawn(io, waiter(late.get(), &seen), asio::detached);
  // Runs the coroutine up to its wait, so that the next send has to wake it instead of finding it
  // not yet started.
  io.poll();
  ch->send("t9", Heartbeat{"w", 8});
  // Lets the receiver take the message before the channel closes, so the two wake-ups are checked
  // one after the other.
  io.poll();
  ch->close();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"t9", "end"}));
}

// A turn that failed in its set-up gets its TurnError once, and only when it
// has not already ended visibly.
TEST(EngineChannel, ASetUpFailureIsReportedUnlessTheTurnEndedVisibly) {
  asio::io_context io;
  auto ch = EngineEventChannel::create();
  // Subscribed before the first send, so that it sees every error, including the one
  // report_turn_failure sends.
  auto rx = ch->subscribe(io.get_executor());
  ch->send("done", TurnCompleted{"w", std::nullopt});
  ch->send("failed", TurnError{"w", "stream error", std::nullopt});
  EXPECT_FALSE(report_turn_failure(*ch, "w", "done", "late"));
  EXPECT_FALSE(report_turn_failure(*ch, "w", "failed", "late"));
  // The turn has no end on record, so the error is sent and true returned. That error itself ends
  // the turn, which is why the second report is refused.
  EXPECT_TRUE(report_turn_failure(*ch, "w", "quiet", "Failed to build message: bad image"));
  EXPECT_FALSE(report_turn_failure(*ch, "w", "quiet", "again"));
  std::vector<std::string> seen;
  while (auto it = rx->try_recv()) {
    // An item without a message carries no event to look at.
    if (!it->message) continue;
    if (auto* e = std::get_if<TurnError>(&it->message->event)) seen.push_back(it->message->turn_id + ": " + e->message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"failed: stream error", "quiet: Failed to build message: bad image"}));
  // Turns that ended while nobody listened are remembered as well.
  auto quiet = EngineEventChannel::create();
  quiet->send("t", TurnError{"w", "x", std::nullopt});
  EXPECT_TRUE(quiet->turn_ended("t"));
}

TEST(EngineForwarder, ExtractEventText) {
  // Each nested "result" is one step down: the string after four steps is still found, the one
  // after five is not.
  const Json deep = Json::parse(R"({"result":{"result":{"result":{"result":"deep"}}}})");  // string at depth 4
  const Json deeper = Json::parse(R"({"result":{"result":{"result":{"result":{"result":"x"}}}}})");
  // Blank pieces of an array are dropped and the rest joined with a newline. In an object, a blank
  // or non-string value is passed over for the next known key, so response 5 gives way to "o".
  // Numbers and null have no text.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json::array({"  a  ", "   "}), "a"},
      {Json::array({"a", Json{{"text", "b"}}}), "a\nb"},
      {Json{{"text", " "}, {"message", " m "}}, "m"},
      {Json{{"content", Json::array({Json{{"text", "c"}}})}}, "c"},
      {Json{{"response", 5}, {"output", "o"}}, "o"},
      {deep, "deep"},
      {deeper, std::nullopt},
      {Json(3), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(extract_event_text(value), expected) << value.dump();
}

}  // namespace
}  // namespace velto::engine
