// Event broadcast, notification lines, Claude terminal subscriber map.

#include "daemon/events.hpp"
#include "daemon/json_io.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace velto::daemon {
namespace {

// Runs io until done() holds or a generous deadline passes.
template <class F>
void run_events_until(asio::io_context& io, F done) {
  // Reaching the deadline is not reported here: the function simply returns, so a caller has to
  // check its own condition afterwards, as the forwarder tests do with EXPECT_TRUE(ended).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that has run out of work is stopped, and run_for on a stopped context returns
    // at once without running handlers. Restarting on every pass lets work posted later, for
    // instance from another thread, still run.
    io.restart();
    // run_for returns the number of handlers it ran. It can return zero immediately when nothing
    // is outstanding, so the short sleep keeps the loop from spinning.
    if (io.run_for(std::chrono::milliseconds(10)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The lines are compared byte for byte, so key order is part of the expectation: runId is given
// before phase below, yet phase is written first. The app-server event uses workspace_id, while
// the terminal and pty lines use workspaceId.
TEST(Notifications, Shapes) {
  EXPECT_EQ(*daemon_event_to_notification(AppServerEvent{"w1", Json{{"method", "turn/started"}}}),
            R"({"method":"app-server-event","params":{"message":{"method":"turn/started"},"workspace_id":"w1"}})");
  EXPECT_EQ(*daemon_event_to_notification(CliInstallerEvent{Json{{"runId", "r"}, {"phase", "done"}}}),
            R"({"method":"cli-installer-event","params":{"phase":"done","runId":"r"}})");
  // Absent optional fields are left out of params altogether; they are not written as null.
  EXPECT_EQ(*daemon_event_to_notification(TerminalOutputEvent{"w", "t", "d", std::nullopt, std::nullopt}),
            R"({"method":"terminal-output","params":{"data":"d","terminalId":"t","workspaceId":"w"}})");
  EXPECT_EQ(*daemon_event_to_notification(TerminalOutputEvent{"w", "t", "d", 3, "s"}),
            R"({"method":"terminal-output","params":{"data":"d","seq":3,"sessionId":"s","terminalId":"t","workspaceId":"w"}})");
  // The connection id "conn" does not appear in the line, and the base64 payload passes through
  // unchanged.
  EXPECT_EQ(*claude_pty_output_line({"conn", "w", "t", "s", "aGk=", 9}),
            R"({"method":"claude-pty-output","params":{"dataB64":"aGk=","seq":9,"sessionId":"s","terminalId":"t","workspaceId":"w"}})");
  // An exit code of 0 is a present value and must be written. The next case, with nullopt, drops
  // the key, so the two must not be confused by a plain truth test.
  EXPECT_EQ(*claude_pty_exit_line({"w", "t", "s", "eof", 0}),
            R"({"method":"claude-pty-exit","params":{"exitCode":0,"reason":"eof","sessionId":"s","terminalId":"t","workspaceId":"w"}})");
  EXPECT_EQ(*claude_pty_exit_line({"w", "t", "s", "closed", std::nullopt}),
            R"({"method":"claude-pty-exit","params":{"reason":"closed","sessionId":"s","terminalId":"t","workspaceId":"w"}})");
}

// A message passed on as its compact text makes the same line as the parsed
// message, and goes through the broadcast like any event.
TEST(Notifications, AppServerEventFromText) {
  // The inputs cover string escapes, the different number and literal kinds, and an empty object.
  for (const char* text : {R"({"method":"item/agentMessage/delta","params":{"delta":"a \"b\" \u0001 \u00e9","threadId":"t"}})",
                           R"({"method":"x","params":{"n":[1,-2,0.5,null,true]}})", R"({})"}) {
    SCOPED_TRACE(text);
    const Json message = Json::parse(text);
    const std::string compact = dump_compact(message);
    // The workspace id holds a quote, so the text path must still escape the id although the
    // message itself arrives already serialised.
    EXPECT_EQ(app_server_event_line("w\"1", compact), daemon_event_to_notification(AppServerEvent{"w\"1", message}));
  }
  // The byte 0xFF cannot occur in UTF-8, so it becomes EF BF BD, the encoding of U+FFFD. The
  // expected text is pieced together because hex escapes are not interpreted inside a raw string.
  EXPECT_EQ(app_server_event_line("w\xff", "{}"),
            R"({"method":"app-server-event","params":{"message":{},"workspace_id":"w)" "\xEF\xBF\xBD" R"("}})");

  asio::io_context io;
  auto b = EventBroadcast::create(4);
  EventSender sender(b);
  EXPECT_FALSE(sender.send_app_server_text("w", "{}"));  // nobody subscribed
  auto sub = b->subscribe(io.get_executor());
  EXPECT_TRUE(sender.send_app_server_text("w", R"({"method":"m"})"));
  auto item = sub->try_recv();
  // Both levels are checked before the dereference below: try_recv may give no item, and an item's
  // line may be null.
  ASSERT_TRUE(item && item->line);
  EXPECT_EQ(*item->line, R"({"method":"app-server-event","params":{"message":{"method":"m"},"workspace_id":"w"}})");
  EXPECT_FALSE(sub->try_recv().has_value());
}

// Text that is not UTF-8 in an event (a child's output, a file name) is
// written with U+FFFD for each invalid sequence; the event is never dropped.
TEST(Notifications, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The number of replacements follows the invalid sequences. In "caf\xe9 \xc3" the lead byte E9
  // is followed by a space and C3 ends the text, giving one each; FF FE gives two. ED A0 80 would
  // encode a surrogate, which UTF-8 forbids, and gives three. Keys and ids are treated like
  // values.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {daemon_event_to_notification(AppServerEvent{"w\xff", Json::object()}),
       R"({"method":"app-server-event","params":{"message":{},"workspace_id":"w)" "\xEF\xBF\xBD" R"("}})"},
      {daemon_event_to_notification(AppServerEvent{"w", Json{{"text", "caf\xe9 \xc3"}}}),
       R"({"method":"app-server-event","params":{"message":{"text":"caf)" "\xEF\xBF\xBD" R"( )" "\xEF\xBF\xBD" R"("},"workspace_id":"w"}})"},
      {daemon_event_to_notification(CliInstallerEvent{Json{{"k\xff\xfe", 1}}}),
       R"({"method":"cli-installer-event","params":{"k)" "\xEF\xBF\xBD" R"()" "\xEF\xBF\xBD" R"(":1}})"},
      {daemon_event_to_notification(TerminalOutputEvent{"w", "t", "1.0 \xff", std::nullopt, std::nullopt}),
       R"({"method":"terminal-output","params":{"data":"1.0 )" "\xEF\xBF\xBD" R"(","terminalId":"t","workspaceId":"w"}})"},
      {claude_pty_output_line({"conn", "w", "t\xff", "s", "aGk=", 9}),
       R"({"method":"claude-pty-output","params":{"dataB64":"aGk=","seq":9,"sessionId":"s","terminalId":"t)" "\xEF\xBF\xBD" R"(","workspaceId":"w"}})"},
      {claude_pty_exit_line({"w", "t", "s", "\xed\xa0\x80", std::nullopt}),
       R"({"method":"claude-pty-exit","params":{"reason":")" "\xEF\xBF\xBD" R"()" "\xEF\xBF\xBD" R"()" "\xEF\xBF\xBD" R"(","sessionId":"s","terminalId":"t","workspaceId":"w"}})"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
  asio::io_context io;
  auto b = EventBroadcast::create(4);
  auto sub = b->subscribe(io.get_executor());
  // The result of send is the number of receivers, here the single subscription.
  EXPECT_EQ(b->send(AppServerEvent{"w\xff", Json::object()}), 1u);
  auto item = sub->try_recv();
  ASSERT_TRUE(item && item->line);
  EXPECT_EQ(*item->line, cases[0].second);
}

// A message written straight into its line gives the line of the same event
// sent as a value, text that is not UTF-8 included, and nothing is written
// while nobody receives.
TEST(Broadcast, MessagesWrittenAsTextMakeTheLinesOfTheirValues) {
  asio::io_context io;
  auto b = EventBroadcast::create(8);
  bool wrote = false;
  // Builds a writer callback that records that it ran and appends its text. It appends and does
  // not assign, so anything already in the output string is kept. The text is captured by copy, so
  // the callback does not depend on the argument's lifetime.
  auto write_text = [&](const std::string& text) {
    return [&wrote, text](std::string& out) {
      wrote = true;
      out += text;
    };
  };
  EXPECT_EQ(b->send_app_server_text("w1", 64, write_text("{}")), 0u);
  EXPECT_FALSE(wrote);

  auto sub = b->subscribe(io.get_executor());
  const Json message{{"method", "item/agentMessage/delta"},
                     {"params", {{"delta", "q\"\\\n\x01 caf\xc3\xa9"}, {"itemId", "i"}, {"threadId", "t"}}}};
  // The room argument does not limit the message: with 0 or 16, both smaller than this message,
  // the whole line must still come out, just as with 1 MiB.
  for (size_t room : {size_t(0), size_t(16), size_t(1) << 20}) {
    ASSERT_EQ(b->send_app_server_text("w\"1", room, write_text(message.dump())), 1u);
    auto item = sub->try_recv();
    ASSERT_TRUE(item && item->line);
    EXPECT_EQ(*item->line, *daemon_event_to_notification(AppServerEvent{"w\"1", message}));
  }
  // A text delta cut inside a character, in a workspace whose id is not UTF-8.
  ASSERT_EQ(b->send_app_server_text("w\xff", 64, write_text("{\"text\":\"caf\xc3\"}")), 1u);
  auto item = sub->try_recv();
  ASSERT_TRUE(item && item->line);
  EXPECT_EQ(*item->line, *daemon_event_to_notification(AppServerEvent{"w\xff", Json{{"text", "caf\xc3"}}}));
  // Equality alone would also hold if both paths made the same mistake, so the replacement
  // character is looked for directly.
  EXPECT_NE(item->line->find("caf\xEF\xBF\xBD"), std::string::npos);
  EXPECT_FALSE(sub->try_recv().has_value());
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  asio::io_context io;
  auto b = EventBroadcast::create(4);
  EventSender sender(b);
  EXPECT_FALSE(sender.send(AppServerEvent{"w", Json::object()}));
  auto sub = b->subscribe(io.get_executor());
  EXPECT_FALSE(sub->try_recv().has_value());  // the earlier event never reaches a later subscriber
  EXPECT_TRUE(sender.send(AppServerEvent{"w", Json::object()}));
  auto item = sub->try_recv();
  ASSERT_TRUE(item && item->line);
}

TEST(Broadcast, EveryReceiverSharesOneSerialisedLine) {
  asio::io_context io;
  auto b = EventBroadcast::create(8);
  auto s1 = b->subscribe(io.get_executor());
  auto s2 = b->subscribe(io.get_executor());
  EXPECT_EQ(b->send(AppServerEvent{"w", Json{{"method", "x"}}}), 2u);
  auto i1 = s1->try_recv();
  auto i2 = s2->try_recv();
  ASSERT_TRUE(i1 && i2);
  // The pointers are compared, not the texts, so a second serialisation with equal content would
  // fail. Since receivers share one string, none of them may modify it.
  EXPECT_EQ(i1->line.get(), i2->line.get());
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestHeld) {
  asio::io_context io;
  auto b = EventBroadcast::create(4);
  auto sub = b->subscribe(io.get_executor());
  // Ten lines go into a ring of four before anything is read, so e0 to e5 are pushed out and e6 to
  // e9 remain.
  for (int i = 0; i < 10; ++i) b->send_line("e" + std::to_string(i));
  auto first = sub->try_recv();
  ASSERT_TRUE(first && first->line);
  EXPECT_EQ(*first->line, "e6");
  EXPECT_EQ(first->skipped, 6u);
  for (const char* want : {"e7", "e8", "e9"}) {
    auto it = sub->try_recv();
    ASSERT_TRUE(it && it->line);
    EXPECT_EQ(*it->line, want);
    // The gap is reported once, on the first item after it; the items that follow count from zero
    // again.
    EXPECT_EQ(it->skipped, 0u);
  }
  EXPECT_FALSE(sub->try_recv().has_value());
  EXPECT_EQ(sub->total_skipped(), 6u);
}

// Past the byte budget the oldest lines go, as when the ring is full; the
// newest line is held even when it alone is larger.
TEST(Broadcast, LaggingReceiverSkipsWhatPassedTheByteBudget) {
  asio::io_context io;
  // The second argument is the byte budget: at most 8 lines and 10 bytes are held.
  auto b = EventBroadcast::create(8, 10);
  auto sub = b->subscribe(io.get_executor());
  // Folds the text and the skip count into one string, so "cccc/2" means cccc was received after
  // two lost lines.
  auto take = [&] {
    auto it = sub->try_recv();
    return it && it->line ? *it->line + "/" + std::to_string(it->skipped) : std::string("none");
  };
  // Three of these lines would take 12 bytes, over the budget of 10, so just the last two stay and
  // two are skipped.
  for (const char* line : {"aaaa", "bbbb", "cccc", "dddd"}) b->send_line(line);
  EXPECT_EQ(take(), "cccc/2");
  EXPECT_EQ(take(), "dddd/0");
  b->send_line("eeee");
  // These 20 bytes exceed the budget alone, so eeee is pushed out, which accounts for the one
  // skipped line.
  b->send_line(std::string(20, 'f'));
  EXPECT_EQ(take(), std::string(20, 'f') + "/1");
  EXPECT_EQ(take(), "none");
  // Twelve lines g0 to g9, g0, g1 are sent. The ring would hold eight, but 10 bytes hold five, so
  // the first seven are lost and reading resumes at g7.
  for (int i = 0; i < 12; ++i) b->send_line("g" + std::to_string(i % 10));
  EXPECT_EQ(take(), "g7/7");  // the last five of two bytes each
  // The total adds up the three gaps: 2 + 1 + 7.
  EXPECT_EQ(sub->total_skipped(), 10u);
}

TEST(Broadcast, ForwarderDeliversInOrderAcrossThreadsAndEndsOnClose) {
  asio::io_context io;
  // The ring is larger than the 500 lines sent, so nothing is skipped even if the sender finishes
  // before the forwarder reads.
  auto b = EventBroadcast::create(2048);
  std::vector<std::string> got;
  bool ended = false;
  // Subscribing before the thread starts matters, because lines sent earlier would not reach this
  // subscriber.
  auto sub = b->subscribe(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        std::function<bool(std::shared_ptr<const std::string>)> push = [&](std::shared_ptr<const std::string> l) {
          got.push_back(*l);
          return true;
        };
        co_await forward_daemon_events(sub, std::move(push));
        ended = true;
      },
      asio::detached);
  std::thread sender([&] {
    for (int i = 0; i < 500; ++i) b->send_line(std::to_string(i));
    // The close comes right after the last send, so the forwarder has to deliver what is still
    // queued before it ends.
    b->close();
  });
  run_events_until(io, [&] { return ended; });
  // The join precedes the ASSERT, which returns from the test on failure; destroying a std::thread
  // that is still joinable would terminate the process.
  sender.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(Broadcast, ForwarderStopsWhenTheQueueIsClosedOrCancelled) {
  asio::io_context io;
  auto b = EventBroadcast::create(16);
  auto sub = b->subscribe(io.get_executor());
  int pushed = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        std::function<bool(std::shared_ptr<const std::string>)> push = [&](std::shared_ptr<const std::string>) {
          // Accepts the first line and refuses the second. The refusal ends the forwarder, so
          // three of the five lines are never pushed.
          return ++pushed < 2;
        };
        co_await forward_daemon_events(sub, std::move(push));
        ended = true;
      },
      asio::detached);
  for (int i = 0; i < 5; ++i) b->send_line("x");
  run_events_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(pushed, 2);

  // This subscription starts after the five lines were sent, so its forwarder finds nothing to
  // deliver and stays waiting until it is cancelled.
  auto sub2 = b->subscribe(io.get_executor());
  bool ended2 = false;
  // The earlier runs may have left the context stopped, and run_for is called directly below
  // without the helper's restart.
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        std::function<bool(std::shared_ptr<const std::string>)> push = [](std::shared_ptr<const std::string>) {
          return true;
        };
        co_await forward_daemon_events(sub2, std::move(push));
        ended2 = true;
      },
      asio::detached);
  // Gives the forwarder time to start and wait, so the cancel below acts on a pending receive and
  // the check shows that an idle queue does not end it.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended2);
  sub2->cancel();
  run_events_until(io, [&] { return ended2; });
  EXPECT_TRUE(ended2);
}

