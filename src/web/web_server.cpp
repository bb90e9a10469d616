// The one place that knows the HTTP library: listener, connections, routes,
// the RPC bridge and the WebSocket relay.

#include "web/web_server.hpp"

#include "common/text.hpp"
#include "json/source.hpp"
#include "web/web_access.hpp"
#include "web/web_assets.hpp"
#include "web/web_pages.hpp"

#include "common/async.hpp"
#include "common/memory_return.hpp"
#include "platform/environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <map>
#include <set>

namespace velto::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using WebRequest = http::request<http::string_body>;
using WebHttpResponse = http::response<http::string_body>;

// The request-body limit: the HTTP library's usual default.
constexpr uint64_t kWebBodyLimit = 1u << 20;
// The longest text message a relay reads.
constexpr size_t kWebRelayMessageLimit = 16u << 20;
// A message, body or answer this large leaves freed memory that goes back to
// the system once the daemon is quiet, as a long line on the TCP endpoint does.
constexpr size_t kWebReturnMemoryAfterBytes = 1u << 20;
// At most this many bytes of an answer go to the socket in one write: a large
// answer is written in slices, each on its own turn of the runtime thread.
constexpr size_t kWebWriteSliceBytes = 64u << 10;
// A request body this large (the body limit is a megabyte) does the same.
constexpr size_t kWebLargeBodyBytes = 256u << 10;
// Bytes read per wait for the next request on a kept-alive connection.
constexpr size_t kWebReadChunk = 4096;
// After a refusal the rest of the request is read and dropped, so that the
// client sees the answer instead of a reset: at most this much, this long.
constexpr size_t kWebLingerBytes = 1u << 20;
constexpr auto kWebLingerLimit = std::chrono::seconds(2);

constexpr const char* kWebReadyLine = R"({"method":"web-service-ready","params":{"ok":true}})";
constexpr const char* kWebUnauthorizedBody =
    R"({"error":"unauthorized","message":"missing or invalid web access token"})";
constexpr const char* kWebForbiddenOriginBody = R"({"error":"forbidden","message":"origin does not match host"})";

struct WebConnEntry {
  tcp::socket* socket = nullptr;
  bool busy = false;
  bool relay = false;
};

