// The daemon's memory and cost over a large session history, in two sizes:
//   - the default: 10 workspaces holding 3,000 Claude transcripts (three of
//     them 20 MB), 3,000 Codex rollouts (300 archived, 150 forks) and 2,000
//     Gemini chats;
//   - `large`: 25 workspaces holding 8,000 Claude sessions (five transcripts
//     of 20 MB, 1,200 subagent transcripts beside them), 7,000 Codex rollouts
//     (700 archived, 350 forks) and 5,000 Gemini chats.
// The history is written in the engines' own formats from captured files (the
// Codex rollouts here, the Claude transcript and Gemini chat of
// tests/fixtures) with fresh ids, times, folders and first messages (one in
// ten a long one). The built daemon runs as a child with that history as its
// home; the client pages the catalog as a desktop client does and reads, per
// step, the daemon's resident memory (VmRSS) and its peak so far (VmHWM), the bytes
// it read (`rchar` of /proc/<pid>/io) and the CPU time it used.
// The default size:
//   - the first page of `list_workspace_sessions` in each workspace;
//   - `list_global_codex_sessions` walked 500 a page, then 50 a page (its
//     first 40 pages), then once as one answer of every entry;
//   - every workspace's list walked 50 a page; the peak, and 20 s after.
// `large`, on two daemons: the first lists the first page of each workspace
// (workspace 1, workspace 2, the other 23), then the global list's first five
// pages of 50; the second, started cold (a fresh data folder), lists the
// global list's first five pages of 50, then walks it 1,000 a page; the peak,
// and 20 s after. Then a third, started again over the first one's data
// folder, lists the global list's first page (what a restart reads).
// Each walk is checked: every entry once, none lost or repeated.
// VELTO_BENCH_DAEMON names another build to measure (before-and-after runs);
// `bench_catalog_memory <scale>` scales the default counts (1 = the figures
// above), `bench_catalog_memory large [scale]` the large ones.
// `huge [scale]`: 50 workspaces holding twice the large history (16,000
// Claude, 14,000 Codex and 10,000 Gemini sessions), the Claude transcripts
// grown so that the history comes to about 4.2 GB (users' size at that count;
// VELTO_BENCH_HISTORY_GB sets another), paged as a client pages it (see
// run_huge). `large` and `huge` then measure one change per engine (the next
// global first page's share of the cold one) and the peak with turns
// arriving while every workspace's first page is listed (one_change_shares).

#include "daemon_client.hpp"
#include "json_client.hpp"

#include <nlohmann/json.hpp>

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-catalog-memory-token";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_catalog_memory: %s\n", what.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) die("cannot read " + p.string());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A uuid-shaped id, distinct per engine and number.
std::string id_of(int engine, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-7%03x-8%03x-%012x", 0x01a30000 + n, engine, n % 4096, n / 4096 % 4096,
                static_cast<unsigned>(n) * 2654435761u);
  return buf;
}

// Session n's day and hour: spread over a year, a few sessions an hour.
struct Stamp {
  int month, day, hour, minute;
};
Stamp stamp_of(int n) { return {1 + n / 700 % 12, 1 + n / 24 % 28, n % 24, n * 7 % 60}; }
std::string date_text(const Stamp& s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:", s.month, s.day, s.hour);
  return buf;
}

// The user's first words: one session in ten writes a long one.
std::string first_words(int engine, int n) {
  std::string text = "task " + std::to_string(engine) + "-" + std::to_string(n) + " in the catalog";
  if (n % 10 == 0) {
    text += ":";
    while (text.size() < 6000) text += " please look at every module and explain it in detail";
  }
  return text;
}

std::string json_text(const std::string& s) {
  const std::string quoted = Json(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}

struct Templates {
  std::string codex, codex_fork, claude, gemini;
};

struct Counts {
  int claude = 3000, claude_large = 3, claude_subagents = 0, codex = 3000, codex_archived = 300, codex_forks = 150,
      gemini = 2000, workspaces = 10;
  // When set, every Claude transcript but the large ones is grown by repeating
  // its turns so that the history comes to about this many bytes.
  double history_bytes = 0;
};

Counts large_counts() { return {8000, 5, 1200, 7000, 700, 350, 5000, 25}; }

// Twice `large`, over twice the workspaces: the same history per session.
// Its history comes to about 4.2 GB, the size users' histories have at that
// count (the Claude transcripts grown to it).
Counts huge_counts() { return {16000, 10, 2400, 14000, 1400, 700, 10000, 50, 4.2e9}; }

// The Claude transcript made about `bytes` long by repeating its turns.
std::string grow_claude(const std::string& transcript, size_t bytes) {
  std::vector<std::string> turns;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"type\":\"user\"") != std::string::npos || line.find("\"type\":\"assistant\"") != std::string::npos)
      turns.push_back(line);
  std::string out = transcript;
  for (int round = 0; out.size() < bytes && !turns.empty(); ++round)
    for (std::string line : turns) {
      replace_all(line, "\"uuid\":\"", "\"uuid\":\"r" + std::to_string(round) + "-");
      replace_all(line, "\"parentUuid\":\"", "\"parentUuid\":\"r" + std::to_string(round) + "-");
      out += line + "\n";
    }
  return out;
}

