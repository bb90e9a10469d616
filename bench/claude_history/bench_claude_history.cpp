// Claude session history speed against the tools a user would compare it
// with, in one run: 2,000 generated transcripts of about 500 MB in all (text,
// tool calls, tool results, pasted images, one large session), listed as
// `list_claude_sessions` lists them (with the listing's in-memory cache
// cleared in this process, then warm: unchanged files answered from that
// cache), a small project of 10 transcripts listed in that large Claude home
// (cache cleared), and the largest loaded as `load_claude_session` loads it,
// against `cat` and `wc -l` over the same bytes; the page cache is warm
// throughout. Then the daemon itself (VELTO_BENCH_DAEMON, else the one built
// beside this benchmark) loads the largest transcript over its socket, once
// and in sequences of loads, against `wc -l` of it in alternating rounds; the
// memory it keeps once idle after each sequence (resident and private) is
// compared with what it held before. Last, the first listing of a daemon
// process just started: nothing kept in memory.
// The reply text is written as the daemon writes it.
// The generated Claude home lives in a temporary folder removed at the end.

#include "claude_history/claude_home.hpp"
#include "daemon_client.hpp"
#include "claude_history/history_records.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/session_load.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ch = velto::claude_history;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string bench_iso(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// One transcript of about `target` bytes.
size_t bench_write_session(const fs::path& file, const std::string& cwd, const std::string& id, size_t target,
                           bool with_images, std::mt19937& rng) {
  std::ofstream out(file, std::ios::binary);
  std::string words = "the quick brown fox jumps over the lazy dog while the build runs and tests pass ";
  size_t written = 0;
  int64_t t = 1700000000 + static_cast<int64_t>(rng() % 10000000);
  int n = 0;
  auto emit = [&](const Json& j) {
    std::string line = j.dump();
    line.push_back('\n');
    out << line;
    written += line.size();
  };
  while (written < target) {
    ++n;
    t += 7;
    std::string text;
    size_t len = 200 + rng() % 1800;
    while (text.size() < len) text += words;
    const std::string uuid = id + "-" + std::to_string(n);
    switch (n % 6) {
      case 1:
        emit({{"type", "user"}, {"uuid", uuid}, {"sessionId", id}, {"cwd", cwd}, {"timestamp", bench_iso(t)},
              {"message", {{"role", "user"}, {"content", text}}}});
        break;
      case 2:
        emit({{"type", "assistant"}, {"uuid", uuid}, {"sessionId", id}, {"cwd", cwd}, {"timestamp", bench_iso(t)},
              {"message",
               {{"role", "assistant"},
                {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}},
                {"content", Json::array({{{"type", "thinking"}, {"thinking", text.substr(0, 300)}},
                                         {{"type", "text"}, {"text", text}},
                                         {{"type", "tool_use"}, {"id", "tu" + uuid}, {"name", "Bash"},
                                          {"input", {{"command", "ls -la"}, {"description", "list"}}}}})}}}});
        break;
      case 3:
        emit({{"type", "user"}, {"uuid", uuid}, {"sessionId", id}, {"cwd", cwd}, {"timestamp", bench_iso(t)},
              {"toolUseResult", {{"stdout", text}, {"stderr", ""}}},
              {"message", {{"role", "user"},
                           {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu" + uuid},
                                                     {"content", text}}})}}}});
        break;
      case 4:
        emit({{"type", "file-history-snapshot"}, {"messageId", uuid}, {"snapshot", {{"files", text.substr(0, 500)}}}});
        break;
      case 5:
        if (with_images && n % 120 == 35) {
          // A pasted screenshot, above the inline limit.
          std::string data(300000 + rng() % 100000, 'Q');
          emit({{"type", "user"}, {"uuid", uuid}, {"sessionId", id}, {"cwd", cwd}, {"timestamp", bench_iso(t)},
                {"message", {{"role", "user"},
                             {"content", Json::array({{{"type", "text"}, {"text", "see this"}},
                                                      {{"type", "image"},
                                                       {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                                                   {"data", data}}}}})}}}});
          break;
        }
        [[fallthrough]];
      default:
        emit({{"type", "assistant"}, {"uuid", uuid}, {"sessionId", id}, {"cwd", cwd}, {"timestamp", bench_iso(t)},
              {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
    }
  }
  return written;
}

double bench_seconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best of three runs.
double bench_best(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, bench_seconds(f));
  return best;
}

std::string bench_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// ------------------------------------------------------------------ the daemon as a process

std::optional<velto::bench::DaemonProcess> bench_start_daemon(const fs::path& root) {
  velto::bench::DaemonOptions o;
  o.who = "bench_claude_history";
  o.data_dir = root / "data";
  o.home = root;
  o.shell_dir = root;
  o.env = {{"CLAUDE_HOME", (root / "claude").string()}};
  return velto::bench::start_daemon(o);
}

