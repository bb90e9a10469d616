// Streams 100,000 app-server notifications from the fake `codex` through a
// session, its message handling and the daemon's event broadcast to 1 and to
// 16 clients (each subscribed like a control connection), and compares the
// throughput with `cat` of the same lines through a pipe, read by a plain
// reader (64 KiB reads, memchr for the newlines).
//
// Then the same kind of stream end to end: a workspace connected through a
// running daemon (its runtime pool linked, as every connected workspace is),
// whose app-server streams 10,000 lines of one thread, read from the daemon's
// socket by a control connection, against the plain reader of the same lines.
// VELTO_BENCH_DAEMON names another daemon build to measure there (for
// before-and-after runs).

#include "appserver/runtime.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/events.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kLines = 100000;
constexpr int kSocketLines = 10000;
constexpr const char* kBenchToken = "bench-appserver-token";

struct RunResult {
  double seconds = 0;
  // From the first bytes read to the last.
  double streaming_seconds = 0;
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t skipped = 0;
};

void write_lines(const fs::path& path, int lines) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < lines; ++i) {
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
    std::optional<Clock::time_point> first;
    std::vector<char> buf(1 << 16);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await child->stdout_pipe()->async_read_some(asio::buffer(buf),
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0 && !first) first = Clock::now();
      for (const char *p = buf.data(), *end = p + n; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))));
           ++p) {
        ++r.lines;
      }
      r.bytes += n;
      if (ec) break;
    }
    const auto last = Clock::now();
    (void)co_await child->wait();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.streaming_seconds = std::chrono::duration<double>(last - first.value_or(start)).count();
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

// ------------------------------------------------------------------ through the daemon

[[noreturn]] void bench_die(const std::string& what) {
  std::fprintf(stderr, "bench_appserver: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct BenchDaemon {
  pid_t pid = -1;
  uint16_t port = 0;
};

// The daemon on its own data directory, with the fakes first on PATH and a
// SHELL that answers the search-path lookup at once.
BenchDaemon start_bench_daemon(const fs::path& dir) {
  const fs::path fakes = fs::path(VELTO_SOURCE_DIR) / "tests" / "fakes";
  const std::string data = (dir / "data").string();
  const std::string shell = (dir / "sh").string();
  const std::string path = fakes.string() + ":/usr/bin:/bin";
  {
    std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' '" << path << "'\n";
    fs::permissions(shell, fs::perms::owner_all);
  }
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) bench_die("pipe");
  BenchDaemon d;
  d.pid = ::fork();
  if (d.pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKE_CODEX_SCRIPT", (dir / "table.json").c_str(), 1);
    ::unsetenv("VELTO_DAEMON_TOKEN");
    const char* daemon = std::getenv("VELTO_BENCH_DAEMON");
    if (!daemon || !*daemon) daemon = VELTO_DAEMON_PATH;
    ::execl(daemon, daemon, "--listen", "127.0.0.1:0", "--data-dir", data.c_str(), "--token", kBenchToken,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  std::string text;
  char buf[512];
  const std::string marker = "listening on 127.0.0.1:";
  while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
    ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
    if (r <= 0) {
      std::fprintf(stderr, "bench_appserver: daemon did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<size_t>(r));
  }
  d.port = static_cast<uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
  // Drained, so the daemon never blocks on its standard error.
  std::thread([fd = err_pipe[0]] {
    char b[512];
    while (::read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  return d;
}

// A control connection read the plain way: 64 KiB reads, memchr for the
// newlines.
class BenchConnection {
 public:
  explicit BenchConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) bench_die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.resize(1 << 16);
  }
  ~BenchConnection() { ::close(fd_); }

  // Sends a request and reads lines until its reply, whose result it returns.
  Json call(const std::string& method, Json params) {
    const uint64_t id = ++next_id_;
    const std::string line = Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) bench_die("write");
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl == std::string::npos) {
        fill();
        continue;
      }
      Json j = Json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (j.is_object() && j.contains("id") && j["id"] == id) {
        if (j.contains("error")) {
          std::fprintf(stderr, "bench_appserver: %s failed: %s\n", method.c_str(), j["error"].dump().c_str());
          std::exit(1);
        }
        return j["result"];
      }
    }
  }

  // Reads until a line holds `end`; times from the first bytes that hold
  // `first` to the read that brought `end`, and counts the lines in between.
  RunResult stream_until(std::string_view first, std::string_view end) {
    RunResult r;
    std::optional<Clock::time_point> start;
    std::string carry = std::move(pending_);
    pending_.clear();
    for (;;) {
      const char* data;
      size_t n;
      if (!carry.empty()) {
        data = carry.data();
        n = carry.size();
      } else {
        ssize_t got = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (got <= 0) bench_die("recv");
        data = buf_.data();
        n = static_cast<size_t>(got);
      }
      const std::string_view chunk(data, n);
      if (!start && chunk.find(first) != std::string_view::npos) start = Clock::now();
      for (const char *p = data, *e = data + n; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p))));
           ++p) {
        if (start) ++r.lines;
      }
      r.bytes += n;
      // The end marker is short, so a tail kept from the last read finds it
      // across a read boundary.
      std::string seam = tail_;
      seam.append(chunk.substr(0, std::min<size_t>(chunk.size(), 64)));
      const bool done = seam.find(end) != std::string::npos || chunk.find(end) != std::string_view::npos;
      tail_.assign(chunk.substr(chunk.size() > 64 ? chunk.size() - 64 : 0));
      carry.clear();
      if (done) {
        r.streaming_seconds = std::chrono::duration<double>(Clock::now() - start.value_or(Clock::now())).count();
        tail_.clear();
        return r;
      }
    }
  }

 private:
  void fill() {
    ssize_t got = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (got <= 0) bench_die("recv");
    pending_.append(buf_.data(), static_cast<size_t>(got));
  }
  int fd_ = -1;
  uint64_t next_id_ = 0;
  std::vector<char> buf_;
  std::string pending_, tail_;
};

