// What clients of the web port can make the daemon hold: connections (caps in
// total and per peer address, a deadline for headers and for idle kept-alive
// connections), oversized or malformed headers (answered, not dropped), and a
// relay whose browser never reads (bounded, while others are still served).
// The built daemon runs as its own process; clients speak raw bytes on loopback.

#include "e2e/harness.hpp"
#include "web_e2e/web_e2e_support.hpp"
#include "support/poll_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace velto::webtest {
namespace {

using namespace std::chrono_literals;
using e2e::Duration;
using Clock = std::chrono::steady_clock;

constexpr const char* kLimitsToken = "web-access-token-0123456789";
// The service's own caps on open connections.
constexpr int kPerPeerCap = 32;
constexpr int kTotalCap = 256;

std::unique_ptr<e2e::Daemon> limits_daemon(std::map<std::string, std::string> env = {}) {
  e2e::DaemonConfig cfg;
  cfg.env = std::move(env);
  e2e::shrink_sanitizer_quarantine(cfg);
  return e2e::Daemon::start(cfg);
}

// Starts the web service; retries when another process took the port first.
uint16_t limits_start_web(e2e::Client& c) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto reply = c.call("start_web_server", Json{{"port", free_port()}, {"token", kLimitsToken}});
    if (reply.contains("result")) return reply["result"]["webPort"].get<uint16_t>();
    auto message = reply["error"]["message"].get<std::string>();
    if (message.rfind("WEB_SERVICE_PORT_IN_USE", 0) != 0) throw std::runtime_error(message);
  }
  throw std::runtime_error("no free port");
}

