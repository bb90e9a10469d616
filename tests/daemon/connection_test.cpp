// Connections served in-process: notifications reach control connections,
// terminal output reaches only its own connection, overflow disconnects, and
// closing detaches the connection from its terminals.

#include "server/connection.hpp"
#include "server/connection_signal.hpp"
#include "daemon/json_io.hpp"
#include "daemon/methods.hpp"
#include "server/server.hpp"
#include "support/poll_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace velto::daemon {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

class RecordingRegistry final : public ClaudeTerminalRegistry {
 public:
  void detach_connection(const std::string& id) override {
    std::lock_guard lk(mu);
    detached.push_back(id);
  }
  std::mutex mu;
  std::vector<std::string> detached;
};

class TestClient {
 public:
  // `kernel_buffer`: small kernel buffers, so that what the client sends and
  // does not read stays with the daemon instead.
  explicit TestClient(uint16_t port, int kernel_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (kernel_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kernel_buffer, sizeof kernel_buffer);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kernel_buffer, sizeof kernel_buffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~TestClient() { ::close(fd_); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::send(fd_, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  // Bytes as they are; false once the connection is gone.
  bool send_raw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Whether bytes arrive (or are already kept) within `timeout`; reads nothing.
  bool readable(std::chrono::milliseconds timeout) {
    if (!buf_.empty()) return true;
    return velto::testing::poll_ready(fd_, POLLIN, timeout);
  }
  // The next line, "" on time-out, "<closed>" at end of stream.
  std::string line(std::chrono::milliseconds timeout = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      if (!velto::testing::poll_ready(fd_, POLLIN, left)) return "";
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "<closed>";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velto-conn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    broadcast_ = EventBroadcast::create(kDaemonEventCapacity);
    pty_ = std::make_shared<ClaudePtySubscriberMap>();
    registry_ = std::make_shared<RecordingRegistry>();
    DaemonOptions o;
    o.data_dir = dir_;
    o.token = token_;
    o.listen = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    ctx_ = std::make_shared<ServerContext>();
    ctx_->options = std::make_shared<const DaemonOptions>(o);
    ctx_->state = load_daemon_state(o, EventSender(broadcast_), pty_);
    ctx_->event_sender = EventSender(broadcast_);
    ctx_->pty_subscribers = pty_;
    ctx_->terminals = registry_;
    ctx_->limits = limits_;
    auto table = std::make_shared<MethodTable>();
    register_all_methods(*table);
    // Bodies whose outcome cannot be written as JSON text.
    table->add("test_unwritable_result", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
      co_return Json("bad \xff text");
    });
    table->add("test_unwritable_error", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
      co_return err("bad \xff text");
    });
    // A result large enough to be written on the blocking pool, and one
    // that cannot be written at all.
    table->add("test_large_result", [](DaemonState&, const Json& params) -> awaitable<MethodResult> {
      Json list = Json::array();
      for (int i = 0; i < params.value("count", 0); ++i) list.push_back("entry-" + std::to_string(i));
      co_return Json{{"entries", std::move(list)}};
    });
    table->add("test_large_unwritable", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
      Json list = Json::array();
      for (int i = 0; i < 20000; ++i) list.push_back("entry");
      list.push_back("bad \xff text");
      co_return list;
    });
    // Marks that the connection got this far in its requests (a name the
    // terminal channel accepts).
    table->add("claude_pty_test_mark", [this](DaemonState&, const Json&) -> awaitable<MethodResult> {
      ++marks_;
      co_return Json(true);
    });
    ctx_->methods = table;

    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The clients are gone: let every connection finish closing first. A
    // connection that closes hands work to the blocking pool, whose reply to
    // the runtime must not find it destroyed.
    wait_until([&] { return ctx_.use_count() == 1; });
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      co_await acceptor_->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Every write of the connection fails from the start; reading still works.
      if (break_writes_) s.shutdown(tcp::socket::shutdown_send, ec);
      // Little kernel buffering: what the client does not read stays with the daemon.
      if (small_socket_buffers_) {
        s.set_option(tcp::socket::receive_buffer_size(8192), ec);
        s.set_option(tcp::socket::send_buffer_size(8192), ec);
        s.set_option(tcp::no_delay(true), ec);
      }
      asio::co_spawn(io_, handle_client_connection(std::move(s), ctx_), asio::detached);
    }
  }
  std::unique_ptr<TestClient> client(const char* channel) {
    auto c = std::make_unique<TestClient>(port_);
    c->send(std::string(R"({"id":1,"method":"auth","params":{"token":"tok","channel":")") + channel + "\"}}");
    EXPECT_EQ(c->line(), std::string(R"({"id":1,"result":{"channel":")") + channel + R"(","ok":true}})");
    return c;
  }
  // Waits until `n` terminal subscribers are registered and returns their ids.
  std::vector<std::string> pty_ids(size_t n) {
    wait_until([&] { return pty_->connection_ids().size() >= n; });
    return pty_->connection_ids();
  }
  // Polls `done` until it holds or a generous deadline passes; returns its last answer.
  template <class F>
  static bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool detached_any() {
    std::lock_guard lk(registry_->mu);
    return !registry_->detached.empty();
  }

  // Set by a fixture before SetUp builds the context.
  ConnectionLimits limits_;
  std::optional<std::string> token_ = std::string("tok");
  std::atomic<bool> break_writes_{false};
  std::atomic<int> marks_{0};
  bool small_socket_buffers_ = false;
  std::filesystem::path dir_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::shared_ptr<EventBroadcast> broadcast_;
  std::shared_ptr<ClaudePtySubscriberMap> pty_;
  std::shared_ptr<RecordingRegistry> registry_;
  std::shared_ptr<ServerContext> ctx_;
};

