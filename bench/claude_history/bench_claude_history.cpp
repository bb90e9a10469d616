// Claude session history speed against the tools a user would compare it
// with, in one run: 2,000 generated transcripts of about 500 MB in all (text,
// tool calls, tool results, pasted images, one large session), listed as
// `list_claude_sessions` lists them and the largest loaded as
// `load_claude_session` loads it, against `cat` and `wc -l` over the same bytes.
// The generated Claude home lives in a temporary folder removed at the end.

#include "claude_history/claude_home.hpp"
#include "claude_history/history_records.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/session_load.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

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

}  // namespace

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

  const std::string all_files = "find " + bench_quote(projects) + " -name '*.jsonl' -print0 | xargs -0 ";
  size_t listed = 0, loaded = 0;
  const ch::AttributionScope scope{{workspace, "claude-transcript-cwd"}};
  auto list_run = [&] {
    auto r = ch::scan_claude_project_dirs(projects, workspace, scope, std::nullopt);
    listed = r ? r->size() : 0;
  };
  auto load_run = [&] {
    const std::string id = largest.stem().string();
    auto r = ch::load_claude_session_items(projects, workspace, id);
    if (r) {
      auto value = ch::serialize_claude_history_load_result(*r);
      loaded = r->messages.size();
      (void)value.dump().size();
    }
  };
  double t_records = 0, t_value = 0, t_text = 0;
  auto load_parts = [&] {
    const std::string id = largest.stem().string();
    auto t0 = Clock::now();
    auto r = ch::load_claude_session_items(projects, workspace, id);
    auto t1 = Clock::now();
    auto value = ch::serialize_claude_history_load_result(*r);
    auto t2 = Clock::now();
    (void)value.dump().size();
    auto t3 = Clock::now();
    t_records = std::chrono::duration<double>(t1 - t0).count();
    t_value = std::chrono::duration<double>(t2 - t1).count();
    t_text = std::chrono::duration<double>(t3 - t2).count();
  };
  // Warm the page cache once.
  (void)std::system((all_files + "cat > /dev/null").c_str());

  const double t_list = bench_best(list_run);
  const double t_cat_all = bench_best([&] { (void)std::system((all_files + "cat > /dev/null").c_str()); });
  const double t_wc_all = bench_best([&] { (void)std::system((all_files + "wc -l > /dev/null").c_str()); });
  const double t_load = bench_best(load_run);
  const double t_cat_one = bench_best([&] { (void)std::system(("cat " + bench_quote(largest) + " > /dev/null").c_str()); });
  const double t_wc_one = bench_best([&] { (void)std::system(("wc -l " + bench_quote(largest) + " > /dev/null").c_str()); });

  std::printf("\n%-44s %9s %9s %9s\n", "", "seconds", "vs cat", "vs wc -l");
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "list_claude_sessions (all, limit 200)", t_list, t_list / t_cat_all,
              t_list / t_wc_all);
  std::printf("%-44s %9.3f\n", "cat (all files)", t_cat_all);
  std::printf("%-44s %9.3f\n", "wc -l (all files)", t_wc_all);
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "load_claude_session (largest, with reply)", t_load, t_load / t_cat_one,
              t_load / t_wc_one);
  load_parts();
  std::printf("%-44s %9.3f %8.2fx %8.2fx\n", "  of which: reading into messages", t_records, t_records / t_cat_one,
              t_records / t_wc_one);
  std::printf("%-44s %9.3f\n", "  of which: the reply's value", t_value);
  std::printf("%-44s %9.3f\n", "  of which: the reply's text", t_text);
  std::printf("%-44s %9.3f\n", "cat (largest)", t_cat_one);
  std::printf("%-44s %9.3f\n", "wc -l (largest)", t_wc_one);
  std::printf("(listed %zu sessions; loaded %zu messages)\n", listed, loaded);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