// A raw TCP connection to the web port, from a chosen loopback address.
class RawConn {
 public:
  RawConn(uint16_t port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends everything it can; false when the peer stopped taking bytes.
  bool send_all(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server ends the connection or `limit` passes. `closed`
  // tells which.
  std::string read_until_closed(bool& closed, Duration limit = e2e::kDefaultTimeout) {
    std::string out;
    closed = false;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      closed = true;  // end of stream or reset
      break;
    }
    return out;
  }

  // True when the server ends the connection within `limit` without sending anything.
  bool closed_silently(Duration limit = e2e::kDefaultTimeout) {
    bool closed = false;
    auto got = read_until_closed(closed, limit);
    return closed && got.empty();
  }

 private:
  int fd_ = -1;
};

std::string limits_get(const std::string& target = "/api/ping?token=" + std::string(kLimitsToken),
                       bool keep_alive = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// The status line of the first answer read until the connection closes.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// An admitted connection answers a request; a refused one is closed at once.
bool answers_request(RawConn& c) {
  if (!c.connected() || !c.send_all(limits_get("/api/ping?token=" + std::string(kLimitsToken), false))) return false;
  bool closed = false;
  return status_line(c.read_until_closed(closed)) == "HTTP/1.1 200 OK";
}

TEST(WebLimitsE2e, CapsOnOpenConnectionsInTotalAndPerPeerAddress) {
  // Headers may take their time here: only the caps close connections.
  auto d = limits_daemon({{"VELTO_WEB_HEADER_DEADLINE_MS", "600000"}});
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);

  auto peer = [](int i) { return "127.0.0." + std::to_string(i); };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kPerPeerCap; ++i) {
    held.push_back(std::make_unique<RawConn>(port, peer(1)));
    ASSERT_TRUE(held.back()->connected());
  }
  {
    SCOPED_TRACE("one more from the same address is closed at once");
    RawConn extra(port, peer(1));
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_silently());
  }
  {
    SCOPED_TRACE("another address is still served, and so is a held connection");
    RawConn other(port, peer(2));
    EXPECT_TRUE(answers_request(other));
    EXPECT_TRUE(answers_request(*held.back()));
    held.pop_back();
  }

  // Fill the total from further addresses.
  for (int a = 2; static_cast<int>(held.size()) < kTotalCap; ++a) {
    for (int i = 0; i < kPerPeerCap && static_cast<int>(held.size()) < kTotalCap; ++i) {
      held.push_back(std::make_unique<RawConn>(port, peer(a)));
      ASSERT_TRUE(held.back()->connected());
    }
  }
  {
    SCOPED_TRACE("past the total, a fresh address is closed at once");
    RawConn extra(port, peer(100));
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_silently());
  }
  // The daemon's own endpoint is not affected.
  EXPECT_EQ(control->call_result("ping"), Json::parse(R"({"ok":true})"));

  // Places come back when their connections end.
  held.erase(held.begin(), held.begin() + 4);
  bool admitted = false;
  for (auto deadline = Clock::now() + e2e::kDefaultTimeout; !admitted && Clock::now() < deadline;) {
    RawConn again(port, peer(1));
    admitted = answers_request(again);
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

TEST(WebLimitsE2e, HeaderAndIdleDeadlinesCloseConnections) {
  auto d = limits_daemon({{"VELTO_WEB_HEADER_DEADLINE_MS", "300"}, {"VELTO_WEB_IDLE_DEADLINE_MS", "300"}});
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);

  {
    SCOPED_TRACE("a request line and nothing more");
    RawConn c(port);
    ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(c.closed_silently());
  }
  {
    SCOPED_TRACE("headers that keep trickling in never complete");
    RawConn c(port);
    ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\n"));
    bool closed = false;
    for (auto deadline = Clock::now() + e2e::kDefaultTimeout; !closed && Clock::now() < deadline;) {
      if (!c.send_all("X-Slow: 1\r\n")) break;  // the daemon has closed
      pollfd p{c.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 50) > 0;
    }
    EXPECT_TRUE(c.closed_silently(5s));
  }
  {
    SCOPED_TRACE("a kept-alive connection that sends no further request");
    RawConn c(port);
    ASSERT_TRUE(c.send_all(limits_get()));
    bool closed = false;
    auto reply = c.read_until_closed(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  }
  {
    SCOPED_TRACE("requests that come at once are served one after the other");
    RawConn c(port);
    ASSERT_TRUE(c.send_all(limits_get() + limits_get("/api/ping?token=" + std::string(kLimitsToken), false)));
    bool closed = false;
    auto reply = c.read_until_closed(closed);
    EXPECT_TRUE(closed);
    size_t answers = 0;
    for (size_t at = 0; (at = reply.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 2u) << reply;
  }
}

// The connection answers with `status` ("" for no answer), then closes.
void expect_answer_then_close(RawConn& c, const std::string& status) {
  bool closed = false;
  auto reply = c.read_until_closed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(status_line(reply), status);
}

// Sends a request body a byte at a time until the daemon answers or closes
// (true), or the body is all sent or the usual wait is over (false).
bool trickle_until_answered(RawConn& c, size_t body_bytes) {
  const auto deadline = Clock::now() + e2e::kDefaultTimeout;
  for (size_t sent = 0; sent < body_bytes && Clock::now() < deadline; ++sent) {
    if (!c.send_all("x")) return true;  // the daemon has closed
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// A request for a token route that carries no valid token is answered 401 as
// soon as its headers are in, however slowly its body comes, and the
// connection closes; a body with a valid token has a deadline of its own.
TEST(WebLimitsE2e, RequestBodiesAreNotWaitedForPastTheirDeadlineOrARefusal) {
  auto d = limits_daemon({{"VELTO_WEB_BODY_DEADLINE_MS", "300"}});
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);
  constexpr size_t kAnnounced = 100000;
  const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kAnnounced) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // "" for a connection closed without an answer
  } cases[] = {
      {"no token", "POST /api/rpc" + rest + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"a wrong token", "POST /api/rpc" + rest + "Authorization: Bearer wrong-token-0123456789\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"a wrong token in the query", "POST /api/rpc?token=wrong-token-0123456789" + rest + "\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"the health check without a token", "POST /api/health" + rest + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"a valid token", "POST /api/rpc" + rest + "Authorization: Bearer " + std::string(kLimitsToken) + "\r\n\r\n",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_all(tc.request + "{"));
    ASSERT_TRUE(trickle_until_answered(c, kAnnounced)) << "the daemon kept reading the body";
    expect_answer_then_close(c, tc.status);
  }
  RawConn after(port);
  EXPECT_TRUE(answers_request(after));
}

// A request refused for its token after it was read whole closes its
// connection, kept alive or not: no client goes on trying tokens on it.
TEST(WebLimitsE2e, RequestsRefusedForTheirTokenCloseTheirConnection) {
  // Only the refusal closes: a kept-alive connection may idle for long.
  auto d = limits_daemon({{"VELTO_WEB_IDLE_DEADLINE_MS", "600000"}});
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: keep-alive\r\n";
  const std::string wrong = "Authorization: Bearer wrong-token-0123456789\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"a GET without a token", "GET /api/ping" + head + "\r\n"},
      {"a GET with a wrong token", "GET /api/ping" + head + wrong + "\r\n"},
      {"a POST with its body", "POST /api/rpc" + head + wrong + "Content-Type: application/json\r\n"
                                   "Content-Length: 2\r\n\r\n{}"},
      {"a health check with its body", "POST /api/health?token=wrong-token-0123456789" + head +
                                           "Content-Length: 2\r\n\r\n{}"},
      {"a refused upgrade", "GET /ws?token=wrong-token-0123456789 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n" + upgrade + "\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_all(tc.request));
    expect_answer_then_close(c, "HTTP/1.1 401 Unauthorized");
  }
}

TEST(WebLimitsE2e, OversizedOrMalformedHeadersAreAnswered) {
  auto d = limits_daemon();
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);

  std::string many_fields;
  for (int i = 0; i < 5000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  std::string some_fields;
  for (int i = 0; i < 150; ++i) some_fields += "X-" + std::to_string(i) + ": v\r\n";
  const std::string rpc_head = "POST /api/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a header of 100 KB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"5,000 headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"150 small headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + some_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a length past 64 bits", rpc_head + "Content-Length: 99999999999999999999\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a request line that is not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a body over the limit", rpc_head + "Content-Length: 2000000\r\n\r\n{}", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    (void)c.send_all(tc.request);  // the daemon may answer before it has read everything
    expect_answer_then_close(c, tc.status);
  }
  // Still serving.
  RawConn after(port);
  EXPECT_TRUE(answers_request(after));
}

