// Streams 100,000 stream-json lines from the fake `claude` through a Claude
// turn (line reading, parsing, conversion, text coalescing), the turn's
// forwarder and the daemon's event broadcast to one client subscribed like a
// control connection, and compares the throughput with `cat` of the same
// lines through a pipe, read by a plain reader (64 KiB reads, memchr for the
// newlines).

#include "claude/turn.hpp"
#include "daemon/events.hpp"
#include "engine/engine_manager.hpp"
#include "engine/forwarder.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Measures how much slower a full Claude turn is than a bare reader on the same file of lines,
// over five rounds that run one after the other. In a turn, the session's events go to the
// forwarder, which publishes them to the broadcast, and one subscriber counts what arrives until
// the turn completes or fails. These coroutines share one io_context driven by the calling thread;
// a helper thread only waits for the fake to be ready, starts the clocks and releases it. The two
// sides meet through the files "ready" and "go", which must be absent when a round starts.
constexpr int kLines = 100000;

// RUSAGE_SELF covers all threads of this process but not its children, so the work of the fake and
// of `cat` stays out. 2 s user, 1 s system and 500,000 us in the two remainders give 3.5.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// run_cat counts its bytes and lines as it reads and leaves cpu_seconds and notifications at 0;
// run_turn takes both sizes from the input and counts only notifications.
struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;  // this process's own CPU time (user + system) over the run
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t notifications = 0;
};

void write_lines(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < kLines; ++i) {
    out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )"
        << i << R"( of a streamed answer "}},"session_id":"bench-session"})" << '\n';
  }
  // The result line closes the turn, so the file holds kLines + 1 = 100,001 lines.
  out << R"({"type":"result","subtype":"success","result":"done","session_id":"bench-session"})" << '\n';
}

RunResult run_cat(const fs::path& file) {
  asio::io_context io;
  RunResult r;
  // The coroutine reaches r through this closure, so the closure must stay alive until io.run()
  // returns.
  auto body = [&]() -> awaitable<void> {
    platform::Command cmd{.program = "cat", .args = {file.string()}};
    cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(co_await asio::this_coro::executor, cmd);
    // Timed from the start of reading, as the turn is timed from its "go".
    auto start = Clock::now();
    if (!child) co_return;
    std::vector<char> buf(1 << 16);
    for (;;) {
      boost::system::error_code ec;
      // End of file arrives in ec instead of as an exception, so bytes delivered along with it are
      // still counted before the loop breaks.
      size_t n = co_await child->stdout_pipe()->async_read_some(asio::buffer(buf),
                                                                asio::redirect_error(asio::use_awaitable, ec));
      // Each pass jumps to the next newline and steps over it; memchr's null ends the loop. For
      // "a\nb\n" the hits are at 1 and 3, then 0 bytes remain: two lines.
      for (const char *p = buf.data(), *end = p + n; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))));
           ++p) {
        ++r.lines;
      }
      r.bytes += n;
      if (ec) break;
    }
    (void)co_await child->wait();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return r;
}

