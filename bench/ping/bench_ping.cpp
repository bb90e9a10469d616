// The daemon's "ping" against a minimal loopback line-echo server (the floor):
// the round trip of one connection, the throughput of 64 connections, and the
// daemon's resident memory idle and with 1,000 idle connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_ping: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ------------------------------------------------------------------ echo server (child process)

[[noreturn]] void run_echo_server(int listen_fd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> events(256);
  char buf[8192];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        set_nodelay(c);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        close(fd);
        pending.erase(fd);
        continue;
      }
      std::string& acc = pending[fd];
      acc.append(buf, static_cast<size_t>(r));
      // Echo every complete line.
      size_t last = acc.rfind('\n');
      if (last != std::string::npos) {
        size_t len = last + 1, off = 0;
        while (off < len) {
          ssize_t w = write(fd, acc.data() + off, len - off);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        acc.erase(0, len);
      }
    }
  }
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
};

Server start_echo() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) die("echo bind");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Server s;
  s.port = ntohs(sa.sin_port);
  s.pid = fork();
  if (s.pid == 0) run_echo_server(fd);
  close(fd);
  return s;
}

// ------------------------------------------------------------------ daemon (child process)

Server start_daemon(const std::filesystem::path& dir) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) die("pipe");
  const std::string data = (dir / "data").string();
  const std::string shell = (dir / "sh").string();
  {
    std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  }
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    setenv("SHELL", shell.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    unsetenv("VELTO_DAEMON_TOKEN");
    unsetenv("TOVIX_DAEMON_TOKEN");
    execl(VELTO_DAEMON_PATH, VELTO_DAEMON_PATH, "--listen", "127.0.0.1:0", "--data-dir", data.c_str(),
          "--insecure-no-auth", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err_pipe[1]);
  std::string text;
  char buf[512];
  const std::string marker = "listening on 127.0.0.1:";
  while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
    ssize_t r = read(err_pipe[0], buf, sizeof buf);
    if (r <= 0) {
      std::fprintf(stderr, "bench_ping: daemon did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<size_t>(r));
  }
  s.port = static_cast<uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
  // Keep draining stderr so the daemon never blocks on it.
  std::thread([fd = err_pipe[0]] {
    char b[512];
    while (read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  return s;
}

void stop(const Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// ------------------------------------------------------------------ clients

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  set_nodelay(fd);
  return fd;
}

// Sends one line and reads until a newline arrives.
void round_trip(int fd, const std::string& line, std::string& scratch) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) die("read");
    if (std::memchr(buf, '\n', static_cast<size_t>(r))) return;
    scratch.append(buf, static_cast<size_t>(r));
  }
}

struct Latency {
  double mean_us, p50_us, p99_us;
};

Latency measure_round_trip(uint16_t port, const std::string& line, int iterations) {
  int fd = connect_to(port);
  std::string scratch;
  for (int i = 0; i < 2000; ++i) round_trip(fd, line, scratch);  // warm up
  std::vector<double> us;
  us.reserve(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    round_trip(fd, line, scratch);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]};
}

// 64 connections, each with one request in flight, driven by one epoll loop.
double measure_throughput(uint16_t port, const std::string& line, int connections, std::chrono::milliseconds dur) {
  int ep = epoll_create1(0);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_to(port);
    fds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::string scratch;
  for (int fd : fds) round_trip(fd, line, scratch);  // binds each connection
  long done = 0;
  for (int fd : fds)
    if (write(fd, line.data(), line.size()) < 0) die("write");
  auto t0 = Clock::now(), end = t0 + dur;
  std::vector<epoll_event> events(static_cast<size_t>(connections));
  char buf[65536];
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), connections, 1000);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) die("read");
      long lines = std::count(buf, buf + r, '\n');
      done += lines;
      for (long k = 0; k < lines; ++k)
        if (write(fd, line.data(), line.size()) < 0) die("write");
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) close(fd);
  close(ep);
  return static_cast<double>(done) / secs;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  auto dir = std::filesystem::temp_directory_path() / ("bench-ping-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  Server echo = start_echo();
  Server daemon = start_daemon(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_rss = rss_kib(daemon.pid);

  const int iterations = 20000;
  Latency echo_rt = measure_round_trip(echo.port, ping, iterations);
  Latency daemon_rt = measure_round_trip(daemon.port, ping, iterations);
  const auto dur = std::chrono::milliseconds(2000);
  double echo_tp = measure_throughput(echo.port, ping, 64, dur);
  double daemon_tp = measure_throughput(daemon.port, ping, 64, dur);

  // 1,000 idle connections, each bound to the control channel by one ping.
  std::vector<int> idle;
  std::string scratch;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(daemon.port);
    round_trip(fd, ping, scratch);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long busy_rss = rss_kib(daemon.pid);
  for (int fd : idle) close(fd);

  std::printf("ping round trip, one connection (%d requests):\n", iterations);
  std::printf("  echo floor : mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", echo_rt.mean_us, echo_rt.p50_us,
              echo_rt.p99_us);
  std::printf("  daemon     : mean %7.1f us  p50 %7.1f us  p99 %7.1f us\n", daemon_rt.mean_us, daemon_rt.p50_us,
              daemon_rt.p99_us);
  std::printf("  ratio      : mean %.2fx  p50 %.2fx  (aim: within 1.5x)\n", daemon_rt.mean_us / echo_rt.mean_us,
              daemon_rt.p50_us / echo_rt.p50_us);
  std::printf("throughput, 64 connections, one request in flight each:\n");
  std::printf("  echo floor : %10.0f req/s\n", echo_tp);
  std::printf("  daemon     : %10.0f req/s\n", daemon_tp);
  std::printf("  ratio      : %.2fx of the floor\n", daemon_tp / echo_tp);
  std::printf("daemon resident memory:\n");
  std::printf("  idle                   : %6.1f MiB  (aim: under 10 MiB)\n", idle_rss / 1024.0);
  std::printf("  1,000 idle connections : %6.1f MiB  (%.1f KiB per connection)\n", busy_rss / 1024.0,
              (busy_rss - idle_rss) / 1000.0);

  stop(daemon);
  stop(echo);
  std::filesystem::remove_all(dir);
  return 0;
}
