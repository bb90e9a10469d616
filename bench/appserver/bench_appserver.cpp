// Streams 100,000 app-server notifications from the fake `codex` through a
// session, its message handling and the daemon's event broadcast to 1 and to
// 16 clients (each subscribed like a control connection), and compares the
// throughput with `cat` of the same lines through a pipe, read by a plain
// reader (64 KiB reads, memchr for the newlines).

#include "appserver/runtime.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/events.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kLines = 100000;

struct RunResult {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t skipped = 0;
};

void write_lines(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < kLines; ++i) {
    out << R"({"method":"item/agentMessage/delta","params":{"delta":"token )" << i
        << R"( of a streamed answer, with some text","itemId":"item-1","threadId":"thread-1","turnId":"turn-1"}})"
        << '\n';
  }
}

// `cat file` into a pipe that this process reads.
RunResult run_cat(const fs::path& file) {
  asio::io_context io;
  RunResult r;
  auto body = [&]() -> awaitable<void> {
    platform::Command cmd{.program = "cat", .args = {file.string()}};
    cmd.stdout_mode = platform::Stdio::pipe;
    cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return;
    // Timed from the start of reading, as the session is timed from its "go".
    auto start = Clock::now();
    std::vector<char> buf(1 << 16);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await child->stdout_pipe()->async_read_some(asio::buffer(buf),
                                                                asio::redirect_error(asio::use_awaitable, ec));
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

// The session's path: fake codex -> reader -> handler -> broadcast -> clients.
RunResult run_session(const fs::path& dir, const fs::path& file, int clients) {
  Json table{{"on_notification",
              {{"initialized",
                Json::array({Json{{"hold", (dir / "go").string()}},
                             Json{{"cat_file", file.string()}},
                             Json{{"send", {{"method", "bench/done"}, {"params", Json::object()}}}}})}}}};
  std::ofstream(dir / "table.json") << table.dump();
  platform::env_set("FAKE_CODEX_SCRIPT", (dir / "table.json").string());
  fs::remove(dir / "go");

  asio::io_context io;
  auto broadcast = daemon::EventBroadcast::create();
  RunResult r;
  int finished = 0;
  std::optional<Clock::time_point> start;
  std::optional<Clock::time_point> end;
  std::vector<std::shared_ptr<daemon::EventSubscription>> subs;
  for (int i = 0; i < clients; ++i) {
    auto sub = broadcast->subscribe(io.get_executor());
    subs.push_back(sub);
    auto push = [&, first = i == 0](std::shared_ptr<const std::string> line) {
      if (first) {
        r.bytes += line->size() + 1;
        ++r.lines;
      }
      if (line->find("bench/done") != std::string::npos) {
        if (++finished == clients) end = Clock::now();
        return false;
      }
      return true;
    };
    asio::co_spawn(io, daemon::forward_daemon_events(sub, std::move(push)), asio::detached);
  }
  std::shared_ptr<appserver::AppServerSession> session;
  auto body = [&]() -> awaitable<void> {
    appserver::AppServerLaunch launch;
    launch.entry.id = "ws-bench";
    launch.entry.path = dir.string();
    launch.resolved = appserver::ResolvedCliBinary{std::string(VELTO_SOURCE_DIR) + "/tests/fakes/codex", {}, "direct"};
    auto s = co_await appserver::spawn_app_server_session(
        std::move(launch), appserver::RuntimeEventSink(daemon::app_server_event_sink(daemon::EventSender(broadcast))));
    if (!s) {
      std::fprintf(stderr, "bench_appserver: launch failed: %s\n", s.error().c_str());
      std::exit(1);
    }
    session = *s;
    start = Clock::now();
    std::ofstream(dir / "go") << "1";
  };
  asio::co_spawn(io, body(), asio::detached);
  while (!end) io.run_one();
  r.seconds = std::chrono::duration<double>(*end - *start).count();
  for (auto& s : subs) r.skipped += s->total_skipped();
  auto stop = [&]() -> awaitable<void> { (void)co_await session->stop(appserver::ShutdownSource::app_exit, false); };
  asio::co_spawn(io, stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return r;
}

struct Summary {
  double median, min, max;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("velto-bench-appserver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "lines.jsonl";
  write_lines(file);
  std::printf("%d notifications, %llu bytes\n", kLines, static_cast<unsigned long long>(fs::file_size(file)));
  // Alternating rounds, so load from elsewhere on the machine falls on all alike.
  constexpr int kRounds = 5;
  std::vector<double> cat_s, one_s, many_s, one_ratio, many_ratio;
  uint64_t skipped = 0;
  for (int i = 0; i < kRounds; ++i) {
    const RunResult cat = run_cat(file);
    const RunResult one = run_session(dir, file, 1);
    const RunResult many = run_session(dir, file, 16);
    skipped += one.skipped + many.skipped;
    cat_s.push_back(cat.seconds);
    one_s.push_back(one.seconds);
    many_s.push_back(many.seconds);
    // Lines per second against the reader's.
    one_ratio.push_back((one.lines / one.seconds) / (cat.lines / cat.seconds));
    many_ratio.push_back((many.lines / many.seconds) / (cat.lines / cat.seconds));
  }
  const auto report = [](const char* name, const std::vector<double>& seconds, const std::vector<double>* ratio) {
    const Summary t = summarize(seconds);
    std::printf("%-28s median %7.3f s (%.3f-%.3f)", name, t.median, t.min, t.max);
    if (ratio) {
      const Summary r = summarize(*ratio);
      std::printf("  %.2f of the reader (%.2f-%.2f)", r.median, r.min, r.max);
    }
    std::printf("\n");
  };
  std::printf("%d alternating rounds:\n", kRounds);
  report("cat through a pipe, reader", cat_s, nullptr);
  report("session -> 1 client", one_s, &one_ratio);
  report("session -> 16 clients", many_s, &many_ratio);
  if (skipped) std::printf("skipped %llu\n", static_cast<unsigned long long>(skipped));
  std::printf("(the clients' byte counts include the app-server-event wrapping; ratios compare lines per second)\n");
  fs::remove_all(dir);
  return 0;
}
