// The line protocol over a real connection: authentication and channels, ids,
// framing, ordering, and the parameter getters as clients see them.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace velto::e2e {
namespace {



class ProtocolE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    with_token_ = Daemon::start().release();
    DaemonConfig open;
    open.token.reset();
    without_token_ = Daemon::start(open).release();
  }
  static void TearDownTestSuite() {
    delete with_token_;
    delete without_token_;
  }
  static Daemon* with_token_;
  static Daemon* without_token_;
};
Daemon* ProtocolE2e::with_token_ = nullptr;
Daemon* ProtocolE2e::without_token_ = nullptr;

std::string line_of(Client& c) { return c.read_line(5s).value_or("<none>"); }

// Shows that what was sent before got no reply: a connection answers its
// requests in order, so a ping sent now must be the next line answered.
void expect_only_the_sentinel_reply(Client& c) {
  constexpr uint64_t kSentinel = 770077;
  ASSERT_TRUE(c.send_request(kSentinel, "ping"));
  const std::string l = line_of(c);
  const Json reply = Json::parse(l, nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply.value("id", Json()) == Json(kSentinel))
      << "a line came before the reply to the sentinel ping: " << l;
}

TEST_F(ProtocolE2e, AuthenticationTable) {
  // One row per step; every row runs on a fresh connection after the steps before it.
  struct Step {
    std::string request;
    std::string reply;  // "" means no reply line
  };
  const std::vector<std::vector<Step>> scripts = {
      {{R"({"id":1,"method":"ping"})", R"({"error":{"message":"unauthorized"},"id":1})"}},
      {{R"({"id":1,"method":"auth","params":{"token":"test-token"}})", R"({"id":1,"result":{"channel":"control","ok":true}})"},
       {R"({"id":2,"method":"auth","params":{"token":"test-token"}})", R"({"error":{"message":"daemon channel already bound"},"id":2})"},
       {R"({"id":3,"method":"ping"})", R"({"id":3,"result":{"ok":true}})"}},
      {{R"({"id":1,"method":"auth","params":"test-token"})", R"({"id":1,"result":{"channel":"control","ok":true}})"}},
      {{R"({"id":1,"method":"auth","params":{"token":"test-token","channel":"control"}})", R"({"id":1,"result":{"channel":"control","ok":true}})"}},
      {{R"({"id":1,"method":"auth","params":{"token":"test-token","channel":""}})", R"({"id":1,"result":{"channel":"control","ok":true}})"}},
      {{R"({"id":1,"method":"auth","params":{"token":"test-token","channel":"claude-pty"}})", R"({"id":1,"result":{"channel":"claude-pty","ok":true}})"}},
      // Wrong tokens, never trimmed, and a failed auth may be retried.
      {{R"({"id":1,"method":"auth","params":{"token":"test-token "}})", R"({"error":{"message":"invalid token"},"id":1})"},
       {R"({"id":2,"method":"auth","params":{}})", R"({"error":{"message":"invalid token"},"id":2})"},
       {R"({"id":3,"method":"auth"})", R"({"error":{"message":"invalid token"},"id":3})"},
       {R"({"id":4,"method":"auth","params":{"token":5}})", R"({"error":{"message":"invalid token"},"id":4})"},
       {R"({"id":5,"method":"ping"})", R"({"error":{"message":"unauthorized"},"id":5})"},
       {R"({"id":6,"method":"auth","params":{"token":"test-token"}})", R"({"id":6,"result":{"channel":"control","ok":true}})"}},
      // An unsupported channel leaves the connection unauthenticated; it may try again.
      {{R"({"id":1,"method":"auth","params":{"token":"test-token","channel":"other"}})", R"({"error":{"message":"unsupported daemon channel"},"id":1})"},
       {R"({"id":2,"method":"ping"})", R"({"error":{"message":"unauthorized"},"id":2})"},
       {R"({"id":3,"method":"auth","params":{"token":"test-token","channel":"claude-pty"}})", R"({"id":3,"result":{"channel":"claude-pty","ok":true}})"}},
      // Without an id nothing is replied, but the auth still binds.
      {{R"({"method":"auth","params":{"token":"test-token"}})", ""},
       {R"({"id":2,"method":"ping"})", R"({"id":2,"result":{"ok":true}})"}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    auto c = with_token_->connect();
    for (const auto& step : scripts[i]) {
      SCOPED_TRACE(step.request);
      ASSERT_TRUE(c->send_line(step.request));
      if (step.reply.empty())
        expect_only_the_sentinel_reply(*c);
      else
        EXPECT_EQ(line_of(*c), step.reply);
    }
  }
}

TEST_F(ProtocolE2e, ChannelTable) {
  struct Row {
    const char* channel;  // "control", "claude-pty", "none" (first request binds control)
    const char* request;
    const char* reply;
  };
  const Row rows[] = {
      {"control", R"({"id":1,"method":"ping"})", R"({"id":1,"result":{"ok":true}})"},
      {"control", R"({"id":1,"method":"claude_pty_write"})", R"({"error":{"message":"method unavailable on daemon channel"},"id":1})"},
      {"control", R"({"id":1})", R"({"error":{"message":"missing method"},"id":1})"},
      {"control", R"({"id":1,"method":5})", R"({"error":{"message":"missing method"},"id":1})"},
      {"control", R"({"id":1,"method":"Ping"})", R"({"error":{"message":"unknown method: Ping"},"id":1})"},
      {"control", R"({"id":1,"method":" ping "})", R"({"error":{"message":"unknown method:  ping "},"id":1})"},
      {"control", R"({"id":1,"method":"no_such_method"})", R"({"error":{"message":"unknown method: no_such_method"},"id":1})"},
      {"control", R"({"id":1,"method":"ping","params":[1,2]})", R"({"id":1,"result":{"ok":true}})"},
      {"control", R"({"id":1,"method":"get_active_engine"})", R"({"id":1,"result":"codex"})"},
      {"claude-pty", R"({"id":1,"method":"ping"})", R"({"id":1,"result":{"ok":true}})"},
      {"claude-pty", R"({"id":1,"method":"list_workspaces"})", R"({"error":{"message":"method unavailable on daemon channel"},"id":1})"},
      {"claude-pty", R"({"id":1,"method":"pong"})", R"({"error":{"message":"method unavailable on daemon channel"},"id":1})"},
      {"claude-pty", R"({"id":1})", R"({"error":{"message":"method unavailable on daemon channel"},"id":1})"},
      {"claude-pty", R"({"id":1,"method":"claude_pty_nothing"})", R"({"error":{"message":"unknown method: claude_pty_nothing"},"id":1})"},
      {"none", R"({"id":2,"method":"claude_pty_open"})", R"({"error":{"message":"method unavailable on daemon channel"},"id":2})"},
      {"none", R"({"id":2,"method":"ping"})", R"({"id":2,"result":{"ok":true}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.channel) + " " + r.request);
    std::unique_ptr<Client> c;
    if (std::string(r.channel) == "none") {
      c = without_token_->connect();
    } else {
      c = with_token_->connect();
      auto reply = c->auth("test-token", std::string(r.channel));
      ASSERT_TRUE(reply && reply->find("\"ok\":true") != std::string::npos);
    }
    c->send_line(r.request);
    EXPECT_EQ(line_of(*c), r.reply);
  }
}

TEST_F(ProtocolE2e, WithoutTokenTheFirstRequestBindsControl) {
  auto c = without_token_->connect();
  c->send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(line_of(*c), R"({"id":1,"result":{"ok":true}})");
  c->send_line(R"({"id":2,"method":"auth","params":{"channel":"claude-pty"}})");
  EXPECT_EQ(line_of(*c), R"({"error":{"message":"daemon channel already bound"},"id":2})");

  // "auth" as the first request binds the asked channel, whatever the token.
  auto p = without_token_->connect();
  p->send_line(R"({"id":1,"method":"auth","params":{"token":"anything","channel":"claude-pty"}})");
  EXPECT_EQ(line_of(*p), R"({"id":1,"result":{"channel":"claude-pty","ok":true}})");
  p->send_line(R"({"id":2,"method":"get_active_engine"})");
  EXPECT_EQ(line_of(*p), R"({"error":{"message":"method unavailable on daemon channel"},"id":2})");
}

TEST_F(ProtocolE2e, OnlyNonNegativeIntegerIdsGetReplies) {
  auto c = without_token_->connect();
  const std::filesystem::path made = with_token_->root() / "made-by-idless-request";
  for (const char* id : {R"("5")", "-1", "1.5", "1.0", "1e2", "null", "[1]", "{}"}) {
    SCOPED_TRACE(id);
    c->send_line(std::string(R"({"id":)") + id + R"(,"method":"ping"})");
    c->send_line(std::string(R"({"id":)") + id + R"(,"method":"no_such"})");
  }
  c->send_line(R"({"method":"ping"})");
  // Executed even without a reply.
  c->send_line(R"({"id":"x","method":"ensure_workspace_path_dir","params":{"path":")" + made.string() + R"("}})");
  c->send_line(R"({"id":0,"method":"ping"})");
  EXPECT_EQ(line_of(*c), R"({"id":0,"result":{"ok":true}})");
  EXPECT_TRUE(std::filesystem::is_directory(made));
  c->send_line(R"({"id":18446744073709551615,"method":"ping"})");
  EXPECT_EQ(line_of(*c), R"({"id":18446744073709551615,"result":{"ok":true}})");
  c->send_line(R"({"id":18446744073709551616,"method":"ping"})");
  expect_only_the_sentinel_reply(*c);
}

TEST_F(ProtocolE2e, FramingBlankMalformedSplitAndLongLines) {
  auto c = without_token_->connect();
  // Blank and malformed lines are dropped without a reply.
  c->send_raw("\n   \n\t\r\n{bad\n[1,2]\n5\n\"text\"\n{\"id\":1,\"method\":\"ping\"} trailing\n{\"id\":1,\"method\":\"ping\"}{}\n");
  expect_only_the_sentinel_reply(*c);
  // A line split across segments, with \r\n and white space around it.
  c->send_raw("  {\"id\":1,");
  std::this_thread::sleep_for(30ms);
  c->send_raw("\"method\":\"pi");
  std::this_thread::sleep_for(30ms);
  c->send_raw("ng\"}  \r\n");
  EXPECT_EQ(line_of(*c), R"({"id":1,"result":{"ok":true}})");
  // A line far longer than the read buffer.
  std::string big(200000, 'x');
  c->send_line(R"({"id":2,"method":"ping","params":{"pad":")" + big + R"("}})");
  EXPECT_EQ(line_of(*c), R"({"id":2,"result":{"ok":true}})");
  // A last line without "\n" still counts when the client stops sending.
  c->send_raw(R"({"id":3,"method":"ping"})");
  ::shutdown(c->fd(), SHUT_WR);
  EXPECT_EQ(line_of(*c), R"({"id":3,"result":{"ok":true}})");
  EXPECT_TRUE(c->wait_closed(5s));
}

TEST_F(ProtocolE2e, NestingLimit) {
  auto nested = [](int levels) {
    // The request object is the first level.
    std::string p;
    for (int i = 1; i < levels; ++i) p += "[";
    for (int i = 1; i < levels; ++i) p += "]";
    return R"({"id":1,"method":"ping","params":)" + p + "}";
  };
  auto c = without_token_->connect();
  c->send_line(nested(127));
  EXPECT_EQ(line_of(*c), R"({"id":1,"result":{"ok":true}})");
  c->send_line(nested(128));
  c->send_line(nested(100000));
  // Neither is answered: the next line is the reply to this ping.
  c->send_line(R"({"id":9,"method":"ping"})");
  EXPECT_EQ(line_of(*c), R"({"id":9,"result":{"ok":true}})");
}

TEST_F(ProtocolE2e, InvalidUtf8ClosesTheConnection) {
  for (const std::string& bad : {std::string("\xff\n"), std::string("{\"id\":1,\"method\":\"ping\",\"params\":\"\xc3\x28\"}\n"),
                                std::string("{\"id\":1,\"method\":\"ping\"}\n\xed\xa0\x80\n")}) {
    auto c = without_token_->connect();
    c->send_raw(bad);
    // A valid line before the bad one is still answered; nothing after it.
    auto l = c->read_line(3s);
    if (l) {
      EXPECT_EQ(*l, R"({"id":1,"result":{"ok":true}})");
    }
    EXPECT_TRUE(c->wait_closed(5s));
  }
}

// A request line of megabytes is read, decoded and freed where no other
// connection waits for it: another client's pings are answered at once while
// it arrives, while it is decoded, and after its reply, while its value is
// freed. (Decoding and freeing a line of 16 million numbers on the event loop
// held every other client for seconds.)
TEST_F(ProtocolE2e, LongRequestLineHoldsNoOtherConnection) {
  auto pinger = without_token_->connect();
  auto sender = without_token_->connect();
  std::string line = R"({"id":9,"method":"ping","params":[)";
  constexpr size_t kNumbers = 4u << 20;  // 8 MiB of "1,"
  line.reserve(line.size() + 2 * kNumbers + 4);
  for (size_t i = 0; i < kNumbers; ++i) line += "1,";
  line.back() = ']';
  line += '}';
  std::atomic<bool> answered{false};
  std::optional<std::string> reply;
  std::thread long_client([&] {
    sender->send_line(line);
    reply = sender->read_line(300s);
    answered = true;
  });
  // Pings until the long line is answered, then as many again while its value
  // is freed.
  std::chrono::steady_clock::duration slowest{};
  uint64_t id = 0;
  uint64_t after_reply = 0;
  while (after_reply < 100) {
    if (answered) ++after_reply;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(pinger->send_request(++id, "ping"));
    ASSERT_EQ(pinger->read_line(300s), R"({"id":)" + std::to_string(id) + R"(,"result":{"ok":true}})");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
  }
  long_client.join();
  EXPECT_EQ(reply, R"({"id":9,"result":{"ok":true}})");
  // Where the work runs is asserted in the connection's own tests; a bound
  // on the time here could only hold on an idle machine. The line used to
  // hold pings for three seconds and more.
  std::cerr << "slowest ping beside an 8 MiB line: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  // Long lines are dropped, refused and answered like short ones.
  sender->send_line(R"({"id":10,"method":"ping","params":[)" + std::string(1u << 20, '1'));  // malformed
  sender->send_line(R"({"id":11,"method":"no_such_method","params":")" + std::string(1u << 20, 'x') + "\"}");
  EXPECT_EQ(line_of(*sender), R"({"error":{"message":"unknown method: no_such_method"},"id":11})");
  sender->send_raw(R"({"id":12,"method":"ping","params":")" + std::string(1u << 20, 'x') + "\xff\"}\n");
  EXPECT_TRUE(sender->wait_closed(30s));
}

