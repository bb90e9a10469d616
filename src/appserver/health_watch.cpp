// The health watch of a running app-server (see AppServerSession::watch_health).

#include "appserver/session.hpp"

#include "platform/environment.hpp"
#include "platform/proc_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <iostream>

#include <unistd.h>

namespace velto::appserver {

std::chrono::milliseconds health_check_limit() {
  static const auto limit =
      platform::env_duration_ms("VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS", std::chrono::milliseconds(3000));
  return limit;
}

namespace {

using Clock = std::chrono::steady_clock;

// The processor time used by the runtime's own process group (the app-server
// and, started through a launcher, the launcher; not the commands of its
// turns, which run in groups of their own), in clock ticks; none when the
// app-server cannot be read.
std::optional<uint64_t> runtime_cpu_ticks(int root) {
  auto own = platform::read_proc_stat(root);
  if (!own) return std::nullopt;
  uint64_t total = own->cpu_ticks;
  for (int pid : platform::proc_descendants(root)) {
    auto st = platform::read_proc_stat(pid);
    if (st && st->pgid == own->pgid) total += st->cpu_ticks;
  }
  return total;
}

awaitable<std::optional<uint64_t>> runtime_cpu_ticks_async(int root) {
  auto job = [root] { return runtime_cpu_ticks(root); };
  co_return co_await run_blocking(std::move(job));
}

// A runtime that used a tenth of a processor or more while it did not answer
// is at work (a large history read, say), not stuck: a stopped one uses none.
bool busy_meanwhile(std::optional<uint64_t> before, std::optional<uint64_t> after, Clock::duration window) {
  if (!before || !after || *after < *before) return false;
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return false;
  const double used_ms = static_cast<double>(*after - *before) * 1000.0 / static_cast<double>(ticks_per_second);
  const double window_ms = std::chrono::duration<double, std::milli>(window).count();
  return used_ms * 10 >= window_ms;
}

bool has_waiting_work(const AppServerSession& s) {
  return !s.active_turns.empty() || s.pending_requests.size() > s.health_checks_in_flight;
}

awaitable<void> run_health_watch(std::weak_ptr<AppServerSession> weak, asio::any_io_executor ex) {
  const auto limit = health_check_limit();
  asio::steady_timer timer(ex);
  // The silence counted starts with the watch: a runtime idle before the
  // work came is not asked at once.
  const auto watched_since = Clock::now();
  for (;;) {
    auto s = weak.lock();
    if (!s) co_return;
    if (s->end_handled.load() || s->stop_requested.load() || !has_waiting_work(*s)) {
      s->health_watch_running = false;
      co_return;
    }
    const auto due = std::max(s->last_output_at, watched_since) + limit;
    if (Clock::now() < due) {
      s.reset();
      timer.expires_at(due);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Silent for a whole limit while work waits: the check.
    const auto output_before = s->last_output_at;
    const int pid = s->child().pid();
    const auto cpu_before = co_await runtime_cpu_ticks_async(pid);
    const auto asked_at = Clock::now();
    ++s->health_checks_in_flight;
    auto answer = co_await s->send_request("model/list", Json::object(), limit);
    --s->health_checks_in_flight;
    if (answer || s->last_output_at != output_before) continue;
    if (answer.error() != "request timed out" || s->end_handled.load() || s->stop_requested.load()) {
      // The runtime has ended (or is ending): nothing left to watch.
      s->health_watch_running = false;
      co_return;
    }
    const auto cpu_after = co_await runtime_cpu_ticks_async(pid);
    if (busy_meanwhile(cpu_before, cpu_after, Clock::now() - asked_at)) continue;
    std::cerr << "[codex] the runtime of workspace " << s->workspace_id() << " (pid " << pid
              << ") answered no health check within " << limit.count() << " ms: it is restarted\n";
    s->health_watch_running = false;
    (void)co_await s->stop(ShutdownSource::no_answer);
    co_return;
  }
}

}  // namespace

void AppServerSession::watch_health() {
  if (!health_watch_enabled || health_watch_running || end_handled.load() || stop_requested.load()) return;
  health_watch_running = true;
  std::weak_ptr<AppServerSession> self = weak_from_this();
  asio::co_spawn(ex_, run_health_watch(std::move(self), ex_), asio::detached);
}

}  // namespace velto::appserver