long limits_soft_open_files(int pid, long* hard) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(std::string("Max open files").size()));
    long soft = -1;
    in >> soft >> *hard;
    return soft;
  }
  return -1;
}

TEST(WebLimitsE2e, DaemonRaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The daemon inherits a soft limit below the hard one.
  rlimit lowered = saved;
  if (lowered.rlim_cur >= lowered.rlim_max) lowered.rlim_cur = lowered.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<e2e::Daemon> d;
  try {
    d = limits_daemon();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  long hard = -1;
  const long soft = limits_soft_open_files(d->pid(), &hard);
  EXPECT_EQ(hard, static_cast<long>(lowered.rlim_max));
  EXPECT_EQ(soft, hard) << "started with " << lowered.rlim_cur;
}

// ------------------------------------------------------------------ relay

long limits_rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A masked client text frame (the mask of zeros leaves the payload as it is).
std::string ws_text_frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(4, '\0');
  return f + payload;
}

// Sends request frames without reading anything until `budget` bytes went out
// or the daemon has taken nothing for `stall`. Returns the bytes sent.
size_t ws_pipeline(int fd, size_t budget, Duration stall = 3000ms) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  uint64_t next = 1;
  std::string frame;
  size_t off = 0;
  while (sent < budget) {
    if (off == frame.size()) {
      std::string lines;
      while (lines.size() < 60000) lines += R"({"id":)" + std::to_string(next++) + R"(,"method":"get_app_settings"})" "\n";
      frame = ws_text_frame(lines);
      off = 0;
    }
    ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!velto::testing::poll_ready(fd, POLLOUT, stall)) break;  // the daemon stopped reading
  }
  return sent;
}

TEST(WebRelayBackPressureE2e, RelayThatNeverReadsKeepsMemoryBoundedAndOthersAreServed) {
  auto d = limits_daemon();
  auto control = d->connect_control();
  const uint16_t port = limits_start_web(*control);
  const Json settings = rpc_call(port, kLimitsToken, Json{{"id", 1}, {"method", "get_app_settings"}});
  ASSERT_TRUE(settings["result"].is_object()) << settings.dump();
  const long before = limits_rss_kib(d->pid());

  RawConn abuser(port);
  ASSERT_TRUE(abuser.send_all("GET /ws?token=" + std::string(kLimitsToken) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string handshake;
  while (handshake.find("\r\n\r\n") == std::string::npos) {
    char c;
    ASSERT_TRUE(velto::testing::poll_ready(abuser.fd(), POLLIN, std::chrono::seconds(30)));
    ssize_t n;
    do n = ::recv(abuser.fd(), &c, 1, 0);
    while (n < 0 && errno == EINTR);
    ASSERT_EQ(n, 1);
    handshake += c;
  }
  ASSERT_EQ(status_line(handshake), "HTTP/1.1 101 Switching Protocols");

  // Tens of bytes of reply per byte sent: without a bound, the daemon holds
  // hundreds of MB once it has worked through what the sockets buffered.
  const size_t sent = ws_pipeline(abuser.fd(), 8u << 20);
  EXPECT_GT(sent, 0u);

  // Others are still served meanwhile: a second relay, the RPC route and the
  // daemon's own endpoint.
  WsClient other;
  ASSERT_EQ(other.open(port, "/ws?token=" + std::string(kLimitsToken)), 101u);
  ASSERT_TRUE(other.read_until("web-service-ready"));
  ASSERT_TRUE(other.send(R"({"id":7,"method":"ping"})"));
  auto pong = other.read_until(R"("id":7)");
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find(R"("ok":true)"), std::string::npos) << *pong;
  EXPECT_TRUE(rpc_call(port, kLimitsToken, Json{{"id", 2}, {"method", "get_app_settings"}})["result"].is_object());
  EXPECT_EQ(control->call_result("ping"), Json::parse(R"({"ok":true})"));

  const long during = limits_rss_kib(d->pid());
  std::printf("resident memory %ld KiB before, %ld KiB after %zu bytes of requests on a relay that never reads\n",
              before, during, sent);
  EXPECT_LT(during - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << during
                                        << " KiB after " << sent << " bytes of requests";
}

}  // namespace
}  // namespace velto::webtest
