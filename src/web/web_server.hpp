#pragma once
// The HTTP and WebSocket server for browsers, on the daemon's runtime. The
// daemon side plugs in through WebBackend (calls and events); this header keeps
// the HTTP library out of its includers.

#include "common/awaitable.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::web {

using Json = nlohmann::json;

inline constexpr const char* kWebPortInUsePrefix = "WEB_SERVICE_PORT_IN_USE:";
inline constexpr const char* kWebBindFailedPrefix = "WEB_SERVICE_BIND_FAILED:";
inline constexpr const char* kWebBoundAddressPrefix = "failed to read bound address: ";
inline constexpr const char* kWebServerExitedPrefix = "[web-service] server exited with error: ";

// What every route handler of one running server reads; fixed for its life.
struct WebRouteState {
  std::string access_token;
  std::string rpc_endpoint;
  std::optional<std::string> daemon_token;
  std::optional<std::filesystem::path> assets_dir;
};

// What the web service lets its clients hold. The service listens on every
// interface and its pages need no token, so none of this waits for a login.
struct WebLimits {
  // From the moment the service waits for a request until its headers are complete.
  std::chrono::milliseconds header_deadline{10000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_deadline{30000};
  // From the end of a request's headers until its whole body has arrived.
  std::chrono::milliseconds body_deadline{30000};
  // An answer that the client stops taking (no byte moved in this time), and
  // a WebSocket handshake.
  std::chrono::milliseconds stall_limit{30000};
  // Open connections (relays included): in total and from one peer address.
  // Connections past a cap are closed as soon as they are accepted.
  size_t connections = 256;
  size_t connections_per_peer = 32;
  // Headers larger than this, or with more fields, are answered 431.
  uint32_t header_bytes = 32u << 10;
  size_t header_fields = 100;
  // The bytes a relay holds for a browser that does not read; while they are
  // past this, the relay stops reading that browser's requests.
  size_t relay_queue_bytes = 4u << 20;
};

// The usual limits; tests shorten the deadlines with VELTO_WEB_HEADER_DEADLINE_MS,
// VELTO_WEB_IDLE_DEADLINE_MS and VELTO_WEB_BODY_DEADLINE_MS.
WebLimits web_limits_from_environment();

// One relay's session with the daemon: the daemon's notifications for it and
// the request lines the browser sends on it.
class WebRelayLink {
 public:
  virtual ~WebRelayLink() = default;
  // The next notification line; none once the link has ended.
  virtual awaitable<std::optional<std::shared_ptr<const std::string>>> next_event() = 0;
  // A notification line that is already waiting, without waiting.
  virtual std::optional<std::shared_ptr<const std::string>> try_next_event() = 0;
  // Handles one request line; the reply line when the request gets one.
  virtual awaitable<std::optional<std::string>> handle_line(std::string line) = 0;
  // Ends the link: a waiting next_event returns none.
  virtual void close() = 0;
  // How the relay tells whether every line it took has been written to the
  // browser (a stopping daemon waits for that).
  virtual void set_delivery_check(std::function<bool()> written) { (void)written; }
};

// The daemon as the web service sees it.
class WebBackend {
 public:
  virtual ~WebBackend() = default;
  // The reply body of one "/api/rpc" call (compact JSON text, valid UTF-8),
  // given its decoded JSON body.
  virtual awaitable<std::string> rpc_call(Json request) = 0;
  // A new relay link, subscribed to the daemon's notifications from now on.
  virtual std::unique_ptr<WebRelayLink> open_relay(asio::any_io_executor ex) = 0;
};

// A running server. Dropping the last handle shuts it down.
class WebServerHandle {
 public:
  virtual ~WebServerHandle() = default;
  virtual uint16_t port() const = 0;
  // True once the serving task has ended.
  virtual bool finished() const = 0;
  // Stops accepting, closes every open relay and idle connection; a connection
  // that is answering a request closes once its answer is written.
  virtual void request_shutdown() = 0;
  // Waits until the serving task has ended, at most `limit`; true when it has.
  virtual awaitable<bool> wait_finished(std::chrono::steady_clock::duration limit) = 0;
  // The failure that ended the serving task, when it failed.
  virtual std::optional<std::string> task_error() const = 0;
  // Closes every connection at once, answers in flight included.
  virtual void abort() = 0;
  // Open connections (relays included); for tests and the status.
  virtual size_t open_connections() const = 0;
};

// Binds 0.0.0.0:`port` and starts serving. Errors: "WEB_SERVICE_PORT_IN_USE:<port>",
// "WEB_SERVICE_BIND_FAILED:<error>", "failed to read bound address: <error>".
Result<std::shared_ptr<WebServerHandle>> start_web_listener(asio::any_io_executor ex, uint16_t port,
                                                            WebRouteState state,
                                                            std::shared_ptr<WebBackend> backend,
                                                            WebLimits limits = WebLimits{});

// The URLs under which the service is reached: loopback, localhost, and the
// LAN address when there is a route; sorted, without duplicates.
std::vector<std::string> web_service_addresses(uint16_t port);

}  // namespace velto::web
