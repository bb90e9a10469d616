// Sessions against the scripted fake `codex`: the handshake, requests and
// replies, time limits, forwarding with timing stamps, stderr and parse
// errors, and the end of a runtime in its several forms.

#include "fake_rig.hpp"
#include "platform/child_record.hpp"
#include "platform/process.hpp"

#include <csignal>

namespace velto::appserver::testing {
namespace {

using SessionPtr = std::shared_ptr<AppServerSession>;

// ASSERT_* cannot stand in a coroutine.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

// Throws when the launch fails, so a test can use the session at once without a check of its own.
awaitable<SessionPtr> must_launch(FakeRig& rig) {
  auto launch = rig.launch();
  auto s = co_await spawn_app_server_session(std::move(launch), rig.sink());
  if (!s) throw std::runtime_error("launch failed: " + s.error());
  co_return *s;
}

// The limit of a request that only the runtime's end answers: the end is the
// condition waited for, and the run's own limit catches a hang; a shorter one
// would be a guess at how fast a loaded machine ends a runtime.
constexpr auto kAnsweredByTheEnd = std::chrono::minutes(4);

Json notification(const std::string& method, Json params) { return Json{{"method", method}, {"params", params}}; }

// Ids are counted from the handshake on: `initialize` is 1, "model/list" 2, "thread/read" 3,
// "thread/list" 4 and the message without a wait 5. A new request put in between shifts the ids
// written out in this test.
TEST(AppServerSession, HandshakeRequestsRepliesAndIds) {
  FakeRig rig;
  // The text id "+4" fits only while "thread/list" is the fourth request sent. With another number
  // the reply would match nothing and the request would run into its limit.
  rig.table["replies"] = {
      {"model/list", {{"result", {{"data", {"m1"}}}}}},
      {"thread/read", {{"error", {{"code", -32000}, {"message", "no such thread"}}}}},
      // A reply whose id is the request's number written as text still matches.
      {"thread/list", {{"no_reply", true}, {"then", Json::array({{{"raw", "{\"id\":\"+4\",\"result\":{\"ok\":1}}"}}})}}},
  };
  const Json expected_list_reply = Json::parse(R"({"id":2,"result":{"data":["m1"]}})");
  const Json expected_connected = Json::parse(R"({"workspaceId":"ws-1"})");
  const Json expected_ok = Json::parse(R"({"ok":1})");
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    std::function<bool()> both_lines = [&] { return rig.received().size() >= 2; };
    // `initialized` is a notification and gets no reply, so the launch can return before the fake
    // has logged it. Reading the log without this wait could find one line.
    EXPECT_TRUE(co_await rig.wait_until(both_lines));
    auto lines = rig.received();
    CO_ASSERT_EQ(lines.size(), 2u);
    // The line is compared as text, so the order of the keys and the spacing are checked along
    // with the values.
    EXPECT_EQ(lines[0],
              R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
              R"("clientInfo":{"name":"codex-tui","title":"codex-tui","version":"0.137.0"}}})");
    EXPECT_EQ(lines[1], R"({"method":"initialized"})");
    EXPECT_TRUE(co_await rig.wait_for_event("codex/connected"));
    EXPECT_EQ(rig.events_of("codex/connected").at(0)["params"], expected_connected);

    auto r = co_await s->send_request("model/list", Json::object(), 5s);
    EXPECT_TRUE(r.ok());
    // EXPECT_* lets the test go on after a failure, so the result is checked again before it is
    // read.
    if (r) {
      // The caller gets the whole reply with its id, not just the content of "result". That is how
      // an error reply can be handed back through the same path.
      EXPECT_EQ(*r, expected_list_reply);
    }
    // An error reply is a result, not a failure.
    auto e = co_await s->send_request("thread/read", Json::object(), 5s);
    EXPECT_TRUE(e.ok());
    if (e) {
      EXPECT_EQ((*e)["error"]["message"], "no such thread");
    }
    auto t = co_await s->send_request("thread/list", Json::object(), 5s);
    EXPECT_TRUE(t.ok());
    if (t) {
      EXPECT_EQ((*t)["result"], expected_ok);
    }
    // A message written without waiting takes the next id.
    EXPECT_TRUE((co_await s->send_app_server_message("x/y", Json::object())).ok());
    EXPECT_TRUE(co_await rig.wait_for_received(R"({"id":5,"method":"x/y","params":{}})"));
    // The message sent without waiting must not leave an entry either, since no reply would ever
    // clear it.
    EXPECT_TRUE(s->pending_requests.empty());
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

TEST(AppServerSession, TimeoutParksRequestAndLateTurnStartIsReported) {
  FakeRig rig;
  // The fake waits 400 ms and the requests allow 50 ms, so each reply comes after its request has
  // been given up.
  rig.table["replies"] = {
      {"turn/start", {{"delay_ms", 400}, {"result", {{"turn", {{"id", "u1"}, {"threadId", "t1"}}}}}}},
      {"thread/resume", {{"delay_ms", 400}, {"error", {{"message", " "}}}}},
  };
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    Json params = Json::object();
    // The spaces are there on purpose: the parked request must hold the trimmed id "t1", which the
    // late report is then checked against.
    params["threadId"] = " t1 ";
    auto r = co_await s->send_request("turn/start", std::move(params), 50ms);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "request timed out");
    // A request that times out moves from `pending_requests` to `abandoned_requests` with its
    // method and thread, so a reply that still comes can be recognised.
    CO_ASSERT_EQ(s->abandoned_requests.size(), 1u);
    EXPECT_EQ(s->abandoned_requests.begin()->second.method, "turn/start");
    EXPECT_EQ(s->abandoned_requests.begin()->second.thread_id, "t1");
    EXPECT_TRUE(s->pending_requests.empty());
    // The late reply to "turn/start" means that the turn did begin, though the caller was told of
    // a timeout. It is turned into a "turn/started" event marked `lateResponse`, and the parked
    // entry is removed.
    EXPECT_TRUE(co_await rig.wait_for_event("turn/started"));
    auto late = rig.events_of("turn/started").at(0)["params"];
    EXPECT_EQ(late["lateResponse"], true);
    EXPECT_EQ(late["turnId"], "u1");
    EXPECT_EQ(late["threadId"], "t1");
    EXPECT_TRUE(s->abandoned_requests.empty());
    // A late reply of another method is dropped without a trace.
    Json resume_params = Json::object();
    resume_params["threadId"] = "t2";
    auto resumed = co_await s->send_request("thread/resume", std::move(resume_params), 50ms);
    EXPECT_EQ(resumed.error(), "request timed out");
    // This late reply makes no event that could be waited for. The emptied map is the sign that it
    // was taken, and only then does the count of "turn/error" events mean anything.
    std::function<bool()> late_reply_taken = [&] { return s->abandoned_requests.empty(); };
    EXPECT_TRUE(co_await rig.wait_until(late_reply_taken));
    EXPECT_EQ(rig.events_of("turn/error").size(), 0u);
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

TEST(AppServerSession, TurnNotificationsForwardedInOrderWithTiming) {
  FakeRig rig;
  auto delta = [](const char* text) {
    return Json{{"send", {{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "t1"}, {"delta", text}}}}}};
  };
  // After the reply come the start, a blank delta, "Hel", "lo", the end of the turn and one more
  // delta, "x". The last one tests what happens once the turn's record is gone.
  rig.table["replies"] = {
      {"turn/start",
       {{"result", {{"turn", {{"id", "u1"}}}}},
        {"then", Json::array({Json{{"send", notification("turn/started", {{"threadId", "t1"}, {"turn", {{"id", "u1"}}}})}},
                              delta(" "), delta("Hel"), delta("lo"),
                              Json{{"send", notification("turn/completed", {{"threadId", "t1"}, {"turnId", "u1"}})}},
                              Json{{"send", notification("item/agentMessage/delta", {{"threadId", "t1"}, {"delta", "x"}})}}})}}},
  };
  const std::vector<std::string> expected_order{"codex/connected", "turn/started", "item/agentMessage/delta",
                                                "item/agentMessage/delta", "item/agentMessage/delta", "turn/completed",
                                                "item/agentMessage/delta"};
  const Json expected_methods = Json::parse(R"(["turn/started","item/agentMessage/delta"])");
  const Json t1_params = Json::parse(R"({"threadId":"t1"})");
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    // The time is made up, so the stamp can be compared with exactly 1000. It is recorded before
    // the request is sent, because the turn's first notifications can follow the reply at once.
    s->track_pending_turn_start("t1", 1000);
    auto r = co_await s->send_request("turn/start", t1_params, 5s);
    EXPECT_TRUE(r.ok());
    s->record_turn_start_response("t1", 1500);
    // The fourth delta is the last message of the script, so once it has arrived the order of all
    // events can be compared.
    EXPECT_TRUE(co_await rig.wait_for_event("item/agentMessage/delta", 4));
    std::vector<std::string> order;
    for (const auto& [ws, m] : rig.events) {
      EXPECT_EQ(ws, "ws-1");
      order.push_back(m.value("method", ""));
    }
    EXPECT_EQ(order, expected_order);
    auto deltas = rig.events_of("item/agentMessage/delta");
    // This stamp was made at the turn's first event, before any text, so it names "turn/started"
    // as the first runtime event and has null for the first text delta.
    auto started = rig.events_of("turn/started").at(0)["params"]["veltoTiming"];
    EXPECT_EQ(started["source"], "codex-app-server");
    EXPECT_EQ(started["turnStartRequestStartedAtMs"], 1000);
    EXPECT_EQ(started["firstRuntimeEventMethod"], "turn/started");
    EXPECT_EQ(started["firstTextDeltaReceivedAtMs"], nullptr);
    // The blank delta is counted, the first with text is the first text delta.
    auto first_text = deltas.at(1)["params"]["veltoTiming"];
    // Before "Hel" came "turn/started" and the blank delta, which gives a count of 2 and the two
    // methods in that order.
    EXPECT_EQ(first_text["eventCountBeforeFirstTextDelta"], 2);
    EXPECT_EQ(first_text["methodsBeforeFirstTextDelta"], expected_methods);
    EXPECT_TRUE(first_text["firstTextDeltaReceivedAtMs"].is_number());
    auto completed = rig.events_of("turn/completed").at(0)["params"];
    EXPECT_TRUE(completed.contains("veltoTiming"));
    // The turn's record is gone after its end: later messages carry no stamp.
    EXPECT_FALSE(deltas.at(3)["params"].contains("veltoTiming"));
    EXPECT_TRUE(s->active_turns.empty());
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

TEST(AppServerSession, StderrParseErrorsAndLongLines) {
  FakeRig rig;
  // One MiB in a single line, far under the cap, shows that a long line is put together from its
  // pieces and passed on whole.
  std::string big(1 << 20, 'a');
  // A notification 1,000 bytes over the 64 MiB cap: a reader that checked the
  // cap only while no line feed had come would pass it on whole.
  constexpr size_t kOverCap = (size_t{64} << 20) + 1000;
  {
    // The filler is what remains after head and tail, so the line has exactly `kOverCap` bytes
    // without its line feed: 67,108,864 + 1,000 = 67,109,864. The error text is checked against
    // that number.
    const std::string head = "{\"method\":\"huge/one\",\"params\":{\"text\":\"", tail = "\"}}";
    std::ofstream out(rig.file("over-cap.jsonl"), std::ios::binary);
    out << head << std::string(kOverCap - head.size() - tail.size(), 'h') << tail << '\n';
  }
  // Of the four stderr lines two reach a client: the transport message and the empty line are
  // dropped. On stdout the line of spaces is skipped without a parse error. The last message has
  // no line feed before stdout closes, so it must be handled at the end of the stream.
  rig.table["on_notification"] = {
      {"initialized",
       Json::array({Json{{"stderr", "  warning: something"}},
                    Json{{"stderr", "ERROR rmcp::transport::worker: Transport channel closed AuthRequired(x)"}},
                    Json{{"stderr", ""}},
                    Json{{"stderr", "retry with token=abc123 apikey=zzz"}},
                    Json{{"raw", "not json"}},
                    Json{{"raw", "oops Authorization: Bearer-x"}},
                    Json{{"raw", "   "}},
                    Json{{"raw", "{\"method\":\"big/one\",\"params\":{\"text\":\"" + big + "\"}}\r"}},
                    Json{{"cat_file", rig.file("over-cap.jsonl").string()}},
                    Json{{"raw", "{\"method\":\"last/line\",\"params\":{}}"}, {"no_newline", true}},
                    Json{{"close_stdout", true}}})},
  };
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    EXPECT_TRUE(co_await rig.wait_for_event("last/line"));
    // Stderr is a pipe of its own, so the last line on stdout says nothing about how far stderr
    // has been read.
    EXPECT_TRUE(co_await rig.wait_for_event("codex/stderr", 2));
    auto err = rig.events_of("codex/stderr");
    CO_ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0]["params"]["message"], "  warning: something");
    // The child's secrets never reach a client.
    EXPECT_EQ(err[1]["params"]["message"], "retry with [REDACTED] [REDACTED]");
    auto parse = rig.events_of("codex/parseError");
    EXPECT_EQ(rig.events_of("huge/one").size(), 0u) << "a line over the cap was passed on";
    // The two lines that are no JSON, then the one over the cap.
    EXPECT_EQ(parse.size(), 3u) << "a line over the cap was not reported as a parse error";
    // The checks below index up to 2, so the test must stop here when fewer reports came.
    if (parse.size() != 3u) co_return;
    EXPECT_EQ(parse[0]["params"]["raw"], "not json");
    EXPECT_EQ(parse[1]["params"]["raw"], "oops [REDACTED] Bearer-x");
    EXPECT_TRUE(parse[0]["params"]["error"].is_string());
    EXPECT_EQ(parse[2]["params"]["error"], "line of " + std::to_string(kOverCap) + " bytes is longer than the limit")
        << "a line over the cap was not reported";
    // The text of a line over the cap is not passed on in the report, which gives its length
    // instead.
    EXPECT_EQ(parse[2]["params"]["raw"], "");
    auto bigs = rig.events_of("big/one");
    CO_ASSERT_EQ(bigs.size(), 1u);
    // The line ended in a carriage return before the line feed. It must still parse, with its text
    // at full length.
    EXPECT_EQ(bigs[0]["params"]["text"].get<std::string>().size(), big.size());
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

// The end of a runtime: one report each, with the texts of its reason, and no
// process of the child's tree left.
TEST(AppServerSession, CrashMidTurnReportsOnceAndLeavesNoProcess) {
  FakeRig rig;
  // The hold keeps the runtime alive until the test has seen both processes. Without it the crash
  // could come before the grandchild's pid is read.
  rig.table["replies"] = {
      {"turn/start",
       {{"result", Json::object()},
        {"then", Json::array({Json{{"grandchild", {{"pid_file", rig.file("grandchild.pid").string()}}}},
                              Json{{"send", notification("turn/started", {{"threadId", "t1"}, {"turn", {{"id", "u1"}}}})}},
                              Json{{"hold", rig.file("go").string()}},
                              Json{{"crash", 1}}})}}},
  };
  const Json t1_params = Json::parse(R"({"threadId":"t1"})");
  const Json expected_threads = Json::parse(R"(["t1"])");
  // Each turn names its thread and its id in both spellings, camel case and snake case, with equal
  // values.
  const Json expected_turns =
      Json::parse(R"([{"threadId":"t1","thread_id":"t1","turnId":"u1","turn_id":"u1"}])");
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    int pid = static_cast<int>(*s->process_id);
    EXPECT_TRUE((co_await s->send_request("turn/start", t1_params, 5s)).ok());
    EXPECT_TRUE(co_await rig.wait_for_event("turn/started"));
    EXPECT_TRUE(co_await rig.wait_for_file(rig.file("grandchild.pid")));
    int grandchild = read_pid_file(rig.file("grandchild.pid"));
    // The grandchild must be seen alive first, or its absence later would not show that the
    // runtime's end removed it.
    EXPECT_TRUE(platform::process_alive(grandchild));
    std::ofstream(rig.file("go")) << "1";
    EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
    EXPECT_TRUE(co_await rig.wait_for_exit(grandchild));
    EXPECT_FALSE(platform::process_alive(pid));
    auto ended = rig.events_of("runtime/ended");
    CO_ASSERT_EQ(ended.size(), 1u);
    auto p = ended[0]["params"];
    EXPECT_EQ(p["reasonCode"], "process_exit");
    EXPECT_EQ(p["message"], "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 1.");
    EXPECT_EQ(p["exitCode"], 1);
    EXPECT_EQ(p["affectedThreadIds"], expected_threads);
    EXPECT_EQ(p["affectedActiveTurns"], expected_turns);
    EXPECT_EQ(p["hadActiveLease"], true);
    // "turn/start" had already been answered, so no request was pending, though the turn itself
    // was still running and is listed as affected.
    EXPECT_EQ(p["pendingRequestCount"], 0);
    EXPECT_EQ(p["shutdownSource"], nullptr);
    // The generation joins the pid with the start time, so a later runtime that is given the same
    // pid still has another name.
    EXPECT_EQ(p["runtimeGeneration"], "pid:" + std::to_string(pid) + ":startedAt:" + std::to_string(s->started_at_ms));
  });
  // Counted again after the run, so a second report that comes during the last steps is caught
  // too.
  EXPECT_EQ(rig.events_of("runtime/ended").size(), 1u);
}

