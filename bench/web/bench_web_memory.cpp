// The daemon's resident memory after ten messages of 15 MiB through the web
// service's "/ws" relay, beside the same request lines over the TCP endpoint:
// at start, right after the last answer, and after five quiet seconds (the
// memory of a large request goes back to the system once the daemon is
// quiet). Each run has a daemon of its own; VELTO_DAEMON_BIN names another
// build to measure (for before-and-after runs).

#include "e2e/harness.hpp"
#include "web_e2e/web_e2e_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using velto::e2e::Json;

constexpr const char* kBenchToken = "bench-web-memory-token-0123";
constexpr size_t kMessageBytes = size_t(15) << 20;

double resident_mib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string request_line(int id, const std::string& pad) {
  return Json{{"id", id}, {"method", "ping"}, {"params", {{"pad", pad}}}}.dump();
}

void run(bool relay, int messages) {
  auto daemon = velto::e2e::Daemon::start();
  auto control = daemon->connect_control();
  uint16_t web_port = 0;
  for (int attempt = 0; attempt < 5 && !web_port; ++attempt) {
    Json reply = control->call("start_web_server", Json{{"port", velto::webtest::free_port()}, {"token", kBenchToken}});
    if (reply.contains("result")) web_port = reply["result"]["webPort"].get<uint16_t>();
  }
  if (!web_port) {
    std::fprintf(stderr, "bench_web_memory: the web service did not start\n");
    std::exit(1);
  }
  const double start = resident_mib(daemon->pid());
  const std::string pad(kMessageBytes, 'x');
  if (relay) {
    velto::webtest::WsClient ws;
    if (ws.open(web_port, std::string("/ws?token=") + kBenchToken) != 101 || !ws.read()) {
      std::fprintf(stderr, "bench_web_memory: the relay did not open\n");
      std::exit(1);
    }
    for (int i = 0; i < messages; ++i) {
      const int id = 100 + i;
      if (!ws.send(request_line(id, pad)) || !ws.read_until("\"id\":" + std::to_string(id))) {
        std::fprintf(stderr, "bench_web_memory: message %d was not answered\n", i);
        std::exit(1);
      }
    }
  } else {
    for (int i = 0; i < messages; ++i) control->call("ping", Json{{"pad", pad}});
  }
  const double answered = resident_mib(daemon->pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double quiet = resident_mib(daemon->pid());
  std::printf("  %-4s %d x 15 MiB: VmRSS at start %6.1f MiB, after the last answer %6.1f MiB, 5 s later %6.1f MiB\n",
              relay ? "/ws" : "TCP", messages, start, answered, quiet);
}

}  // namespace

int main() {
  const int messages = std::max(1, env_int("BENCH_WEB_MEMORY_MESSAGES", 10));
  std::printf("daemon memory after large request messages (aim: back near the start figure 5 s later):\n");
  run(false, messages);
  run(true, messages);
  return 0;
}