// A workspace's record in workspaces.json.
Json workspace_json(const fs::path& folder, int w) {
  return {{"id", "w" + std::to_string(w)},
          {"name", "ws" + std::to_string(w)},
          {"path", folder.string()},
          {"settings", Json::object()}};
}

void generate(const fs::path& root, const Templates& t, const Counts& c, std::vector<fs::path>& folders) {
  const fs::path home = root / "home";
  Json workspaces = Json::array();
  Json projects = Json::object();
  for (int w = 0; w < c.workspaces; ++w) {
    folders.push_back(root / ("ws" + std::to_string(w)));
    fs::create_directories(folders.back());
    workspaces.push_back(workspace_json(folders.back(), w));
    projects[folders.back().string()] = "ws" + std::to_string(w);
  }
  write_file(root / "data/workspaces.json", workspaces.dump());
  write_file(home / ".gemini/projects.json", Json{{"projects", projects}}.dump());

  // Codex: the first rollouts are archived, the last ones forks of earlier ones.
  const std::string codex_source_id = "01a27792-d66a-7242-9adb-0f5172cc8180";
  const std::string codex_fork_id = "01a27792-e3d0-7141-8290-ad02b62a9d3a";
  for (int n = 0; n < c.codex; ++n) {
    const fs::path& ws = folders[static_cast<size_t>(n % c.workspaces)];
    const Stamp s = stamp_of(n);
    const std::string id = id_of(1, n);
    const bool fork = n >= c.codex - c.codex_forks;
    std::string text = fork ? t.codex_fork : t.codex;
    replace_all(text, fork ? codex_fork_id : codex_source_id, id);
    if (fork) replace_all(text, codex_source_id, id_of(1, n - c.codex_forks));
    replace_all(text, "/WORK/codex/ws", ws.string());
    replace_all(text, "2026-12-15T02:", date_text(s));
    replace_all(text, "\"say hi\"", "\"" + json_text(first_words(1, n)) + "\"");
    char name[160];
    std::snprintf(name, sizeof name, "rollout-2026-%02d-%02dT%02d-%02d-00-%s.jsonl", s.month, s.day, s.hour, s.minute,
                  id.c_str());
    char day[32];
    std::snprintf(day, sizeof day, "2026/%02d/%02d", s.month, s.day);
    write_file(n < c.codex_archived ? home / ".codex/archived_sessions" / name : home / ".codex/sessions" / day / name,
               text);
  }
  // Claude: one folder per workspace, as the command line names it.
  auto project_folder = [](const fs::path& ws) {
    std::string out;
    for (unsigned char ch : ws.string()) out.push_back(std::isalnum(ch) ? static_cast<char>(ch) : '-');
    return out;
  };
  const std::string claude_large = c.claude_large ? grow_claude(t.claude, size_t{20} << 20) : std::string();
  // The size of each other transcript when the history is to reach a size:
  // what is left of it once the large ones, the rollouts and chats are counted.
  std::string claude_grown = t.claude;
  if (c.history_bytes > 0) {
    const double fixed = double(c.claude_large) * double(claude_large.size()) + double(c.codex) * double(t.codex.size()) +
                         double(c.gemini) * double(t.gemini.size());
    const double each = (c.history_bytes - fixed) / std::max(1, c.claude - c.claude_large + c.claude_subagents);
    if (each > double(t.claude.size())) claude_grown = grow_claude(t.claude, static_cast<size_t>(each));
  }
  for (int n = 0; n < c.claude; ++n) {
    const fs::path& ws = folders[static_cast<size_t>(n % c.workspaces)];
    const std::string id = id_of(2, n);
    std::string text = n < c.claude_large ? claude_large : claude_grown;
    replace_all(text, "16331e2f-1f74-4b0b-b847-fbbeb96f092b", id);
    replace_all(text, "/WORK/claude/ws", ws.string());
    replace_all(text, "-WORK-claude-ws", project_folder(ws));
    replace_all(text, "2026-12-15T02:", date_text(stamp_of(n)));
    replace_all(text, "\"say hi\"", "\"" + json_text(first_words(2, n)) + "\"");
    write_file(home / ".claude/projects" / project_folder(ws) / (id + ".jsonl"), text);
    // Every few sessions ran a subagent: its transcript and meta file in the
    // session's own folder.
    if (n % 5 == 1 && n >= c.claude_large && n / 5 < c.claude_subagents) {
      const fs::path sub = home / ".claude/projects" / project_folder(ws) / id / "subagents";
      const std::string agent = "a" + std::to_string(n) + "f00d";
      write_file(sub / ("agent-" + agent + ".jsonl"), text);
      write_file(sub / ("agent-" + agent + ".meta.json"),
                 Json{{"agentType", "general-purpose"}, {"description", "look at part " + std::to_string(n)}}.dump());
    }
  }
  // Gemini: a chat file per session in each workspace's project folder.
  for (int n = 0; n < c.gemini; ++n) {
    const int w = n % c.workspaces;
    const Stamp s = stamp_of(n);
    const std::string id = id_of(3, n);
    std::string text = t.gemini;
    replace_all(text, "ab780627-7f6d-4055-a38e-592f72a973da", id);
    replace_all(text, "/WORK/gemini/ws", folders[static_cast<size_t>(w)].string());
    replace_all(text, "2026-12-15T17:", date_text(s));
    replace_all(text, "\"say hi\"", "\"" + json_text(first_words(3, n)) + "\"");
    char name[96];
    std::snprintf(name, sizeof name, "session-2026-%02d-%02dT%02d-%02d-%.8s.jsonl", s.month, s.day, s.hour, s.minute,
                  id.c_str());
    write_file(home / ".gemini/tmp" / ("ws" + std::to_string(w)) / "chats" / name, text);
  }
}