TEST(AppServerSession, CrashWithRequestPendingFailsItWithTheEndText) {
  FakeRig rig;
  // The request gets no reply and the child crashes instead, so the end of the runtime is what
  // must wake the waiting caller.
  rig.table["replies"] = {{"thread/start", {{"no_reply", true}, {"then", Json::array({Json{{"crash", 1}}})}}}};
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    auto r = co_await s->send_request("thread/start", Json::object(), kAnsweredByTheEnd);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 1.");
    EXPECT_TRUE(s->pending_requests.empty());
    EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
    auto p = rig.events_of("runtime/ended").at(0)["params"];
    // The count is 1 although `pending_requests` is empty by now: the report holds the number from
    // before the waiting requests were failed.
    EXPECT_EQ(p["pendingRequestCount"], 1);
    EXPECT_EQ(p["reasonCode"], "process_exit");
    // A later request fails at once on the closed pipe and leaves no waiter.
    auto late = co_await s->send_request("model/list", Json::object(), 5s);
    EXPECT_FALSE(late.ok());
    EXPECT_TRUE(s->pending_requests.empty());
  });
  EXPECT_EQ(rig.events_of("runtime/ended").size(), 1u);
}

TEST(AppServerSession, StdoutClosedWhileProcessLivesEndsTheRuntime) {
  FakeRig rig;
  // The child closes its stdout and does not exit. The session can then hear nothing more from it,
  // so this counts as an end of its own kind.
  rig.table["replies"] = {{"thread/list", {{"no_reply", true}, {"then", Json::array({Json{{"close_stdout", true}}})}}}};
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    int pid = static_cast<int>(*s->process_id);
    auto r = co_await s->send_request("thread/list", Json::object(), kAnsweredByTheEnd);
    EXPECT_EQ(r.error(),
              "[RUNTIME_ENDED] Managed runtime stdout closed before the turn reached a terminal lifecycle event.");
    EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
    auto p = rig.events_of("runtime/ended").at(0)["params"];
    EXPECT_EQ(p["reasonCode"], "stdout_eof");
    // The end was decided by the closed stream and not by an exit, so there is no code to report.
    EXPECT_EQ(p["exitCode"], nullptr);
    // The runtime is over for the daemon: its process does not stay behind.
    EXPECT_TRUE(co_await rig.wait_for_exit(pid));
  });
  EXPECT_EQ(rig.events_of("runtime/ended").size(), 1u);
}

