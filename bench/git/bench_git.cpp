// Git reads against the git command line a user would compare them with, on
// one generated repository of 50,000 files and 20,000 commits, in one run:
// `get_git_status` (status read and reply built) against
// `git status --porcelain=v2 --untracked-files=all` (the same work: every
// untracked file listed, renames found), the same on a small repository where
// a deleted file sits beside a 3 GB untracked disk image, and the first
// history page (nothing kept, same HEAD, and after a new commit moved HEAD) against
// `git log -n 50 --topo-order` printing the page's fields (the same order:
// topological, newest first), and the commit log (`get_git_log`) against the
// same at 20,000 and at 300,000 commits (a second, generated repository with
// merges), cold through a commit-graph, kept, and after a HEAD move. Prints the medians and their ratios (lower is
// better; the plain `git status` and `git log -n 50`, which do less, are
// printed for reference).
//
// Generating the repository takes a few seconds on an idle machine. Set
// VELTO_BENCH_GIT_DIR to a folder to keep the repository there and reuse it
// in later runs.

#include "git/git_records.hpp"
#include "git/history.hpp"
#include "git/log_branches.hpp"
#include "git/working_tree.hpp"
#include "json/record.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBenchFiles = 50000;
constexpr int kBenchCommits = 20000;
constexpr int kBenchDirs = 100;  // 100 folders of 500 files

std::string bench_file_path(int i) {
  return "src/d" + std::to_string(i % kBenchDirs) + "/file" + std::to_string(i) + ".txt";
}

velto::platform::Output bench_run(const fs::path& cwd, std::vector<std::string> args, std::string input = {}) {
  velto::platform::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1").set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  if (!input.empty()) cmd.input = std::move(input);
  auto out = velto::platform::run_capture_blocking(cmd, std::chrono::minutes(20));
  if (!out || !out->success()) {
    std::fprintf(stderr, "git %s failed: %s\n", cmd.args.empty() ? "" : cmd.args[0].c_str(),
                 out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
  return std::move(*out);
}

// One fast-import stream: the first commit adds every file, each later commit
// changes one file.
std::string bench_import_stream() {
  std::string s;
  s.reserve(size_t(kBenchFiles) * 80 + size_t(kBenchCommits) * 220);
  auto data = [&](const std::string& text) { s += "data " + std::to_string(text.size()) + "\n" + text + "\n"; };
  for (int c = 1; c <= kBenchCommits; ++c) {
    const std::string when = std::to_string(1600000000 + c * 60) + " +0000";
    s += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
    s += "author Bench Author <bench@example.com> " + when + "\n";
    s += "committer Bench Author <bench@example.com> " + when + "\n";
    data("Change number " + std::to_string(c) + "\n\nA longer body line for commit " + std::to_string(c) + ".\n");
    if (c > 1) s += "from :" + std::to_string(c - 1) + "\n";
    if (c == 1) {
      for (int i = 0; i < kBenchFiles; ++i) {
        s += "M 100644 inline " + bench_file_path(i) + "\n";
        data("line one of file " + std::to_string(i) + "\nline two\n");
      }
    } else {
      const int i = (c * 7919) % kBenchFiles;
      s += "M 100644 inline " + bench_file_path(i) + "\n";
      data("line one of file " + std::to_string(i) + "\nrevision " + std::to_string(c) + "\n");
    }
  }
  return s;
}

struct BenchTiming {
  double median_ms = 0;
  size_t count = 0;
};

BenchTiming bench_measure(int runs, const std::function<size_t()>& fn) {
  std::vector<double> ms;
  size_t count = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    count = fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], count};
}