struct WebServerCore {
  explicit WebServerCore(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  WebRouteState state;
  std::shared_ptr<WebBackend> backend;
  uint16_t port = 0;
  bool stopping = false;
  bool finished = false;
  std::optional<std::string> task_error;
  WebLimits limits;
  uint64_t next_conn = 1;
  std::map<uint64_t, WebConnEntry> conns;
  // Admitted connections, in total and by peer address.
  size_t admitted = 0;
  std::map<asio::ip::address, size_t> per_peer;
  std::vector<asio::steady_timer*> finish_waiters;

  static void close_socket(tcp::socket& s) {
    ErrorCode ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  void shutdown(bool force) {
    stopping = true;
    ErrorCode ec;
    acceptor.close(ec);
    for (auto& [id, entry] : conns)
      if (force || entry.relay || !entry.busy) close_socket(*entry.socket);
  }

  void mark_finished(std::optional<std::string> error) {
    finished = true;
    task_error = std::move(error);
    for (auto* t : finish_waiters) t->cancel();
  }
};

// One admitted connection's place under the caps; moved into the connection's
// task and given back when it ends.
class WebAdmission {
 public:
  WebAdmission(std::shared_ptr<WebServerCore> core, asio::ip::address peer) : core_(std::move(core)), peer_(peer) {
    ++core_->admitted;
    ++core_->per_peer[peer_];
  }
  WebAdmission(WebAdmission&& o) noexcept : core_(std::move(o.core_)), peer_(o.peer_) {}
  WebAdmission(const WebAdmission&) = delete;
  WebAdmission& operator=(const WebAdmission&) = delete;
  WebAdmission& operator=(WebAdmission&&) = delete;
  ~WebAdmission() {
    if (!core_) return;
    --core_->admitted;
    if (auto it = core_->per_peer.find(peer_); it != core_->per_peer.end() && --it->second == 0)
      core_->per_peer.erase(it);
  }

 private:
  std::shared_ptr<WebServerCore> core_;
  asio::ip::address peer_;
};

bool web_admits(const WebServerCore& core, const asio::ip::address& peer) {
  if (core.admitted >= core.limits.connections) return false;
  auto it = core.per_peer.find(peer);
  return it == core.per_peer.end() || it->second < core.limits.connections_per_peer;
}

struct WebConnGuard {
  std::shared_ptr<WebServerCore> core;
  uint64_t id;
  ~WebConnGuard() { core->conns.erase(id); }
};

// ------------------------------------------------------------------ responses

WebHttpResponse web_make_response(unsigned status, std::string_view content_type, std::string body, unsigned version) {
  WebHttpResponse res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, content_type);
  // Page addresses may carry the token: never hand them on as a referrer.
  res.set("Referrer-Policy", "no-referrer");
  // No page of this service may be framed by another: a framing page could
  // hand it a token of its own through the address, or make the user act on
  // a page they cannot see.
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

WebHttpResponse web_from(const WebResponse& r, unsigned version) {
  return web_make_response(r.status, r.content_type, r.body, version);
}

WebHttpResponse web_json(unsigned status, const Json& value, unsigned version) {
  return web_make_response(status, kJsonContentType,
                           value.dump(-1, ' ', false, Json::error_handler_t::replace), version);
}

WebHttpResponse web_unauthorized(unsigned version) {
  return web_make_response(401, kJsonContentType, kWebUnauthorizedBody, version);
}

WebHttpResponse web_method_not_allowed(unsigned version) {
  return web_make_response(405, kTextContentType, "Method Not Allowed", version);
}

WebHttpResponse web_bad_query(const std::string& reason, unsigned version) {
  return web_make_response(400, kTextContentType, "Failed to deserialize query string: " + reason, version);
}

std::optional<std::string_view> web_header(const WebRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool web_authorized(const WebServerCore& core, const WebRequest& req, const TokenQuery& query) {
  return is_authorized(core.state.access_token, web_header(req, http::field::authorization), query.token);
}

// application/json, or application/<anything>+json, parameters allowed.
bool web_is_json_content_type(const WebRequest& req) {
  auto value = web_header(req, http::field::content_type);
  if (!value) return false;
  auto media = trim_white_space(value->substr(0, value->find(';')));
  auto lower = ascii_lower(media);
  auto slash = lower.find('/');
  if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
  auto sub = std::string_view(lower).substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

// The authority of an Origin ("scheme://host[:port]") and of a Host header,
// lower-cased and without the scheme's default port.
std::string web_authority(std::string_view authority, std::string_view scheme) {
  auto lower = ascii_lower(trim_white_space(authority));
  std::string_view def = (scheme == "https" || scheme == "wss") ? ":443" : ":80";
  if (lower.size() > def.size() && lower.compare(lower.size() - def.size(), def.size(), def) == 0)
    lower.resize(lower.size() - def.size());
  return lower;
}

// A browser's Origin, when sent, must name the host it talks to.
bool web_origin_matches_host(const WebRequest& req) {
  auto origin = web_header(req, http::field::origin);
  if (!origin) return true;
  auto host = web_header(req, http::field::host);
  if (!host) return false;
  auto sep = origin->find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = ascii_lower(origin->substr(0, sep));
  auto rest = origin->substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return false;
  return web_authority(rest, scheme) == web_authority(*host, scheme == "https" ? "https" : "http");
}

// ------------------------------------------------------------------ routes

awaitable<WebHttpResponse> web_route(std::shared_ptr<WebServerCore> core, WebRequest& req, std::string path,
                                     std::string query_text) {
  const unsigned version = req.version();
  const auto method = req.method();
  const bool get = method == http::verb::get;

  if (path == "/" || path == "/login" || path == "/welcome" || path == "/app" || path.rfind("/app/", 0) == 0 ||
      path == "/api/ping") {
    if (!get) co_return web_method_not_allowed(version);
  } else if (path == "/api/health" || path == "/api/rpc") {
    if (method != http::verb::post) co_return web_method_not_allowed(version);
  } else if (!get) {
    co_return web_method_not_allowed(version);
  }

  if (path == "/api/health" || path == "/api/ping" || path == "/api/rpc") {
    auto query = parse_token_query(query_text);
    if (!query) co_return web_bad_query(query.error(), version);
    Json body;
    if (path == "/api/rpc") {
      if (!web_is_json_content_type(req))
        co_return web_make_response(415, kTextContentType, "Expected request with `Content-Type: application/json`",
                                    version);
      auto parsed = json::parse(req.body());
      if (!parsed)
        co_return web_make_response(400, kTextContentType,
                                    "Failed to parse the request body as JSON: " + parsed.error(), version);
      body = std::move(*parsed);
    }
    if (!web_authorized(*core, req, *query)) co_return web_unauthorized(version);
    if (path == "/api/health") co_return web_json(200, Json{{"ok", true}, {"service", "velto-web"}}, version);
    if (path == "/api/ping") co_return web_json(200, Json{{"ok", true}}, version);
    auto backend = core->backend;
    auto reply = co_await backend->rpc_call(std::move(body));
    co_return web_make_response(200, kJsonContentType, std::move(reply), version);
  }

  if (path == "/") co_return web_make_response(200, kHtmlContentType, root_page(), version);
  if (path == "/login") co_return web_make_response(200, kHtmlContentType, render_login_page(), version);
  if (path == "/welcome") co_return web_make_response(200, kHtmlContentType, render_redirect_page(), version);

  auto assets = core->state.assets_dir;
  WebResponse served;
  try {
    if (path == "/app" || path.rfind("/app/", 0) == 0) {
      auto job = [assets] { return serve_app_index(assets); };
      served = co_await run_blocking(std::move(job));
    } else {
      auto job = [assets, path] { return serve_fallback(assets, path); };
      served = co_await run_blocking(std::move(job));
    }
  } catch (const std::exception&) {
    served = WebResponse{500, kTextContentType, "background task failed"};
  }
  co_return web_from(served, version);
}

// ------------------------------------------------------------------ relay

// The lines waiting for the browser are counted in bytes. A browser that does
// not read cannot make the relay hold much more than `queue_limit`: at the
// limit the relay stops taking notifications (the broadcast then lets it skip
// the ones it missed) and stops reading the browser's requests, until the queue
// has drained to half of it.
struct WebRelay {
  WebRelay(beast::tcp_stream stream, size_t limit)
      : ws(std::move(stream)),
        queue_limit(limit),
        out_signal(ws.get_executor(), asio::steady_timer::time_point::max()),
        space_signal(ws.get_executor(), asio::steady_timer::time_point::max()) {}

  websocket::stream<beast::tcp_stream> ws;
  std::unique_ptr<WebRelayLink> link;
  std::deque<std::shared_ptr<const std::string>> out;
  size_t queue_limit;
  size_t queued_bytes = 0;  // the lines in `out` and the one being written
  // Both timers never expire: waiters are woken by cancel().
  asio::steady_timer out_signal;
  asio::steady_timer space_signal;
  bool ended = false;

  bool full() const { return queued_bytes >= queue_limit; }

  void push(std::shared_ptr<const std::string> line) {
    if (ended || !line) return;
    queued_bytes += line->size();
    out.push_back(std::move(line));
    out_signal.cancel();
  }

  // Events already sent go out before the reply that follows them (they are
  // shared with the broadcast, so taking them costs no copy).
  void push_reply(std::string line) {
    if (ended) return;
    while (auto event = link->try_next_event()) push(std::move(*event));
    push(std::make_shared<const std::string>(std::move(line)));
  }

  void written(size_t bytes) {
    queued_bytes -= std::min(queued_bytes, bytes);
    if (queued_bytes <= queue_limit / 2) space_signal.cancel();
  }

  // Returns once the queue has drained to half its limit, or the relay ended.
  awaitable<void> wait_for_room() {
    while (!ended && queued_bytes > queue_limit / 2) {
      ErrorCode ec;
      co_await space_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The relay ends without a close message of its own.
  void end() {
    if (ended) return;
    ended = true;
    if (link) link->close();
    WebServerCore::close_socket(beast::get_lowest_layer(ws).socket());
    out_signal.cancel();
    space_signal.cancel();
  }
};

awaitable<void> web_relay_writer(std::shared_ptr<WebRelay> r) {
  for (;;) {
    if (r->ended) break;
    if (r->out.empty()) {
      ErrorCode ec;
      co_await r->out_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto line = std::move(r->out.front());
    r->out.pop_front();
    r->ws.text(true);
    ErrorCode ec;
    co_await r->ws.async_write(asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
    r->written(line->size());
    // After a large reply, or one whose work freed much memory (a listing's
    // scans), memory goes back to the system once the daemon is quiet.
    if (line->size() >= kWebReturnMemoryAfterBytes || take_memory_to_return()) {
      line.reset();
      return_free_memory_once_quiet(r->ws.get_executor());
    }
    if (ec) break;
  }
  r->end();
}

awaitable<void> web_relay_pump(std::shared_ptr<WebRelay> r) {
  while (!r->ended) {
    if (r->full()) {
      co_await r->wait_for_room();
      continue;
    }
    auto line = co_await r->link->next_event();
    if (!line) break;
    if (*line) r->push(std::move(*line));
    // Lines already waiting join the queue without another suspension.
    while (!r->ended && !r->full()) {
      auto more = r->link->try_next_event();
      if (!more) break;
      if (*more) r->push(std::move(*more));
    }
  }
  r->end();
}

awaitable<void> web_relay_reader(std::shared_ptr<WebRelay> r) {
  beast::flat_buffer buffer;
  while (!r->ended) {
    // Back-pressure: while the browser does not take its replies, its next
    // request waits (and so does the next read, so the socket fills up).
    if (r->full()) co_await r->wait_for_room();
    if (r->ended) break;
    ErrorCode ec;
    co_await r->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!r->ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (buffer.capacity() >= kWebReturnMemoryAfterBytes) {
      // Not kept for the next message: it would hold megabytes for as long as
      // the relay lives.
      buffer.shrink_to_fit();
      return_free_memory_once_quiet(r->ws.get_executor());
    }
    // Each "\n" ends a request line, as on the daemon's own endpoint.
    size_t start = 0;
    const size_t total = text.size();
    while (start <= total && !r->ended) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = total;
      // A message of one line (the usual case) is handed on as it is, not copied.
      std::string line = start == 0 && nl == total ? std::move(text) : text.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (trim_white_space(line).empty()) continue;
      if (r->full()) co_await r->wait_for_room();
      if (r->ended) break;
      auto reply = co_await r->link->handle_line(std::move(line));
      if (reply) r->push_reply(std::move(*reply));
    }
  }
  r->end();
}

awaitable<void> web_run_relay(std::shared_ptr<WebServerCore> core, uint64_t conn_id, beast::tcp_stream stream,
                              WebRequest req) {
  // The WebSocket keeps its own time limits from here on.
  stream.expires_never();
  auto relay = std::make_shared<WebRelay>(std::move(stream), core->limits.relay_queue_bytes);
  if (auto it = core->conns.find(conn_id); it != core->conns.end()) {
    it->second.socket = &beast::get_lowest_layer(relay->ws).socket();
    it->second.relay = true;
  }
  // A limit on the handshake only: no keep-alive pings and no idle limit.
  relay->ws.set_option(websocket::stream_base::timeout{core->limits.stall_limit, websocket::stream_base::none(),
                                                      false});
  ErrorCode ec;
  co_await relay->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || core->stopping) {
    relay->end();
    co_return;
  }
  relay->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
  // A longer message closes the relay with 1009 (message too big).
  relay->ws.read_message_max(kWebRelayMessageLimit);
  // A large message goes out in frames of this size, each written on its own
  // turn of the runtime thread, so other connections are served between them.
  relay->ws.auto_fragment(true);
  relay->ws.write_buffer_bytes(kWebWriteSliceBytes);
  // Subscribed before the ready line: every event after it reaches the browser,
  // without the browser sending anything first.
  relay->link = core->backend->open_relay(core->executor);
  relay->link->set_delivery_check([weak = std::weak_ptr<WebRelay>(relay)] {
    auto r = weak.lock();
    return !r || r->ended || (r->out.empty() && r->queued_bytes == 0);
  });
  relay->push(std::make_shared<const std::string>(kWebReadyLine));
  asio::co_spawn(core->executor, web_relay_writer(relay), asio::detached);
  asio::co_spawn(core->executor, web_relay_pump(relay), asio::detached);
  co_await web_relay_reader(relay);
}

// ------------------------------------------------------------------ connections

void web_split_target(std::string_view target, std::string& path, std::string& query) {
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// The answer a token route gives from a request's headers alone, before its
// body is read: a wrong method, a query that cannot be read, or no valid
// token. None when the request may go on (or is not for a token route).
std::optional<WebHttpResponse> web_refusal_before_body(const WebServerCore& core, const WebRequest& req) {
  std::string path, query;
  web_split_target(std::string_view(req.target().data(), req.target().size()), path, query);
  if (path != "/api/health" && path != "/api/ping" && path != "/api/rpc") return std::nullopt;
  const auto expected = path == "/api/ping" ? http::verb::get : http::verb::post;
  if (req.method() != expected) return web_method_not_allowed(req.version());
  auto parsed = parse_token_query(query);
  if (!parsed) return web_bad_query(parsed.error(), req.version());
  if (!web_authorized(core, req, *parsed)) return web_unauthorized(req.version());
  return std::nullopt;
}

// Whether the connection stays open after `res` answers `req`. After a stop
// the answer still goes out, then the connection closes; so it does after a
// refused token, so that a client cannot go on trying tokens on one connection.
bool web_keeps_alive(const WebServerCore& core, const WebRequest& req, const WebHttpResponse& res) {
  return req.keep_alive() && !core.stopping && res.result() != http::status::unauthorized;
}

// Writes `res`; a client that takes nothing for the stall limit ends it.
// Most answers fit the socket's send buffer: they go out at once (the socket
// is non-blocking), with no wait, no completion to run and no timer to arm.
template <class Body>
awaitable<ErrorCode> web_write(beast::tcp_stream& stream, http::response<Body>& res,
                               std::chrono::steady_clock::duration stall) {
  http::response_serializer<Body> serializer{res};
  serializer.limit(kWebWriteSliceBytes);
  ErrorCode ec;
  // The first slice at once; a larger answer goes on slice by slice, each
  // write completing through the scheduler.
  for (size_t sent = 0; !serializer.is_done() && sent < kWebWriteSliceBytes;) {
    sent += http::write_some(stream.socket(), serializer, ec);
    if (ec) break;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return ec;
  while (!serializer.is_done()) {
    stream.expires_after(stall);
    co_await http::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stream.expires_never();
  co_return ec;
}

// Ends a connection whose request was refused before it was read to its end:
// no more output, then what the client still sends is read and dropped for a
// short while, so that it reads the answer instead of a reset.
awaitable<void> web_linger_close(beast::tcp_stream& stream) {
  ErrorCode ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kWebLingerLimit);
  std::array<char, kWebReadChunk> scratch;
  size_t dropped = 0;
  while (dropped < kWebLingerBytes) {
    size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  stream.expires_never();
}

// The answer to a request that could not be read, when it gets one: headers
// too large or too many 431, a body over the limit 413, anything else that is
// not HTTP 400. A connection that ended or timed out gets none.
std::optional<WebHttpResponse> web_read_refusal(const ErrorCode& ec, unsigned version) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (version != 10 && version != 11) version = 11;
  if (ec == http::error::header_limit)
    return web_make_response(431, kTextContentType, "Request header fields too large", version);
  if (ec == http::error::body_limit)
    return web_make_response(413, kTextContentType, "Failed to buffer the request body: length limit exceeded",
                             version);
  return web_make_response(400, kTextContentType, "Bad request: " + ec.message(), version);
}

// Parses what the buffer already holds, as the library's reads do before they
// read more, until `done()`. False when more bytes are needed (`ec` clear);
// true when done or failed (`ec` set). A request that arrived whole is parsed
// here without handing a completion to the event loop.
template <class Done>
bool web_parse_buffered(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser, ErrorCode& ec,
                        Done done) {
  while (!done()) {
    if (buffer.size() == 0) return false;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

// The idle limit between kept-alive requests, kept without a timer armed and
// cancelled per request: one watcher per connection sleeps until the deadline
// and ends the connection only if it is still waiting for a request then.
struct WebIdleWatch {
  explicit WebIdleWatch(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline{};
  tcp::socket* socket = nullptr;  // none once the connection has stopped watching
  bool waiting = false;

  void stop() {
    socket = nullptr;
    timer.cancel();
  }
};

awaitable<void> web_idle_watcher(std::shared_ptr<WebIdleWatch> w, std::chrono::steady_clock::duration idle) {
  for (;;) {
    if (!w->socket) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (w->waiting && now >= w->deadline) {
      // As a timed-out read does: the socket closes and the read fails.
      ErrorCode ignored;
      w->socket->close(ignored);
      co_return;
    }
    // Not waiting: any wait that starts later ends later than `now + idle`.
    w->timer.expires_at(w->waiting ? w->deadline : now + idle);
    ErrorCode ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct WebIdleWatchStop {
  std::shared_ptr<WebIdleWatch> watch;
  ~WebIdleWatchStop() { watch->stop(); }
};

awaitable<void> web_run_connection(std::shared_ptr<WebServerCore> core, tcp::socket socket, WebAdmission admission) {
  const uint64_t id = core->next_conn++;
  const WebLimits limits = core->limits;
  beast::tcp_stream stream(std::move(socket));
  {
    // Answers are first written without waiting (see web_write).
    ErrorCode ignored;
    stream.socket().non_blocking(true, ignored);
  }
  core->conns[id] = WebConnEntry{&stream.socket(), false, false};
  WebConnGuard guard{core, id};
  auto idle_watch = std::make_shared<WebIdleWatch>(core->executor);
  idle_watch->socket = &stream.socket();
  WebIdleWatchStop idle_watch_stop{idle_watch};
  asio::co_spawn(core->executor, web_idle_watcher(idle_watch, limits.idle_deadline), asio::detached);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (core->stopping) break;
    ErrorCode ec;
    // Between requests a kept-alive connection may stay idle for a while;
    // from its first byte on, the next request's headers have their deadline.
    if (!first && buffer.size() == 0) {
      idle_watch->deadline = std::chrono::steady_clock::now() + limits.idle_deadline;
      idle_watch->waiting = true;
      size_t n = co_await stream.socket().async_read_some(buffer.prepare(kWebReadChunk),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      idle_watch->waiting = false;
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(kWebBodyLimit);
    if (!web_parse_buffered(buffer, parser, ec, [&] { return parser.is_header_done(); })) {
      stream.expires_after(limits.header_deadline);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      const auto& fields = parser.get().base();
      if (static_cast<size_t>(std::distance(fields.begin(), fields.end())) > limits.header_fields)
        ec = http::error::header_limit;
    }
    if (!ec) web_parse_buffered(buffer, parser, ec, [&] { return parser.is_done(); });
    // No body is read for a request that will be refused: its answer goes out
    // once the headers are in, and the connection closes.
    if (!ec && !parser.is_done()) {
      if (auto refusal = web_refusal_before_body(*core, parser.get())) {
        stream.expires_never();
        refusal->keep_alive(false);
        ec = co_await web_write(stream, *refusal, limits.stall_limit);
        if (!ec) co_await web_linger_close(stream);
        break;
      }
    }
    // The whole body has its deadline, as the headers have theirs.
    if (!ec && !parser.is_done()) stream.expires_after(limits.body_deadline);
    while (!ec && !parser.is_done()) {
      co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.expires_never();
    if (ec) {
      if (auto refusal = web_read_refusal(ec, parser.get().version())) {
        refusal->keep_alive(false);
        ec = co_await web_write(stream, *refusal, limits.stall_limit);
        if (!ec) co_await web_linger_close(stream);
      }
      break;
    }
    WebRequest req = parser.release();
    std::string path, query;
    web_split_target(std::string_view(req.target().data(), req.target().size()), path, query);

    if (path == "/ws") {
      std::optional<WebHttpResponse> refusal;
      if (req.method() != http::verb::get) {
        refusal = web_method_not_allowed(req.version());
      } else if (!websocket::is_upgrade(req)) {
        refusal = web_make_response(400, kTextContentType, "invalid websocket upgrade request", req.version());
      } else if (auto q = parse_token_query(query); !q) {
        refusal = web_bad_query(q.error(), req.version());
      } else if (!web_origin_matches_host(req)) {
        refusal = web_make_response(403, kJsonContentType, kWebForbiddenOriginBody, req.version());
      } else if (!web_authorized(*core, req, *q)) {
        refusal = web_unauthorized(req.version());
      }
      if (!refusal) {
        idle_watch->stop();
        co_await web_run_relay(core, id, std::move(stream), std::move(req));
        co_return;
      }
      refusal->keep_alive(web_keeps_alive(*core, req, *refusal));
      ec = co_await web_write(stream, *refusal, limits.stall_limit);
      if (ec || !refusal->keep_alive()) break;
      continue;
    }

    if (auto it = core->conns.find(id); it != core->conns.end()) it->second.busy = true;
    WebHttpResponse res;
    try {
      res = co_await web_route(core, req, std::move(path), std::move(query));
    } catch (const std::exception& e) {
      res = web_make_response(500, kTextContentType, std::string("internal error: ") + e.what(), req.version());
    }
    if (auto it = core->conns.find(id); it != core->conns.end()) it->second.busy = false;
    const bool keep = web_keeps_alive(*core, req, res);
    res.keep_alive(keep);
    ec = co_await web_write(stream, res, limits.stall_limit);
    if (res.body().size() >= kWebReturnMemoryAfterBytes || req.body().size() >= kWebLargeBodyBytes ||
        take_memory_to_return()) {
      res = WebHttpResponse();
      req = WebRequest();
      return_free_memory_once_quiet(core->executor);
    }
    if (ec || !keep) break;
  }
  WebServerCore::close_socket(stream.socket());
}

awaitable<void> web_accept_loop(std::shared_ptr<WebServerCore> core) {
  asio::steady_timer backoff(core->executor);
  for (;;) {
    tcp::socket socket(core->executor);
    ErrorCode ec;
    co_await core->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (core->stopping) break;
    if (ec) {
      // For example too many open files: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto peer = socket.remote_endpoint(ec);
    if (ec || !web_admits(*core, peer.address())) {
      // Past a cap: closed at once, before it can hold anything.
      WebServerCore::close_socket(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    WebAdmission admission(core, peer.address());
    asio::co_spawn(core->executor, web_run_connection(core, std::move(socket), std::move(admission)),
                   asio::detached);
  }
}

class WebServerHandleImpl final : public WebServerHandle {
 public:
  explicit WebServerHandleImpl(std::shared_ptr<WebServerCore> core) : core_(std::move(core)) {}
  ~WebServerHandleImpl() override { core_->shutdown(false); }

  uint16_t port() const override { return core_->port; }
  bool finished() const override { return core_->finished; }
  void request_shutdown() override { core_->shutdown(false); }
  void abort() override { core_->shutdown(true); }
  std::optional<std::string> task_error() const override { return core_->task_error; }
  size_t open_connections() const override { return core_->conns.size(); }

  awaitable<bool> wait_finished(std::chrono::steady_clock::duration limit) override {
    auto core = core_;
    if (core->finished) co_return true;
    asio::steady_timer timer(core->executor, limit);
    core->finish_waiters.push_back(&timer);
    ErrorCode ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto& w = core->finish_waiters;
    w.erase(std::remove(w.begin(), w.end(), &timer), w.end());
    co_return core->finished;
  }

 private:
  std::shared_ptr<WebServerCore> core_;
};

}  // namespace

Result<std::shared_ptr<WebServerHandle>> start_web_listener(asio::any_io_executor ex, uint16_t port,
                                                            WebRouteState state,
                                                            std::shared_ptr<WebBackend> backend,
                                                            WebLimits limits) {
  auto core = std::make_shared<WebServerCore>(ex);
  core->state = std::move(state);
  core->limits = limits;
  core->backend = std::move(backend);
  ErrorCode ec;
  tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    core->acceptor.close(ignored);
    if (ec == asio::error::address_in_use) return err(kWebPortInUsePrefix + std::to_string(port));
    return err(kWebBindFailedPrefix + ec.message());
  }
  auto bound = core->acceptor.local_endpoint(ec);
  if (ec) {
    ErrorCode ignored;
    core->acceptor.close(ignored);
    return err(kWebBoundAddressPrefix + ec.message());
  }
  core->port = bound.port();
  asio::co_spawn(ex, web_accept_loop(core), [core](std::exception_ptr e) {
    std::optional<std::string> error;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        error = ex.what();
      } catch (...) {
        error = "unknown error";
      }
      std::cerr << kWebServerExitedPrefix << *error << std::endl;
    }
    core->mark_finished(std::move(error));
  });
  return std::shared_ptr<WebServerHandle>(std::make_shared<WebServerHandleImpl>(core));
}

WebLimits web_limits_from_environment() {
  WebLimits limits;
  limits.header_deadline = platform::env_duration_ms("VELTO_WEB_HEADER_DEADLINE_MS", limits.header_deadline);
  limits.idle_deadline = platform::env_duration_ms("VELTO_WEB_IDLE_DEADLINE_MS", limits.idle_deadline);
  limits.body_deadline = platform::env_duration_ms("VELTO_WEB_BODY_DEADLINE_MS", limits.body_deadline);
  return limits;
}

std::vector<std::string> web_service_addresses(uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  std::set<std::string> out{"http://127.0.0.1" + suffix, "http://localhost" + suffix};
  // Connecting a UDP socket sends nothing: it only makes the system pick the
  // interface of the default route.
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  ErrorCode ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) probe.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 80), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (!ec && local.address().is_v4()) {
    auto a = local.address().to_v4();
    if (!a.is_unspecified() && !a.is_loopback()) out.insert("http://" + a.to_string() + suffix);
  }
  return {out.begin(), out.end()};
}

}  // namespace velto::web
