/*
 * Filters log records by level and hands those that pass to one replaceable sink shared by all
 * threads.
 */
#include "common/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace velto::log {

namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

std::mutex& log_sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Sink>& log_sink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

void set_max_level(Level level) { g_max_level = static_cast<int>(level); }

Level max_level() { return static_cast<Level>(g_max_level.load()); }

void set_sink(Sink sink) {
  std::lock_guard held(log_sink_mutex());
  log_sink() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

// Off is 0 and would pass every filter by number, so it is refused by name.
bool enabled(Level level) { return level != Level::Off && static_cast<int>(level) <= g_max_level.load(); }

void write(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level)) return;
  // The copy keeps the sink alive if another thread replaces it, and calling it unlocked lets the
  // sink write records itself without deadlock.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard held(log_sink_mutex());
    sink = log_sink();
  }
  if (sink) (*sink)(level, target, text);
}

}  // namespace velto::log