TEST(AppServerSession, InvalidUtf8OnStdoutEndsTheRuntime) {
  FakeRig rig;
  // The bytes are given as hex because the script itself is JSON and cannot hold invalid UTF-8.
  // The byte ff occurs in no valid UTF-8 text.
  rig.table["replies"] = {{"thread/list", {{"no_reply", true}, {"then", Json::array({Json{{"raw_hex", "7b22ff0a"}}})}}}};
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    auto r = co_await s->send_request("thread/list", Json::object(), kAnsweredByTheEnd);
    EXPECT_EQ(r.error(), "[RUNTIME_ENDED] Managed runtime stdout reader failed: stream did not contain valid UTF-8");
    EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
    // A line that is valid text but no JSON gives a "codex/parseError" and the session goes on.
    // Bytes that are not UTF-8 end the runtime.
    EXPECT_EQ(rig.events_of("runtime/ended").at(0)["params"]["reasonCode"], "stdout_read_failed");
  });
}

// The report of a stop carries the exit also when the keeper tells it late
// (a loaded machine): the end of the runtime's output alone does not decide.
TEST(AppServerSession, StopReportsManualShutdownWithTheFirstSource) {
  // The same checks run twice, with the keeper running freely and with it frozen during the stop.
  // The report must be the same in both passes.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the keeper tells the exit late" : "the keeper tells the exit at once");
    FakeRig rig;
    rig.table["on_notification"] = {
        {"initialized", Json::array({Json{{"grandchild", {{"pid_file", rig.file("grandchild.pid").string()}}}}})}};
    rig.run([&]() -> awaitable<void> {
      auto s = co_await must_launch(rig);
      EXPECT_TRUE(co_await rig.wait_for_file(rig.file("grandchild.pid")));
      int grandchild = read_pid_file(rig.file("grandchild.pid"));
      const int keeper = platform::keeper_of(static_cast<int>(*s->process_id));
      // A pid of 0 or below would make `kill` signal a whole group of processes, and 1 is the
      // system's first process, so the test gives up before it sends a signal to either.
      CO_ASSERT_EQ(keeper > 1, true);
      // While frozen, the keeper cannot tell the exit. Both stops below are awaited before it is
      // woken, so `stop` must not wait for the keeper's word or the test would hang.
      if (late) ::kill(keeper, SIGSTOP);
      EXPECT_TRUE((co_await s->stop(ShutdownSource::idle_eviction)).ok());
      (void)co_await s->stop(ShutdownSource::settings_restart);
      if (late) {
        // Long enough for an end decided without the exit to be reported;
        // nothing below depends on it.
        asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
        // Waiting on a timer instead of sleeping leaves the executor free, so the session can go
        // on with its work during the pause.
        co_await pause.async_wait(asio::use_awaitable);
        ::kill(keeper, SIGCONT);
      }
      EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
      auto p = rig.events_of("runtime/ended").at(0)["params"];
      EXPECT_EQ(p["reasonCode"], "manual_shutdown");
      // The second stop names `settings_restart`, but the report keeps the source of the first,
      // `idle_eviction`.
      EXPECT_EQ(p["message"], "[RUNTIME_ENDED] Managed runtime stopped after manual shutdown (source: idle_eviction).");
      EXPECT_EQ(p["shutdownSource"], "idle_eviction");
      EXPECT_EQ(p["exitSignal"], "SIGKILL");
      EXPECT_TRUE(co_await rig.wait_for_exit(grandchild));
    });
    EXPECT_EQ(rig.events_of("runtime/ended").size(), 1u);
  }
}

