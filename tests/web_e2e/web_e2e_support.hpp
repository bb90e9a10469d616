#pragma once
// A daemon served in this test process (the real connection handler, dispatch
// and event broadcast, with one extra test method that sends an event), and
// small HTTP and WebSocket clients for loopback.

#include "e2e/harness.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::webtest {

using Json = nlohmann::json;

struct InProcessDaemonImpl;

// "test_emit_event" {workspaceId, method, params, count, textBytes} sends `count`
// (default 1) app-server events; `textBytes` (hex digits) sets params.text to
// those bytes, UTF-8 or not.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(std::optional<std::string> token = std::string("daemon-token"),
                           const std::map<std::string, std::string>& data_files = {});
  ~InProcessDaemon();
  uint16_t port() const;
  // The thread that runs the daemon's runtime.
  std::thread::id runtime_thread() const;
  const std::optional<std::string>& token() const { return token_; }
  // A control connection (authenticated when the daemon has a token).
  std::unique_ptr<e2e::Client> control();

 private:
  std::optional<std::string> token_;
  std::unique_ptr<InProcessDaemonImpl> impl_;
};

// A free loopback TCP port (bound once, then released).
uint16_t free_port();

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection; status 0 when the connection failed.
HttpReply http_call(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                    const std::string& body = std::string());
// POST /api/rpc with the JSON content type and the bearer token.
Json rpc_call(uint16_t port, const std::string& token, const Json& request);

// A connection that stays open across requests.
class KeepAliveHttp {
 public:
  explicit KeepAliveHttp(uint16_t port);
  ~KeepAliveHttp();
  std::optional<HttpReply> request(const std::string& method, const std::string& target, const Headers& headers = {},
                                   const std::string& body = std::string());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client. Reads give up after a generous limit instead of hanging.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // The handshake's HTTP status (101 when upgraded).
  unsigned open(uint16_t port, const std::string& target, const Headers& headers = {});
  // The next text message, skipping nothing; none when the connection ended.
  std::optional<std::string> read();
  // Reads until a message containing `needle`; none when the connection ended.
  std::optional<std::string> read_until(const std::string& needle);
  bool send(const std::string& text);
  // Sends a ping and waits for its pong; the pong's payload.
  std::optional<std::string> ping(const std::string& payload);
  // True when the server ended the connection (no more messages).
  bool wait_closed();
  // The code of the server's close message (0 when none came).
  unsigned close_code() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::webtest