std::string bench_list_request(const fs::path& workspace) {
  return Json{{"id", 3}, {"method", "list_claude_sessions"}, {"params", {{"workspacePath", workspace.string()}}}}.dump();
}

double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `a` and `b` timed in alternating order, `rounds` times: the seconds of each
// and the ratio a / b of each round.
struct BenchAlternated {
  std::vector<double> a, b, ratio;
};
BenchAlternated bench_alternate(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
  BenchAlternated out;
  auto time = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    double ta = 0, tb = 0;
    if (r % 2 == 0) {
      ta = time(a);
      tb = time(b);
    } else {
      tb = time(b);
      ta = time(a);
    }
    out.a.push_back(ta);
    out.b.push_back(tb);
    out.ratio.push_back(ta / tb);
  }
  return out;
}

// Resident memory (VmRSS) and its private anonymous part (RssAnon), in KiB.
struct BenchMemory {
  long rss = -1, anon = -1;
};

BenchMemory bench_memory(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  BenchMemory m;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) m.anon = std::atol(line.c_str() + 8);
  }
  return m;
}

// The daemon's memory once idle: read every 100 ms for 5 s after the last
// reply; `settled` when its private memory came within the aim of where it
// started and stayed there, and after how many seconds (else the 5 s).
struct BenchIdle {
  BenchMemory memory;
  bool settled = false;
  double seconds = 0;
};

constexpr long kBenchKeptAimKiB = 8 * 1024;

BenchIdle bench_settle(pid_t pid, const BenchMemory& before) {
  BenchIdle idle;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(5);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle.memory = bench_memory(pid);
    if (idle.memory.anon - before.anon >= kBenchKeptAimKiB) {
      idle.settled = false;
    } else if (!idle.settled) {
      idle.settled = true;
      idle.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (Clock::now() >= end) break;
  }
  if (!idle.settled) idle.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return idle;
}

// Sends one request line and reads its reply line; the reply's size.
size_t bench_call(int fd, const std::string& request) {
  const std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
  size_t got = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) return got;
    got += static_cast<size_t>(r);
    if (buf[static_cast<size_t>(r) - 1] == '\n') return got;
  }
}

}  // namespace

// Set when the listing keeps a cache, so that cold runs can start empty.
namespace velto::claude_history {
void clear_claude_listing_cache() __attribute__((weak));
}