TEST(AppServerSession, ThreadListenerTakesItsThreadsMessagesUntilTheEnd) {
  FakeRig rig;
  // The hold gives the test time to register its listener. Otherwise the message of "t9" could
  // arrive first and go to the event sink.
  rig.table["on_notification"] = {
      {"initialized",
       Json::array({Json{{"hold", rig.file("go").string()}},
                    Json{{"send", Json::parse(R"({"method":"item/started","params":{"threadId":"t9","n":1}})")}},
                    Json{{"send", Json::parse(R"({"method":"item/started","params":{"threadId":"t1"}})")}},
                    Json{{"crash", 0}}})}};
  std::vector<Json> heard;
  bool closed = false;
  rig.run([&]() -> awaitable<void> {
    auto s = co_await must_launch(rig);
    // The loop below ends when `next` gives nothing, which happens once the runtime is over. If
    // the listener were not closed at the end, the test would hang there.
    auto listener = s->register_thread_listener("t9");
    std::ofstream(rig.file("go")) << "1";
    while (auto m = co_await listener->next()) heard.push_back(*m);
    closed = true;
    EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
  });
  EXPECT_TRUE(closed);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["params"]["n"], 1);
  auto items = rig.events_of("item/started");
  // One event, that of "t1": what a listener takes for its thread is not sent to the sink as well.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["params"]["threadId"], "t1");
  auto ended = rig.events_of("runtime/ended");
  ASSERT_EQ(ended.size(), 1u);
  // No turn was started, yet "t9" counts as affected, because a listener was waiting on it. "t1"
  // had a message but neither a turn nor a listener, so it is not in the list.
  EXPECT_EQ(ended[0]["params"]["affectedThreadIds"], Json::parse(R"(["t9"])"));
  EXPECT_EQ(ended[0]["params"]["message"], "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 0.");
}