TEST_F(ConnectionTest, EventsReachEveryControlConnectionOnly) {
  EventSender sender(broadcast_);
  EXPECT_FALSE(sender.send(AppServerEvent{"early", Json{{"method", "x"}}}));  // nobody bound yet
  auto a = client("control");
  auto b = client("control");
  auto pty = client("claude-pty");
  EXPECT_TRUE(sender.send(AppServerEvent{"w1", Json{{"method", "turn/started"}}}));
  const std::string want =
      R"({"method":"app-server-event","params":{"message":{"method":"turn/started"},"workspace_id":"w1"}})";
  EXPECT_EQ(a->line(), want);
  EXPECT_EQ(b->line(), want);
  EXPECT_EQ(pty->line(300ms), "");
  // A control connection that binds later does not see earlier events.
  auto late = client("control");
  EXPECT_EQ(late->line(200ms), "");
  // Notifications and replies share one ordered stream: an event sent before a
  // reply is queued is written before it.
  sender.send(CliInstallerEvent{Json{{"phase", "x"}}});
  a->send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(a->line(), R"({"method":"cli-installer-event","params":{"phase":"x"}})");
  EXPECT_EQ(a->line(), R"({"id":2,"result":{"ok":true}})");
}

TEST_F(ConnectionTest, TerminalOutputReachesOnlyItsConnectionAndOverflowCloses) {
  auto control = client("control");
  auto pty = client("claude-pty");
  auto ids = pty_ids(1);
  ASSERT_EQ(ids.size(), 1u);
  ClaudePtyEventSink sink(pty_);
  sink.notify_claude_pty_output({ids[0], "w", "t", "s", "aGk=", 1});
  EXPECT_EQ(pty->line(),
            R"({"method":"claude-pty-output","params":{"dataB64":"aGk=","seq":1,"sessionId":"s","terminalId":"t","workspaceId":"w"}})");
  sink.notify_claude_pty_exit(ids[0], {"w", "t", "s", "closed", std::nullopt});
  EXPECT_EQ(pty->line(),
            R"({"method":"claude-pty-exit","params":{"reason":"closed","sessionId":"s","terminalId":"t","workspaceId":"w"}})");
  EXPECT_EQ(control->line(200ms), "");
  pty->send(R"({"id":3,"method":"ping"})");
  EXPECT_EQ(pty->line(), R"({"id":3,"result":{"ok":true}})");

  // Fill the queue from this thread faster than the connection can drain it:
  // publishing never waits, and the overflow closes that connection.
  for (uint64_t i = 0; i < 100000 && pty_->contains(ids[0]); ++i)
    sink.notify_claude_pty_output({ids[0], "w", "t", "s", std::string(4096, 'A'), i});
  EXPECT_FALSE(pty_->contains(ids[0]));
  std::string l;
  for (int i = 0; i < 100000; ++i) {
    l = pty->line();
    if (l == "<closed>" || l.empty()) break;
  }
  EXPECT_EQ(l, "<closed>");
  // The other connection is unaffected.
  control->send(R"({"id":4,"method":"ping"})");
  EXPECT_EQ(control->line(), R"({"id":4,"result":{"ok":true}})");
}