TEST(PtySubscribers, PublishDeliversToTheOneConnection) {
  auto map = std::make_shared<ClaudePtySubscriberMap>();
  int wakes = 0, overflows = 0;
  auto q1 = std::make_shared<PtyLineQueue>(3, [&] { ++wakes; });
  auto q2 = std::make_shared<PtyLineQueue>(3, nullptr);
  map->register_subscriber("c1", {q1, std::make_shared<OverflowSignal>([&] { ++overflows; })});
  map->register_subscriber("c2", {q2, std::make_shared<OverflowSignal>(nullptr)});
  ClaudePtyEventSink sink(map);
  sink.notify_claude_pty_output({"c1", "w", "t", "s", "AA==", 1});
  sink.notify_claude_pty_output({"nobody", "w", "t", "s", "AA==", 2});  // dropped without error
  sink.notify_claude_pty_exit(std::nullopt, {"w", "t", "s", "eof", 0});  // no connection: nothing
  // One wake for one delivered line: neither the unknown connection nor the exit without a
  // connection touched this queue.
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(q2->empty());
  auto line = q1->try_pop();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"seq\":1"), std::string::npos);
  EXPECT_FALSE(q1->try_pop());
}

TEST(PtySubscribers, FullQueueRemovesTheEntryAndSignalsOnce) {
  auto map = std::make_shared<ClaudePtySubscriberMap>();
  int overflows = 0;
  auto q = std::make_shared<PtyLineQueue>(kClaudePtyQueueCapacity, nullptr);
  auto sig = std::make_shared<OverflowSignal>([&] { ++overflows; });
  map->register_subscriber("c", {q, sig});
  // Fills the queue exactly to its capacity, which must not yet count as an overflow.
  for (size_t i = 0; i < kClaudePtyQueueCapacity; ++i) map->publish("c", "l" + std::to_string(i));
  EXPECT_TRUE(map->contains("c"));
  EXPECT_EQ(overflows, 0);
  // The publish that finds the queue full drops its line, removes the subscriber and raises the
  // signal.
  map->publish("c", "one too many");
  EXPECT_FALSE(map->contains("c"));
  EXPECT_TRUE(sig->pending());
  EXPECT_EQ(overflows, 1);
  map->publish("c", "later");  // no entry any more
  sig->try_signal();           // a signal is already waiting: nothing more
  EXPECT_EQ(overflows, 1);
  size_t n = 0;
  while (q->try_pop()) ++n;
  // Removing the entry does not discard what was queued: the full capacity can still be read,
  // without the two later lines.
  EXPECT_EQ(n, kClaudePtyQueueCapacity);
}

TEST(PtySubscribers, ClosedQueueRemovesTheEntry) {
  auto map = std::make_shared<ClaudePtySubscriberMap>();
  auto q = std::make_shared<PtyLineQueue>(4, nullptr);
  map->register_subscriber("c", {q, std::make_shared<OverflowSignal>(nullptr)});
  q->close();
  // The closed queue refuses the line, and publish removes the entry as a result, with no call to
  // unregister_subscriber.
  map->publish("c", "x");
  EXPECT_FALSE(map->contains("c"));
  map->register_subscriber("d", {std::make_shared<PtyLineQueue>(4, nullptr), std::make_shared<OverflowSignal>(nullptr)});
  map->unregister_subscriber("d");
  EXPECT_FALSE(map->contains("d"));
}

}  // namespace
}  // namespace velto::daemon
