// A request answered through the web service whose work freed much memory (a
// session listing's scans) hands that memory back once the daemon is quiet,
// as the same request on the TCP endpoint does: by either door, the HTTP one
// and the relay.

#include "common/memory_return.hpp"
#include "web/web_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <thread>

namespace velto::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kMemoryToken = "memory-return-token-0123456789";
constexpr const char* kReply = R"({"id":1,"result":{"data":[]}})";

// A listing whose scans freed much memory: it says so and answers a small reply.
class FreeingLink final : public WebRelayLink {
 public:
  explicit FreeingLink(asio::any_io_executor ex) : closed_(ex, std::chrono::steady_clock::time_point::max()) {}
  awaitable<std::optional<std::shared_ptr<const std::string>>> next_event() override {
    boost::system::error_code ec;
    co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }
  std::optional<std::shared_ptr<const std::string>> try_next_event() override { return std::nullopt; }
  awaitable<std::optional<std::string>> handle_line(std::string) override {
    note_memory_to_return();
    co_return std::string(kReply);
  }
  void close() override { closed_.cancel(); }

 private:
  asio::steady_timer closed_;
};

class FreeingBackend final : public WebBackend {
 public:
  awaitable<std::string> rpc_call(Json) override {
    note_memory_to_return();
    co_return std::string(kReply);
  }
  std::unique_ptr<WebRelayLink> open_relay(asio::any_io_executor ex) override {
    return std::make_unique<FreeingLink>(ex);
  }
};

void call_over_http(uint16_t port) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::verb::post, "/api/rpc", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, std::string("Bearer ") + kMemoryToken);
  req.body() = R"({"id":1,"method":"list_workspace_sessions","params":{}})";
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res.body(), kReply);
}

void call_over_relay(uint16_t port) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), std::string("/ws?token=") + kMemoryToken);
  beast::flat_buffer buffer;
  ws.read(buffer);  // the ready line
  buffer.consume(buffer.size());
  ws.write(asio::buffer(std::string(R"({"id":1,"method":"list_workspace_sessions","params":{}})")));
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), kReply);
  ws.close(websocket::close_code::normal);
}

TEST(WebMemoryReturn, AListingThatFreedMemoryHandsItBackByEitherDoor) {
  struct Door {
    const char* name;
    void (*call)(uint16_t);
  };
  for (const Door door : {Door{"HTTP", call_over_http}, Door{"relay", call_over_relay}}) {
    SCOPED_TRACE(door.name);
    asio::io_context ioc;
    WebRouteState state;
    state.access_token = kMemoryToken;
    auto server = start_web_listener(ioc.get_executor(), 0, state, std::make_shared<FreeingBackend>());
    ASSERT_TRUE(server.ok()) << server.error();
    std::thread runner([&] { ioc.run(); });
    const uint64_t before = free_memory_returns();
    door.call((*server)->port());
    // The hand-back follows a couple of seconds of quiet; a generous bound
    // for a loaded machine, left as soon as it has run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (free_memory_returns() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(free_memory_returns(), before) << "the memory the listing freed was not handed back";
    asio::post(ioc, [&] { (*server)->abort(); (*server)->request_shutdown(); });
    ioc.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace velto::web
