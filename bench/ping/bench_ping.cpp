// The daemon's "ping" against minimal loopback line echoes: the round trip of
// one connection (median and p99) against a blocking echo (one thread per
// connection, blocking read and write: the floor for one connection), the
// throughput of 64 connections driven by a client of several threads against
// a single-threaded epoll echo (the daemon's runtime is one thread by design),
// and the daemon's memory idle and with 1,000 idle authenticated connections,
// as resident memory (VmRSS) and as private anonymous memory (RssAnon: what
// the daemon itself holds, without the shared library and program pages).
// The servers are measured in alternating rounds from the same client, so
// load from elsewhere on the machine falls on both alike.

#include "daemon_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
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
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Given to the daemon at start and sent by every client. It is pasted into the JSON request as it
// is, so it must not contain characters that need escaping.
constexpr const char* kToken = "bench-ping-token";

// Prints the text for errno, so it has to be called right after the failing call, before anything
// else can overwrite it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_ping: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Without this, Nagle's algorithm may hold a small write back until earlier data is acknowledged,
// and the round trips would measure that delay.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ------------------------------------------------------------------ the floor (child process)

// A minimal line echo: one thread per connection, blocking read, then one
// blocking write of every complete line received.
void* echo_connection(void* arg) {
  // The descriptor travels in the pointer value itself, so there is no allocation to free. This
  // thread owns it and closes it on every way out.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char buf[8192];
  // Bytes at the start of `buf` not echoed yet. It must be below the buffer size at each read: a
  // read of zero bytes returns 0 and would look like a closed connection.
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, buf + have, sizeof buf - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    // Walks back to just past the last line feed. With "ab\ncd" in the buffer `have` is 5 and
    // `end` becomes 3, so "ab\n" goes out and "cd" waits for the rest of its line.
    size_t end = have;
    while (end > 0 && buf[end - 1] != '\n') --end;
    if (end == 0 && have == sizeof buf) end = have;  // a line longer than the buffer: pass it on
    size_t off = 0;
    while (off < end) {
      ssize_t w = write(fd, buf + off, end - off);
      if (w <= 0) {
        close(fd);
        return nullptr;
      }
      off += static_cast<size_t>(w);
    }
    // The ranges can overlap, hence memmove. In the example above "cd" moves to the front and
    // `have` drops to 2.
    std::memmove(buf, buf + end, have - end);
    have -= end;
  }
  close(fd);
  return nullptr;
}

[[noreturn]] void run_echo_server(int listen_fd) {
  for (;;) {
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    set_nodelay(c);
    pthread_t t;
    // Nobody joins these threads, so each is detached to free its resources when it ends. If no
    // thread could be started, the connection is closed here, as it has no other owner.
    if (pthread_create(&t, nullptr, echo_connection, reinterpret_cast<void*>(static_cast<intptr_t>(c))) == 0)
      pthread_detach(t);
    else
      close(c);
  }
}

// A minimal single-threaded event-loop line echo: one epoll loop, every
// complete line received written back at once.
[[noreturn]] void run_event_loop_echo(int listen_fd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev);
  // The unfinished last line of each connection, indexed by its descriptor.
  std::vector<std::string> partial(1024);
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == listen_fd) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        set_nodelay(c);
        // Doubling keeps the index in range: descriptor 1024 grows the table to 2,048 entries.
        if (static_cast<size_t>(c) >= partial.size()) partial.resize(static_cast<size_t>(c) * 2);
        // Descriptor numbers are reused, so text left by an earlier connection would otherwise be
        // put in front of this one's first line.
        partial[static_cast<size_t>(c)].clear();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        continue;
      }
      // One read per event is enough: the epoll set is level-triggered, so unread bytes make the
      // next epoll_wait report the socket again.
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        continue;
      }
      std::string& p = partial[static_cast<size_t>(fd)];
      const char* last_nl = static_cast<const char*>(memrchr(buf, '\n', static_cast<size_t>(r)));
      if (!last_nl) {
        p.append(buf, static_cast<size_t>(r));
        continue;
      }
      const size_t upto = static_cast<size_t>(last_nl - buf) + 1;
      std::string out;
      const char* data = buf;
      size_t len = upto;
      // A saved beginning goes in front of the new bytes: with "pi" saved and "ng\nx" read,
      // "ping\n" is sent and "x" is kept. With nothing saved, the reply is written straight from
      // `buf` without a copy.
      if (!p.empty()) {
        out = std::move(p);
        out.append(buf, upto);
        data = out.data();
        len = out.size();
      }
      size_t off = 0;
      // The sockets are blocking, so a client that does not read its replies holds up the whole
      // loop here.
      while (off < len) {
        ssize_t w = write(fd, data + off, len - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      // Also gives `p` a definite value again after the move above; it becomes empty when the data
      // ended with a line feed.
      p.assign(buf + upto, static_cast<size_t>(r) - upto);
    }
  }
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
};

