#include "server/server.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "claude/permission_hook.hpp"
#include "daemon/commands/claude_terminals.hpp"
#include "server/connection.hpp"
#include "server/shell_path.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/methods.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "platform/child_groups.hpp"
#include "platform/child_record.hpp"
#include "proc_ledger/proc_ledger.hpp"
#include "storage/instance_lock.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <iostream>

namespace velto::daemon {

using boost::asio::ip::tcp;

namespace {

// Looks, on the runtime thread, until every client has been written what the
// broadcast sent it, or until `deadline`; then lets the waiting stop go on.
awaitable<void> wait_until_delivered(std::weak_ptr<EventBroadcast> weak, std::shared_ptr<std::promise<void>> done,
                                     std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto broadcast = weak.lock();
      if (!broadcast || broadcast->delivered() || std::chrono::steady_clock::now() >= deadline) break;
    }
    timer.expires_after(std::chrono::milliseconds(2));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  done->set_value();
}

// While the daemon serves, a stop by signal has the turns' ends it reported
// written to every client before the daemon goes.
class StopDeliveryWaitInstalled {
 public:
  StopDeliveryWaitInstalled(asio::any_io_executor ex, std::weak_ptr<EventBroadcast> broadcast) {
    platform::set_stop_delivery_wait([ex, broadcast](std::chrono::steady_clock::time_point deadline) {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      asio::co_spawn(ex, wait_until_delivered(broadcast, std::move(done), deadline), asio::detached);
      finished.wait_until(deadline);
    });
  }
  ~StopDeliveryWaitInstalled() { platform::set_stop_delivery_wait(nullptr); }
  StopDeliveryWaitInstalled(const StopDeliveryWaitInstalled&) = delete;
  StopDeliveryWaitInstalled& operator=(const StopDeliveryWaitInstalled&) = delete;
};

}  // namespace

std::shared_ptr<const MethodTable> build_method_table() {
  auto table = std::make_shared<MethodTable>();
  register_all_methods(*table);
  return table;
}

awaitable<int> run_daemon(DaemonOptions options, std::shared_ptr<const MethodTable> methods) {
  auto ex = co_await asio::this_coro::executor;

  // The data directory is this daemon's alone before anything in it is read,
  // swept or rewritten: a second daemon stops here and changes nothing.
  auto instance_lock = storage::InstanceLock::acquire(options.data_dir);
  if (!instance_lock) {
    std::cerr << kInstanceLockFailedPrefix << instance_lock.error() << std::endl;
    co_return 1;
  }

  auto broadcast = EventBroadcast::create(kDaemonEventCapacity);
  auto pty_subscribers = std::make_shared<ClaudePtySubscriberMap>();
  auto sink = std::make_shared<ClaudePtyEventSink>(pty_subscribers);
  auto terminals = create_claude_terminal_registry(sink, ex);

  auto ctx = std::make_shared<ServerContext>();
  ctx->options = std::make_shared<const DaemonOptions>(options);
  ctx->state = load_daemon_state(options, EventSender(broadcast), pty_subscribers);
  ctx->event_sender = EventSender(broadcast);
  ctx->pty_subscribers = pty_subscribers;
  ctx->terminals = terminals;
  ctx->methods = std::move(methods);

  // The files of calls approved through Claude's permission hook, this run's alone.
  auto hook_folder_job = [folder = ctx->state->data_dir / "claude-hook-calls"] {
    claude::set_permission_hook_folder(folder);
  };
  co_await run_blocking(std::move(hook_folder_job));

  // The engine processes that a crashed run left are ended before anything
  // new starts; from here on every engine child is listed while it runs.
  const auto engine_ledger = ctx->state->data_dir / proc_ledger::kEngineProcessLedgerFileName;
  auto sweep_job = [engine_ledger] { return proc_ledger::end_recorded_engine_processes(engine_ledger); };
  (void)co_await run_blocking(std::move(sweep_job));
  platform::install_child_recorder(proc_ledger::open_engine_process_ledger(engine_ledger));
  // The login shell started before the ledger was this daemon's.
  record_login_shell();

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(options.listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(options.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << kBindFailedPrefix << endpoint_text(options.listen) << ": " << ec.message() << std::endl;
    co_return 1;
  }
  // The bound address: the same as the listen address unless port 0 asked for any free port.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) bound = options.listen;
  if (options.listen.port() == 0) {
    // Any free port was asked for: the web service must forward to the real one.
    // No connection exists yet, so the state is not shared at this point.
    ctx->state->web_service.unsafe_value().rpc_endpoint = endpoint_text(bound);
  }
  // One write: start-up jobs on the blocking pool may be logging at the same
  // moment, and clients read the port from this line.
  const std::string listening = std::string(kListeningPrefix) + endpoint_text(bound) +
                                " (data dir: " + lossy_path_text(ctx->state->data_dir) + ")\n";
  std::cerr << listening << std::flush;

  StopDeliveryWaitInstalled stop_delivery_wait(ex, broadcast);
  asio::steady_timer backoff(ex);
  for (;;) {
    tcp::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // For example too many open files: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ex, handle_client_connection(std::move(socket), ctx), asio::detached);
  }
}

}  // namespace velto::daemon
