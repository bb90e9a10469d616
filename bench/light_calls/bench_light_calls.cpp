// Light calls beside heavy ones: the latency of "ping", "list_workspaces",
// "get_app_settings", "read_workspace_file" and "get_git_status" on one
// connection, alone and while N other connections list the session catalog
// (5,000 Claude sessions over 10 workspaces, pages of 50, each page carrying
// its workspace's diagnostics of every transcript it does not hold), as a
// ratio of their latency alone; beside the same ratio while N threads burn
// CPU (the control: what any load on the machine costs a light call). The
// aim is within 5x at the median. Phases alternate (alone, control, listing)
// for several rounds, so that load from elsewhere on the machine falls on all
// of them alike. The generated files live in a temporary folder, removed
// afterwards.
//
// BENCH_LIGHT_SESSIONS (5000), BENCH_LIGHT_WORKSPACES (10), BENCH_LIGHT_ROUNDS
// (3), BENCH_LIGHT_CALLS (100 per method and phase) and BENCH_LIGHT_LOADS
// ("1,4") change the sizes; VELTO_BENCH_DAEMON names another daemon build to
// measure (for before-and-after runs).

#include "daemon_client.hpp"
#include "workspaces/workspace_entry.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ws_store = velto::workspaces;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-light-token";

[[noreturn]] void lc_die(const std::string& what) {
  std::fprintf(stderr, "bench_light_calls: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int lc_env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string lc_encode(const std::string& path) {
  std::string out;
  for (unsigned char c : path) out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  return out;
}

void lc_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `sessions` Claude transcripts spread over `count` workspaces (a few turns
// each), a small git repository in the first, and the workspace list.
void lc_generate(const fs::path& root, int sessions, int count) {
  std::vector<ws_store::WorkspaceEntry> entries;
  for (int w = 0; w < count; ++w) {
    ws_store::WorkspaceEntry e;
    e.id = "w" + std::to_string(w);
    e.name = "workspace " + std::to_string(w);
    e.path = (root / "ws" / e.id).string();
    fs::create_directories(e.path);
    entries.push_back(e);
  }
  const std::string body(400, 'b');
  for (int i = 0; i < sessions; ++i) {
    const auto& ws = entries[static_cast<size_t>(i % count)].path;
    const std::string id = "s" + std::to_string(100000 + i);
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:%02d:%02dZ", 1 + i / 2000 % 12, 1 + i / 80 % 25, i / 60 % 24,
                  i % 60, i % 60);
    std::string text;
    for (int t = 0; t < 4; ++t)
      text += Json{{"type", t % 2 ? "assistant" : "user"}, {"uuid", id + std::to_string(t)}, {"timestamp", ts},
                   {"cwd", ws}, {"sessionId", id},
                   {"message", {{"role", t % 2 ? "assistant" : "user"}, {"content", "turn " + body}}}}
                  .dump() +
              "\n";
    lc_write(root / "home/.claude/projects" / lc_encode(ws) / (id + ".jsonl"), text);
  }
  const std::string repo = entries.front().path;
  lc_write(fs::path(repo) / "README.md", std::string(4000, 'r') + "\n");
  lc_write(fs::path(repo) / "src/main.c", "int main(void) { return 0; }\n");
  const std::string git = "git -C '" + repo + "' -c user.name=bench -c user.email=bench@localhost ";
  if (std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()) != 0)
    lc_die("git init");
  lc_write(fs::path(repo) / "src/main.c", "int main(void) { return 1; }\n");
  if (!ws_store::write_workspaces(root / "data" / "workspaces.json", entries)) lc_die("workspaces.json");
}

velto::bench::DaemonProcess lc_start_daemon(const fs::path& root) {
  const std::string home = (root / "home").string();
  velto::bench::DaemonOptions o;
  o.who = "bench_light_calls";
  o.data_dir = root / "data";
  o.home = home;
  o.shell_dir = root;
  // No OpenCode command line: its source counts nothing.
  o.env = {{"CLAUDE_HOME", home + "/.claude"},
           {"CODEX_HOME", home + "/.codex"},
           {"GEMINI_CLI_HOME", home + "/gemini"},
           {"PATH", "/usr/bin:/bin"}};
  o.token = kToken;
  auto d = velto::bench::start_daemon(o);
  if (!d) std::exit(1);
  return *d;
}

// One authenticated connection that sends a request and reads its reply line.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = velto::bench::connect_loopback(port);
    if (fd_ < 0) lc_die("connect");
    call(std::string("{\"id\":0,\"method\":\"auth\",\"params\":{\"token\":\"") + kToken + "\"}}\n");
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Sends `line` (with its line feed) and returns the reply's size.
  size_t call(const std::string& line) {
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) lc_die("write");
    size_t size = 0;
    char buf[65536];
    for (;;) {
      ssize_t r = read(fd_, buf, sizeof buf);
      if (r <= 0) lc_die("read");
      size += static_cast<size_t>(r);
      if (std::memchr(buf, '\n', static_cast<size_t>(r))) return size;
    }
  }

 private:
  int fd_ = -1;
};

double lc_percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct LightCall {
  std::string name;
  std::string line;
};

