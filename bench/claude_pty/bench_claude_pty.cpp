// 64 MiB of terminal output through one Claude terminal, as the client
// receives it (notification lines, base64 decoded), against `cat` of the same
// bytes through a pipe. The terminal fake (tests/fakes/pty/claude) writes the
// bytes; the client counts them until the fake's closing line arrives.
// A third line reads the same program straight from a pseudo terminal: the
// kernel's terminal layer, not the daemon, sets the pace.

#include "common/base64.hpp"
#include "daemon_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using velto::base64_decode_canonical;
using velto::base64_encode;

// Races one flood of 64 << 20 = 67,108,864 bytes along three routes and reports the fastest of
// three rounds for each. main writes the flood to a file for `cat`, starts one daemon that serves
// every round, then takes the routes in turn. Both terminal routes wait for "args=" in the
// program's output before their clock starts and stop it at "flood-done", so program startup is
// left out; the `cat` route includes its fork and exec. Daemon replies and notifications share one
// socket, so output is counted even while a reply is awaited.
constexpr size_t kFloodBytes = 64u << 20;

// Prints the text for errno, so call it straight after the failing system call, before anything
// else can change errno.
[[noreturn]] void bench_die(const std::string& what) {
  std::fprintf(stderr, "bench_claude_pty: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

velto::bench::DaemonProcess start_bench_daemon(const fs::path& dir) {
  const fs::path data = dir / "data";
  const fs::path workspace = dir / "workspace";
  fs::create_directories(data);
  fs::create_directories(workspace);
  const std::string fake = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/pty/claude";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon starts. The id "ws" is the one terminal_run names when it opens a terminal. Paths go
  // into the JSON unescaped and must hold no quotes or backslashes.
  std::ofstream(data / "workspaces.json")
      << R"([{"id":"ws","name":"bench","path":")" << workspace.string() << R"(","settings":{}}])";
  std::ofstream(data / "settings.json") << R"({"claudeBin":")" << fake << R"("})";
  velto::bench::DaemonOptions o;
  o.who = "bench_claude_pty";
  o.data_dir = data;
  o.home = dir;
  o.shell_dir = dir;
  o.exe = VELTO_DAEMON_PATH;
  const auto d = velto::bench::start_daemon(o);
  if (!d) std::exit(1);
  return *d;
}

// A blocking line reader over one socket.
class LineConnection {
 public:
  explicit LineConnection(uint16_t port) {
    fd_ = velto::bench::connect_loopback(port);
    if (fd_ < 0) bench_die("connect");
    buf_.resize(1 << 20);
  }
  ~LineConnection() { close(fd_); }
  // The newline ends the message. A partial write counts as a failure; there is no retry.
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) bench_die("write");
  }
  // The next line, valid until the next call.
  std::string_view next() {
    for (;;) {
      // Looks through unread bytes first, so several lines from one read are handed out without
      // another system call.
      if (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = at + 1;
        return line;
      }
      // Moves the unfinished line to the front to make room: with start_ 100 and end_ 130, 30
      // bytes move and end_ becomes 30. This is what invalidates the view returned earlier.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // Still full after the move means one line fills the whole buffer. Without growing, read
      // would be asked for 0 bytes, return 0 and look like a closed connection.
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t r = read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r <= 0) bench_die("daemon closed the connection");
      end_ += static_cast<size_t>(r);
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
  // Bytes from start_ up to end_ are received but not yet returned; buf_.size() is the capacity,
  // not the amount of data.
  size_t start_ = 0, end_ = 0;
};

// A plain text search, not a JSON parser: it needs `"key":"` without spaces, takes the first match
// and leaves escapes as they are. In {"sessionId":"s1"} the needle is found at 1 and is 13 long,
// so the value runs from 14 to the quote at 16. A missing key gives an empty string.
std::string json_text_field(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  return std::string(line.substr(at, line.find('"', at) - at));
}

// Reads lines until the reply with `id`, passing terminal output to `output`.
template <class F>
std::string bench_reply(LineConnection& c, int id, F&& output) {
  // Relies on the reply starting with its id. The comma keeps id 1 from matching 10.
  const std::string marker = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    auto line = c.next();
    if (line.rfind(marker, 0) == 0) {
      if (line.find("\"error\"") != std::string_view::npos) {
        std::fprintf(stderr, "bench_claude_pty: %.*s\n", static_cast<int>(line.size()), line.data());
        std::exit(1);
      }
      // Copied, because the view dies with the next call to next().
      return std::string(line);
    }
    output(line);
  }
}

