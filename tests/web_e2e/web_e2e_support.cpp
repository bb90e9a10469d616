#include "web_e2e/web_e2e_support.hpp"

#include "daemon/commands/claude_terminals.hpp"
#include "server/connection.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velto::webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kWebTestOperationLimit = std::chrono::seconds(20);

// Runs one asynchronous operation on the client's own context until it ends or
// the limit passes; past the limit the socket is closed, the operation ends and
// the answer is `timed_out`. The clients never block in a socket call: a
// blocking read with a receive timeout fails with EINTR when a signal (say the
// SIGCHLD of a child the in-process daemon started) lands on this thread, while
// the context's wait for events simply resumes.
template <class Start>
boost::system::error_code webtest_run(asio::io_context& io, tcp::socket& socket, Start&& start) {
  boost::system::error_code result;
  bool done = false;
  start([&result, &done](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  io.restart();
  io.run_for(kWebTestOperationLimit);
  if (done) return result;
  boost::system::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return asio::error::timed_out;
}

boost::system::error_code webtest_connect(asio::io_context& io, tcp::socket& socket, uint16_t port) {
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  return webtest_run(io, socket, [&](auto done) { socket.async_connect(to, std::move(done)); });
}

asio::awaitable<void> webtest_accept(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<daemon::ServerContext> ctx) {
  for (;;) {
    tcp::socket socket(acceptor->get_executor());
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor->get_executor(), daemon::handle_client_connection(std::move(socket), ctx),
                   asio::detached);
  }
}

HttpReply webtest_reply(const http::response<http::string_body>& res) {
  HttpReply out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  if (auto it = out.headers.find("content-type"); it != out.headers.end()) out.content_type = it->second;
  return out;
}

http::request<http::string_body> webtest_request(uint16_t port, const std::string& method, const std::string& target,
                                                 const Headers& headers, const std::string& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  return req;
}

}  // namespace

struct InProcessDaemonImpl {
  asio::io_context io{1};
  testing::TempDir data{"velto-web-e2e"};
  std::shared_ptr<daemon::ServerContext> ctx;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::atomic<bool> finished{false};
  std::thread thread;
};

InProcessDaemon::InProcessDaemon(std::optional<std::string> token, const std::map<std::string, std::string>& files)
    : token_(std::move(token)), impl_(std::make_unique<InProcessDaemonImpl>()) {
  auto& d = *impl_;
  for (const auto& [rel, content] : files) std::ofstream(d.data.path() / rel) << content;
  daemon::DaemonOptions options;
  options.data_dir = d.data.path();
  options.token = token_;
  options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);

  auto broadcast = daemon::EventBroadcast::create(daemon::kDaemonEventCapacity);
  auto pty = std::make_shared<daemon::ClaudePtySubscriberMap>();
  auto table = std::make_shared<daemon::MethodTable>();
  daemon::register_all_methods(*table);
  table->add("test_emit_event", [](daemon::DaemonState& state, const Json& params) -> asio::awaitable<Result<Json>> {
    auto ws = daemon::optional_string_param(params, "workspaceId").value_or("ws");
    auto method = daemon::optional_string_param(params, "method").value_or("test/event");
    Json p = params.is_object() && params.contains("params") ? params["params"] : Json::object();
    // "textBytes": hex digits of a text that need not be UTF-8, sent as params.text.
    if (auto hex = daemon::optional_string_param(params, "textBytes")) {
      std::string bytes;
      for (size_t i = 0; i + 1 < hex->size(); i += 2) bytes += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
      p["text"] = bytes;
    }
    auto count = daemon::optional_u64_param(params, "count").value_or(1);
    for (uint64_t i = 0; i < count; ++i) daemon::emit_app_server_event(state, ws, method, p);
    co_return Json{{"ok", true}};
  });

  d.ctx = std::make_shared<daemon::ServerContext>();
  d.ctx->options = std::make_shared<const daemon::DaemonOptions>(options);
  d.ctx->state = daemon::load_daemon_state(options, daemon::EventSender(broadcast), pty);
  d.ctx->event_sender = daemon::EventSender(broadcast);
  d.ctx->pty_subscribers = pty;
  d.ctx->terminals =
      daemon::create_claude_terminal_registry(std::make_shared<daemon::ClaudePtyEventSink>(pty), d.io.get_executor());
  d.ctx->methods = table;

  d.acceptor = std::make_shared<tcp::acceptor>(d.io, options.listen);
  d.port = d.acceptor->local_endpoint().port();
  d.ctx->state->web_service.unsafe_value().rpc_endpoint = "127.0.0.1:" + std::to_string(d.port);
  asio::co_spawn(d.io, webtest_accept(d.acceptor, d.ctx), asio::detached);
  d.thread = std::thread([&d] {
    d.io.run();
    d.finished = true;
  });
}