TEST_F(ConnectionTest, ClosingUnregistersAndDetaches) {
  std::string id;
  {
    auto pty = client("claude-pty");
    auto ids = pty_ids(1);
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];
  }
  wait_until([&] { return detached_any(); });
  EXPECT_FALSE(pty_->contains(id));
  std::lock_guard lk(registry_->mu);
  ASSERT_EQ(registry_->detached.size(), 1u);
  EXPECT_EQ(registry_->detached[0], id);
}

TEST_F(ConnectionTest, WriteFailureDropsTerminalLinesAndReadingGoesOn) {
  break_writes_ = true;
  auto c = std::make_unique<TestClient>(port_);
  c->send(R"({"id":1,"method":"auth","params":{"token":"tok","channel":"claude-pty"}})");
  auto ids = pty_ids(1);
  ASSERT_EQ(ids.size(), 1u);
  // The auth reply cannot be written, so the writer stops; terminal output
  // for the connection then finds its queue closed instead of filling it.
  ClaudePtyEventSink sink(pty_);
  // Spaced out so that fewer lines than the queue holds are sent in all, even
  // if the writer is slow to notice: a full queue would close the connection.
  for (uint64_t seq = 0; seq < kClaudePtyQueueCapacity - 6 && pty_->contains(ids[0]); ++seq) {
    sink.notify_claude_pty_output({ids[0], "w", "t", "s", "AA==", seq});
    if (pty_->contains(ids[0])) std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(pty_->contains(ids[0]));
  // No overflow closed it: the connection reads on until the client ends.
  // Its requests run in order, so once the mark after the ping has run, the
  // connection was still reading after the ping.
  c->send(R"({"id":2,"method":"ping"})");
  c->send(R"({"id":3,"method":"claude_pty_test_mark"})");
  EXPECT_TRUE(wait_until([&] { return marks_.load() == 1; })) << "the connection stopped reading";
  EXPECT_FALSE(detached_any());
  c.reset();
  EXPECT_TRUE(wait_until([&] { return detached_any(); }));
}

// A reply holding text that is not UTF-8 (a child's output, a file name) is
// still the reply to its request: the bad bytes are written as U+FFFD.
TEST_F(ConnectionTest, TextThatIsNotUtf8IsRepliedWithReplacementCharacters) {
  auto c = client("control");
  const std::pair<const char*, std::string> cases[] = {
      {"test_unwritable_result", R"({"id":7,"result":"bad )" "\xEF\xBF\xBD" R"( text"})"},
      {"test_unwritable_error", R"({"error":{"message":"bad )" "\xEF\xBF\xBD" R"( text"},"id":7})"},
  };
  for (const auto& [method, line] : cases) {
    SCOPED_TRACE(method);
    c->send(std::string(R"({"id":7,"method":")") + method + "\"}");
    EXPECT_EQ(c->line(), line);
  }
  c->send(R"({"id":8,"method":"ping"})");
  EXPECT_EQ(c->line(), R"({"id":8,"result":{"ok":true}})");
}

TEST_F(ConnectionTest, FallingBehindSkipsEventsWithoutNotice) {
  auto c = client("control");
  // Stop the runtime from serving while far more events than the capacity are sent.
  std::promise<void> paused;
  std::promise<void> resume;
  auto resume_f = resume.get_future();
  asio::post(io_, [&] {
    paused.set_value();
    resume_f.wait();
  });
  paused.get_future().wait();
  for (size_t i = 0; i < kDaemonEventCapacity + 500; ++i)
    broadcast_->send(AppServerEvent{"w", Json{{"n", i}}});
  resume.set_value();
  std::string first = c->line();
  EXPECT_EQ(first, R"({"method":"app-server-event","params":{"message":{"n":500},"workspace_id":"w"}})");
  // The rest arrive in order, and nothing after the last one kept.
  size_t count = 1;
  std::string last = first;
  while (count < kDaemonEventCapacity) {
    std::string l = c->line();
    if (l.empty() || l == "<closed>") break;
    last = l;
    ++count;
  }
  EXPECT_EQ(count, kDaemonEventCapacity);
  EXPECT_EQ(last, R"({"method":"app-server-event","params":{"message":{"n":)" +
                      std::to_string(kDaemonEventCapacity + 499) + R"(},"workspace_id":"w"}})");
  EXPECT_EQ(c->line(300ms), "");
}

// ------------------------------------------------------------------ limits

// Small limits, so that each one is reached quickly.
class ConnectionLimitTest : public ConnectionTest {
 protected:
  ConnectionLimitTest() {
    limits_.unauthenticated_connections = 3;
    limits_.unauthenticated_buffered_bytes = 256u << 10;
    limits_.unauthenticated_free_line = 64u << 10;
  }
  std::unique_ptr<TestClient> unauthenticated_client() {
    auto c = std::make_unique<TestClient>(port_);
    c->send(R"({"id":1})");
    EXPECT_EQ(c->line(), R"({"error":{"message":"unauthorized"},"id":1})");
    return c;
  }
  static bool closed(TestClient& c, std::chrono::milliseconds timeout = 5000ms) {
    for (std::string l = c.line(timeout); !l.empty(); l = c.line(timeout))
      if (l == "<closed>") return true;
    return false;
  }
};

class ConnectionQueueTest : public ConnectionLimitTest {
 protected:
  ConnectionQueueTest() {
    small_socket_buffers_ = true;
    limits_.reply_queue_bytes = 16u << 10;
    limits_.unauthenticated_reply_queue_bytes = 4u << 10;
  }
};

class ConnectionDeadlineTest : public ConnectionLimitTest {
 protected:
  ConnectionDeadlineTest() { limits_.auth_deadline = std::chrono::milliseconds(300); }
};

TEST_F(ConnectionQueueTest, PipelinedRequestsWaitWhileTheClientDoesNotRead) {
  struct Case {
    const char* name;
    bool authenticate;
    std::string request_head;  // the id follows
    std::string reply_fragment;
  };
  const Case cases[] = {
      {"authenticated", true, R"({"method":"ping","id":)", R"("result":{"ok":true})"},
      {"unauthenticated", false, R"({"id":)", R"("error":{"message":"unauthorized"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_unique<TestClient>(port_, 8192);
    if (tc.authenticate) {
      c->send(R"({"id":0,"method":"auth","params":"tok"})");
      EXPECT_EQ(c->line(), R"({"id":0,"result":{"channel":"control","ok":true}})");
    }
    // Far more replies than the queue limit and the kernel's buffers hold.
    const int total = 20000;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::string batch;
      for (int i = 1; i <= total; ++i) {
        batch += tc.request_head + std::to_string(i) + "}\n";
        if (i % 100 == 0 || i == total) {
          if (!c->send_raw(batch)) break;
          batch.clear();
          sent = i;
        }
      }
      done = true;
    });
    // The daemon stops reading, so the sender cannot finish: wait until it
    // makes no progress for a while.
    int last = -1;
    for (int still = 0; still < 3 && !done;) {
      std::this_thread::sleep_for(100ms);
      int now = sent.load();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_FALSE(done.load()) << "every request was read without the client reading a reply; sent " << sent.load();
    // Meanwhile other connections are served.
    auto other = client("control");
    other->send(R"({"id":5,"method":"ping"})");
    EXPECT_EQ(other->line(), R"({"id":5,"result":{"ok":true}})");
    // Reading resumes the connection; no reply is lost or out of order.
    int expected = 1;
    for (; expected <= total; ++expected) {
      std::string l = c->line(10000ms);
      ASSERT_FALSE(l.empty() || l == "<closed>") << "after reply " << expected - 1;
      ASSERT_NE(l.find(tc.reply_fragment), std::string::npos) << l;
      ASSERT_EQ(Json::parse(l)["id"], expected) << l;
    }
    sender.join();
    EXPECT_TRUE(done.load());
  }
}

TEST_F(ConnectionQueueTest, AReplyTheSocketTakesInPartIsFinishedBeforeLaterLines) {
  auto c = std::make_unique<TestClient>(port_, 8192);
  c->send(R"({"id":0,"method":"auth","params":"tok"})");
  EXPECT_EQ(c->line(), R"({"id":0,"result":{"channel":"control","ok":true}})");
  // A reply larger than both kernel buffers and the queue limit, written
  // while nothing else is queued.
  c->send(R"({"id":1,"method":"test_large_result","params":{"count":3000}})");
  ASSERT_TRUE(c->readable(10000ms));
  // Its first part has arrived: an event and a reply queued now must follow
  // the rest of it, each line whole.
  broadcast_->send(AppServerEvent{"w", Json{{"n", 1}}});
  c->send(R"({"id":2,"method":"ping"})");
  std::string big = c->line();
  ASSERT_FALSE(big.empty());
  auto parsed = Json::parse(big);
  EXPECT_EQ(parsed["id"], 1);
  ASSERT_EQ(parsed["result"]["entries"].size(), 3000u);
  EXPECT_EQ(parsed["result"]["entries"][2999], "entry-2999");
  EXPECT_EQ(c->line(), R"({"method":"app-server-event","params":{"message":{"n":1},"workspace_id":"w"}})");
  EXPECT_EQ(c->line(), R"({"id":2,"result":{"ok":true}})");
  EXPECT_EQ(c->line(300ms), "");
}

TEST_F(ConnectionDeadlineTest, SilentAndSlowClientsAreClosedAtTheAuthenticationDeadline) {
  auto silent = std::make_unique<TestClient>(port_);
  auto slow = std::make_unique<TestClient>(port_);
  EXPECT_TRUE(slow->send_raw(R"({"id":1,"method":"au)"));
  auto authed = client("control");
  EXPECT_TRUE(closed(*silent));
  EXPECT_TRUE(closed(*slow));
  // Authenticating in time ends the deadline.
  authed->send(R"({"id":2,"method":"ping"})");
  EXPECT_EQ(authed->line(), R"({"id":2,"result":{"ok":true}})");
}

TEST_F(ConnectionLimitTest, ANewUnauthenticatedConnectionClosesTheOldestBeyondTheCap) {
  auto authed = client("control");  // not counted
  auto first = unauthenticated_client();
  auto second = unauthenticated_client();
  auto third = unauthenticated_client();
  auto fourth = unauthenticated_client();
  EXPECT_TRUE(closed(*first));
  for (auto* c : {second.get(), third.get(), fourth.get()}) {
    c->send(R"({"id":3})");
    EXPECT_EQ(c->line(), R"({"error":{"message":"unauthorized"},"id":3})");
  }
  // One that authenticates leaves room: the next newcomer closes nobody.
  second->send(R"({"id":4,"method":"auth","params":{"token":"tok"}})");
  EXPECT_EQ(second->line(), R"({"id":4,"result":{"channel":"control","ok":true}})");
  auto fifth = unauthenticated_client();
  for (auto* c : {third.get(), fourth.get()}) {
    c->send(R"({"id":5})");
    EXPECT_EQ(c->line(), R"({"error":{"message":"unauthorized"},"id":5})");
  }
  authed->send(R"({"id":6,"method":"ping"})");
  EXPECT_EQ(authed->line(), R"({"id":6,"result":{"ok":true}})");
}

TEST_F(ConnectionLimitTest, PartialLinesOfUnauthenticatedConnectionsShareOneCap) {
  // Two long partial lines together pass the cap: whichever is counted
  // second is closed. A short partial line is always kept.
  auto a = std::make_unique<TestClient>(port_);
  auto b = std::make_unique<TestClient>(port_);
  auto small = std::make_unique<TestClient>(port_);
  EXPECT_TRUE(small->send_raw(R"({"id":7,"method":)"));
  const std::string partial(200u << 10, 'x');
  EXPECT_TRUE(a->send_raw(partial));
  EXPECT_TRUE(b->send_raw(partial));
  std::string la, lb;
  for (int i = 0; i < 100 && la.empty() && lb.empty(); ++i) {
    la = a->line(50ms);
    lb = b->line(50ms);
  }
  EXPECT_TRUE((la == "<closed>") != (lb == "<closed>")) << la << " / " << lb;
  auto& survivor = la == "<closed>" ? b : a;
  survivor->send("");  // ends the long line (malformed, dropped)
  survivor->send(R"({"id":8})");
  EXPECT_EQ(survivor->line(), R"({"error":{"message":"unauthorized"},"id":8})");
  small->send(R"("ping"})");
  EXPECT_EQ(small->line(), R"({"error":{"message":"unauthorized"},"id":7})");
}

TEST_F(ConnectionLimitTest, TenWrongTokensCloseTheConnection) {
  auto guesser = std::make_unique<TestClient>(port_);
  for (int i = 1; i <= 9; ++i) {
    guesser->send(R"({"id":)" + std::to_string(i) + R"(,"method":"auth","params":"wrong"})");
    EXPECT_EQ(guesser->line(), R"({"error":{"message":"invalid token"},"id":)" + std::to_string(i) + "}");
  }
  // The right token after nine wrong ones still works.
  guesser->send(R"({"id":10,"method":"auth","params":"tok"})");
  EXPECT_EQ(guesser->line(), R"({"id":10,"result":{"channel":"control","ok":true}})");

  auto closer = std::make_unique<TestClient>(port_);
  for (int i = 1; i <= 10; ++i) closer->send(R"({"id":)" + std::to_string(i) + R"(,"method":"auth","params":"x"})");
  closer->send(R"({"id":11,"method":"auth","params":"tok"})");
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(closer->line(), R"({"error":{"message":"invalid token"},"id":)" + std::to_string(i) + "}");
  EXPECT_EQ(closer->line(), "<closed>");
}

TEST_F(ConnectionTest, LargeResultsKeepTheirOrderAndAreWrittenLikeSmallOnes) {
  auto c = client("control");
  // Pipelined: the large reply is written off the runtime thread, yet the
  // ping sent after it is answered after it.
  c->send(R"({"id":1,"method":"test_large_result","params":{"count":200000}})");
  c->send(R"({"id":2,"method":"ping"})");
  std::string big = c->line(20000ms);
  ASSERT_FALSE(big.empty());
  auto parsed = Json::parse(big);
  EXPECT_EQ(parsed["id"], 1);
  ASSERT_EQ(parsed["result"]["entries"].size(), 200000u);
  EXPECT_EQ(parsed["result"]["entries"][199999], "entry-199999");
  EXPECT_EQ(c->line(), R"({"id":2,"result":{"ok":true}})");
  c->send(R"({"id":3,"method":"test_large_unwritable"})");
  auto lossy = Json::parse(c->line(20000ms));
  EXPECT_EQ(lossy["id"], 3);
  ASSERT_EQ(lossy["result"].size(), 20001u);
  EXPECT_EQ(lossy["result"][20000], "bad \xEF\xBF\xBD text");
  c->send(R"({"id":4,"method":"test_large_result","params":{"count":3}})");
  EXPECT_EQ(c->line(), R"({"id":4,"result":{"entries":["entry-0","entry-1","entry-2"]}})");
}

// A request line of megabytes is decoded, and what it was parsed into freed,
// on the blocking pool, never on the thread that serves every connection:
// there, a line of millions of numbers held every other client for seconds.
// So are the params the method received, once it has answered, and a last
// line that ends the stream without its line feed.
TEST_F(ConnectionTest, LongRequestLinesAreDecodedAndFreedOffTheRuntimeThread) {
  const std::thread::id runtime = thread_.get_id();
  // A ping that reads no params, and a body that gets them.
  struct Case {
    std::string method;
    std::string reply;
    bool line_feed;
  };
  const std::string large_reply = R"({"id":5,"result":{"entries":["entry-0","entry-1"]}})";
  const Case cases[] = {
      {"ping", R"({"id":5,"result":{"ok":true}})", true},
      {"test_large_result", large_reply, true},
      // The client half-closes after the line.
      {"ping", R"({"id":5,"result":{"ok":true}})", false},
      {"test_large_result", large_reply, false},
  };
  for (const auto& [method, reply, line_feed] : cases) {
    SCOPED_TRACE(method + (line_feed ? " with its line feed" : " at the end of the stream"));
    auto c = client("control");
    std::string line = R"({"id":5,"method":")" + method + R"(","params":{"count":2,"pad":[)";
    for (int i = 0; i < (1 << 19); ++i) line += "1,";
    line.back() = ']';
    line += "}}";
    const auto before = last_long_request_threads();
    if (line_feed) {
      c->send(line);
    } else {
      ASSERT_TRUE(c->send_raw(line));
      c->shutdown_send();
    }
    EXPECT_EQ(c->line(20000ms), reply);
    EXPECT_GT(last_long_request_threads().decoded_lines, before.decoded_lines);
    // The request and its params are freed once the reply is on its way.
    ASSERT_TRUE(wait_until([&] {
      const auto now = last_long_request_threads();
      return now.freed_params > before.freed_params && now.freed_values >= before.freed_values + 2;
    }));
    const auto threads = last_long_request_threads();
    EXPECT_NE(threads.decoded, std::thread::id());
    EXPECT_NE(threads.decoded, runtime);
    EXPECT_NE(threads.freed, runtime);
    EXPECT_NE(threads.params_freed, runtime);
    if (!line_feed) {
      EXPECT_EQ(c->line(), "<closed>");
    }
  }
}

awaitable<void> wait_then_count(std::shared_ptr<ConnectionSignal> signal, std::shared_ptr<int> count) {
  co_await signal->wait();
  ++*count;
}

// A connection that has read a long request gives its large read room and
// the room of the long line back once the line is used up: idle, each holds
// no more than a small line's room.
TEST_F(ConnectionTest, ALongRequestLeavesNoLargeReadRoomBehind) {
  constexpr size_t kClients = 3;
  const std::string pad(60000, 'x');
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(client("control"));
    clients.back()->send(R"({"id":2,"method":"ping","params":{"pad":")" + pad + "\"}}");
    EXPECT_EQ(clients.back()->line(), R"({"id":2,"result":{"ok":true}})");
  }
  EXPECT_TRUE(wait_until([&] { return connection_read_buffer_bytes() <= kClients * kKeptReadBufferCapacity; }))
      << connection_read_buffer_bytes() << " bytes held for reading by " << kClients << " idle connections";
}