// Each light call `calls` times, interleaved; microseconds per call by name.
void lc_measure(Conn& c, const std::vector<LightCall>& light, int calls, std::map<std::string, std::vector<double>>& out) {
  for (int i = 0; i < calls; ++i)
    for (const auto& l : light) {
      const auto t0 = Clock::now();
      c.call(l.line);
      out[l.name].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

// Load that runs until `stop`: connections listing catalog pages, or threads
// burning CPU.
class Load {
 public:
  Load(int n, bool listing, uint16_t port, int workspaces) {
    for (int t = 0; t < n; ++t)
      threads_.emplace_back([this, t, listing, port, workspaces] {
        if (!listing) {
          volatile uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed))
            for (int k = 0; k < 100000; ++k) x = x + static_cast<uint64_t>(k);
          return;
        }
        Conn c(port);
        for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
          const int w = (t + i) % workspaces;
          const int page = i / workspaces % 4;
          Json params = {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}};
          if (page > 0) params["cursor"] = "offset:" + std::to_string(page * 50);
          bytes_ += c.call(Json{{"id", i + 1}, {"method", "list_workspace_sessions"}, {"params", params}}.dump() + "\n");
          ++pages_;
        }
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint64_t pages() const { return pages_.load(); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pages_{0}, bytes_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const int sessions = std::max(10, lc_env_int("BENCH_LIGHT_SESSIONS", 5000));
  const int workspaces = std::max(2, lc_env_int("BENCH_LIGHT_WORKSPACES", 10));
  const int rounds = std::max(1, lc_env_int("BENCH_LIGHT_ROUNDS", 3));
  const int calls = std::max(10, lc_env_int("BENCH_LIGHT_CALLS", 100));
  std::vector<int> loads;
  {
    const char* v = std::getenv("BENCH_LIGHT_LOADS");
    std::string text = v && *v ? v : "1,4";
    for (size_t at = 0; at < text.size();) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      if (int n = std::atoi(text.substr(at, comma - at).c_str()); n > 0) loads.push_back(n);
      at = comma + 1;
    }
  }

  const fs::path root = fs::temp_directory_path() / ("bench-light-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::printf("generating %d Claude sessions over %d workspaces...\n", sessions, workspaces);
  std::fflush(stdout);
  lc_generate(root, sessions, workspaces);
  const auto daemon = lc_start_daemon(root);

  const std::vector<LightCall> light = {
      {"ping", R"({"id":1,"method":"ping"})" "\n"},
      {"list_workspaces", R"({"id":2,"method":"list_workspaces","params":{}})" "\n"},
      {"get_app_settings", R"({"id":3,"method":"get_app_settings","params":{}})" "\n"},
      {"read_workspace_file", R"({"id":4,"method":"read_workspace_file","params":{"workspaceId":"w0","path":"README.md"}})" "\n"},
      {"get_git_status", R"({"id":5,"method":"get_git_status","params":{"workspaceId":"w0"}})" "\n"},
  };
  Conn light_conn(daemon.port);
  size_t page_bytes = 0;
  {
    // Every workspace's pages once: the scans are warm when timing starts.
    Conn warm(daemon.port);
    for (int w = 0; w < workspaces; ++w)
      for (int page = 0; page < 4; ++page) {
        Json params = {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}};
        if (page > 0) params["cursor"] = "offset:" + std::to_string(page * 50);
        page_bytes = warm.call(Json{{"id", 1}, {"method", "list_workspace_sessions"}, {"params", params}}.dump() + "\n");
      }
    std::map<std::string, std::vector<double>> ignored;
    lc_measure(light_conn, light, 20, ignored);
  }
  std::printf("a page of 50 is %.2f MB\n", static_cast<double>(page_bytes) / 1e6);

  // name -> phase -> latencies
  std::map<std::string, std::map<std::string, std::vector<double>>> by_phase;
  std::map<std::string, uint64_t> pages_listed;
  std::map<std::string, double> seconds;
  auto phase = [&](const std::string& name, int n, bool listing) {
    std::map<std::string, std::vector<double>> out;
    const auto t0 = Clock::now();
    uint64_t pages = 0;
    {
      std::optional<Load> load;
      if (n > 0) load.emplace(n, listing, daemon.port, workspaces);
      lc_measure(light_conn, light, calls, out);
      if (load) pages = load->pages();
    }
    seconds[name] += std::chrono::duration<double>(Clock::now() - t0).count();
    pages_listed[name] += pages;
    for (auto& [method, v] : out) {
      auto& all = by_phase[method][name];
      all.insert(all.end(), v.begin(), v.end());
    }
  };
  std::vector<std::string> phases{"alone"};
  for (int n : loads) {
    phases.push_back("cpu x" + std::to_string(n));
    phases.push_back("listing x" + std::to_string(n));
  }
  for (int r = 0; r < rounds; ++r) {
    phase("alone", 0, false);
    for (int n : loads) {
      phase("cpu x" + std::to_string(n), n, false);
      phase("listing x" + std::to_string(n), n, true);
    }
  }

  std::printf("light calls on one connection, %d rounds of %d calls per method and phase;\n", rounds, calls);
  std::printf("ratio = latency under load / latency alone (median, p99); aim: listing within 5x at the median\n");
  std::printf("%-20s %18s", "method", "alone med/p99 us");
  for (size_t p = 1; p < phases.size(); ++p) std::printf(" %17s", phases[p].c_str());
  std::printf("\n");
  for (const auto& l : light) {
    const auto& per = by_phase[l.name];
    const double a50 = lc_percentile(per.at("alone"), 0.5), a99 = lc_percentile(per.at("alone"), 0.99);
    std::printf("%-20s %8.0f /%8.0f", l.name.c_str(), a50, a99);
    for (size_t p = 1; p < phases.size(); ++p) {
      const auto& v = per.at(phases[p]);
      std::printf("   %6.2fx /%6.2fx", lc_percentile(v, 0.5) / a50, lc_percentile(v, 0.99) / a99);
    }
    std::printf("\n");
  }
  for (int n : loads) {
    const std::string name = "listing x" + std::to_string(n);
    std::printf("%s: %.1f pages/s listed beside the light calls\n", name.c_str(),
                static_cast<double>(pages_listed[name]) / std::max(seconds[name], 1e-9));
  }

  velto::bench::stop_daemon(daemon);
  fs::remove_all(root);
  return 0;
}