TEST_F(ProtocolE2e, LineLimitBeforeAuthenticationOnly) {
  const std::string huge(1100000, 'y');
  {
    auto c = with_token_->connect();
    c->send_raw(R"({"id":1,"method":"auth","params":{"token":")" + huge + "\"}}\n");
    EXPECT_TRUE(c->wait_closed(5s));
  }
  {
    // The limit holds even before the newline arrives.
    auto c = with_token_->connect();
    c->send_raw(std::string((1u << 20) + 10, ' '));
    EXPECT_TRUE(c->wait_closed(5s));
  }
  {
    auto c = with_token_->connect_control();
    c->send_line(R"({"id":2,"method":"ping","params":")" + huge + huge + "\"}");
    EXPECT_EQ(line_of(*c), R"({"id":2,"result":{"ok":true}})");
  }
}

TEST_F(ProtocolE2e, RequestsOfOneConnectionRunInOrder) {
  auto c = without_token_->connect();
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
  c->send_raw(batch);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(line_of(*c), R"({"id":)" + std::to_string(i) + R"(,"result":{"ok":true}})");

  // The second request of each pair sees what the first one did.
  std::string pairs;
  for (int i = 0; i < 40; ++i) {
    auto dir = (without_token_->root() / ("ordered-" + std::to_string(i))).string();
    pairs += R"({"id":)" + std::to_string(2 * i) + R"(,"method":"ensure_workspace_path_dir","params":{"path":")" + dir +
             "\"}}\n";
    pairs += R"({"id":)" + std::to_string(2 * i + 1) + R"(,"method":"is_workspace_path_dir","params":{"path":")" +
             dir + "\"}}\n";
  }
  c->send_raw(pairs);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(line_of(*c), R"({"id":)" + std::to_string(2 * i) + R"(,"result":{"ok":true}})");
    EXPECT_EQ(line_of(*c), R"({"id":)" + std::to_string(2 * i + 1) + R"(,"result":true})");
  }
}

