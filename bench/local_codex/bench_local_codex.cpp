// The local Codex session scan against `wc -l` over the same files, in one
// run: 5,000 generated session files of about 1 GB in a temporary folder
// (removed afterwards). Measured: a cold scan (empty cache: every file read and
// every line parsed), a warm scan (unchanged files answered from the cache) and
// `wc -l` reading the same bytes.

#include "local_codex/session_scan.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Writes a tree of generated session files, times an external `wc -l` and two in-process scans
// over it, and prints throughput and ratios. A few template sessions are built as JSON lines and
// copied to thousands of files under different ids. The order of the measurements is part of the
// method: an untimed wc fills the page cache, the scan cache is cleared, the cold scan fills it,
// and the warm scan lives off what the cold one left. The exit status is 0 only if both scans
// return exactly one session per file.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
// 1,048,576,000 bytes, which leaves 209,715 for each of the 5,000 files.
constexpr size_t kTargetBytes = 1000u << 20;

// dump() escapes line feeds inside strings, so each object stays on one physical line whatever
// text it carries.
std::string bl_line(const Json& j) { return j.dump() + "\n"; }

// One session of about kTargetBytes / kFiles bytes: a meta line, a turn
// context, then turns of user messages, reasoning, tool calls with long
// outputs, assistant messages and token counts.
std::string bl_session(int n, const std::string& cwd) {
  // Adding to a twelve-digit base keeps every id the same length, which lets main swap one id for
  // another without changing a file's size.
  const std::string id = "0199a000-0000-7000-8000-" + std::to_string(100000000000 + n);
  std::string out;
  out += bl_line({{"timestamp", "2025-05-01T10:00:00.000Z"},
                  {"type", "session_meta"},
                  {"payload", {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"model_provider", "openai"},
                               {"instructions", std::string(3000, 'i')}}}});
  out += bl_line({{"timestamp", "2025-05-01T10:00:00.100Z"},
                  {"type", "turn_context"},
                  {"payload", {{"cwd", cwd}, {"model", "gpt-5.1-codex"}, {"approval_policy", "on-request"}}}});
  const size_t per_file = kTargetBytes / kFiles;
  int turn = 0;
  int64_t total_in = 0;
  const std::string tool_output(6000, 'o');
  // The size is checked before a turn, not within it, so a session ends with a whole turn and
  // overshoots the target by less than one. A turn is roughly 10 KB, which makes some twenty
  // turns.
  while (out.size() < per_file) {
    // The minute runs from 10 to 59 and then wraps, so it always has two digits: turn 49 gives 59,
    // turn 50 gives 10 again.
    const std::string ts = "2025-05-01T10:" + std::to_string(10 + turn % 50) + ":00.000Z";
    out += bl_line({{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "please change step " + std::to_string(turn)}}}});
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "please change step " + std::to_string(turn)}}})}}}});
    out += bl_line({{"timestamp", ts}, {"type", "response_item"}, {"payload", {{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", std::string(800, 'r')}}})}}}});
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "call_" + std::to_string(turn)},
                                 {"arguments", R"({"command":["bash","-lc","git diff --stat"]})"}}}});
    // The output is a JSON document stored as a string inside the line, so its quotes and line
    // feed are escaped twice and a reader must parse a second time to reach exit_code. The call_id
    // repeats that of the function_call above, which ties the two together.
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "function_call_output"}, {"call_id", "call_" + std::to_string(turn)},
                                 {"output", Json{{"output", tool_output + "\n 3 files changed, 10 insertions(+), 2 deletions(-)"}, {"metadata", {{"exit_code", 0}}}}.dump()}}}});
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "p_" + std::to_string(turn)},
                                 {"input", "*** Begin Patch\n*** Update File: a.txt\n-old\n+new\n*** End Patch"}}}});
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "custom_tool_call_output"}, {"call_id", "p_" + std::to_string(turn)},
                                 {"output", "Success. Updated the following files:\nM a.txt"}}}});
    out += bl_line({{"timestamp", ts},
                    {"type", "response_item"},
                    {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", std::string(1500, 'a')}}})}}}});
    // The usage figures are running totals, not per-turn amounts: the third turn reports 3,600
    // input, 1,800 cached and 360 output tokens.
    total_in += 1200;
    out += bl_line({{"timestamp", ts},
                    {"type", "event_msg"},
                    {"payload", {{"type", "token_count"},
                                 {"info", {{"total_token_usage", {{"input_tokens", total_in}, {"cached_input_tokens", total_in / 2}, {"output_tokens", total_in / 10}}}}}}}});
    ++turn;
  }
  return out;
}

double bl_seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Passes all files to a single wc, so the whole list has to fit the system's argument size limit:
// 5,000 paths of just under 90 bytes are about 440 KB. Returns the seconds taken, or -1 if wc
// could not be started.
double bl_run_wc(const std::vector<fs::path>& files) {
  std::vector<std::string> args{"wc", "-l"};
  for (const auto& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  // Taken only once `args` is complete, because a growing vector moves its strings and would leave
  // these pointers dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The clock covers starting the process and waiting for its exit, not just the reading.
  auto start = Clock::now();
  if (posix_spawnp(&pid, "wc", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return bl_seconds(start, end);
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/velto-bench-codex-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path sessions = root / "sessions";
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  auto g0 = Clock::now();
  // Seven sessions, one per project folder, copied with each file's own id.
  std::vector<std::string> templates;
  for (int t = 0; t < 7; ++t) templates.push_back(bl_session(t, "/work/project" + std::to_string(t)));
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = sessions / "2025" / "05" / std::to_string(1 + i % 28);
    fs::create_directories(dir);
    const fs::path file = dir / ("rollout-2025-05-01T10-00-00-" + std::to_string(i) + ".jsonl");
    std::string text = templates[i % 7];
    // Only the number at the end of the id changes. For i = 9 the template is 2, so 100000000002
    // becomes 100000000009. Both have twelve digits, and the number occurs just once, in the meta
    // line.
    const std::string from = std::to_string(100000000000 + i % 7), to = std::to_string(100000000000 + i);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(file, std::ios::binary) << text;
    bytes += text.size();
    files.push_back(file);
  }
  auto g1 = Clock::now();
  std::printf("generated %d session files, %.1f MB, in %.1f s\n", kFiles, bytes / 1e6, bl_seconds(g0, g1));

  // Read once so all three measurements start from the same page cache.
  (void)bl_run_wc(files);
  const double wc = bl_run_wc(files);

  velto::local_codex::clear_session_scan_cache();
  auto c0 = Clock::now();
  auto cold = velto::local_codex::scan_codex_session_files_blocking(std::nullopt, {sessions});
  auto c1 = Clock::now();
  // The same call on untouched files; only the state left by the cold scan makes it different.
  auto warm = velto::local_codex::scan_codex_session_files_blocking(std::nullopt, {sessions});
  auto c2 = Clock::now();
  const double cold_s = bl_seconds(c0, c1), warm_s = bl_seconds(c1, c2);

  std::printf("wc -l:      %8.3f s  (%.0f MB/s)\n", wc, bytes / 1e6 / wc);
  std::printf("cold scan:  %8.3f s  (%.0f MB/s, %zu sessions)  %.2fx wc -l\n", cold_s, bytes / 1e6 / cold_s, cold.size(),
              cold_s / wc);
  std::printf("warm scan:  %8.3f s  (%zu sessions)  %.3fx wc -l\n", warm_s, warm.size(), warm_s / wc);
  std::error_code ec;
  fs::remove_all(root, ec);
  // Doubles as a correctness check: a scan that drops or duplicates a session makes the run fail,
  // however fast it was.
  return cold.size() == warm.size() && cold.size() == static_cast<size_t>(kFiles) ? 0 : 1;
}
