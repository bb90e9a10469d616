#pragma once
// Drives app-server sessions against the scripted fake `codex` of tests/fakes:
// a temporary folder with the fake's table, an io_context, and the events the
// session emitted, in order.

#include "appserver/runtime.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto::appserver::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string fake_codex_path() { return std::string(VELTO_SOURCE_DIR) + "/tests/fakes/codex"; }

struct FakeRig {
  velto::testing::TempDir dir{"velto-appserver"};
  asio::io_context io;
  std::vector<std::pair<std::string, Json>> events;
  Json table = Json::object();

  FakeRig() { table["log"] = (dir / "received.jsonl").string(); }

  fs::path log_path() const { return dir / "received.jsonl"; }
  fs::path file(std::string_view name) const { return dir / name; }

  // Lines the fake read on its standard input.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::ifstream f(log_path());
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

  RuntimeEventSink sink() {
    return AppServerEventSink([this](const std::string& ws, Json m) {
      events.emplace_back(ws, std::move(m));
      return true;
    });
  }

  AppServerLaunch launch() {
    std::ofstream(dir / "table.json") << table.dump();
    platform::env_set("FAKE_CODEX_SCRIPT", (dir / "table.json").string());
    AppServerLaunch l;
    l.entry.id = "ws-1";
    l.entry.name = "Workspace";
    l.entry.path = dir.path().string();
    l.resolved = ResolvedCliBinary{fake_codex_path(), std::nullopt, "direct"};
    l.options.include_spec_hint = false;
    // The fake starts slowly on a loaded machine; only the timeout test shortens this.
    l.initialize_timeout = 120s;
    return l;
  }

  // Events of one method, in order.
  std::vector<Json> events_of(std::string_view method) const {
    std::vector<Json> out;
    for (const auto& [ws, m] : events) {
      if (m.is_object() && m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }

  // Waits (without blocking the runtime) until `pred` holds or 20 s pass.
  // Takes the predicate by reference: a closure passed by value into a coroutine
  // is destroyed twice by GCC 12 (the caller's temporary outlives the wait).
  awaitable<bool> wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) co_return false;
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }
  awaitable<bool> wait_for_event(const std::string& method, size_t count = 1) {
    std::function<bool()> pred = [this, &method, count] { return events_of(method).size() >= count; };
    co_return co_await wait_until(pred);
  }
  awaitable<bool> wait_for_file(const fs::path& path) {
    std::function<bool()> pred = [&path] { return fs::exists(path); };
    co_return co_await wait_until(pred);
  }
  awaitable<bool> wait_for_exit(int pid) {
    std::function<bool()> pred = [pid] { return !platform::process_alive(pid); };
    co_return co_await wait_until(pred);
  }
  awaitable<bool> wait_for_received(const std::string& fragment) {
    std::function<bool()> pred = [this, &fragment] {
      for (const auto& l : received()) {
        if (l.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    co_return co_await wait_until(pred);
  }

  // Runs a test body to completion; fails the test when it throws or hangs.
  void run(std::function<awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr error;
    auto wrapper = [&]() -> awaitable<void> {
      co_await body();
      done = true;
    };
    asio::co_spawn(io, wrapper(), [&](std::exception_ptr e) { error = e; });
    auto end = std::chrono::steady_clock::now() + 240s;
    while (!done && !error && std::chrono::steady_clock::now() < end) io.run_for(50ms);
    if (error) std::rethrow_exception(error);
    ASSERT_TRUE(done) << "test body did not finish";
    // Let the runtime tasks finish (work handed to the blocking pool included):
    // the io_context must outlive everything that will post to it.
    auto drain_end = std::chrono::steady_clock::now() + 120s;
    while (!io.stopped() && std::chrono::steady_clock::now() < drain_end) io.run_for(50ms);
    EXPECT_TRUE(io.stopped()) << "runtime tasks still running after the test";
  }
};

inline int read_pid_file(const fs::path& p) {
  std::ifstream f(p);
  int pid = 0;
  f >> pid;
  return pid;
}

}  // namespace velto::appserver::testing