// One timing a round, for measurements taken in alternating rounds.
struct BenchSeries {
  std::vector<double> ms;
  size_t count = 0;
  void add(const std::function<size_t()>& fn) {
    auto t0 = Clock::now();
    count = fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double low() const { return *std::min_element(ms.begin(), ms.end()); }
  double high() const { return *std::max_element(ms.begin(), ms.end()); }
};

size_t bench_lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

void bench_generate(const fs::path& repo) {
  fs::remove_all(repo);
  fs::create_directories(repo);
  std::printf("generating %d files and %d commits in %s ...\n", kBenchFiles, kBenchCommits, repo.c_str());
  auto t0 = Clock::now();
  auto phase = [&](const char* what) {
    std::printf("  %-12s %6.1f s\n", what, std::chrono::duration<double>(Clock::now() - t0).count());
  };
  bench_run(repo, {"init", "-q", "-b", "main", "."});
  bench_run(repo, {"fast-import", "--quiet"}, bench_import_stream());
  phase("imported");
  bench_run(repo, {"reset", "-q", "--hard"});
  phase("checked out");
  // Some changes for status to find: modified, deleted, staged and untracked files.
  for (int i = 0; i < 20; ++i) std::ofstream(repo / bench_file_path(i * 101), std::ios::app) << "local edit\n";
  fs::remove(repo / bench_file_path(7));
  fs::create_directories(repo / "untracked/deeper");
  for (int i = 0; i < 10; ++i) std::ofstream(repo / ("untracked/deeper/new" + std::to_string(i) + ".txt")) << "new\n";
  std::ofstream(repo / "staged.txt") << "staged\n";
  bench_run(repo, {"add", "staged.txt"});
  // Past the racy window, and an index whose stat data is current, for both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bench_run(repo, {"status", "--porcelain=v2"});
  std::printf("generated in %.1f s\n\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

std::string bench_trim(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::string bench_head(const fs::path& repo) { return bench_trim(bench_run(repo, {"rev-parse", "HEAD"}).out); }

// A new commit on top of HEAD, made as an agent's commit would be (outside the timing).
void bench_move_head(const fs::path& repo, int round) {
  const std::string next =
      bench_trim(bench_run(repo, {"-c", "user.name=Bench Author", "-c", "user.email=bench@example.com", "commit-tree",
                                  "HEAD^{tree}", "-p", "HEAD", "-m", "Moved HEAD " + std::to_string(round)})
                     .out);
  bench_run(repo, {"update-ref", "refs/heads/main", next});
}

// 300,000 commits without files (cheap to import): a main line that merges
// a side branch of five commits, forked 20 commits back, every 100 commits.
void bench_generate_big(const fs::path& repo) {
  constexpr int kBigCommits = 300000;
  fs::remove_all(repo);
  fs::create_directories(repo);
  std::printf("generating %d commits in %s ...\n", kBigCommits, repo.c_str());
  auto t0 = Clock::now();
  std::string s;
  s.reserve(size_t(kBigCommits) * 170);
  int mark = 0;
  int64_t when = 1500000000;
  auto commit = [&](const char* ref, int from, int merge, const std::string& msg) {
    ++mark;
    when += 30;
    const std::string stamp = std::to_string(when) + " +0000\n";
    s += std::string("commit ") + ref + "\nmark :" + std::to_string(mark) + "\n";
    s += "author Bench Author <bench@example.com> " + stamp;
    s += "committer Bench Author <bench@example.com> " + stamp;
    s += "data " + std::to_string(msg.size()) + "\n" + msg + "\n";
    if (from) s += "from :" + std::to_string(from) + "\n";
    if (merge) s += "merge :" + std::to_string(merge) + "\n";
    return mark;
  };
  std::vector<int> mainline{commit("refs/heads/main", 0, 0, "Change 1")};
  for (int i = 1; mark < kBigCommits; ++i) {
    if (i % 100 == 0) {
      int side = mainline[mainline.size() - 20];
      for (int k = 0; k < 5; ++k) side = commit("refs/heads/side", side, 0, "Side change " + std::to_string(k));
      mainline.push_back(commit("refs/heads/main", mainline.back(), side, "Merge side " + std::to_string(i)));
    } else {
      mainline.push_back(commit("refs/heads/main", mainline.back(), 0, "Change " + std::to_string(i)));
    }
  }
  bench_run(repo, {"init", "-q", "-b", "main", "."});
  bench_run(repo, {"fast-import", "--quiet"}, std::move(s));
  bench_run(repo, {"commit-graph", "write", "--reachable"});
  std::printf("generated in %.1f s\n\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

// `get_git_log` limit 50 against `git log -n 50 --topo-order` printing the
// entries' fields, with the commit-graph file git's maintenance writes:
// nothing kept (a cold walk through the graph), the same HEAD (the kept
// order), after a new commit moved HEAD (the kept order extended), and a
// whole walk without the graph (what every call cost before the order was
// kept).
void bench_log_rows(const fs::path& repo, const char* label, int runs) {
  auto log_call = [&]() -> size_t {
    auto log = velto::git::read_git_log(repo, 50);
    if (!log) {
      std::fprintf(stderr, "log failed: %s\n", log.error().c_str());
      std::exit(1);
    }
    std::string reply = velto::json::to_value(*log).dump();
    return log->entries.size() + (reply.empty() ? 1 : 0);
  };
  bench_run(repo, {"commit-graph", "write", "--reachable"});
  const std::string original_head = bench_head(repo);
  const std::vector<std::string> git_args{"log", "-n", "50", "--topo-order", "--format=%H %an %ct %s"};
  BenchSeries git_log, cold, kept, moved;
  for (int i = 0; i < runs; ++i) {
    git_log.add([&] { return bench_lines(bench_run(repo, git_args).out); });
    velto::git::forget_cached_history_orders();
    cold.add(log_call);
    kept.add(log_call);
    bench_move_head(repo, i);
    moved.add(log_call);
  }
  bench_run(repo, {"update-ref", "refs/heads/main", original_head});
  // Without the graph: the whole history walked, a few rounds only.
  const fs::path graph = repo / ".git/objects/info/commit-graph";
  const fs::path kept_graph = repo / ".git/commit-graph.kept";
  fs::rename(graph, kept_graph);
  BenchSeries whole;
  for (int i = 0; i < std::min(runs, 3); ++i) {
    velto::git::forget_cached_history_orders();
    whole.add(log_call);
  }
  fs::rename(kept_graph, graph);
  velto::git::forget_cached_history_orders();

  std::printf("\nthe commit log, %s\n", label);
  std::printf("%-52s %8.2f ms %8zu          (%.2f-%.2f)\n", "git log -n 50 --topo-order (commit-graph)", git_log.median(),
              git_log.count, git_log.low(), git_log.high());
  auto row = [&](const char* what, const BenchSeries& b) {
    std::printf("%-52s %8.2f ms %8zu %7.2fx (%.2f-%.2f)\n", what, b.median(), b.count, b.median() / git_log.median(),
                b.low(), b.high());
  };
  row("get_git_log limit 50, nothing kept (commit-graph)", cold);
  row("get_git_log limit 50, same HEAD", kept);
  row("get_git_log limit 50, after a HEAD move", moved);
  row("get_git_log limit 50, whole walk (no graph; before)", whole);
}

}  // namespace

int main() {
  std::random_device rd;
  const char* keep = std::getenv("VELTO_BENCH_GIT_DIR");
  const fs::path base =
      keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("velto-bench-git-" + std::to_string(rd()));
  const fs::path repo = base / "repo";
  const fs::path ready = base / "generated";
  if (keep && *keep && fs::exists(ready)) {
    std::printf("reusing the repository in %s\n\n", repo.c_str());
  } else {
    bench_generate(repo);
    std::ofstream(ready) << "ok\n";
  }
  // The first measurements run without a commit-graph file (a kept repository has one from the last run).
  std::error_code graph_ec;
  fs::remove(repo / ".git/objects/info/commit-graph", graph_ec);
  fs::remove_all(repo / ".git/objects/info/commit-graphs", graph_ec);

  const int runs = 9;
  // Alternating rounds, so a change in the machine's load between the two
  // sides moves both alike.
  BenchSeries git_status, git_status_all, our_status;
  for (int i = 0; i < runs; ++i) {
    git_status.add([&] { return bench_lines(bench_run(repo, {"status", "--porcelain=v2"}).out); });
    git_status_all.add(
        [&] { return bench_lines(bench_run(repo, {"status", "--porcelain=v2", "--untracked-files=all"}).out); });
    our_status.add([&]() -> size_t {
      auto st = velto::git::read_git_status(repo);
      if (!st) {
        std::fprintf(stderr, "status failed: %s\n", st.error().c_str());
        std::exit(1);
      }
      std::string reply = velto::json::to_value(*st).dump();
      return st->files.size() + (reply.empty() ? 1 : 0);
    });
  }

  // A deleted small file beside a large untracked one (a 3 GB disk image,
  // sparse): rename detection must not read the image, so the status costs
  // what git's does.
  const fs::path image_repo = base / "image";
  fs::remove_all(image_repo);  // a kept folder's from an earlier run
  fs::create_directories(image_repo);
  bench_run(image_repo, {"init", "-q", "-b", "main", "."});
  std::ofstream(image_repo / "tiny.txt") << "tiny\n";
  bench_run(image_repo, {"add", "tiny.txt"});
  bench_run(image_repo, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "one"});
  fs::remove(image_repo / "tiny.txt");
  std::ofstream(image_repo / "disk.img").close();
  fs::resize_file(image_repo / "disk.img", std::uintmax_t(3) << 30);
  BenchSeries git_image_status, our_image_status;
  for (int i = 0; i < runs; ++i) {
    git_image_status.add([&] {
      return bench_lines(bench_run(image_repo, {"status", "--porcelain=v2", "--untracked-files=all"}).out);
    });
    our_image_status.add([&]() -> size_t {
      auto st = velto::git::read_git_status(image_repo);
      return st ? st->files.size() : 0;
    });
  }

  BenchTiming git_log_oneline = bench_measure(
      runs, [&] { return bench_lines(bench_run(repo, {"log", "-n", "50", "--format=%H %an %ae %ct %P %s"}).out); });
  auto history_page = [&]() -> size_t {
    velto::git::GitHistoryQuery q;
    q.limit = 50;
    auto page = velto::git::read_commit_history(repo, q);
    if (!page) {
      std::fprintf(stderr, "history failed: %s\n", page.error().c_str());
      std::exit(1);
    }
    std::string reply = velto::json::to_value(*page).dump();
    return page->commits.size() + (reply.empty() ? 1 : 0);
  };
  // Alternating rounds: `git log -n 50`, the page with nothing kept (a fresh
  // open and a full walk: the cost of every call before the walk order was
  // kept), the page of an unchanged HEAD, and the page after a new commit
  // moved HEAD (made outside the timing, as an agent's commit would be).
  const std::string original_head = bench_head(repo);
  const std::vector<std::string> same_log{"log", "-n", "50", "--topo-order", "--format=%H %an %ae %ct %P %s"};
  BenchSeries git_log, git_log_same, our_page_cold, our_page, our_page_moved;
  for (int i = 0; i < runs; ++i) {
    git_log.add([&] { return bench_lines(bench_run(repo, {"log", "-n", "50"}).out); });
    git_log_same.add([&] { return bench_lines(bench_run(repo, same_log).out); });
    velto::git::forget_cached_history_orders();
    our_page_cold.add(history_page);
    our_page.add(history_page);
    bench_move_head(repo, i);
    our_page_moved.add(history_page);
  }
  bench_run(repo, {"update-ref", "refs/heads/main", original_head});
  BenchTiming git_log_topo = bench_measure(
      runs, [&] { return bench_lines(bench_run(repo, {"log", "-n", "50", "--topo-order", "--format=%H"}).out); });
  // A repository that git's maintenance has written a commit-graph for.
  bench_run(repo, {"commit-graph", "write", "--reachable"});
  BenchTiming git_log_same_graph = bench_measure(runs, [&] { return bench_lines(bench_run(repo, same_log).out); });
  BenchTiming our_page_graph = bench_measure(runs, [&]() -> size_t {
    velto::git::forget_cached_history_orders();
    velto::git::GitHistoryQuery q;
    q.limit = 50;
    auto page = velto::git::read_commit_history(repo, q);
    return page ? page->commits.size() : 0;
  });

  std::printf("%-52s %10s %8s %8s\n", "", "median", "entries", "ratio");
  std::printf("%-52s %8.1f ms %8zu          (%.1f-%.1f)\n", "git status --porcelain=v2", git_status.median(),
              git_status.count, git_status.low(), git_status.high());
  std::printf("%-52s %8.1f ms %8zu          (%.1f-%.1f)\n", "git status --porcelain=v2 --untracked-files=all",
              git_status_all.median(), git_status_all.count, git_status_all.low(), git_status_all.high());
  std::printf("%-52s %8.1f ms %8zu %7.2fx (%.1f-%.1f)\n", "get_git_status (read + reply)", our_status.median(),
              our_status.count, our_status.median() / git_status_all.median(), our_status.low(), our_status.high());
  std::printf("%-52s %8.1f ms %8zu          (%.1f-%.1f)\n", "git status, a deletion beside a 3 GB image",
              git_image_status.median(), git_image_status.count, git_image_status.low(), git_image_status.high());
  std::printf("%-52s %8.1f ms %8zu %7.2fx (%.1f-%.1f)\n", "get_git_status, a deletion beside a 3 GB image",
              our_image_status.median(), our_image_status.count,
              our_image_status.median() / git_image_status.median(), our_image_status.low(), our_image_status.high());
  std::printf("%-52s %8.1f ms %8zu          (%.1f-%.1f)\n", "git log -n 50", git_log.median(), git_log.count,
              git_log.low(), git_log.high());
  std::printf("%-52s %8.1f ms %8zu\n", "git log -n 50 (history fields)", git_log_oneline.median_ms,
              git_log_oneline.count);
  std::printf("%-52s %8.1f ms %8zu          (%.1f-%.1f)\n", "git log -n 50 --topo-order (history fields)",
              git_log_same.median(), git_log_same.count, git_log_same.low(), git_log_same.high());
  std::printf("%-52s %8.1f ms %8zu %7.2fx (%.1f-%.1f)\n", "get_git_commit_history first page, nothing kept",
              our_page_cold.median(), our_page_cold.count, our_page_cold.median() / git_log_same.median(),
              our_page_cold.low(), our_page_cold.high());
  std::printf("%-52s %8.1f ms %8zu %7.2fx (%.1f-%.1f)\n", "get_git_commit_history first page, same HEAD",
              our_page.median(), our_page.count, our_page.median() / git_log_same.median(), our_page.low(),
              our_page.high());
  std::printf("%-52s %8.1f ms %8zu %7.2fx (%.1f-%.1f)\n", "get_git_commit_history first page, after a HEAD move",
              our_page_moved.median(), our_page_moved.count, our_page_moved.median() / git_log_same.median(),
              our_page_moved.low(), our_page_moved.high());
  std::printf("%-52s %8.1f ms %8zu\n", "git log -n 50 --topo-order", git_log_topo.median_ms, git_log_topo.count);
  std::printf("%-52s %8.1f ms %8zu\n", "  the same (history fields), with a commit-graph file",
              git_log_same_graph.median_ms, git_log_same_graph.count);
  std::printf("%-52s %8.1f ms %8zu %7.2fx\n", "  nothing kept, with a commit-graph file", our_page_graph.median_ms,
              our_page_graph.count, our_page_graph.median_ms / git_log_same_graph.median_ms);

  // The commit log, on this repository and on one of 300,000 commits.
  bench_log_rows(repo, "20,000 commits", runs);
  const fs::path big = base / "big";
  const fs::path big_ready = base / "big-generated";
  if (!(keep && *keep && fs::exists(big_ready))) {
    bench_generate_big(big);
    std::ofstream(big_ready) << "ok\n";
  }
  bench_log_rows(big, "300,000 commits", runs);
  std::printf("\nratios: the daemon's time over git's doing the same work (lower is better; aim: at most 1.5x)\n");

  if (!(keep && *keep)) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
