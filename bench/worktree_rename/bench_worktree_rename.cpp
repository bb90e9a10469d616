// One worktree rename's rewrite of the Codex rollouts, beside 0 and 5,000
// other Codex sessions: the bytes it reads (the process's `rchar`) and its
// time. The worktree has one thread of about 1 MiB; every other session has a
// first line of about 20 KiB (as codex writes its instructions there) and a
// short body. The others are dated either days before the worktree's folder
// was made (a Codex home's history) or after it (sessions of other folders
// that ran since: each is read up to its folder by the first rename, and not
// at all by the next ones while it is the same file). A read of every
// rollout's whole first line, as a rename did before, is given for comparison.

#include "local_codex/rollout_move.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

constexpr int kOthers = 5000;

uint64_t bw_rchar() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

std::string bw_stamp(SysClock::time_point when, const char* format) {
  const std::time_t t = SysClock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

// A rollout as codex writes it: the session_meta payload in codex's order.
std::string bw_rollout(const std::string& id, const std::string& cwd, size_t body_bytes) {
  std::string out = R"({"timestamp":"2026-12-17T00:00:00.000Z","type":"session_meta","payload":{"session_id":")" + id +
                    R"(","id":")" + id + R"(","timestamp":"2026-12-17T00:00:00.000Z","cwd":")" + cwd +
                    R"(","originator":"codex-tui","cli_version":"0.172.0","base_instructions":{"text":")" +
                    std::string(20000, 'i') + "\"}}}\n";
  const std::string context = R"({"timestamp":"2026-12-17T00:00:01.000Z","type":"turn_context","payload":{"cwd":")" + cwd +
                              R"(","model":"gpt-5"}})" "\n";
  const std::string item = R"({"timestamp":"2026-12-17T00:00:02.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                           std::string(2000, 'a') + "\"}]}}\n";
  while (out.size() < body_bytes) out += context + item + item + item;
  return out;
}

void bw_put(const fs::path& sessions, SysClock::time_point when, const std::string& id, const std::string& text) {
  const fs::path folder = sessions / bw_stamp(when, "%Y/%m/%d");
  fs::create_directories(folder);
  std::ofstream(folder / ("rollout-" + bw_stamp(when, "%Y-%m-%dT%H-%M-%S") + "-" + id + ".jsonl"), std::ios::binary)
      << text;
}

struct BwRun {
  uint64_t bytes = 0;
  double ms = 0;
  uint64_t first_lines = 0;  // what reading every whole first line costs
  uint64_t again_bytes = 0;   // the rename back
  double again_ms = 0;
};

// One rename beside `others` sessions begun `others_age` before now.
BwRun bw_run(int others, std::chrono::hours others_age) {
  char pattern[] = "/tmp/velto-bench-rename-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path sessions = root / "codex-home" / "sessions";
  const fs::path before = root / "worktrees" / "p" / "feat", after = root / "worktrees" / "p" / "feat-2";
  for (int i = 0; i < others; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0199a000-0000-7000-8000-%012d", i);
    bw_put(sessions, SysClock::now() - others_age - std::chrono::seconds(i), id,
           bw_rollout(id, "/home/u/project-" + std::to_string(i % 50), 24000));
  }
  fs::create_directories(before);
  bw_put(sessions, SysClock::now(), "0199b000-0000-7000-8000-000000000001",
         bw_rollout("0199b000-0000-7000-8000-000000000001", before.string(), 1u << 20));
  fs::rename(before, after);
  BwRun run;
  for (const auto& e : fs::recursive_directory_iterator(sessions)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string first;
    std::getline(in, first);
    run.first_lines += first.size() + 1;
  }
  // Cold as the first rename after a while: the page cache of the files is dropped.
  ::sync();
  for (const auto& e : fs::recursive_directory_iterator(sessions)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
  velto::local_codex::RolloutMoveScope scope;
  struct statx sx {};
  if (::statx(AT_FDCWD, after.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    scope.begun_after = SysClock::from_time_t(sx.stx_btime.tv_sec);
  // The rename, then a rename back (the second rename of the daemon's life).
  for (int i = 0; i < 2; ++i) {
    const fs::path from = i == 0 ? before : after, to = i == 0 ? after : before;
    if (i == 1) fs::rename(after, before);
    const uint64_t r0 = bw_rchar();
    const auto t0 = Clock::now();
    auto st = velto::local_codex::move_codex_rollout_folders({sessions}, {{from.string(), to.string()}}, scope);
    (i == 0 ? run.ms : run.again_ms) = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (i == 0 ? run.bytes : run.again_bytes) = bw_rchar() - r0;
    if (!st) std::fprintf(stderr, "move failed: %s\n", st.error().c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return run;
}

}  // namespace

int main() {
  const BwRun alone = bw_run(0, std::chrono::hours(0));
  const BwRun history = bw_run(kOthers, std::chrono::hours(72));
  const BwRun recent = bw_run(kOthers, std::chrono::hours(0));
  auto row = [&](const char* name, const BwRun& r) {
    std::printf("%-38s first %7.2f MB %7.1f ms ratio %5.2f | again %7.2f MB %7.1f ms ratio %5.2f | whole first lines %7.2f MB\n",
                name, r.bytes / 1e6, r.ms, static_cast<double>(r.bytes) / static_cast<double>(alone.bytes),
                r.again_bytes / 1e6, r.again_ms, static_cast<double>(r.again_bytes) / static_cast<double>(alone.again_bytes),
                r.first_lines / 1e6);
  };
  row("rename, no other sessions", alone);
  row("rename, 5,000 older sessions", history);
  row("rename, 5,000 sessions begun since", recent);
  return 0;
}