Server start_echo(bool event_loop = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one, which getsockname then reads back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) die("echo bind");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Server s;
  s.port = ntohs(sa.sin_port);
  // The socket is already listening, so clients may connect at once and wait in the backlog until
  // the child accepts. The fork happens before this process starts any thread.
  s.pid = fork();
  if (s.pid == 0) {
    // Neither server function returns, so the child never goes on into the parent's code below.
    if (event_loop) run_event_loop_echo(fd);
    run_echo_server(fd);
  }
  close(fd);
  return s;
}

// ------------------------------------------------------------------ daemon (child process)

Server start_daemon(const std::filesystem::path& dir) {
  velto::bench::DaemonOptions o;
  o.who = "bench_ping";
  o.data_dir = dir / "data";
  o.home = dir;
  o.shell_dir = dir;
  o.token = kToken;
  const auto d = velto::bench::start_daemon(o);
  if (!d) std::exit(1);
  return {d->pid, d->port};
}

// SIGKILL gives the process no chance to clean up; waiting afterwards reaps it so that no zombie
// remains.
void stop(const Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

// A "Name:  123 kB" line of /proc/<pid>/status, in KiB.
long status_kib(pid_t pid, const std::string& name) {
  // Matches the name with its colon at the start of a line; atol then skips the blanks and stops
  // before the unit, so "VmRSS:  5120 kB" gives 5120. Returns -1 if the file or the line is not
  // there.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = name + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

struct Memory {
  long rss = -1, anon = -1;
};

Memory memory_of(pid_t pid) { return {status_kib(pid, "VmRSS"), status_kib(pid, "RssAnon")}; }

// ------------------------------------------------------------------ clients

int connect_to(uint16_t port) {
  const int fd = velto::bench::connect_loopback(port);
  if (fd < 0) die("connect");
  return fd;
}

// Sends one line and reads until a newline arrives.
void round_trip(int fd, const std::string& line, std::string& scratch) {
  // Allows for just one request in flight: it returns at the first piece holding a line feed, and
  // anything after that in the same piece is dropped. `scratch` collects the earlier pieces of a
  // reply that arrives in several reads.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) die("read");
    if (std::memchr(buf, '\n', static_cast<size_t>(r))) return;
    scratch.append(buf, static_cast<size_t>(r));
  }
}

// `n` round trips on an open connection, in microseconds each.
void measure_round_trips(int fd, const std::string& line, int n, std::vector<double>& out) {
  std::string scratch;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    round_trip(fd, line, scratch);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Takes a copy, so the caller's order survives the sort. The rank is rounded to the nearest
// element: of 5 values, 0.5 picks index 2, while 0 and 1 pick the smallest and the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Connects and authenticates (the echoes just echo the line back).
int connect_authenticated(uint16_t port) {
  const int fd = connect_to(port);
  std::string scratch;
  // Waits for the reply to the auth request, so that it cannot be taken for the answer to the
  // first ping. Its content is not examined.
  round_trip(fd, std::string("{\"id\":0,\"method\":\"auth\",\"params\":{\"token\":\"") + kToken + "\"}}\n",
             scratch);
  return fd;
}

// `connections` connections, each with one request in flight, driven by
// `threads` client threads with an epoll loop each; requests per second.
double measure_throughput(uint16_t port, const std::string& line, int connections, int threads,
                          std::chrono::milliseconds dur) {
  std::vector<std::vector<int>> shares(static_cast<size_t>(threads));
  // Deals the connections out in turn: 64 over 3 threads gives 22, 21 and 21. All of them are open
  // and authenticated before any worker starts its clock.
  for (int i = 0; i < connections; ++i) shares[static_cast<size_t>(i % threads)].push_back(connect_authenticated(port));
  // Each worker writes only its own slot, and the slots are read after the join, so no lock is
  // needed.
  std::vector<long> done(static_cast<size_t>(threads), 0);
  std::vector<double> secs(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const auto& fds = shares[static_cast<size_t>(t)];
      int ep = epoll_create1(0);
      for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        // Puts the first request of each connection in flight; from then on a new one is sent only
        // for a reply received.
        if (write(fd, line.data(), line.size()) < 0) die("write");
      }
      long count = 0;
      auto t0 = Clock::now(), end = t0 + dur;
      // One more than needed, because epoll_wait rejects a size of 0, which a thread without
      // connections would pass.
      std::vector<epoll_event> events(fds.size() + 1);
      char buf[65536];
      while (Clock::now() < end) {
        // The timeout brings the loop back to its clock check even when no reply arrives.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
          int fd = events[static_cast<size_t>(i)].data.fd;
          ssize_t r = read(fd, buf, sizeof buf);
          if (r <= 0) die("read");
          // Each line feed is one finished request and is answered with one new request, which
          // keeps a single one in flight per connection. A piece without a line feed counts
          // nothing and sends nothing.
          long lines = std::count(buf, buf + r, '\n');
          count += lines;
          for (long k = 0; k < lines; ++k)
            if (write(fd, line.data(), line.size()) < 0) die("write");
        }
      }
      // Uses the time really spent, since the last wait can run past `dur`.
      secs[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - t0).count();
      done[static_cast<size_t>(t)] = count;
      close(ep);
    });
  }
  for (auto& w : workers) w.join();
  for (auto& share : shares)
    for (int fd : share) close(fd);
  double total = 0;
  // Adds up the rates of the threads, each over its own time: three threads at 20,000 requests per
  // second make 60,000.
  for (size_t t = 0; t < done.size(); ++t) total += static_cast<double>(done[t]) / secs[t];
  return total;
}

}  // namespace

