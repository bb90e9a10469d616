// A turn whose messages, its end included, are handled before the reply to
// its `turn/start`: the late reply records nothing, so no timing record
// outlives the turn and stamps the thread's later messages.

#include "fake_rig.hpp"

namespace velto::appserver::testing {
namespace {

Json timing_note(const std::string& method, Json params) { return Json{{"method", method}, {"params", params}}; }

TEST(AppServerTurnTiming, AReplyHandledAfterItsTurnEndedStampsNoLaterMessage) {
  FakeRig rig;
  const Json t1 = Json::parse(R"({"threadId":"t1"})");
  rig.table["replies"] = {
      {"turn/start",
       {{"result", {{"turn", {{"id", "u1"}}}}},
        {"then", Json::array({Json{{"send", timing_note("turn/started", {{"threadId", "t1"}, {"turn", {{"id", "u1"}}}})}},
                              Json{{"send", timing_note("item/agentMessage/delta", {{"threadId", "t1"}, {"delta", "a"}})}},
                              Json{{"send", timing_note("turn/completed", {{"threadId", "t1"}, {"turnId", "u1"}})}}})}}},
      // A later request of the test makes the thread speak again.
      {"thread/read",
       {{"result", Json::object()},
        {"then", Json::array({Json{{"send", timing_note("item/agentMessage/delta",
                                                          {{"threadId", "t1"}, {"delta", "late"}})}}})}}},
  };
  rig.run([&]() -> awaitable<void> {
    auto launched = co_await spawn_app_server_session(rig.launch(), rig.sink());
    if (!launched) throw std::runtime_error("launch failed: " + launched.error());
    auto s = *launched;
    s->track_pending_turn_start("t1", 1000);
    EXPECT_TRUE((co_await s->send_request("turn/start", t1, 30s)).ok());
    // The turn's whole course is handled before its start reply is recorded,
    // as when the reader runs ahead of the request's waiter.
    EXPECT_TRUE(co_await rig.wait_for_event("turn/completed"));
    EXPECT_TRUE(rig.events_of("turn/completed").at(0)["params"].contains("veltoTiming"));
    s->record_turn_start_response("t1", 1500);
    EXPECT_TRUE(s->turn_timings.empty());

    EXPECT_TRUE((co_await s->send_request("thread/read", t1, 30s)).ok());
    EXPECT_TRUE(co_await rig.wait_for_event("item/agentMessage/delta", 2));
    const auto deltas = rig.events_of("item/agentMessage/delta");
    EXPECT_TRUE(deltas.at(0)["params"].contains("veltoTiming"));
    EXPECT_FALSE(deltas.at(1)["params"].contains("veltoTiming")) << deltas.at(1).dump();

    // The next turn of the thread is timed again from its own start.
    s->track_pending_turn_start("t1", 2000);
    s->record_turn_start_response("t1", 2100);
    EXPECT_EQ(s->turn_timings.at("t1").response_received_at_ms, std::optional<uint64_t>(2100));
    // A reply with no turn start before it still gets a record of its own.
    s->record_turn_start_response("t2", 3000);
    EXPECT_EQ(s->turn_timings.at("t2").request_started_at_ms, 3000u);
    co_await s->stop(ShutdownSource::app_exit, false);
  });
}

}  // namespace
}  // namespace velto::appserver::testing