double terminal_run(uint16_t port) {
  LineConnection c(port);
  c.send(R"({"id":1,"method":"auth","params":{"channel":"claude-pty"}})");
  std::string tail;  // the decoded output's last bytes
  size_t received = 0;
  auto take = [&](std::string_view line) {
    if (line.find("\"claude-pty-output\"") == std::string_view::npos) return;
    auto bytes = base64_decode_canonical(json_text_field(line, "dataB64"));
    if (!bytes) bench_die("bad base64");
    received += bytes->size();
    tail += *bytes;
    // 64 bytes are enough to find the 12-byte "flood-done\r\n" even when it is split between two
    // notifications, without keeping the whole flood.
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  };
  bench_reply(c, 1, take);
  c.send(R"({"id":2,"method":"claude_pty_open","params":{"workspaceId":"ws","terminalId":"bench","cols":120,"rows":40}})");
  auto opened = bench_reply(c, 2, take);
  const std::string session = json_text_field(opened, "sessionId");
  const std::string lease = json_text_field(opened, "leaseToken");
  while (tail.find("args=") == std::string::npos) take(c.next());

  // Startup output must not count towards the flood's total.
  received = 0;
  tail.clear();
  const auto t0 = Clock::now();
  c.send(R"({"id":3,"method":"claude_pty_write","params":{"sessionId":")" + session + R"(","leaseToken":")" + lease +
         R"(","dataB64":")" + base64_encode("flood " + std::to_string(kFloodBytes) + "\r") + "\"}}");
  // Flood output can arrive before this reply, so it goes to take as well.
  bench_reply(c, 3, take);
  while (tail.find("flood-done\r\n") == std::string::npos) take(c.next());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The closing text adds 14 bytes, giving 67,108,878. The match is exact, so an echo of the typed
  // command would fail the run too.
  const size_t expected = kFloodBytes + std::strlen("\r\nflood-done\r\n");
  if (received != expected) {
    std::fprintf(stderr, "bench_claude_pty: received %zu bytes, expected %zu\n", received, expected);
    std::exit(1);
  }
  c.send(R"({"id":4,"method":"claude_pty_close","params":{"sessionId":")" + session + R"(","leaseToken":")" + lease +
         "\"}}");
  bench_reply(c, 4, [](std::string_view) {});
  return seconds;
}

// The floor: the same program in a pseudo terminal read directly (8 KiB
// reads), without the daemon, the socket or base64.
double pty_direct_run() {
  const std::string fake = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/pty/claude";
  int master = -1;
  // The child gets the terminal as its standard input, output and error; the parent keeps the
  // master side.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) bench_die("forkpty");
  if (pid == 0) {
    execl(fake.c_str(), fake.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the parent's copied stdio buffers, which exit would
    // flush a second time.
    _exit(127);
  }
  std::string seen;
  char buf[8192];
  while (seen.find("args=") == std::string::npos) {
    ssize_t r = read(master, buf, sizeof buf);
    if (r <= 0) bench_die("pty read");
    seen.append(buf, static_cast<size_t>(r));
  }
  const auto t0 = Clock::now();
  const std::string command = "flood " + std::to_string(kFloodBytes) + "\r";
  if (write(master, command.data(), command.size()) != static_cast<ssize_t>(command.size())) bench_die("pty write");
  std::string tail;
  for (;;) {
    ssize_t r = read(master, buf, sizeof buf);
    if (r <= 0) bench_die("pty read");
    tail.append(buf, static_cast<size_t>(r));
    if (tail.find("flood-done\r\n") != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The clock has already stopped. Killing first keeps waitpid from waiting on a program that may
  // still be running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return seconds;
}

double cat_run(const fs::path& file) {
  int p[2];
  // Close-on-exec drops both pipe ends in `cat`; the copy dup2 puts on descriptor 1 does not carry
  // the flag and stays open.
  if (pipe2(p, O_CLOEXEC) != 0) bench_die("pipe");
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent holds a write end, read would never report end of file and the loop below
  // would hang.
  close(p[1]);
  std::string buf(1 << 16, '\0');
  size_t total = 0;
  for (;;) {
    ssize_t r = read(p[0], buf.data(), buf.size());
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  close(p[0]);
  waitpid(pid, nullptr, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (total != kFloodBytes) bench_die("cat gave a short read");
  return seconds;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench-claude-pty-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The bytes the fake writes, for `cat`.
  const fs::path file = dir / "flood.bin";
  {
    std::string block;
    // Cycles through the 95 printable characters: i = 0 gives a space, 94 gives 0x7e, 95 a space
    // again.
    for (size_t i = 0; i < 65536; ++i) block.push_back(static_cast<char>(0x20 + i % 95));
    std::ofstream out(file, std::ios::binary);
    // 1024 blocks of 65,536 bytes. The block size must divide kFloodBytes evenly, or cat_run's
    // total check fails.
    for (size_t i = 0; i < kFloodBytes / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto daemon = start_bench_daemon(dir);
  const double mib = static_cast<double>(kFloodBytes) / (1 << 20);
  double best_terminal = 1e9, best_cat = 1e9, best_pty = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_terminal = std::min(best_terminal, terminal_run(daemon.port));
    best_pty = std::min(best_pty, pty_direct_run());
    best_cat = std::min(best_cat, cat_run(file));
  }
  velto::bench::stop_daemon(daemon);
  fs::remove_all(dir);
  std::printf("64 MiB through one Claude terminal (best of 3)\n");
  std::printf("  terminal, at the client   %8.1f MiB/s  (%.3f s)\n", mib / best_terminal, best_terminal);
  std::printf("  cat through a pipe        %8.1f MiB/s  (%.3f s)\n", mib / best_cat, best_cat);
  std::printf("  same program, pty direct  %8.1f MiB/s  (%.3f s)\n", mib / best_pty, best_pty);
  // Times are inverted to compare speeds: 0.05 s for `cat` against 0.20 s for the terminal prints
  // 0.250, a quarter of the speed.
  std::printf("  terminal / cat            %8.3f\n", best_cat / best_terminal);
  std::printf("  terminal / pty direct     %8.3f\n", best_pty / best_terminal);
  return 0;
}
