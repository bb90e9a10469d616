// velto_daemon: the process entry.

#include "server/cli.hpp"

#include "claude/permission_hook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "common/blocking_pool_stop.hpp"
#include "common/memory_return.hpp"
#include "platform/child_groups.hpp"
#include "platform/child_record.hpp"
#include "platform/environment.hpp"
#include "platform/file_limit.hpp"
#include "server/server.hpp"
#include "server/shell_path.hpp"

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <iostream>
#include <optional>

int main(int argc, char** argv) {
  using namespace velto::daemon;
  // A client that goes away mid-write must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Whichever signal ends the daemon ends its children first. Installed
  // before anything is started.
  velto::platform::end_child_groups_on_leaving_signals();
  // What a child leaves behind when its parent ends (a server an agent started
  // with its environment cleared) becomes the daemon's own, so it is found
  // and ended with its workspace and the daemon's stop.
  velto::platform::keep_orphaned_descendants();
  // Clients, children and open files share the descriptor limit: take all of it.
  velto::platform::raise_open_file_limit();
  // Memory freed after large replies goes back to the system once the daemon is quiet.
  velto::make_freed_memory_returnable();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Started by a Claude child as its permission hook: answer and leave.
  if (!args.empty() && args.front() == velto::claude::kPermissionHookFlag)
    return args.size() == 2 ? velto::claude::answer_permission_hook(std::cin, std::cout, args[1]) : 0;
  auto outcome = parse_command_line(args, process_env());
  if (std::holds_alternative<ShowHelp>(outcome)) {
    std::cout << usage_text() << std::flush;
    return 0;
  }
  if (auto* e = std::get_if<CommandLineError>(&outcome)) {
    std::cerr << e->message << "\n\n" << usage_text() << "\n" << std::flush;
    return 2;
  }
  // The login shell can take seconds (or hang until its limit): read its search
  // path beside start-up. The first lookup or start of an outside program waits
  // for it; listening does not.
  start_login_shell_path_import();

  auto& parsed = std::get<ParsedCommandLine>(outcome);
  if (!parsed.options.token && !is_loopback(parsed.options.listen)) {
    std::cerr << kInsecureNonLoopbackWarning << endpoint_text(parsed.options.listen)
              << " has full control of this daemon" << std::endl;
  }

  int status = 0;
  // Outlives the blocking pool's work, which resumes on it (see below).
  std::optional<velto::asio::io_context> io;
  try {
    io.emplace(1);
    // The event loop runs on this thread: nothing here waits for the login
    // shell's search path (requests that need it wait asynchronously).
    velto::platform::mark_runtime_thread();
    // Named, then moved in: a temporary handed straight to a coroutine's
    // parameter is destroyed twice by some compilers.
    auto methods = build_method_table();
    velto::asio::co_spawn(*io, run_daemon(parsed.options, std::move(methods)),
                          [&](std::exception_ptr e, int rc) {
                            status = rc;
                            if (e) {
                              try {
                                std::rethrow_exception(e);
                              } catch (const std::exception& ex) {
                                std::cerr << "velto_daemon stopped: " << ex.what() << std::endl;
                              }
                              status = 1;
                            }
                            io->stop();
                          });
    io->run();
  } catch (const std::exception& e) {
    std::cerr << "failed to build the asynchronous runtime: " << e.what() << std::endl;
    status = 1;
  }
  // However the daemon leaves (a refused second instance, a port in use), a
  // login shell still running goes first.
  end_login_shell_now();
  // Nor any other child: git, gh, probes and engines go with the daemon.
  velto::platform::end_child_groups_at_exit();
  // Then the blocking work still running (its children are gone) finishes
  // before the runtime it resumes on goes, and before the process's statics
  // are destroyed under it.
  velto::stop_blocking_pool();
  io.reset();
  return status;
}