TEST(ConnectionSignalTest, WakesItsWaiterAndShutdownEndsOneNeverWoken) {
  // poll() runs what is ready and returns (a suspended coroutine keeps run() going).
  asio::io_context io;
  auto count = std::make_shared<int>(0);
  // A notify that comes first is kept for the next wait.
  auto early = std::make_shared<ConnectionSignal>(io.get_executor());
  early->notify();
  asio::co_spawn(io, wait_then_count(early, count), asio::detached);
  io.poll();
  EXPECT_EQ(*count, 1);
  auto later = std::make_shared<ConnectionSignal>(io.get_executor());
  asio::co_spawn(io, wait_then_count(later, count), asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(later->waiting());
  EXPECT_EQ(*count, 1);
  later->notify();
  io.restart();
  io.poll();
  EXPECT_EQ(*count, 2);

  // A waiter never woken holds what it was given until the context shuts down.
  std::weak_ptr<int> held;
  {
    asio::io_context inner;
    auto tracked = std::make_shared<int>(0);
    held = tracked;
    auto never = std::make_shared<ConnectionSignal>(inner.get_executor());
    asio::co_spawn(inner, wait_then_count(never, std::move(tracked)), asio::detached);
    inner.poll();
    EXPECT_TRUE(never->waiting());
    never.reset();
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

TEST(ReplySize, EstimateStopsOnceTheLimitIsPassed) {
  Json wide = Json::array();
  for (int i = 0; i < 1000; ++i) wide.push_back(i);
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 2000; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  struct Case {
    const char* name;
    Json value;
    size_t limit;
    bool large;
  };
  const Case cases[] = {
      {"null", Json(), 10, false},
      {"small object", Json{{"ok", true}}, 64, false},
      {"long string", Json(std::string(100, 'x')), 64, true},
      {"long key", Json{{std::string(100, 'k'), 1}}, 64, true},
      {"wide array", wide, 1000, true},
      {"wide array, high limit", wide, 100000, false},
      {"deep nesting", deep, 1000, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(reply_value_is_large(tc.value, tc.limit), tc.large);
    // Never "small" for a value whose text is longer than the limit.
    if (dump_compact(tc.value).size() > tc.limit) {
      EXPECT_TRUE(reply_value_is_large(tc.value, tc.limit));
    }
  }
}

}  // namespace
}  // namespace velto::daemon
