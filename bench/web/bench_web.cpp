// The web service against the daemon's own TCP endpoint, in one run:
// the round trip of "ping" over TCP, through "/api/rpc" (keep-alive HTTP) and
// through "/ws", and the events per second relayed to 16 WebSocket clients.

#include "web_e2e/web_e2e_support.hpp"

#include "platform/environment.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velto::webtest;
using BenchClock = std::chrono::steady_clock;

constexpr const char* kBenchToken = "bench-web-access-token-0123";

struct Stats {
  double mean_us = 0, p50_us = 0, p99_us = 0;
};

template <class F>
Stats bench_measure(int rounds, F&& once) {
  for (int i = 0; i < rounds / 10; ++i) once();  // warm up
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = BenchClock::now();
    if (!once()) {
      std::fprintf(stderr, "bench_web: a round trip failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  Stats s;
  for (double v : us) s.mean_us += v;
  s.mean_us /= us.size();
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

void bench_print(const char* name, const Stats& s, const Stats& base) {
  std::printf("%-28s mean %8.1f us  p50 %8.1f us  p99 %8.1f us  (x%.2f of TCP)\n", name, s.mean_us, s.p50_us,
              s.p99_us, s.mean_us / base.mean_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const int events = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 100000;
  velto::platform::env_set("TOVIX_WEB_ASSETS_DIR", "/nonexistent-velto-assets");

  InProcessDaemon daemon;
  auto control = daemon.control();
  Json status;
  for (int attempt = 0; attempt < 5 && !status.is_object(); ++attempt) {
    auto reply = control->call("start_web_server", Json{{"port", free_port()}, {"token", kBenchToken}});
    if (reply.contains("result")) status = reply["result"];
  }
  if (!status.is_object()) {
    std::fprintf(stderr, "bench_web: the web service did not start\n");
    return 1;
  }
  const uint16_t port = status["webPort"];

  auto tcp = bench_measure(rounds, [&] { return control->call_raw("ping").has_value(); });

  KeepAliveHttp http(port);
  const Headers headers{{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kBenchToken}};
  auto rpc_ping = bench_measure(rounds, [&] {
    auto r = http.request("POST", "/api/rpc", headers, R"({"id":1,"method":"ping"})");
    return r && r->status == 200;
  });
  // A method that goes through the dispatch (ping is answered by the bridge itself).
  auto rpc_engine = bench_measure(rounds, [&] {
    auto r = http.request("POST", "/api/rpc", headers, R"({"id":1,"method":"get_active_engine"})");
    return r && r->status == 200;
  });
  auto tcp_engine = bench_measure(rounds, [&] { return control->call_raw("get_active_engine").has_value(); });

  WsClient ws;
  if (ws.open(port, std::string("/ws?token=") + kBenchToken) != 101 || !ws.read()) {
    std::fprintf(stderr, "bench_web: the relay did not open\n");
    return 1;
  }
  int id = 0;
  auto ws_ping = bench_measure(rounds, [&] {
    ++id;
    std::string needle = "\"id\":" + std::to_string(id) + ",";
    if (!ws.send("{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}")) return false;
    return ws.read_until(needle).has_value();
  });

  std::printf("round trips over %d calls each:\n", rounds);
  bench_print("ping over TCP", tcp, tcp);
  bench_print("ping via /api/rpc", rpc_ping, tcp);
  bench_print("ping via /ws", ws_ping, tcp);
  bench_print("get_active_engine over TCP", tcp_engine, tcp);
  bench_print("get_active_engine /api/rpc", rpc_engine, tcp);

  // Events relayed to 16 WebSocket clients. The control connection is closed
  // first so that only the relays receive them.
  control.reset();
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    if (clients.back()->open(port, std::string("/ws?token=") + kBenchToken) != 101 || !clients.back()->read()) {
      std::fprintf(stderr, "bench_web: relay %d did not open\n", i);
      return 1;
    }
  }
  std::atomic<long> received{0};
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    readers.emplace_back([&received, client = c.get()] {
      for (;;) {
        auto m = client->read();
        if (!m) break;
        if (m->find("bench/end") != std::string::npos) break;
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  constexpr int kBatch = 500;
  auto t0 = BenchClock::now();
  for (int sent = 0; sent < events; sent += kBatch) {
    auto r = http.request("POST", "/api/rpc", headers,
                          Json{{"id", 1},
                               {"method", "test_emit_event"},
                               {"params", {{"method", "bench/event"}, {"count", kBatch}, {"params", {{"text", "x"}}}}}}
                              .dump());
    if (!r || r->status != 200) {
      std::fprintf(stderr, "bench_web: emitting failed\n");
      return 1;
    }
    // Paced: the next batch goes out once every client has the last one, so
    // no client falls behind the broadcast and skips events.
    const long want = long(sent + kBatch) * kClients;
    const auto limit = BenchClock::now() + std::chrono::seconds(30);
    while (received.load(std::memory_order_relaxed) < want) {
      if (BenchClock::now() > limit) {
        std::fprintf(stderr, "bench_web: clients fell behind (%ld of %ld)\n", received.load(), want);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  http.request("POST", "/api/rpc", headers,
               Json{{"id", 1}, {"method", "test_emit_event"}, {"params", {{"method", "bench/end"}}}}.dump());
  for (auto& t : readers) t.join();
  double secs = std::chrono::duration<double>(BenchClock::now() - t0).count();
  const long emitted = (events + kBatch - 1) / kBatch * kBatch;
  std::printf("events relayed to %d WebSocket clients: %ld events in %.3f s, %.0f events/s (every client "
              "receives each), %.0f WebSocket messages/s in total\n",
              kClients, emitted, secs, emitted / secs, received.load() / secs);
  return 0;
}