// ------------------------------------------------------------------ the daemon

using Daemon = velto::bench::DaemonProcess;

Daemon start_daemon(const fs::path& root, const std::string& data = "data") {
  velto::bench::DaemonOptions o;
  o.who = "bench_catalog_memory";
  o.data_dir = root / data;
  o.home = root / "home";
  o.shell_dir = root;
  o.unset = {"CODEX_HOME", "CLAUDE_HOME", "GEMINI_CLI_HOME", "XDG_DATA_HOME", "LOCALAPPDATA"};
  o.token = kToken;
  const auto d = velto::bench::start_daemon(o);
  if (!d) std::exit(1);
  return *d;
}

// A "Name:  123 kB" line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  return -1;
}

// What the daemon read (`rchar`, bytes) and the CPU time it used (seconds) so far.
struct ProcCost {
  double read_bytes = 0;
  double cpu_seconds = 0;
};
ProcCost proc_cost(pid_t pid) {
  ProcCost c;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) c.read_bytes = std::atof(line.c_str() + 6);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::atof(field.c_str());
  c.cpu_seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return c;
}

// Prints one step: the memory after it, and what it read and used.
class Steps {
 public:
  explicit Steps(pid_t pid) : pid_(pid), last_(proc_cost(pid)), since_(Clock::now()) {}
  void report(const std::string& what) {
    const ProcCost now = proc_cost(pid_);
    std::printf("%-58s %7.1f MiB  peak %7.1f MiB  read %8.3f GB  cpu %6.2f s  wall %6.2f s\n", what.c_str(),
                status_mib(pid_, "VmRSS"), status_mib(pid_, "VmHWM"), (now.read_bytes - last_.read_bytes) / 1e9,
                now.cpu_seconds - last_.cpu_seconds, std::chrono::duration<double>(Clock::now() - since_).count());
    std::fflush(stdout);
    last_ = now;
    since_ = Clock::now();
  }
  // Starts the next step here, leaving out what came before.
  void restart() {
    last_ = proc_cost(pid_);
    since_ = Clock::now();
  }

 private:
  pid_t pid_;
  ProcCost last_;
  Clock::time_point since_;
};

// A connection of the catalog's client.
class Client : public velto::bench::JsonClient {
 public:
  explicit Client(uint16_t port) : JsonClient(port, kToken, "bench_catalog_memory") {}
};

// Walks a listing to its end (or `most_pages`); answers how many entries it
// listed, checking that none repeats.
size_t walk(Client& client, const std::string& method, Json params, int limit, int* pages,
            int most_pages = INT32_MAX) {
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  *pages = 0;
  do {
    params["limit"] = limit;
    if (cursor) params["cursor"] = *cursor;
    Json page = client.call(method, params);
    ++*pages;
    for (const auto& e : page["data"]) {
      const std::string key = e.value("workspaceId", "") + "/" + e.value("sessionId", "");
      if (!seen.insert(key).second) die(method + ": " + key + " listed twice");
    }
    cursor.reset();
    if (page.contains("nextCursor") && page["nextCursor"].is_string()) cursor = page["nextCursor"].get<std::string>();
  } while (cursor && *pages < most_pages);
  return seen.size();
}

// Waits 20 s after the last call, reading the memory every 5 s.
void settle(pid_t pid) {
  for (int s = 5; s <= 20; s += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("%2d s after the last call                          %7.1f MiB  (RssAnon %.1f MiB)\n", s,
                status_mib(pid, "VmRSS"), status_mib(pid, "RssAnon"));
    std::fflush(stdout);
  }
}

using velto::bench::stop_daemon;