RunResult run_turn(const fs::path& dir, const fs::path& file) {
  // First step: create "ready", then hold until "go" appears. Second step: turn into `cat` of the
  // lines.
  Json table{{"on_message",
              Json::array({Json{{"touch", (dir / "ready").string()}, {"hold", (dir / "go").string()}, {"fast", true}},
                           Json{{"exec", {"cat", file.string()}}}})}};
  std::ofstream(dir / "table.json") << table.dump();
  platform::env_set("FAKE_CLAUDE_SCRIPT", (dir / "table.json").string());
  // Left over from the previous round, "go" would release the fake at once and "ready" would start
  // the clock too early.
  fs::remove(dir / "go");
  fs::remove(dir / "ready");

  asio::io_context io;
  auto broadcast = daemon::EventBroadcast::create();
  RunResult r;
  r.bytes = fs::file_size(file);
  r.lines = kLines + 1;
  // Written by the starter thread and read here after the join.
  std::atomic<Clock::time_point> start{};
  std::optional<Clock::time_point> end;
  // Subscribed before the turn is spawned, so its first events already have a receiver.
  auto sub = broadcast->subscribe(io.get_executor());
  auto push = [&](std::shared_ptr<const std::string> line) {
    ++r.notifications;
    // A failed turn also sets end; otherwise the run_one loop below would go on waiting for a
    // completion.
    if (line->find("\"turn/completed\"") != std::string::npos || line->find("\"turn/error\"") != std::string::npos) {
      if (line->find("\"turn/error\"") != std::string::npos) std::fprintf(stderr, "turn failed: %s\n", line->c_str());
      end = Clock::now();
      return false;
    }
    return true;
  };
  // Only queued here: the spawned coroutines first run inside the run_one loop, once everything
  // below is wired up.
  asio::co_spawn(io, daemon::forward_daemon_events(sub, std::move(push)), asio::detached);

  engine::EngineConfig config;
  config.executable_path = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";
  auto session = engine::new_claude_session("ws-bench", dir, config);
  auto forwarder = std::make_shared<engine::ForwarderState>(engine::make_forwarder_state(EngineType::Claude));
  // The same id is passed to run_claude_turn below.
  forwarder->turn_id = "bench-turn";
  forwarder->thread_id = "bench-turn";
  forwarder->item_id = "bench-item";
  forwarder->reasoning_item_id = "bench-reasoning";
  forwarder->receiver = session->events->subscribe(io.get_executor());
  daemon::EventSender sender(broadcast);
  forwarder->publish = [sender](const std::string& ws, Json message) {
    sender.send(daemon::AppServerEvent{ws, std::move(message)});
  };
  forwarder->publish_text = [sender](const std::string& ws, size_t room, const engine::NotificationTextWriter& write) {
    sender.send_app_server_text(ws, room, write);
  };
  asio::co_spawn(io, engine::forward_turn_events(forwarder), asio::detached);
  engine::SendMessageParams params;
  params.text = "bench";
  auto turn = [&]() -> awaitable<void> {
    auto result = co_await claude::run_claude_turn(session, params, "bench-turn", true);
    if (!result) std::fprintf(stderr, "bench_claude_turn: turn failed: %s\n", result.error().c_str());
  };
  asio::co_spawn(io, turn(), asio::detached);
  // The clock starts once the fake has started up and waits; it then becomes
  // `cat` of the lines, so both runs read the same producer.
  std::atomic<double> cpu_start{0};
  // A thread of its own, because the calling thread is busy in run_one and the polling sleeps.
  std::thread starter([&] {
    while (!fs::exists(dir / "ready")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both clocks are read before "go" is created, so no line can flow ahead of the start.
    cpu_start = process_cpu_seconds();
    start = Clock::now();
    std::ofstream(dir / "go") << "1";
  });
  while (!end) io.run_one();
  r.cpu_seconds = process_cpu_seconds() - cpu_start.load();
  starter.join();
  // Uses the moment the closing notification arrived, so later cleanup and the join do not count.
  r.seconds = std::chrono::duration<double>(*end - start.load()).count();
  return r;
}

struct Summary {
  double median, min, max;
};

// Sorts its own copy, so the caller's order is kept. Needs at least one value; five values give
// index 2, so {3, 1, 2, 5, 4} yields median 3, min 1 and max 5. An even count takes the upper of
// the two middle values.
Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("velto-bench-claude-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "lines.jsonl";
  write_lines(file);
  std::printf("%d stream-json lines, %llu bytes\n", kLines, static_cast<unsigned long long>(fs::file_size(file)));
  // Alternating rounds, so load from elsewhere on the machine falls on both alike.
  constexpr int kRounds = 5;
  std::vector<double> cat_s, turn_s, ratio, cpu_per_line;
  uint64_t notifications = 0;
  for (int i = 0; i < kRounds; ++i) {
    const RunResult cat = run_cat(file);
    const RunResult turn = run_turn(dir, file);
    cat_s.push_back(cat.seconds);
    turn_s.push_back(turn.seconds);
    // Lines per second against the reader's.
    ratio.push_back((turn.lines / turn.seconds) / (cat.lines / cat.seconds));
    // Microseconds per line: 0.4 s of CPU time over 100,001 lines is about 4.0.
    cpu_per_line.push_back(turn.cpu_seconds * 1e6 / turn.lines);
    // Overwritten each round, so the report shows the last round's count, not a median.
    notifications = turn.notifications;
  }
  const Summary c = summarize(cat_s), t = summarize(turn_s), r = summarize(ratio), u = summarize(cpu_per_line);
  std::printf("%d alternating rounds:\n", kRounds);
  std::printf("%-30s median %7.3f s (%.3f-%.3f)\n", "cat through a pipe, reader", c.median, c.min, c.max);
  std::printf("%-30s median %7.3f s (%.3f-%.3f)  %.2f of the reader (%.2f-%.2f)  CPU %.2f us/line  %llu notifications\n",
              "claude turn -> 1 client", t.median, t.min, t.max, r.median, r.min, r.max, u.median,
              static_cast<unsigned long long>(notifications));
  std::printf("(text deltas are coalesced for up to 32 ms, so the client gets fewer, larger notifications)\n");
  fs::remove_all(dir);
  return 0;
}
