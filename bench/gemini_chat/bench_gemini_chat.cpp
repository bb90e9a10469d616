// One Gemini conversation continued 120 times through the fake `gemini`,
// which writes its chat as today's command line does: each continue sets the
// whole message list again, so the chat grows with the square of the turns.
// Reports, at 10, 60 and 120 turns, the size of the chat; over the last ten
// turns, the daemon side's CPU time per turn (this process only, not the
// children), its whole reads of a chat file per turn and the bytes of chat
// files it read per turn, whole or in part; and its
// anonymous memory as the turn left it (once a hand-back the turn started has
// run) and after a hand-back of all free memory.

#include "common/memory_return.hpp"
#include "engine/engine_sessions.hpp"
#include "gemini/session_files.hpp"
#include "gemini/turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

double read_kib() { return static_cast<double>(gemini::gemini_chat_bytes_read()) / 1024; }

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
  std::printf("turns  chat KiB  CPU ms/turn  whole reads/turn  chat KiB read/turn  anon KiB as left  anon KiB trimmed\n");
  bool done = false;
  auto body = [&]() -> awaitable<void> {
    std::optional<std::string> id;
    double window_start = process_cpu_seconds();
    double read_start = read_kib();
    uint64_t whole_start = gemini::gemini_chats_read();
    asio::steady_timer timer(co_await asio::this_coro::executor);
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
        const double whole = static_cast<double>(gemini::gemini_chats_read() - whole_start) / 10;
        const double read = (read_kib() - read_start) / 10;
        if (marks.count(turn)) {
          // A hand-back the turn started runs on the blocking pool: up to a second for it.
          const uint64_t returns = free_memory_returns();
          for (int i = 0; i < 100 && free_memory_returns() == returns; ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
          }
          const long as_left = anonymous_kib();
          return_free_memory();
          std::printf("%5d  %8llu  %11.1f  %16.1f  %18.1f  %16ld  %15ld\n", turn,
                      static_cast<unsigned long long>(chat_bytes(home) / 1024), per_turn, whole, read, as_left,
                      anonymous_kib());
          std::fflush(stdout);
        }
        window_start = process_cpu_seconds();
        read_start = read_kib();
        whole_start = gemini::gemini_chats_read();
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
