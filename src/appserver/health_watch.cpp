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

std::chrono::milliseconds hung_runtime_limit() {
  static const auto limit = std::max(
      platform::env_duration_ms("VELTO_CODEX_HUNG_LIMIT_MS", std::chrono::milliseconds(30000)), health_check_limit());
  return limit;
}

const char* runtime_liveness_name(RuntimeLiveness l) {
  switch (l) {
    case RuntimeLiveness::alive: return "alive";
    case RuntimeLiveness::ended: return "ended";
    case RuntimeLiveness::stopped: return "stopped";
    case RuntimeLiveness::hung: return "hung";
  }
  return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a health check that is past the health limit looks at the process.
constexpr auto kLivenessLookEvery = std::chrono::milliseconds(250);

enum class ProcessLook { running, gone, stopped };

// The runtime's process as the system shows it: gone (or a zombie), stopped
// (it, or a process of its own group below it, as a launcher's app-server
// is), or running.
ProcessLook look_at_runtime_process(int root) {
  auto own = platform::read_proc_stat(root);
  if (!own || own->state == 'Z' || own->state == 'X') return ProcessLook::gone;
  auto stopped = [](char state) { return state == 'T' || state == 't'; };
  if (stopped(own->state)) return ProcessLook::stopped;
  for (int pid : platform::proc_descendants(root)) {
    auto st = platform::read_proc_stat(pid);
    if (st && st->pgid == own->pgid && stopped(st->state)) return ProcessLook::stopped;
  }
  return ProcessLook::running;
}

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
    // Silent for a whole limit while work waits: the check. A late answer,
    // output or work meanwhile proves life; only a stopped or hung runtime is
    // restarted.
    const int pid = s->child().pid();
    const auto life = co_await s->check_liveness();
    if (life == RuntimeLiveness::alive) continue;
    if (life == RuntimeLiveness::ended || s->end_handled.load() || s->stop_requested.load()) {
      // The runtime has ended (or is ending): nothing left to watch.
      s->health_watch_running = false;
      co_return;
    }
    std::cerr << "[codex] the runtime of workspace " << s->workspace_id() << " (pid " << pid << ") is "
              << runtime_liveness_name(life) << ": it answered no health check";
    if (life == RuntimeLiveness::hung) std::cerr << " within " << hung_runtime_limit().count() << " ms";
    std::cerr << "; it is restarted\n";
    s->health_watch_running = false;
    (void)co_await s->stop(ShutdownSource::no_answer);
    co_return;
  }
}

}  // namespace

struct AppServerSession::LivenessCheck {
  // Waited on by every caller that joins; cancelled once the verdict is in.
  explicit LivenessCheck(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<RuntimeLiveness> verdict;
};

awaitable<RuntimeLiveness> AppServerSession::check_liveness() {
  if (unanswering_) co_return *unanswering_;
  if (end_handled.load() || stop_requested.load()) co_return RuntimeLiveness::ended;
  if (auto running = liveness_check_) {
    auto self = shared_from_this();
    while (!running->verdict) {
      boost::system::error_code ec;
      co_await running->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return *running->verdict;
  }
  auto self = shared_from_this();
  auto mine = std::make_shared<LivenessCheck>(ex_);
  liveness_check_ = mine;
  const auto verdict = co_await run_liveness_check();
  // Set before anyone else runs: from here on no request reaches a runtime
  // that is to be restarted for answering nothing.
  if (verdict == RuntimeLiveness::stopped || verdict == RuntimeLiveness::hung) unanswering_ = verdict;
  mine->verdict = verdict;
  if (liveness_check_ == mine) liveness_check_.reset();
  mine->done.cancel();
  co_return verdict;
}

awaitable<RuntimeLiveness> AppServerSession::run_liveness_check() {
  struct Probe {
    explicit Probe(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<Result<Json>> answer;
  };
  auto probe = std::make_shared<Probe>(ex_);
  const auto quick = health_check_limit();
  const auto hung = hung_runtime_limit();
  const int pid = child().pid();
  const auto output_before = last_output_at;
  const auto cpu_before = co_await runtime_cpu_ticks_async(pid);
  const auto asked = Clock::now();
  // The request waits on its own, for the whole hung limit; this side looks
  // at the process meanwhile.
  ++health_checks_in_flight;
  auto ask = [](std::shared_ptr<AppServerSession> self, std::shared_ptr<Probe> p,
                std::chrono::milliseconds limit) -> awaitable<void> {
    auto answer = co_await self->send_request("model/list", Json::object(), limit);
    if (self->health_checks_in_flight > 0) --self->health_checks_in_flight;
    p->answer = std::move(answer);
    p->wake.cancel();
  };
  asio::co_spawn(ex_, ask(shared_from_this(), probe, hung), asio::detached);
  for (;;) {
    if (probe->answer) {
      if (*probe->answer) co_return RuntimeLiveness::alive;
      // Not a time-out: its end, or a write nobody reads.
      if (probe->answer->error() != "request timed out") co_return RuntimeLiveness::ended;
      break;
    }
    if (end_handled.load() || stop_requested.load()) co_return RuntimeLiveness::ended;
    if (last_output_at != output_before) co_return RuntimeLiveness::alive;
    const auto waited = Clock::now() - asked;
    if (waited >= quick) {
      auto look = [pid] { return look_at_runtime_process(pid); };
      const ProcessLook seen = co_await run_blocking(std::move(look));
      if (seen == ProcessLook::gone) co_return RuntimeLiveness::ended;
      if (seen == ProcessLook::stopped) co_return RuntimeLiveness::stopped;
      if (probe->answer || last_output_at != output_before) continue;
    }
    if (waited < quick)
      probe->wake.expires_after(quick - waited);
    else
      probe->wake.expires_after(kLivenessLookEvery);
    boost::system::error_code ec;
    co_await probe->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Unanswered for the whole hung limit, and silent: hung unless it worked.
  if (last_output_at != output_before) co_return RuntimeLiveness::alive;
  const auto cpu_after = co_await runtime_cpu_ticks_async(pid);
  if (busy_meanwhile(cpu_before, cpu_after, Clock::now() - asked)) co_return RuntimeLiveness::alive;
  co_return RuntimeLiveness::hung;
}

awaitable<bool> AppServerSession::shows_stopped() {
  if (unanswering_) co_return *unanswering_ == RuntimeLiveness::stopped;
  if (end_handled.load() || stop_requested.load()) co_return false;
  auto self = shared_from_this();
  auto look = [pid = child().pid()] { return look_at_runtime_process(pid); };
  if (co_await run_blocking(std::move(look)) != ProcessLook::stopped) co_return false;
  if (!unanswering_) unanswering_ = RuntimeLiveness::stopped;
  co_return *unanswering_ == RuntimeLiveness::stopped;
}

bool AppServerSession::needs_restart() {
  if (unanswering_ || stopped_for(ShutdownSource::no_answer)) return true;
  // A stop the daemon asked for brings its own restart (a rename, a rewind).
  if (stop_requested.load()) return false;
  return end_handled.load() || child().exited();
}

void AppServerSession::watch_health() {
  if (!health_watch_enabled || health_watch_running || end_handled.load() || stop_requested.load()) return;
  health_watch_running = true;
  std::weak_ptr<AppServerSession> self = weak_from_this();
  asio::co_spawn(ex_, run_health_watch(std::move(self), ex_), asio::detached);
}

}  // namespace velto::appserver