// An unset or empty variable gives the fallback. Text that is not a number becomes 0, which the
// callers raise to their minimum.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int main() {
  // Writing to a closed connection now fails with an error the code can handle instead of ending
  // the process. Set before the forks, so the echo servers inherit it.
  signal(SIGPIPE, SIG_IGN);
  // Raises the soft limit on open files to the hard one, as the 1,000 idle connections come close
  // to a common soft limit of 1,024. Done before the servers start, because child processes
  // inherit it.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  auto dir = std::filesystem::temp_directory_path() / ("bench-ping-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  Server echo = start_echo();
  Server loop_echo = start_echo(true);
  Server daemon = start_daemon(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken before any client connects, as the baseline for the memory growth reported at the end.
  const Memory idle = memory_of(daemon.pid);

  // Round trips: alternating rounds on one connection to each server.
  const int rounds = std::max(1, env_int("BENCH_PING_ROUNDS", 10));
  const int per_round = std::max(100, env_int("BENCH_PING_REQUESTS", 3000));
  const int echo_fd = connect_authenticated(echo.port), daemon_fd = connect_authenticated(daemon.port);
  std::vector<double> echo_us, daemon_us, round_ratios;
  {
    // These timings are thrown away; they only get both servers and connections past their first,
    // slower requests.
    std::vector<double> warm;
    measure_round_trips(echo_fd, ping, 2000, warm);
    measure_round_trips(daemon_fd, ping, 2000, warm);
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> e, d;
    // The server that goes first changes every round, so a drift in machine load does not favour
    // one of them.
    if (r % 2 == 0) {
      measure_round_trips(echo_fd, ping, per_round, e);
      measure_round_trips(daemon_fd, ping, per_round, d);
    } else {
      measure_round_trips(daemon_fd, ping, per_round, d);
      measure_round_trips(echo_fd, ping, per_round, e);
    }
    // Compares medians from the same round, daemon over echo, so above 1 means the daemon is
    // slower.
    round_ratios.push_back(percentile(d, 0.5) / percentile(e, 0.5));
    echo_us.insert(echo_us.end(), e.begin(), e.end());
    daemon_us.insert(daemon_us.end(), d.begin(), d.end());
  }
  close(echo_fd);
  close(daemon_fd);

  // Throughput: alternating rounds of 64 connections, one request in flight
  // each, against the single-threaded event-loop echo.
  const auto dur = std::chrono::milliseconds(std::max(200, env_int("BENCH_PING_THROUGHPUT_MS", 1000)));
  const int client_threads = std::max(1, env_int("BENCH_PING_CLIENT_THREADS", 3));
  std::vector<double> echo_tp, daemon_tp, tp_ratios;
  for (int r = 0; r < 5; ++r) {
    double e = 0, d = 0;
    if (r % 2 == 0) {
      e = measure_throughput(loop_echo.port, ping, 64, client_threads, dur);
      d = measure_throughput(daemon.port, ping, 64, client_threads, dur);
    } else {
      d = measure_throughput(daemon.port, ping, 64, client_threads, dur);
      e = measure_throughput(loop_echo.port, ping, 64, client_threads, dur);
    }
    echo_tp.push_back(e);
    daemon_tp.push_back(d);
    // Here a higher value is better, the reverse of the latency ratios.
    tp_ratios.push_back(d / e);
  }

  // 1,000 idle connections, each authenticated on the control channel.
  std::vector<int> idle_fds;
  for (int i = 0; i < 1000; ++i) idle_fds.push_back(connect_authenticated(daemon.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Has to be read while the connections are still open, so they are closed only afterwards.
  const Memory busy = memory_of(daemon.pid);
  for (int fd : idle_fds) close(fd);

  const double e50 = percentile(echo_us, 0.5), e99 = percentile(echo_us, 0.99);
  const double d50 = percentile(daemon_us, 0.5), d99 = percentile(daemon_us, 0.99);
  std::printf("ping round trip, one connection (%d alternating rounds of %d requests):\n", rounds, per_round);
  std::printf("  blocking echo floor : median %7.1f us  p99 %7.1f us\n", e50, e99);
  std::printf("  daemon              : median %7.1f us  p99 %7.1f us\n", d50, d99);
  std::printf("  ratio               : median %.2fx (aim: at most 1.2x)  p99 %.2fx (aim: at most 2x)\n", d50 / e50,
              d99 / e99);
  std::printf("  median ratio per round: min %.2fx  median %.2fx  max %.2fx\n", percentile(round_ratios, 0),
              percentile(round_ratios, 0.5), percentile(round_ratios, 1));
  const double etp = percentile(echo_tp, 0.5), dtp = percentile(daemon_tp, 0.5);
  std::printf("throughput, 64 connections, one request in flight each, %d client threads (5 alternating rounds):\n",
              client_threads);
  std::printf("  event-loop echo     : %10.0f req/s (median)\n", etp);
  std::printf("  daemon              : %10.0f req/s (median)\n", dtp);
  std::printf("  ratio               : median %.2fx of the echo (min %.2fx, max %.2fx)  (aim: at least 0.8x)\n",
              percentile(tp_ratios, 0.5), percentile(tp_ratios, 0), percentile(tp_ratios, 1));
  std::printf("daemon memory (VmRSS resident; RssAnon private anonymous):\n");
  std::printf("  idle                   : VmRSS %6.1f MiB  RssAnon %5.1f MiB  (aim: RssAnon under 2 MiB)\n",
              idle.rss / 1024.0, idle.anon / 1024.0);
  // Growth in private memory spread over the 1,000 connections: from 1,536 to 9,536 KiB would be
  // 8.0 KiB each. It includes whatever the daemon kept from the timed rounds, since the baseline
  // dates from before them.
  std::printf("  1,000 idle connections : VmRSS %6.1f MiB  RssAnon %5.1f MiB  (%.1f KiB private per connection)"
              "  (aim: RssAnon under 10 MiB)\n",
              busy.rss / 1024.0, busy.anon / 1024.0, (busy.anon - idle.anon) / 1000.0);

  // The daemon is stopped before its data folder is removed, so it cannot write there during the
  // removal.
  stop(daemon);
  stop(echo);
  stop(loop_echo);
  std::filesystem::remove_all(dir);
  return 0;
}