// One round: a new workspace is added (its app-server started and connected),
// then its app-server streams the file once and says it is done.
RunResult run_daemon_round(BenchConnection& client, const fs::path& dir, const fs::path& file, int round) {
  const fs::path go = dir / ("go-" + std::to_string(round));
  Json table{{"on_notification",
              {{"initialized",
                Json::array({Json{{"hold", go.string()}},
                             Json{{"cat_file", file.string()}},
                             Json{{"send", {{"method", "bench/done"}, {"params", Json::object()}}}}})}}}};
  std::ofstream(dir / "table.json") << table.dump();
  const fs::path folder = dir / ("ws-" + std::to_string(round));
  fs::create_directories(folder);
  Json added = client.call("add_workspace", {{"path", folder.string()}});
  if (added.value("connected", false) != true) {
    std::fprintf(stderr, "bench_appserver: workspace not connected: %s\n", added.dump().c_str());
    std::exit(1);
  }
  std::ofstream(go) << "1";
  RunResult r = client.stream_until("item/agentMessage/delta", "bench/done");
  (void)client.call("remove_workspace", {{"id", added["id"]}});
  return r;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("velto-bench-appserver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "lines.jsonl";
  write_lines(file, kLines);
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
      // Small ratios keep three figures.
      const char* format = r.max < 0.1 ? "  %.3g of the reader (%.3g-%.3g)" : "  %.2f of the reader (%.2f-%.2f)";
      std::printf(format, r.median, r.min, r.max);
    }
    std::printf("\n");
  };
  std::printf("%d alternating rounds:\n", kRounds);
  report("cat through a pipe, reader", cat_s, nullptr);
  report("session -> 1 client", one_s, &one_ratio);
  report("session -> 16 clients", many_s, &many_ratio);
  if (skipped) std::printf("skipped %llu\n", static_cast<unsigned long long>(skipped));
  std::printf("(the clients' byte counts include the app-server-event wrapping; ratios compare lines per second)\n");

  // Through a running daemon: alternating rounds of the plain reader and of a
  // newly connected workspace, each timed from its first line to its last.
  const fs::path socket_file = dir / "socket-lines.jsonl";
  write_lines(socket_file, kSocketLines);
  const BenchDaemon daemon = start_bench_daemon(dir);
  {
    BenchConnection client(daemon.port);
    (void)client.call("auth", {{"token", kBenchToken}});
    constexpr int kSocketRounds = 7;
    std::vector<double> reader_s, socket_s, socket_ratio;
    uint64_t short_rounds = 0;
    for (int i = 0; i < kSocketRounds; ++i) {
      const RunResult cat = run_cat(socket_file);
      const RunResult through = run_daemon_round(client, dir, socket_file, i);
      if (through.lines < static_cast<uint64_t>(kSocketLines)) ++short_rounds;
      reader_s.push_back(cat.streaming_seconds);
      socket_s.push_back(through.streaming_seconds);
      socket_ratio.push_back(cat.streaming_seconds / through.streaming_seconds);
    }
    std::printf("\n%d notifications of one thread, a connected workspace through the daemon's socket, %d alternating "
                "rounds:\n",
                kSocketLines, kSocketRounds);
    report("cat through a pipe, reader", reader_s, nullptr);
    report("daemon socket, 1 client", socket_s, &socket_ratio);
    if (short_rounds) std::printf("rounds with lines missing: %llu\n", static_cast<unsigned long long>(short_rounds));
  }
  ::kill(daemon.pid, SIGKILL);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