TEST_F(ProtocolE2e, ParameterGettersOverTheWire) {
  auto c = without_token_->connect();
  const std::pair<const char*, const char*> rows[] = {
      {R"({"id":1,"method":"is_workspace_path_dir","params":{}})", "missing or invalid `path`"},
      {R"({"id":1,"method":"is_workspace_path_dir","params":{"path":null}})", "missing or invalid `path`"},
      {R"({"id":1,"method":"is_workspace_path_dir","params":{"path":5}})", "missing or invalid `path`"},
      {R"({"id":1,"method":"is_workspace_path_dir","params":["path"]})", "missing `path`"},
      {R"({"id":1,"method":"is_workspace_path_dir"})", "missing `path`"},
      {R"({"id":1,"method":"is_workspace_path_dir","params":"path"})", "missing `path`"},
  };
  for (auto [request, message] : rows) {
    SCOPED_TRACE(request);
    c->send_line(request);
    EXPECT_EQ(line_of(*c), std::string(R"({"error":{"message":")") + message + R"("},"id":1})");
  }
}

TEST_F(ProtocolE2e, WebServiceStatusBeforeAnyStart) {
  auto c = with_token_->connect_control();
  auto status = c->call_result("get_web_server_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["addresses"], Json::array());
  EXPECT_TRUE(status["webAccessToken"].is_null());
  EXPECT_FALSE(status.contains("lastError"));
  EXPECT_EQ(status["webPort"], 3080);
  // The endpoint the web service forwards to is the port actually bound.
  EXPECT_EQ(status["rpcEndpoint"], "127.0.0.1:" + std::to_string(with_token_->port()));
}

TEST_F(ProtocolE2e, ClientLeavingMidStreamDoesNotDisturbOthers) {
  auto watcher = without_token_->connect();
  for (int i = 0; i < 20; ++i) {
    auto c = without_token_->connect();
    std::string batch;
    for (int k = 0; k < 200; ++k) batch += R"({"id":1,"method":"ping","params":")" + std::string(500, 'p') + "\"}\n";
    c->send_raw(batch);
    c->close();  // goes away while its replies are being written
  }
  watcher->send_line(R"({"id":5,"method":"ping"})");
  EXPECT_EQ(line_of(*watcher), R"({"id":5,"result":{"ok":true}})");
  EXPECT_TRUE(without_token_->running());
}

}  // namespace
}  // namespace velto::e2e