int main() {
  char tmpl[] = "/tmp/velto-bench-claude-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path workspace = root / "workspace";
  const fs::path projects = root / "claude" / "projects";
  fs::create_directories(workspace);
  // The workspace's own project folder and 19 others of subfolders.
  std::mt19937 rng(42);
  size_t total = 0;
  fs::path largest;
  const char* sessions_env = std::getenv("VELTO_BENCH_CLAUDE_SESSIONS");
  const int kSessions = sessions_env ? std::max(1, std::atoi(sessions_env)) : 2000;
  std::printf("generating %d transcripts...\n", kSessions);
  for (int i = 0; i < kSessions; ++i) {
    const std::string sub = i % 20 == 0 ? "" : "-sub" + std::to_string(i % 20);
    const fs::path dir = projects / (ch::encode_claude_project_dir(workspace.string()) + sub);
    fs::create_directories(dir);
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    const size_t target = i == 0 ? (size_t(24) << 20) : 140000 + rng() % 40000;
    const fs::path file = dir / (id + ".jsonl");
    total += bench_write_session(file, (workspace / ("sub" + std::to_string(i % 20))).string(), id, target, i % 4 == 0, rng);
    if (i == 0) largest = file;
  }
  std::printf("generated %d files, %.1f MB; largest %.1f MB\n", kSessions, total / 1e6,
              fs::file_size(largest) / 1e6);

  // A small project of its own beside the large home: its folder holds 10
  // transcripts, every other folder belongs to other workspaces.
  const fs::path small_ws = root / "small";
  fs::create_directories(small_ws);
  const fs::path small_dir = projects / ch::encode_claude_project_dir(small_ws.string());
  fs::create_directories(small_dir);
  size_t small_total = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(200000000000 + i);
    small_total += bench_write_session(small_dir / (id + ".jsonl"), small_ws.string(), id, 140000 + rng() % 40000,
                                       false, rng);
  }
  std::printf("small project: 10 files, %.1f MB\n", small_total / 1e6);

  const std::string all_files = "find " + bench_quote(projects) + " -name '*.jsonl' -print0 | xargs -0 ";
  const std::string small_files = "find " + bench_quote(small_dir) + " -name '*.jsonl' -print0 | xargs -0 ";
  size_t listed = 0, listed_small = 0, loaded = 0;
  const ch::AttributionScope scope{{workspace, "claude-transcript-cwd"}};
  const ch::AttributionScope small_scope{{small_ws, "claude-transcript-cwd"}};
  auto clear_cache = [] {
    if (ch::clear_claude_listing_cache) ch::clear_claude_listing_cache();
  };
  auto list_run = [&] {
    auto r = ch::scan_claude_project_dirs(projects, workspace, scope, std::nullopt);
    listed = r ? r->size() : 0;
  };
  auto list_cold = [&] {
    clear_cache();
    list_run();
  };
  auto list_small_cold = [&] {
    clear_cache();
    auto r = ch::scan_claude_project_dirs(projects, small_ws, small_scope, std::nullopt);
    listed_small = r ? r->size() : 0;
  };
  // As the daemon answers: the reply's text written straight from the lines,
  // then handed over as a value and copied into a line.
  auto load_run = [&] {
    const std::string id = largest.stem().string();
    auto r = ch::load_claude_session_text(projects, workspace, id);
    if (r) {
      loaded = r->size();
      auto value = velto::json::written_value(std::move(*r));
      (void)velto::json::dump_compact(value).size();
    }
  };
  double t_records = 0, t_value = 0, t_text = 0;
  auto load_parts = [&] {
    const std::string id = largest.stem().string();
    auto t0 = Clock::now();
    auto r = ch::load_claude_session_text(projects, workspace, id);
    auto t1 = Clock::now();
    auto value = velto::json::written_value(std::move(*r));
    auto t2 = Clock::now();
    (void)velto::json::dump_compact(value).size();
    auto t3 = Clock::now();
    t_records = std::chrono::duration<double>(t1 - t0).count();
    t_value = std::chrono::duration<double>(t2 - t1).count();
    t_text = std::chrono::duration<double>(t3 - t2).count();
  };
  // Warm the page cache once.
  (void)std::system((all_files + "cat > /dev/null").c_str());

  const double t_list = bench_best(list_cold);
  list_run();
  const double t_list_warm = bench_best(list_run);
  const double t_cat_all = bench_best([&] { (void)std::system((all_files + "cat > /dev/null").c_str()); });
  const double t_wc_all = bench_best([&] { (void)std::system((all_files + "wc -l > /dev/null").c_str()); });
  const double t_small = bench_best(list_small_cold);
  const double t_wc_small = bench_best([&] { (void)std::system((small_files + "wc -l > /dev/null").c_str()); });
  const double t_load = bench_best(load_run);
  const double t_cat_one = bench_best([&] { (void)std::system(("cat " + bench_quote(largest) + " > /dev/null").c_str()); });
  const double t_wc_one = bench_best([&] { (void)std::system(("wc -l " + bench_quote(largest) + " > /dev/null").c_str()); });

  std::printf("\n%-44s %9s %9s %9s\n", "", "seconds", "vs cat", "vs wc -l");
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "list_claude_sessions (all, cache cleared)", t_list, t_list / t_cat_all,
              t_list / t_wc_all);
  std::printf("%-44s %9.4f %8.3fx %8.3fx\n", "list_claude_sessions (all, warm)", t_list_warm,
              t_list_warm / t_cat_all, t_list_warm / t_wc_all);
  std::printf("%-44s %9.3f\n", "cat (all files)", t_cat_all);
  std::printf("%-44s %9.3f\n", "wc -l (all files)", t_wc_all);
  std::printf("%-44s %9.4f %9s %8.2fx\n", "list_claude_sessions (small, cache cleared)", t_small, "",
              t_small / t_wc_small);
  std::printf("%-44s %9.4f\n", "wc -l (small project's files)", t_wc_small);
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "load_claude_session (largest, with reply)", t_load, t_load / t_cat_one,
              t_load / t_wc_one);
  load_parts();
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "  of which: reading into the reply's text", t_records, t_records / t_cat_one,
              t_records / t_wc_one);
  std::printf("%-44s %9.3f\n", "  of which: the reply's value", t_value);
  std::printf("%-44s %9.3f\n", "  of which: the reply's text", t_text);
  std::printf("%-44s %9.3f\n", "cat (largest)", t_cat_one);
  std::printf("%-44s %9.3f\n", "wc -l (largest)", t_wc_one);
  std::printf("(listed %zu sessions, %zu of the small project; loaded a reply of %zu bytes)\n", listed, listed_small, loaded);

  // The daemon as a process: loads over its socket, the memory it keeps once
  // idle after them, and listings over its socket (warm, and from a new
  // process).
  if (auto d = bench_start_daemon(root)) {
    int fd = velto::bench::connect_loopback(d->port, false);
    if (fd >= 0) {
      const std::string ping = R"({"id":1,"method":"ping"})";
      bench_call(fd, ping);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const BenchMemory before = bench_memory(d->pid);
      const std::string load = Json{{"id", 2},
                                    {"method", "load_claude_session"},
                                    {"params", {{"workspacePath", workspace.string()},
                                                {"sessionId", largest.stem().string()}}}}
                                   .dump();
      size_t reply = 0;
      // What loads leave behind once the daemon is idle again (a ping after
      // the last one, as a client that goes on using the connection): free
      // memory goes back to the system once no large reply has been written
      // for two seconds. Each sequence starts from an idle daemon; its first
      // load is timed, as a load after a pause.
      struct KeptRow {
        const char* label;
        int loads;
        int pause_ms;  // between loads
        BenchIdle idle;
      };
      KeptRow kept[] = {{"1 load", 1, 0, {}},
                        {"5 loads back to back", 5, 0, {}},
                        {"10 loads back to back", 10, 0, {}},
                        {"5 loads 3 s apart", 5, 3000, {}}};
      std::vector<double> after_pause;
      for (auto& row : kept) {
        for (int i = 0; i < row.loads; ++i) {
          if (i > 0 && row.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.pause_ms));
          const double t = bench_seconds([&] { reply = bench_call(fd, load); });
          if (i == 0) after_pause.push_back(t);
        }
        bench_call(fd, ping);
        row.idle = bench_settle(d->pid, before);
      }
      // Loads over the socket one after another, as a client that opens
      // sessions does, in alternating rounds with `wc -l` of the same file.
      const std::string wc = "wc -l " + bench_quote(largest) + " > /dev/null";
      auto [over_socket, wc_runs, ratios] =
          bench_alternate(7, [&] { reply = bench_call(fd, load); }, [&] { (void)std::system(wc.c_str()); });
      std::sort(ratios.begin(), ratios.end());
      std::printf("\n%-44s %9.3f %8s %7.2fx  (min %.2fx, max %.2fx; aim: at most 3x)\n",
                  "load_claude_session over the socket", bench_median(over_socket), "", bench_median(ratios),
                  ratios.front(), ratios.back());
      std::printf("%-44s %9.3f\n", "wc -l (largest), same rounds", bench_median(wc_runs));
      std::printf("%-44s %9.3f %8s %7.2fx  (median of %zu)\n", "  the first load after a pause", bench_median(after_pause),
                  "", bench_median(after_pause) / bench_median(wc_runs), after_pause.size());
      // The whole home listed over the socket, warm (its folders unchanged
      // since the last listing), in alternating rounds with `wc -l` of every
      // transcript.
      const std::string list = bench_list_request(workspace);
      bench_call(fd, list);
      const std::string wc_all_files = all_files + "wc -l > /dev/null";
      auto [listing, wc_all, list_ratios] =
          bench_alternate(9, [&] { bench_call(fd, list); }, [&] { (void)std::system(wc_all_files.c_str()); });
      std::sort(list_ratios.begin(), list_ratios.end());
      std::printf("%-44s %9.4f %8s %7.3fx  (min %.3fx, max %.3fx; aim: at most 0.05x)\n",
                  "list_claude_sessions over the socket, warm", bench_median(listing), "", bench_median(list_ratios),
                  list_ratios.front(), list_ratios.back());
      std::printf("%-44s %9.3f\n", "wc -l (all files), same rounds", bench_median(wc_all));

      std::printf("\n%-44s %9.1f MB  (private %.1f MB)\n", "daemon resident memory before the loads",
                  before.rss / 1024.0, before.anon / 1024.0);
      std::printf("kept once idle (reply %.1f MB; aim: private under 8 MB within a few seconds):\n", reply / 1e6);
      for (const auto& row : kept) {
        std::printf("  %-42s %+9.1f MB  (private %+.1f MB; %s %.1f s after the last reply)\n", row.label,
                    (row.idle.memory.rss - before.rss) / 1024.0, (row.idle.memory.anon - before.anon) / 1024.0,
                    row.idle.settled ? "settled" : "still above the aim", row.idle.seconds);
      }
    }
    if (fd >= 0) close(fd);
    velto::bench::stop_daemon(*d);
  }

  // The first listing of a daemon process just started (the page cache warm,
  // nothing kept in the process), best of three processes.
  {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
      auto d = bench_start_daemon(root);
      if (!d) break;
      const int fd = velto::bench::connect_loopback(d->port, false);
      if (fd >= 0) {
        bench_call(fd, R"({"id":1,"method":"ping"})");
        const std::string list = bench_list_request(workspace);
        best = std::min(best, bench_seconds([&] { bench_call(fd, list); }));
        close(fd);
      }
      velto::bench::stop_daemon(*d);
    }
    if (best < 1e9)
      std::printf("\n%-44s %9.3f %8.2fx %8.2fx\n", "list_claude_sessions, a new daemon's first", best, best / t_cat_all,
                  best / t_wc_all);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
