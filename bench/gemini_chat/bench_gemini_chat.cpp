// One Gemini conversation continued 120 times through the fake `gemini`,
// which writes its chat as today's command line does: each continue sets the
// whole message list again, so the chat grows with the square of the turns.
// Reports, at 10, 60 and 120 turns, the size of the chat, the daemon side's
// CPU time per turn (this process only, not the children) over the last ten
// turns, and its anonymous memory once the turn's memory has been returned.

#include "common/memory_return.hpp"
#include "engine/engine_sessions.hpp"
#include "gemini/turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velto;

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RssAnon of this process, in KiB.
long anonymous_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

uint64_t chat_bytes(const fs::path& home) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().rfind("session-", 0) == 0) n += it->file_size();
  return n;
}

}  // namespace

int main() {
  make_freed_memory_returnable();
  char tmpl[] = "/tmp/velto-bench-gemini-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl, ws = dir / "ws", home = dir / "gh";
  fs::create_directories(ws);
  {
    std::ofstream script(dir / "script.json");
    // One minute for every turn: each continue sets the messages again.
    script << R"({"linger_ms": 0, "chat_minute": "2026-12-16T05-00", "reply": ")" << std::string(400, 'r')
           << R"(", "thought_parts": ["**Thinking** it over"]})";
  }
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("FAKE_GEMINI_SCRIPT", (dir / "script.json").c_str(), 1);
  ::setenv("GEMINI_CLI_TRUST_WORKSPACE", "true", 1);
  engine::EngineConfig config;
  config.executable_path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/gemini";
  config.home_dir = home.string();
  auto session = engine::new_gemini_session("ws-bench", ws, config);

  asio::io_context io;
  std::printf("turns  chat KiB  daemon CPU ms/turn (last 10)  anonymous KiB\n");
  bool done = false;
  auto body = [&]() -> awaitable<void> {
    std::optional<std::string> id;
    double window_start = process_cpu_seconds();
    const std::set<int> marks{10, 60, 120};
    for (int turn = 1; turn <= 120; ++turn) {
      engine::SendMessageParams params;
      params.text = "turn " + std::to_string(turn) + " " + std::string(300, 'q');
      if (id) {
        params.continue_session = true;
        params.session_id = id;
      }
      auto result = co_await gemini::run_gemini_turn(session, params, "bench-" + std::to_string(turn));
      if (!result) {
        std::fprintf(stderr, "turn %d failed: %s\n", turn, result.error().c_str());
        break;
      }
      if (!id) id = co_await gemini::get_gemini_session_id(*session);
      if (turn % 10 == 0) {
        const double per_turn = (process_cpu_seconds() - window_start) / 10 * 1000;
        if (marks.count(turn)) {
          return_free_memory();
          std::printf("%5d  %8llu  %27.1f  %13ld\n", turn, static_cast<unsigned long long>(chat_bytes(home) / 1024),
                      per_turn, anonymous_kib());
          std::fflush(stdout);
        }
        window_start = process_cpu_seconds();
      }
    }
    done = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  while (!done) io.run_one();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
