// Connections served in-process: notifications reach control connections,
// terminal output reaches only its own connection, overflow disconnects, and
// closing detaches the connection from its terminals.

#include "daemon/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "daemon/methods.hpp"
#include "daemon/server.hpp"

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
  explicit TestClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  // The next line, "" on time-out, "<closed>" at end of stream.
  std::string line(std::chrono::milliseconds timeout = 3000ms) {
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
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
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
    o.token = "tok";
    o.listen = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    ctx_ = std::make_shared<ServerContext>();
    ctx_->options = std::make_shared<const DaemonOptions>(o);
    ctx_->state = load_daemon_state(o, EventSender(broadcast_), pty_);
    ctx_->event_sender = EventSender(broadcast_);
    ctx_->pty_subscribers = pty_;
    ctx_->terminals = registry_;
    auto table = std::make_shared<MethodTable>();
    register_all_methods(*table);
    // Bodies whose outcome cannot be written as JSON text.
    table->add("test_unwritable_result", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
      co_return Json("bad \xff text");
    });
    table->add("test_unwritable_error", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
      co_return err("bad \xff text");
    });
    ctx_->methods = table;

    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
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
    for (int i = 0; i < 300 && pty_->connection_ids().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return pty_->connection_ids();
  }

  bool detached_any() {
    std::lock_guard lk(registry_->mu);
    return !registry_->detached.empty();
  }

  std::atomic<bool> break_writes_{false};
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
    l = pty->line(3000ms);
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
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(registry_->mu);
      if (!registry_->detached.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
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
  for (uint64_t i = 0; i < 400 && pty_->contains(ids[0]); ++i) {
    sink.notify_claude_pty_output({ids[0], "w", "t", "s", "AA==", i});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(pty_->contains(ids[0]));
  // No overflow closed it: the connection reads on until the client ends.
  c->send(R"({"id":2,"method":"ping"})");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(detached_any());
  c.reset();
  for (int i = 0; i < 300 && !detached_any(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(detached_any());
}

TEST_F(ConnectionTest, UnwritableRepliesBecomeTheSerializationFailureLine) {
  auto c = client("control");
  for (const char* method : {"test_unwritable_result", "test_unwritable_error"}) {
    SCOPED_TRACE(method);
    c->send(std::string(R"({"id":7,"method":")") + method + "\"}");
    EXPECT_EQ(c->line(), R"({"id":0,"error":{"message":"serialization failed"}})");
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
  size_t count = 1;
  while (!c->line(300ms).empty()) ++count;
  EXPECT_EQ(count, kDaemonEventCapacity);
}

}  // namespace
}  // namespace velto::daemon
