// The web service against the daemon's own TCP endpoint, in one run:
// the round trip of "ping" over TCP, through "/api/rpc" (keep-alive HTTP) and
// through "/ws", and the events per second relayed to 16 WebSocket clients.

#include "web_e2e/web_e2e_support.hpp"

#include "platform/environment.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// One kind of round trip, measured in rounds that take turns with the others.
struct Series {
  const char* name;
  std::function<bool()> once;
  std::vector<double> us;        // every call
  std::vector<double> round_p50;  // the median of each round

  void warm_up(int n) {
    for (int i = 0; i < n; ++i) once();
  }
  void run_round(int n) {
    std::vector<double> round;
    round.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto t0 = BenchClock::now();
      if (!once()) {
        std::fprintf(stderr, "bench_web: a round trip failed (%s)\n", name);
        std::exit(1);
      }
      round.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count());
    }
    round_p50.push_back(percentile(round, 0.5));
    us.insert(us.end(), round.begin(), round.end());
  }
  Stats stats() const {
    Stats s;
    for (double v : us) s.mean_us += v;
    s.mean_us /= static_cast<double>(us.size());
    s.p50_us = percentile(us, 0.5);
    s.p99_us = percentile(us, 0.99);
    return s;
  }
};

void bench_print(const Series& series, const Series& base) {
  const Stats s = series.stats(), b = base.stats();
  std::vector<double> ratios;
  for (size_t i = 0; i < series.round_p50.size(); ++i) ratios.push_back(series.round_p50[i] / base.round_p50[i]);
  std::printf("%-28s mean %7.1f us  p50 %7.1f us  p99 %7.1f us  (x%.2f of TCP by mean, x%.2f by p50; per round "
              "min %.2f median %.2f max %.2f)\n",
              series.name, s.mean_us, s.p50_us, s.p99_us, s.mean_us / b.mean_us, s.p50_us / b.p50_us,
              percentile(ratios, 0), percentile(ratios, 0.5), percentile(ratios, 1));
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

  KeepAliveHttp http(port);
  const Headers headers{{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kBenchToken}};
  WsClient ws;
  if (ws.open(port, std::string("/ws?token=") + kBenchToken) != 101 || !ws.read()) {
    std::fprintf(stderr, "bench_web: the relay did not open\n");
    return 1;
  }
  int id = 0;
  std::vector<Series> series;
  series.push_back({"ping over TCP", [&] { return control->call_raw("ping").has_value(); }});
  series.push_back({"ping via /api/rpc", [&] {
                      auto r = http.request("POST", "/api/rpc", headers, R"({"id":1,"method":"ping"})");
                      return r && r->status == 200;
                    }});
  series.push_back({"ping via /ws", [&] {
                      ++id;
                      std::string needle = "\"id\":" + std::to_string(id) + ",";
                      if (!ws.send("{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}")) return false;
                      return ws.read_until(needle).has_value();
                    }});
  series.push_back({"get_active_engine over TCP", [&] { return control->call_raw("get_active_engine").has_value(); }});
  // A method that goes through the dispatch (ping is answered by the bridge itself).
  series.push_back({"get_active_engine /api/rpc", [&] {
                      auto r = http.request("POST", "/api/rpc", headers, R"({"id":1,"method":"get_active_engine"})");
                      return r && r->status == 200;
                    }});

  // The transports take turns round by round, each round starting with the
  // next one: the machine's round trip has a busy and an idle mode, and
  // back-to-back runs would give each mode to one transport only.
  const int round_count = 10;
  const int per_round = std::max(10, rounds / round_count);
  for (auto& s : series) s.warm_up(rounds / 10);
  for (int r = 0; r < round_count; ++r)
    for (size_t k = 0; k < series.size(); ++k) series[(k + r) % series.size()].run_round(per_round);

  std::printf("round trips over %d calls each, in %d alternating rounds:\n", per_round * round_count, round_count);
  bench_print(series[0], series[0]);
  bench_print(series[1], series[0]);
  bench_print(series[2], series[0]);
  bench_print(series[3], series[0]);
  bench_print(series[4], series[3]);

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