// A runtime that ends on its own while idle is told all the same, touching
// nothing; one the daemon stops while idle is not.
TEST(AppServerSession, IdleRuntimeEndIsReportedUnlessAsked) {
  {
    FakeRig rig;
    // The child exits by itself with code 0. No stop was asked for, so even a clean code is
    // reported as unexpected.
    rig.table["on_notification"] = {{"initialized", Json::array({Json{{"exit", 0}}})}};
    rig.run([&]() -> awaitable<void> {
      auto s = co_await must_launch(rig);
      EXPECT_TRUE(co_await rig.wait_for_event("runtime/ended"));
      EXPECT_FALSE(s->running());
    });
    auto ended = rig.events_of("runtime/ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["params"]["affectedThreadIds"], Json::array());
    EXPECT_EQ(ended[0]["params"]["message"], "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 0.");
  }
  {
    FakeRig rig;
    rig.run([&]() -> awaitable<void> {
      auto s = co_await must_launch(rig);
      EXPECT_TRUE((co_await s->stop(ShutdownSource::internal_replacement, false)).ok());
      // No event is expected here, so there is none to wait for. The recorded end is awaited
      // instead, as a count taken earlier would be 0 even if a report were still to come.
      std::function<bool()> ended = [&] { return s->end_recorded.load(); };
      EXPECT_TRUE(co_await rig.wait_until(ended));
    });
    EXPECT_EQ(rig.events_of("runtime/ended").size(), 0u);
  }
}

TEST(AppServerLaunch, FailuresLeaveNoProcess) {
  {
    FakeRig rig;
    // The child exits before the handshake is done. The launch fails with the same text that a
    // running session would report, here with code 3.
    rig.table["start"] = {{"fail", 3}, {"stderr", "cannot start"}};
    rig.run([&]() -> awaitable<void> {
      auto r = co_await spawn_app_server_session(rig.launch(), rig.sink());
      EXPECT_FALSE(r.ok());
      if (!r) {
        EXPECT_EQ(r.error(), "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code 3.");
      }
      co_return;
    });
  }
  {
    FakeRig rig;
    rig.table["replies"] = {{"initialize", {{"no_reply", true}}}};
    // A failed launch returns no session to ask for the pid, so the fake writes it to a file.
    rig.table["start"] = {{"pid_file", rig.file("fake.pid").string()}};
    rig.run([&]() -> awaitable<void> {
      auto launch = rig.launch();
      // The fake never answers `initialize`, so this short limit is what ends the launch. The
      // process must then be gone too, which the wait below checks.
      launch.initialize_timeout = 200ms;
      auto r = co_await spawn_app_server_session(std::move(launch), rig.sink());
      EXPECT_FALSE(r.ok());
      if (!r) {
        EXPECT_EQ(r.error(), kInitializeTimeoutText);
      }
      int pid = read_pid_file(rig.file("fake.pid"));
      EXPECT_TRUE(co_await rig.wait_for_exit(pid));
    });
  }
  {
    FakeRig rig;
    rig.run([&]() -> awaitable<void> {
      auto launch = rig.launch();
      // The quote is never closed, so the arguments cannot be split and the launch is refused with
      // the parser's message.
      launch.codex_args = "--model 'unterminated";
      auto r = co_await spawn_app_server_session(std::move(launch), rig.sink());
      EXPECT_EQ(r.error(), "Invalid Codex args: missing closing quote");
      co_return;
    });
  }
}

TEST(AppServerLaunch, ArgumentsWorkingFolderAndEnvironment) {
  FakeRig rig;
  rig.table["argv_file"] = rig.file("argv.json").string();
  rig.table["env_keys"] = {"CODEX_HOME", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "VELTO_DAEMON_TOKEN"};
  // A value of spaces counts as not set: the child must see the default "Apple_Terminal" and its
  // version.
  platform::env_set("TERM_PROGRAM", "   ");
  platform::env_set("VELTO_DAEMON_TOKEN", "secret");
  rig.run([&]() -> awaitable<void> {
    auto launch = rig.launch();
    // The quotes hold "a=b c" together as one argument and are removed. This text gives four
    // arguments: `--model`, `o3`, `-c` and `a=b c`.
    launch.codex_args = "--model o3 -c 'a=b c'";
    launch.options.include_spec_hint = true;
    launch.codex_home = rig.file("home");
    auto s = co_await spawn_app_server_session(std::move(launch), rig.sink());
    EXPECT_TRUE(s.ok());
    if (s) co_await (*s)->stop(ShutdownSource::app_exit, false);
  });
  platform::env_unset("TERM_PROGRAM");
  platform::env_unset("VELTO_DAEMON_TOKEN");
  Json seen = Json::parse(std::ifstream(rig.file("argv.json")));
  // Four arguments come from `codex_args`, then `-c` with its value for the spec hint, and
  // "app-server" last: 4 + 2 + 1 = 7.
  ASSERT_EQ(seen["argv"].size(), 7u);
  EXPECT_EQ(seen["argv"][0], "--model");
  EXPECT_EQ(seen["argv"][3], "a=b c");
  EXPECT_EQ(seen["argv"][4], "-c");
  EXPECT_EQ(seen["argv"][6], "app-server");
  EXPECT_EQ(seen["cwd"], rig.dir.path().string());
  EXPECT_EQ(seen["env"]["CODEX_HOME"], rig.file("home").string());
  EXPECT_EQ(seen["env"]["TERM_PROGRAM"], "Apple_Terminal");
  EXPECT_EQ(seen["env"]["TERM_PROGRAM_VERSION"], "470.2");
  // The token was set in the daemon's environment, which a child would normally inherit, so it has
  // to be taken out at launch.
  EXPECT_EQ(seen["env"]["VELTO_DAEMON_TOKEN"], nullptr);
}

}  // namespace
}  // namespace velto::appserver::testing
