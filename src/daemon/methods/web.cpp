// The web service commands (start_web_server, stop_web_server) and the daemon
// side of the web service: browser calls go through the same dispatch as TCP
// clients on the control channel, and relays receive the same event broadcast.

#include "daemon/protocol.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/json_io.hpp"
#include "daemon/long_request.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "daemon/reply_text.hpp"
#include "daemon/request_records.hpp"
#include "common/memory_return.hpp"
#include "common/text.hpp"
#include "web/web_access.hpp"
#include "web/web_assets.hpp"
#include "web/web_server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>

namespace velto::daemon {

namespace {

constexpr const char* kWebAlreadyRunning = "WEB_SERVICE_ALREADY_RUNNING";
constexpr const char* kWebPortInvalidPrefix = "WEB_SERVICE_PORT_INVALID:";
constexpr const char* kWebStopTimeout = "WEB_SERVICE_STOP_TIMEOUT";
constexpr const char* kWebTaskJoinErrorPrefix = "web service task join error: ";
constexpr const char* kWebAssetsMissingLine =
    "[web-service] frontend assets not found, fallback pages only (set TOVIX_WEB_ASSETS_DIR)";
constexpr auto kWebStopLimit = std::chrono::seconds(3);

// One browser request on the control channel: the channel rule, then the dispatch.
awaitable<MethodResult> web_dispatch(DaemonState& state, const MethodTable& table, ClaudeTerminalRegistry* terminals,
                                     const std::string& connection_id, const std::string& method,
                                     const Json& params) {
  // A browser is bound to the control channel from its first request on.
  if (method == "auth") co_return err(kChannelAlreadyBound);
  if (auto refusal = channel_refusal(DaemonChannel::Control, method)) co_return err(std::string(*refusal));
  co_return co_await dispatch_rpc(table, kClientVersion, params, state, terminals, connection_id, method);
}

class DaemonWebRelayLink final : public web::WebRelayLink {
 public:
  DaemonWebRelayLink(DaemonState& state, const MethodTable& table, ClaudeTerminalRegistry* terminals,
                     asio::any_io_executor ex)
      : state_(state), table_(table), terminals_(terminals), id_(new_connection_id()),
        idle_(ex, asio::steady_timer::time_point::max()) {
    if (auto broadcast = state.event_sender.broadcast()) subscription_ = broadcast->subscribe(ex);
  }
  ~DaemonWebRelayLink() override { close(); }

  awaitable<std::optional<std::shared_ptr<const std::string>>> next_event() override {
    if (closed_) co_return std::nullopt;
    if (!subscription_) {
      boost::system::error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::nullopt;
    }
    auto sub = subscription_;
    auto item = co_await sub->recv();
    if (!item.line) co_return std::nullopt;
    co_return std::move(item.line);
  }

  std::optional<std::shared_ptr<const std::string>> try_next_event() override {
    if (closed_ || !subscription_) return std::nullopt;
    auto item = subscription_->try_recv();
    if (!item || !item->line) return std::nullopt;
    return std::move(item->line);
  }

  awaitable<std::optional<std::string>> handle_line(std::string raw) override {
    if (raw.size() >= kLongRequestLine) co_return co_await handle_long_line(std::move(raw));
    auto text = trim_white_space(raw);
    if (text.empty()) co_return std::nullopt;
    auto parsed = parse_json_line(text);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;  // dropped, as on the TCP endpoint
    co_return co_await answer(*parsed, false);
  }

  void set_delivery_check(std::function<bool()> written) override {
    if (subscription_) subscription_->set_delivery_check(std::move(written));
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (subscription_) subscription_->cancel();
    idle_.cancel();
  }

 private:
  // A message of megabytes is decoded on the blocking pool, and what it was
  // parsed into freed there, as a long line on the TCP endpoint is.
  awaitable<std::optional<std::string>> handle_long_line(std::string raw) {
    auto decode = [text = std::move(raw)]() mutable {
      auto trimmed = trim_white_space(text);
      Result<Json> parsed = trimmed.empty() ? Result<Json>(err("empty")) : parse_json_line(trimmed);
      note_long_request_decoded();
      std::string().swap(text);
      return parsed;
    };
    auto parsed = co_await run_blocking(std::move(decode));
    if (!parsed) co_return std::nullopt;
    if (!parsed->is_object()) {
      release_long_request_value(*parsed, LongRequestPart::Request);
      co_return std::nullopt;
    }
    auto reply = co_await answer(*parsed, true);
    // The message's memory goes back to the system once the daemon is quiet.
    return_free_memory_once_quiet(co_await asio::this_coro::executor);
    co_return reply;
  }

  // Answers a parsed request; its params move out of `request` to the body.
  // For a long one, the request and then the params are freed on the pool.
  awaitable<std::optional<std::string>> answer(Json& request, bool long_line) {
    auto id = request_id(request);
    std::string method;
    Json params;
    if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
    if (auto p = request.find("params"); p != request.end()) params = std::move(*p);
    if (long_line) release_long_request_value(request, LongRequestPart::Request);
    auto outcome = co_await web_dispatch(state_, table_, terminals_, id_, method, params);
    if (long_line) release_long_request_value(params, LongRequestPart::Params);
    if (!id) co_return std::nullopt;
    // A large answer is written on the blocking pool: only this relay waits.
    co_return co_await reply_line_for(*id, std::move(outcome));
  }