InProcessDaemon::~InProcessDaemon() {
  auto& d = *impl_;
  // Stop the web server and the listener, then wait until every connection
  // whose client went away has finished its clean-up (which may hop through the
  // blocking pool): each holds the context, so that is when only ours is left.
  // Long-lived timers (the terminal reaper) keep the runtime busy, so it is
  // stopped rather than left to run out of work.
  auto stop = [ctx = d.ctx, acceptor = d.acceptor]() {
    ctx->state->web_service.unsafe_value().server.reset();
    boost::system::error_code ec;
    acceptor->close(ec);
  };
  asio::post(d.io, std::move(stop));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!d.finished.load() && d.ctx.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.io.stop();
  d.thread.join();
}

uint16_t InProcessDaemon::port() const { return impl_->port; }
std::thread::id InProcessDaemon::runtime_thread() const { return impl_->thread.get_id(); }

std::unique_ptr<e2e::Client> InProcessDaemon::control() {
  auto c = std::make_unique<e2e::Client>("127.0.0.1", port());
  if (token_) c->auth(*token_);
  return c;
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  return a.local_endpoint().port();
}

HttpReply http_call(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body) {
  asio::io_context io;
  tcp::socket s(io);
  if (webtest_connect(io, s, port)) return {};
  auto req = webtest_request(port, method, target, headers, body);
  req.keep_alive(false);
  if (webtest_run(io, s, [&](auto done) { http::async_write(s, req, std::move(done)); })) return {};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto ec = webtest_run(io, s, [&](auto done) { http::async_read(s, buf, res, std::move(done)); });
  if (ec && ec != http::error::end_of_stream) return {};
  return webtest_reply(res);
}

Json rpc_call(uint16_t port, const std::string& token, const Json& request) {
  auto r = http_call(port, "POST", "/api/rpc",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, request.dump());
  if (r.status != 200) throw std::runtime_error("rpc status " + std::to_string(r.status) + ": " + r.body);
  return Json::parse(r.body);
}

struct KeepAliveHttp::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buf;
  uint16_t port = 0;
};

KeepAliveHttp::KeepAliveHttp(uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  if (auto ec = webtest_connect(impl_->io, impl_->socket, port)) throw boost::system::system_error(ec);
}
KeepAliveHttp::~KeepAliveHttp() = default;

std::optional<HttpReply> KeepAliveHttp::request(const std::string& method, const std::string& target,
                                                const Headers& headers, const std::string& body) {
  auto req = webtest_request(impl_->port, method, target, headers, body);
  req.keep_alive(true);
  auto& d = *impl_;
  if (webtest_run(d.io, d.socket, [&](auto done) { http::async_write(d.socket, req, std::move(done)); }))
    return std::nullopt;
  http::response<http::string_body> res;
  if (webtest_run(d.io, d.socket, [&](auto done) { http::async_read(d.socket, d.buf, res, std::move(done)); }))
    return std::nullopt;
  return webtest_reply(res);
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  std::optional<std::string> last_pong;
  // The next message into `buf`.
  boost::system::error_code read_message();
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

unsigned WsClient::open(uint16_t port, const std::string& target, const Headers& headers) {
  auto& d = *impl_;
  if (webtest_connect(d.io, d.ws.next_layer(), port)) return 0;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) impl->last_pong = std::string(payload);
  });
  websocket::response_type res;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  webtest_run(d.io, d.ws.next_layer(), [&](auto done) { d.ws.async_handshake(res, host, target, std::move(done)); });
  return res.result_int();
}

boost::system::error_code WsClient::Impl::read_message() {
  buf.consume(buf.size());
  return webtest_run(io, ws.next_layer(), [this](auto done) { ws.async_read(buf, std::move(done)); });
}

std::optional<std::string> WsClient::read() {
  if (impl_->read_message()) return std::nullopt;
  return beast::buffers_to_string(impl_->buf.data());
}

std::optional<std::string> WsClient::read_until(const std::string& needle) {
  for (;;) {
    auto m = read();
    if (!m || m->find(needle) != std::string::npos) return m;
  }
}

bool WsClient::send(const std::string& text) {
  auto& d = *impl_;
  d.ws.text(true);
  return !webtest_run(d.io, d.ws.next_layer(), [&](auto done) { d.ws.async_write(asio::buffer(text), std::move(done)); });
}

std::optional<std::string> WsClient::ping(const std::string& payload) {
  auto& d = *impl_;
  d.last_pong.reset();
  const websocket::ping_data data(payload.c_str());
  if (webtest_run(d.io, d.ws.next_layer(), [&](auto done) { d.ws.async_ping(data, std::move(done)); }))
    return std::nullopt;
  // The pong arrives through the control callback while reading; ask for a
  // reply after it so the read has something to return.
  send(R"({"id":424242,"method":"ping"})");
  auto m = read_until("424242");
  (void)m;
  return impl_->last_pong;
}

bool WsClient::wait_closed() {
  for (;;) {
    auto ec = impl_->read_message();
    if (!ec) continue;
    return ec != asio::error::timed_out;
  }
}

unsigned WsClient::close_code() const { return static_cast<unsigned>(impl_->ws.reason().code); }

}  // namespace velto::webtest
