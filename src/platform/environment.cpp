/*
 * Reads and changes the process environment under one mutex, and holds back readers of PATH while
 * a background thread is still importing it. The import publishes a deadline and a pending flag;
 * env_get for PATH and env_snapshot then block until it finishes or the deadline passes. The
 * importing thread and the runtime thread are exempt through thread-local flags, and coroutines
 * poll search_path_ready instead. Changes also bump a generation counter that can be read without
 * the mutex.
 */
#include "platform/environment.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>


namespace velto::platform {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<uint64_t> g_env_generation{0};

// The search path that start-up is still importing. Never destroyed: the
// import's thread may outlive main at exit.
struct PendingSearchPath {
  std::mutex m;
  std::condition_variable done_cv;
  // Read before the mutex is touched, so once the import is over a reader pays for one atomic load
  // and no lock.
  std::atomic<bool> pending{false};
  // Guarded by m, as is the deadline; waiters test it as their predicate, so a spurious wake-up
  // does not release them.
  bool done = false;
  std::chrono::steady_clock::time_point deadline;
};

PendingSearchPath& pending_search_path() {
  static auto* p = new PendingSearchPath;
  return *p;
}

// Without this flag a PATH read made by the import would wait for the import itself until the
// deadline.
thread_local bool t_importing_search_path = false;
thread_local bool t_runtime_thread = false;

void wait_for_search_path() {
  auto& p = pending_search_path();
  if (!p.pending.load(std::memory_order_acquire) || t_importing_search_path || t_runtime_thread) return;
  std::unique_lock lock(p.m);
  // The deadline is absolute, so a late reader waits only for what is left of it. After a timeout
  // the caller goes on with PATH as it stands.
  p.done_cv.wait_until(lock, p.deadline, [&] { return p.done; });
}

bool names_path(std::string_view name) { return name == "PATH"; }

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // The wait comes before env_mutex is taken: an import that calls env_set needs that mutex and
  // could not finish while a waiting reader held it.
  if (names_path(name)) wait_for_search_path();
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  // The text is copied while the lock is held, since a later setenv or unsetenv may invalidate the
  // pointer from getenv.
  return std::string(v);
}

std::optional<std::string> env_get_non_empty(std::string_view name) {
  auto v = env_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::chrono::milliseconds env_duration_ms(std::string_view name, std::chrono::milliseconds fallback) {
  auto text = env_get_non_empty(name);
  if (!text) return fallback;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be digits, so "500ms" and "-5" give the fallback, as do 0 and 2^40 itself.
  if (ec != std::errc() || end != text->data() + text->size() || v == 0 || v >= (uint64_t(1) << 40)) return fallback;
  return std::chrono::milliseconds(v);
}

void env_set(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return;
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
  // Counted while the mutex is still held and after the change, so whoever sees the new number and
  // then reads the variable gets this value or a later one.
  g_env_generation.fetch_add(1, std::memory_order_release);
}

void env_unset(std::string_view name) {
  if (!valid_name(name)) return;
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
  g_env_generation.fetch_add(1, std::memory_order_release);
}

uint64_t env_generation() { return g_env_generation.load(std::memory_order_acquire); }

EnvMap env_snapshot() {
  wait_for_search_path();
  EnvMap out;
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e && *e; ++e) {
    const char* entry = *e;
    const char* eq = std::strchr(entry, '=');
    if (!eq || eq == entry) continue;
    // The first occurrence of a name wins, as getenv would see it.
    out.emplace(std::string(entry, eq), std::string(eq + 1));
  }
  return out;
}

void strip_daemon_token(EnvMap& env) {
  env.erase(std::string(kDaemonTokenVar));
  env.erase(std::string(kLegacyDaemonTokenVar));
}

EnvMap child_environment() {
  EnvMap env = env_snapshot();
  strip_daemon_token(env);
  return env;
}

void import_search_path_in_background(std::function<void()> import, std::chrono::milliseconds limit) {
  auto& p = pending_search_path();
  {
    std::lock_guard lock(p.m);
    p.done = false;
    // Set before pending is published with release order, so a reader that sees the flag also
    // finds this import's deadline.
    p.deadline = std::chrono::steady_clock::now() + limit;
  }
  p.pending.store(true, std::memory_order_release);
  std::thread([import = std::move(import)] {
    t_importing_search_path = true;
    import();
    auto& q = pending_search_path();
    {
      std::lock_guard lock(q.m);
      // Changed under the mutex, so a waiter cannot test the old value and then miss the
      // notification.
      q.done = true;
    }
    q.pending.store(false, std::memory_order_release);
    q.done_cv.notify_all();
  }).detach();
}

void mark_runtime_thread() { t_runtime_thread = true; }

bool search_path_import_pending() {
  auto& p = pending_search_path();
  if (!p.pending.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(p.m);
  return !p.done && std::chrono::steady_clock::now() < p.deadline;
}

awaitable<void> search_path_ready() {
  // The import's thread knows no executor: ask again every few milliseconds
  // (it takes a few seconds at most, and only at start-up).
  constexpr auto kAskEvery = std::chrono::milliseconds(10);
  if (!search_path_import_pending()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (search_path_import_pending()) {
    timer.expires_after(kAskEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled timer ends the wait early, possibly with the import still running.
    if (ec) co_return;
  }
}

}  // namespace velto::platform