  DaemonState& state_;
  const MethodTable& table_;
  ClaudeTerminalRegistry* terminals_;
  std::string id_;
  std::shared_ptr<EventSubscription> subscription_;
  asio::steady_timer idle_;
  bool closed_ = false;
};

class DaemonWebBackend final : public web::WebBackend {
 public:
  DaemonWebBackend(DaemonState& state, const MethodTable& table, ClaudeTerminalRegistry* terminals)
      : state_(state), table_(table), terminals_(terminals) {}

  // The body is written by the same writer as every reply line, so a text
  // that is not valid UTF-8 reads the same here as over the relay and TCP.
  awaitable<std::string> rpc_call(Json body) override {
    auto request = json::decode_value<RpcRequest>(body);
    if (!request) co_return dump_compact(Json{{"error", "invalid rpc payload: " + request.error()}});
    Json id = request->id ? *request->id : Json(nullptr);
    MethodResult outcome = ok_result();
    if (request->method != "ping") {
      // Each call is a connection of its own, as a fresh TCP client would be.
      auto connection_id = new_connection_id();
      outcome = co_await web_dispatch(state_, table_, terminals_, connection_id, request->method, request->params);
    }
    co_return co_await reply_line_for(std::move(id), std::move(outcome));
  }

  std::unique_ptr<web::WebRelayLink> open_relay(asio::any_io_executor ex) override {
    return std::make_unique<DaemonWebRelayLink>(state_, table_, terminals_, ex);
  }

 private:
  DaemonState& state_;
  const MethodTable& table_;
  ClaudeTerminalRegistry* terminals_;
};

awaitable<MethodResult> start_web_server_body(DaemonState& state, const MethodTable& table,
                                              ClaudeTerminalRegistry* terminals, const Json& params) {
  auto port_param = optional_u16_param(params, "port");
  if (!port_param) co_return err(port_param.error());
  auto token_param = optional_string_param(params, "token");

  uint16_t settings_port;
  {
    auto settings = co_await state.app_settings.lock();
    settings_port = settings->web_service_port;
  }
  uint16_t port = port_param->value_or(settings_port);

  auto web = co_await state.web_service.lock();
  (void)refresh_web_service_status(*web);
  if (web->server) co_return err(kWebAlreadyRunning);
  if (port == 0) port = kDefaultWebServicePort;
  if (port <= 1023) co_return err(kWebPortInvalidPrefix + std::to_string(port));
  auto token = web::choose_web_access_token(token_param);
  if (!token) co_return err(token.error());

  auto find_assets = [] { return web::resolve_web_assets_dir(); };
  std::optional<std::filesystem::path> assets;
  try {
    assets = co_await run_blocking(std::move(find_assets));
  } catch (const std::exception&) {
  }

  web::WebRouteState route{*token, web->rpc_endpoint, web->daemon_token, assets};
  auto backend = std::make_shared<DaemonWebBackend>(state, table, terminals);
  auto ex = co_await asio::this_coro::executor;
  auto started =
      web::start_web_listener(ex, port, std::move(route), std::move(backend), web::web_limits_from_environment());
  if (!started) co_return err(started.error());
  auto handle = *started;
  if (!assets) std::cerr << kWebAssetsMissingLine << std::endl;

  RunningWebServer running;
  running.port = handle->port();
  running.addresses = web::web_service_addresses(running.port);
  running.access_token = *token;
  std::weak_ptr<web::WebServerHandle> weak = handle;
  running.task_finished = [weak] {
    auto h = weak.lock();
    return !h || h->finished();
  };
  running.handle = handle;
  web->configured_port = running.port;
  web->last_error.reset();
  web->server = std::move(running);
  co_return record_result(refresh_web_service_status(*web));
}

awaitable<MethodResult> stop_web_server_body(DaemonState& state) {
  auto web = co_await state.web_service.lock();
  (void)refresh_web_service_status(*web);
  if (!web->server) co_return record_result(refresh_web_service_status(*web));
  RunningWebServer running = std::move(*web->server);
  web->server.reset();
  web->configured_port = running.port;
  if (auto handle = running.handle) {
    // Closes every relay and idle connection; a connection answering a call
    // (this stop itself, when it came through "/api/rpc") closes after its answer.
    handle->request_shutdown();
    bool finished = co_await handle->wait_finished(kWebStopLimit);
    if (!finished) {
      handle->abort();
      web->last_error = kWebStopTimeout;
    } else if (auto e = handle->task_error()) {
      web->last_error = kWebTaskJoinErrorPrefix + *e;
    } else {
      web->last_error.reset();
    }
  } else {
    web->last_error.reset();
  }
  co_return record_result(refresh_web_service_status(*web));
}

}  // namespace

void register_web_methods(MethodTable& table) {
  // The table outlives every server it starts: both live as long as the daemon.
  const MethodTable* self = &table;
  table.add_with_context("start_web_server",
                         [self](DaemonState& state, const Json& params, const RequestContext& ctx)
                             -> awaitable<MethodResult> {
                           co_return co_await start_web_server_body(state, *self, ctx.terminals, params);
                         });
  table.add("stop_web_server",
            [](DaemonState& state, const Json&) -> awaitable<MethodResult> { co_return co_await stop_web_server_body(state); });
}

}  // namespace velto::daemon