void run_default(const fs::path& root, const Counts& counts) {
  const Daemon d = start_daemon(root);
  Client client(d.port);
  auto rss = [&] { return status_mib(d.pid, "VmRSS"); };
  std::printf("VmRSS at start                                  %7.1f MiB\n", rss());
  std::fflush(stdout);
  Steps steps(d.pid);

  for (int w = 0; w < counts.workspaces; ++w)
    client.call("list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}});
  steps.report("after the first page of each workspace");

  int pages = 0;
  size_t total = walk(client, "list_global_codex_sessions", Json::object(), 500, &pages);
  steps.report("after the global list, 500 a page (" + std::to_string(total) + " entries, " + std::to_string(pages) +
               " pages)");

  // 50 a page: each page lists the sources anew with a larger window, so the
  // walk is cut after kPagesOf50 pages (the memory a page leaves shows by then).
  constexpr int kPagesOf50 = 40;
  const double before50 = rss();
  const size_t total50 = walk(client, "list_global_codex_sessions", Json::object(), 50, &pages, kPagesOf50);
  if (total50 != std::min<size_t>(total, 50u * kPagesOf50))
    die("the walk of 50 a page listed " + std::to_string(total50) + " entries");
  const double after50 = rss();
  char what[120];
  std::snprintf(what, sizeof what, "after the global list, 50 a page (%d pages, %+.2f MiB a page)", pages,
                (after50 - before50) / pages);
  steps.report(what);

  Json all = client.call("list_global_codex_sessions", {{"limit", 9999}});
  if (all["data"].size() != total) die("one answer of every entry listed " + std::to_string(all["data"].size()));
  std::snprintf(what, sizeof what, "after one answer of every entry (%.1f MiB of JSON)", all.dump().size() / 1048576.0);
  steps.report(what);
  all = Json();

  // Each workspace's own listing walked too, as a client scrolls it.
  size_t workspace_total = 0;
  for (int w = 0; w < counts.workspaces; ++w)
    workspace_total +=
        walk(client, "list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}}, 50, &pages);
  steps.report("after every workspace's list, 50 a page (" + std::to_string(workspace_total) + ")");
  std::printf("peak (VmHWM)                                      %7.1f MiB\n", status_mib(d.pid, "VmHWM"));
  std::fflush(stdout);
  settle(d.pid);
  stop_daemon(d);
}

// The daemon's CPU seconds for one call of `step`.
template <class Step>
double cpu_of(pid_t pid, Step&& step) {
  const double before = proc_cost(pid).cpu_seconds;
  step();
  return proc_cost(pid).cpu_seconds - before;
}

// One change per engine, each after the listings settled on the one before:
// a turn appended to a Claude transcript, a line to a Codex rollout, a user
// message to a Gemini chat. For each, the next global first page's CPU as a
// share of the cold one's (aim: at most a tenth) and what every workspace's
// first page costs after it; and the same listings unchanged (aim: next to nothing).
void one_change_shares(pid_t pid, Client& client, const fs::path& root, int workspaces, double cold_page) {
  const fs::path home = root / "home";
  // The newest file of a kind in a folder tree (the first found when equal).
  auto first_file = [](const fs::path& dir, const std::string& suffix, const std::string& part) {
    fs::path found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().string().ends_with(suffix) &&
          e.path().string().find(part) != std::string::npos && e.path().string().find("subagents") == std::string::npos &&
          (found.empty() || e.path() < found))
        found = e.path();
    if (found.empty()) die("no " + suffix + " file under " + dir.string());
    return found;
  };
  auto last_line_with = [](const fs::path& file, const std::string& part) {
    std::istringstream in(read_file(file));
    std::string last;
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) last = line;
    if (last.empty()) die("no line with " + part + " in " + file.string());
    return last;
  };
  const fs::path claude = first_file(home / ".claude/projects", ".jsonl", "/");
  const fs::path codex = first_file(home / ".codex/sessions", ".jsonl", "rollout-");
  const fs::path gemini = first_file(home / ".gemini/tmp", ".jsonl", "/chats/");
  const std::string claude_turn = last_line_with(claude, "\"type\":\"assistant\"");
  const std::string codex_line = last_line_with(codex, "\"type\":\"event_msg\"");
  int n = 0;
  auto append = [](const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; };
  struct Change {
    std::string engine;
    std::function<void()> make;
  };
  std::vector<Change> changes = {
      {"claude", [&] {
         std::string line = claude_turn;
         replace_all(line, "\"uuid\":\"", "\"uuid\":\"changed" + std::to_string(++n) + "-");
         append(claude, line);
       }},
      {"codex", [&] { append(codex, codex_line); }},
      {"gemini", [&] {
         append(gemini, Json{{"id", "changed-" + std::to_string(++n)},
                             {"timestamp", "2026-12-31T23:59:00.000Z"},
                             {"type", "user"},
                             {"content", Json::array({Json{{"text", "one more question"}}})}}
                            .dump());
       }},
  };
  auto global_page = [&] { client.call("list_global_codex_sessions", {{"limit", 50}}); };
  auto workspace_pages = [&] {
    for (int w = 0; w < workspaces; ++w)
      client.call("list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}});
  };
  // Settled first: what the cold listings left is not counted to a change.
  global_page();
  workspace_pages();
  const double same_global = cpu_of(pid, global_page);
  const double same_pages = cpu_of(pid, workspace_pages);
  std::printf("unchanged: global first page cpu %.3f s (%.2f%% of the cold one), %d workspaces' first pages %.3f s\n",
              same_global, 100 * same_global / std::max(cold_page, 1e-9), workspaces, same_pages);
  for (auto& change : changes) {
    // A change the daemon is told of: it waits past the file system's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    change.make();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double page = cpu_of(pid, global_page);
    const double page_peak = status_mib(pid, "VmHWM");
    const double pages = cpu_of(pid, workspace_pages);
    std::printf("one %-6s change: next global first page cpu %.3f s = %5.2f%% of the cold one (aim <= 10%%); "
                "%d workspaces' first pages %.3f s; VmHWM %.1f MiB after the global page, then VmRSS %.1f MiB, "
                "VmHWM %.1f MiB\n",
                change.engine.c_str(), page, 100 * page / std::max(cold_page, 1e-9), workspaces, pages, page_peak,
                status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
    std::fflush(stdout);
  }
  // Turns arriving while every workspace's first page is listed: the peak.
  for (int round = 0; round < 5; ++round) {
    changes[0].make();
    changes[2].make();
    global_page();
    workspace_pages();
    std::printf("  round %d of turns arriving: VmRSS %.1f MiB, VmHWM %.1f MiB\n", round + 1, status_mib(pid, "VmRSS"),
                status_mib(pid, "VmHWM"));
  }
  std::printf("after 5 rounds of turns arriving, every workspace's first page and the global one listed each round: "
              "VmRSS %.1f MiB, peak (VmHWM) %.1f MiB (aim < 400 MB = 381.5 MiB)\n",
              status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
  std::fflush(stdout);
}

// The global list's first five pages of 50, each checked against the ones before.
double first_global_pages(pid_t pid, Client& client, Steps& steps) {
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  double first_cpu = 0;
  for (int page = 1; page <= 5; ++page) {
    Json params{{"limit", 50}};
    if (cursor) params["cursor"] = *cursor;
    const double before = proc_cost(pid).cpu_seconds;
    Json answer = client.call("list_global_codex_sessions", params);
    if (page == 1) first_cpu = proc_cost(pid).cpu_seconds - before;
    for (const auto& e : answer["data"])
      if (!seen.insert(e.value("workspaceId", "") + "/" + e.value("sessionId", "")).second)
        die("the global list repeated an entry on page " + std::to_string(page));
    steps.report("`list_global_codex_sessions` page " + std::to_string(page) + " of 50");
    cursor.reset();
    if (answer.contains("nextCursor") && answer["nextCursor"].is_string()) cursor = answer["nextCursor"].get<std::string>();
    if (!cursor) break;
  }
  return first_cpu;
}

void run_large(const fs::path& root, const Counts& counts) {
  {
    const Daemon d = start_daemon(root);
    Client client(d.port);
    std::printf("daemon 1: VmRSS at start %.1f MiB\n", status_mib(d.pid, "VmRSS"));
    Steps steps(d.pid);
    client.call("list_workspace_sessions", {{"workspaceId", "w0"}, {"limit", 50}});
    steps.report("`list_workspace_sessions` first page, workspace 1");
    client.call("list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 50}});
    steps.report("`list_workspace_sessions` first page, workspace 2");
    for (int w = 2; w < counts.workspaces; ++w)
      client.call("list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}});
    steps.report("the first pages of the other " + std::to_string(counts.workspaces - 2) + " workspaces");
    first_global_pages(d.pid, client, steps);
    std::printf("daemon 1: peak (VmHWM) %.1f MiB\n", status_mib(d.pid, "VmHWM"));
    std::fflush(stdout);
    stop_daemon(d);
  }
  // Cold: a fresh data folder (no cache entries) and a fresh process.
  fs::create_directories(root / "data2");
  fs::copy_file(root / "data/workspaces.json", root / "data2/workspaces.json");
  const Daemon d = start_daemon(root, "data2");
  Client client(d.port);
  std::printf("daemon 2 (cold): VmRSS at start %.1f MiB\n", status_mib(d.pid, "VmRSS"));
  Steps steps(d.pid);
  const double cold_page = first_global_pages(d.pid, client, steps);
  int pages = 0;
  const size_t total = walk(client, "list_global_codex_sessions", Json::object(), 1000, &pages);
  steps.report("the global list walked 1,000 a page (" + std::to_string(total) + " entries, " +
               std::to_string(pages) + " pages)");
  std::printf("daemon 2: peak (VmHWM)                            %7.1f MiB\n", status_mib(d.pid, "VmHWM"));
  std::fflush(stdout);
  one_change_shares(d.pid, client, root, counts.workspaces, cold_page);
  settle(d.pid);
  stop_daemon(d);
}

// ------------------------------------------------------------------ huge

// One call's cost in the daemon: CPU seconds and bytes read.
struct CallCost {
  double cpu = 0, read = 0;
};
template <class Step>
CallCost cost_of(pid_t pid, Step&& step) {
  const ProcCost before = proc_cost(pid);
  step();
  const ProcCost after = proc_cost(pid);
  return {after.cpu_seconds - before.cpu_seconds, after.read_bytes - before.read_bytes};
}

// The global list paged 50 at a time as a desktop client pages it (each
// page's `nextCursor` sent back), to its end or until `budget` wall seconds
// are spent. Prints the first page, each of pages 2-20, every 100th, and
// the last, each later page as a share of the first. Answers the pages walked.
int walk_global_by_fifties(pid_t pid, Client& client, double budget, double* cold_page = nullptr) {
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  double first = 0, later_total = 0, later_worst = 0;
  int page = 0;
  const auto began = Clock::now();
  for (;;) {
    Json params{{"limit", 50}};
    if (cursor) params["cursor"] = *cursor;
    Json answer;
    const CallCost c = cost_of(pid, [&] { answer = client.call("list_global_codex_sessions", params); });
    ++page;
    for (const auto& e : answer["data"])
      if (!seen.insert(e.value("workspaceId", "") + "/" + e.value("sessionId", "")).second)
        die("the global list repeated an entry on page " + std::to_string(page));
    cursor.reset();
    if (answer.contains("nextCursor") && answer["nextCursor"].is_string()) cursor = answer["nextCursor"].get<std::string>();
    if (page == 1) {
      first = c.cpu;
      if (cold_page) *cold_page = c.cpu;
      std::printf("global page 1 of 50 (cold)       cpu %7.3f s  read %8.3f GB  VmHWM %7.1f MiB\n", c.cpu, c.read / 1e9,
                  status_mib(pid, "VmHWM"));
    } else {
      later_total += c.cpu;
      later_worst = std::max(later_worst, c.cpu);
      if (page <= 20 || page % 100 == 0 || !cursor)
        std::printf("global page %4d of 50            cpu %7.3f s  read %8.3f GB  %6.2f%% of the first\n", page, c.cpu,
                    c.read / 1e9, 100 * c.cpu / std::max(first, 1e-9));
    }
    std::fflush(stdout);
    if (!cursor) break;
    if (std::chrono::duration<double>(Clock::now() - began).count() > budget) {
      std::printf("the walk stopped at page %d after %.0f s (its budget)\n", page, budget);
      break;
    }
  }
  std::printf("global pages 2-%d: mean %.4f s (%.2f%% of the first), worst %.4f s (%.2f%%); %zu entries, each once, "
              "in %.1f s; VmRSS %.1f MiB, VmHWM %.1f MiB\n",
              page, later_total / std::max(page - 1, 1), 100 * later_total / std::max(page - 1, 1) / std::max(first, 1e-9),
              later_worst, 100 * later_worst / std::max(first, 1e-9), seen.size(),
              std::chrono::duration<double>(Clock::now() - began).count(), status_mib(pid, "VmRSS"),
              status_mib(pid, "VmHWM"));
  std::fflush(stdout);
  return page;
}

// 40,000 sessions over 50 workspaces. A cold daemon (fresh data folder) pages
// the global list 50 at a time to its end, then lists each workspace's first
// page; its peak, and its memory 20 s later. A second daemon, started on the
// same data folder, lists the global first page (the restart).
// VELTO_BENCH_WALK_BUDGET caps the walk's wall seconds (default 1800).
void run_huge(const fs::path& root, const Counts& counts) {
  const char* budget_text = std::getenv("VELTO_BENCH_WALK_BUDGET");
  const double budget = budget_text && *budget_text ? std::atof(budget_text) : 1800;
  {
    const Daemon d = start_daemon(root);
    Client client(d.port);
    std::printf("daemon 1 (cold): VmRSS at start %.1f MiB\n", status_mib(d.pid, "VmRSS"));
    double cold_page = 0;
    walk_global_by_fifties(d.pid, client, budget, &cold_page);
    std::vector<double> cpu;
    CallCost all;
    for (int w = 0; w < counts.workspaces; ++w) {
      const CallCost c = cost_of(d.pid, [&] {
        client.call("list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}});
      });
      cpu.push_back(c.cpu);
      all.cpu += c.cpu;
      all.read += c.read;
    }
    std::printf("each workspace's first page (CPU s):");
    for (size_t w = 0; w < cpu.size(); ++w) std::printf("%s %.3f", w % 10 ? "" : "\n ", cpu[w]);
    std::sort(cpu.begin(), cpu.end());
    std::printf("\n  %d workspaces: total %.2f s, read %.3f GB; median %.3f s, worst %.3f s\n", counts.workspaces,
                all.cpu, all.read / 1e9, cpu[cpu.size() / 2], cpu.back());
    std::printf("daemon 1: peak (VmHWM) %.1f MiB (aim < 400 MB = 381.5 MiB)\n", status_mib(d.pid, "VmHWM"));
    std::fflush(stdout);
    one_change_shares(d.pid, client, root, counts.workspaces, cold_page);
    settle(d.pid);
    stop_daemon(d);
  }
  const Daemon d = start_daemon(root);
  Client client(d.port);
  const CallCost c = cost_of(d.pid, [&] { client.call("list_global_codex_sessions", {{"limit", 50}}); });
  std::printf("daemon 2 (restart, same data folder): global page 1 of 50  cpu %.3f s  read %.3f GB  peak %.1f MiB\n",
              c.cpu, c.read / 1e9, status_mib(d.pid, "VmHWM"));
  std::fflush(stdout);
  stop_daemon(d);
}

// The bytes of every file under `dir`.
double tree_bytes(const fs::path& dir) {
  double total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += static_cast<double>(e.file_size());
  return total;
}

// The files under `dir` (none when it is not there).
size_t tree_files(const fs::path& dir) {
  size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) ++n;
  return n;
}

// The three figures, each a ratio within one run. One history: `with` of the
// workspaces hold every session, `empty` more hold none of their own.
//   one change: the listings (each full workspace's first page and the global
//     first page) after one turn was appended to one Claude transcript, against
//     the same listings unchanged;
//   empty workspaces: a cold pass (fresh data folder and daemon) over all the
//     workspaces against one over the full ones alone (CPU, cache files, memory);
//   past the former cliff: the listings after one change once the workspaces
//     times the transcripts are past 500,000, against the same below it.
void run_figures(const fs::path& root, const Counts& counts, int with, int empty) {
  const fs::path full_data = root / "data-full", all_data = root / "data-all";
  Json all = Json::parse(read_file(root / "data/workspaces.json"));
  Json full = Json::array();
  for (int w = 0; w < with; ++w) full.push_back(all[static_cast<size_t>(w)]);
  write_file(full_data / "workspaces.json", full.dump());
  write_file(all_data / "workspaces.json", all.dump());
  const fs::path projects = root / "home/.claude/projects";
  // The transcript a turn is appended to: the first full workspace's newest.
  fs::path changed;
  for (const auto& dir : fs::directory_iterator(projects))
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.path().extension() == ".jsonl" && (changed.empty() || f.path() < changed)) changed = f.path();
  std::string last_turn;
  {
    std::istringstream in(read_file(changed));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"type\":\"assistant\"") != std::string::npos) last_turn = line;
  }
  int appended = 0;
  auto append_turn = [&] {
    std::string line = last_turn;
    replace_all(line, "\"uuid\":\"", "\"uuid\":\"appended" + std::to_string(++appended) + "-");
    std::ofstream(changed, std::ios::app) << line << "\n";
  };
  struct Pass {
    double cold = 0, same = 0, change = 0, rss = 0, peak = 0;
    size_t cache_files = 0;
    double cache_bytes = 0;
  };
  auto run_one = [&](const fs::path& data, int workspaces) {
    Pass p;
    const Daemon d = start_daemon(root, data.filename().string());
    Client client(d.port);
    auto pass = [&] {
      for (int w = 0; w < workspaces; ++w)
        client.call("list_workspace_sessions", {{"workspaceId", "w" + std::to_string(w)}, {"limit", 50}});
      client.call("list_global_codex_sessions", {{"limit", 50}});
    };
    p.cold = cpu_of(d.pid, pass);
    // Settled: the daemon hands free memory back 2 s after the last listing.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    p.rss = status_mib(d.pid, "VmRSS");
    p.same = cpu_of(d.pid, pass);
    append_turn();
    p.change = cpu_of(d.pid, pass);
    // Once more: a second change, its cost taken as the figure's (the first
    // may still settle what the cold pass left).
    append_turn();
    p.change = std::max(p.change, cpu_of(d.pid, pass));
    p.peak = status_mib(d.pid, "VmHWM");
    stop_daemon(d);
    const fs::path cache = data / "session-management/source-fact-cache";
    p.cache_files = tree_files(cache);
    p.cache_bytes = fs::exists(cache) ? tree_bytes(cache) : 0;
    std::printf("%2d workspaces: cold %.2f s, unchanged %.3f s, after one change %.3f s (CPU); settled %.1f MiB, peak "
                "%.1f MiB; cache %zu files, %.3f GB\n",
                workspaces, p.cold, p.same, p.change, p.rss, p.peak, p.cache_files, p.cache_bytes / 1e9);
    std::fflush(stdout);
    return p;
  };
  const Pass below = run_one(full_data, with);
  const Pass past = run_one(all_data, with + empty);
  const double entries_below = double(with) * counts.claude, entries_past = double(with + empty) * counts.claude;
  std::printf("\nfigure 1, one change: after one appended turn %.3f s vs unchanged %.3f s: %.1fx (%.2f%% of a cold pass)\n",
              below.change, below.same, below.change / std::max(below.same, 0.01), 100 * below.change / below.cold);
  std::printf("figure 2, %d empty workspaces added to %d: cold pass %.2fx CPU, %.2fx cache files, %.2fx cache bytes, "
              "%.2fx memory settled after it\n",
              empty, with, past.cold / below.cold, double(past.cache_files) / std::max<double>(below.cache_files, 1),
              past.cache_bytes / std::max(below.cache_bytes, 1.0), past.rss / below.rss);
  std::printf("figure 3, past the former cliff (%.0f workspace-transcripts vs %.0f; the cliff was at 500,000): the "
              "listings after one change %.3f s vs %.3f s: %.2fx\n",
              entries_past, entries_below, past.change, below.change, past.change / std::max(below.change, 0.01));
  std::fflush(stdout);
}

// The restart figure (`large`): a daemon started again over the first
// daemon's data folder, nothing changed meanwhile, lists the global list's
// first page of 50; what it read against the history's bytes.
void run_restart_figure(const fs::path& root) {
  const double history = tree_bytes(root / "home");
  const Daemon d = start_daemon(root);
  Client client(d.port);
  const ProcCost before = proc_cost(d.pid);
  client.call("list_global_codex_sessions", {{"limit", 50}});
  const ProcCost after = proc_cost(d.pid);
  std::printf("restart: a restarted daemon's first global page reads %.3f of the history (%.3f GB of %.2f GB), "
              "cpu %.2f s, peak %.1f MiB\n",
              (after.read_bytes - before.read_bytes) / history, (after.read_bytes - before.read_bytes) / 1e9,
              history / 1e9, after.cpu_seconds - before.cpu_seconds, status_mib(d.pid, "VmHWM"));
  std::fflush(stdout);
  stop_daemon(d);
}

}  // namespace

int main(int argc, char** argv) {
  Counts counts;
  const bool huge = argc > 1 && std::string(argv[1]) == "huge";
  const bool large = (argc > 1 && std::string(argv[1]) == "large") || huge;
  if (large) counts = huge ? huge_counts() : large_counts();
  // `figures [claude sessions]`: the one-change, empty-workspace and cliff
  // figures over 26 workspaces holding the sessions and 25 holding none.
  const bool figures = argc > 1 && std::string(argv[1]) == "figures";
  constexpr int kFullWorkspaces = 26, kEmptyWorkspaces = 25;
  if (figures) {
    counts = {argc > 2 ? std::atoi(argv[2]) : 10000, 0, 0, 300, 30, 15, 200, kFullWorkspaces};
    if (counts.claude <= 0) die("usage: bench_catalog_memory figures [claude sessions]");
  }
  if (!figures && argc > 1 + large) {
    const double scale = std::atof(argv[1 + large]);
    if (scale <= 0) die("usage: bench_catalog_memory [large|huge] [scale]");
    auto scaled = [scale](int n) { return std::max(1, static_cast<int>(n * scale)); };
    counts = {scaled(counts.claude),         counts.claude_large,
              counts.claude_subagents ? scaled(counts.claude_subagents) : 0,
              scaled(counts.codex),          scaled(counts.codex_archived), scaled(counts.codex_forks),
              scaled(counts.gemini),         counts.workspaces,
              counts.history_bytes * scale};
  }
  // VELTO_BENCH_HISTORY_GB: the history's size in GB (the Claude transcripts grown to it).
  if (const char* gb = std::getenv("VELTO_BENCH_HISTORY_GB"); gb && *gb) counts.history_bytes = std::atof(gb) * 1e9;
  const fs::path source = VELTO_SOURCE_DIR;
  Templates t{read_file(source / "bench/catalog_memory/rollout-2-turns.jsonl"),
              read_file(source / "bench/catalog_memory/rollout-fork.jsonl"),
              read_file(source / "tests/fixtures/claude/transcript-2.1.346.jsonl"),
              read_file(source / "tests/fixtures/gemini/continued.session-2026-12-15T17-34-ab780627.jsonl")};
  // VELTO_BENCH_KEEP names the folder the history is generated in and left
  // in after the run (for hand checks of one step); it is made afresh.
  const char* keep = std::getenv("VELTO_BENCH_KEEP");
  const bool kept = keep && *keep;
  const fs::path root =
      kept ? fs::path(keep) : fs::temp_directory_path() / ("velto-bench-catalog-memory-" + std::to_string(getpid()));
  if (kept) {
    fs::remove_all(root / "data");
    fs::remove_all(root / "data2");
    fs::remove_all(root / "data-full");
    fs::remove_all(root / "data-all");
  }
  std::printf("generating %d Claude (%d of 20 MB, %d subagents), %d Codex (%d archived, %d forks) and %d Gemini "
              "sessions over %d workspaces...\n",
              counts.claude, counts.claude_large, counts.claude_subagents, counts.codex, counts.codex_archived,
              counts.codex_forks, counts.gemini, counts.workspaces);
  std::fflush(stdout);
  std::vector<fs::path> folders;
  // VELTO_BENCH_REUSE=1 with VELTO_BENCH_KEEP: the history generated there
  // before is measured again as it is (only the data folders are fresh).
  const char* reuse = std::getenv("VELTO_BENCH_REUSE");
  if (kept && reuse && *reuse == '1' && fs::exists(root / "home") && !figures) {
    std::printf("reusing the history in %s\n", root.c_str());
    fs::create_directories(root / "data");
    Json workspaces = Json::array();
    for (int w = 0; w < counts.workspaces; ++w)
      workspaces.push_back(workspace_json(root / ("ws" + std::to_string(w)), w));
    write_file(root / "data/workspaces.json", workspaces.dump());
  } else {
    if (kept && fs::exists(root / "home")) fs::remove_all(root / "home");
    generate(root, t, counts, folders);
  }
  if (figures) {
    // The empty workspaces: folders of their own, no session in them.
    Json workspaces = Json::parse(read_file(root / "data/workspaces.json"));
    for (int w = kFullWorkspaces; w < kFullWorkspaces + kEmptyWorkspaces; ++w) {
      fs::create_directories(root / ("ws" + std::to_string(w)));
      workspaces.push_back(workspace_json(root / ("ws" + std::to_string(w)), w));
    }
    write_file(root / "data/workspaces.json", workspaces.dump());
  }
  std::printf("the history: %.2f GB\n", tree_bytes(root / "home") / 1e9);
  std::fflush(stdout);
  if (figures) run_figures(root, counts, kFullWorkspaces, kEmptyWorkspaces);
  else if (huge) run_huge(root, counts);
  else if (large) {
    run_large(root, counts);
    run_restart_figure(root);
  }
  else run_default(root, counts);
  if (!kept) fs::remove_all(root);
  return 0;
}
