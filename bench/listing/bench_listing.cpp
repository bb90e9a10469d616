// Workspace listing speed against the tools a user would compare it with:
// `rg --files` and `git ls-files -co --exclude-standard`, on one generated tree
// of about 100,000 files with nested ignore files, in one run.
//
// Measured: the listing as the command runs it (cold: a cache miss that scans;
// warm: a cache hit), the same scan without its caps (every file, with git's
// ignore marks), and the bare ignore-aware walk.

#include "listing/ignore_walker.hpp"
#include "listing/tree_listing.hpp"

#include <git2.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Builds a throwaway git tree, times two external programs and four in-process listings over it,
// and prints each median as a multiple of rg's. Every contender is wrapped in a callable that
// returns an entry count; the timing helper runs it seven times and hands back the median with the
// last count. External programs are spawned with this process's environment and their output lines
// are counted through a pipe. The cold and warm listings share one cache object, so their order
// matters: the warm runs need an entry that was put there before them.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto::listing;
using Clock = std::chrono::steady_clock;

// The parent folder must already exist, because an ofstream creates files but not folders.
void write(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// 20 packages x 10 modules x 10 folders x 50 files = 100,000 listed files,
// plus ignored content that every tool skips or marks.
size_t generate(const fs::path& root) {
  // Counts only files that should be listed; the ignored ones are written without touching it.
  size_t files = 0;
  fs::create_directories(root);
  // libgit2 has to be initialised before any other call into it.
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, root.c_str(), 0) == 0) git_repository_free(repo);
  write(root / ".gitignore", "*.log\n/dist/\n");
  // Has to follow the repository init, which creates the .git folder. Git reads this file as one
  // more ignore list, so the 200 scratch files stay out.
  write(root / ".git/info/exclude", "scratch/\n");
  fs::create_directories(root / "scratch");
  for (int s = 0; s < 200; ++s) write(root / "scratch" / ("s" + std::to_string(s)), "");
  for (int p = 0; p < 20; ++p) {
    fs::path pkg = root / ("pkg" + std::to_string(p));
    fs::create_directories(pkg);
    write(pkg / ".gitignore", "*.tmp\n");
    // Git knows nothing of .ignore files while rg honours them, so "git ls-files" also reports the
    // 100 generated files of each package: 2,000 more than the expected count.
    write(pkg / ".ignore", "generated/\n");
    ++files;  // the .gitignore (.ignore files are listed too)
    ++files;
    fs::create_directories(pkg / "generated");
    for (int g = 0; g < 100; ++g) write(pkg / "generated" / ("g" + std::to_string(g) + ".c"), "");
    for (int m = 0; m < 10; ++m) {
      fs::path mod = pkg / ("mod" + std::to_string(m));
      for (int d = 0; d < 10; ++d) {
        fs::path dir = mod / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f) {
          write(dir / ("file" + std::to_string(f) + ".c"), "");
          ++files;
        }
        write(dir / "debug.log", "");  // ignored by the root .gitignore
      }
    }
  }
  write(root / ".gitignore", "*.log\n/dist/\n");
  // The root .gitignore itself. The total is 20 x (2 + 10 x 10 x 50) + 1 = 100,041.
  ++files;
  return files;
}

// Runs a program (no shell) in `cwd` and counts its output lines.
size_t run_count_lines(const std::vector<std::string>& args, const fs::path& cwd) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; the child's error messages still reach the terminal.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which therefore must outlive the spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The parent's write end had to be closed first: while it is open, the read loop below would
  // never see the end of the output. If the spawn failed, the loop ends at once with 0 lines.
  size_t lines = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) lines += size_t(std::count(buf, buf + n, '\n'));
  ::close(pipefd[0]);
  // There is a child to reap only if the spawn succeeded. Waiting comes after reading to the end,
  // so a child with much output cannot block on a full pipe.
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return lines;
}

struct Timing {
  double median_ms = 0;
  size_t count = 0;
};

// `runs` must be at least 1, since the median is read by index. Seven runs give index 3, the
// fourth smallest; an even number would give the upper of the two middle values.
Timing measure(int runs, const std::function<size_t()>& fn) {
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

void report(const char* name, const Timing& t, double reference_ms) {
  std::printf("%-44s %9.1f ms %8zu entries   %6.2fx rg\n", name, t.median_ms, t.count, t.median_ms / reference_ms);
}

}  // namespace

int main() {
  std::random_device rd;
  fs::path base = fs::temp_directory_path() / ("velto-bench-listing-" + std::to_string(rd()));
  fs::path root = base / "ws";
  std::printf("generating the tree in %s ...\n", root.c_str());
  size_t expected = generate(root);
  // Resolves symbolic links in the temporary path; it needs the folder to exist, so it comes after
  // generating.
  root = fs::canonical(root);
  std::printf("%zu listed files expected (plus ignored ones)\n\n", expected);
  const int runs = 7;

  // Warm the page cache for everyone.
  run_count_lines({"rg", "--files", "--hidden"}, root);

  Timing rg = measure(runs, [&] { return run_count_lines({"rg", "--files", "--hidden"}, root); });
  Timing git = measure(runs, [&] { return run_count_lines({"git", "ls-files", "-co", "--exclude-standard"}, root); });

  ListingCache cache;
  Timing cold = measure(runs, [&] {
    auto r = list_workspace_files_task(cache, root, kTreeEntryCap, true);
    return r.files.size();
  });
  // Leaves a fresh entry in the cache, so that the first warm run already finds one.
  list_workspace_files_task(cache, root, kTreeEntryCap, true);
  Timing warm = measure(runs, [&] {
    auto r = list_workspace_files_task(cache, root, kTreeEntryCap, false);
    if (r.listingBudget->cacheState != ScanCacheState::Hit) std::printf("(warm run was not a hit)\n");
    return r.files.size();
  });

  TreeScanBudgets unlimited;
  // The entry cap, the examined budget and the time budget are all lifted; one of them left in
  // place could end the scan early.
  unlimited.examined = std::numeric_limits<uint64_t>::max();
  unlimited.time = std::chrono::hours(1);
  Timing full = measure(runs, [&] {
    auto out = scan_workspace_file_tree(root, std::numeric_limits<uint32_t>::max(), unlimited);
    return out.listing.files.size();
  });

  WalkOptions opt;
  opt.git_ignore = true;
  opt.require_git = true;
  Timing walk = measure(runs, [&] {
    IgnoreWalker w(root, opt);
    size_t n = 0;
    w.walk({}, [&](const WalkItem& i) {
      n += i.kind == EntryKind::File;
      return true;
    });
    return n;
  });

  std::printf("%-44s %9s    %8s\n", "", "median", "count");
  report("rg --files --hidden", rg, rg.median_ms);
  report("git ls-files -co --exclude-standard", git, rg.median_ms);
  report("list_workspace_files core, cold (capped)", cold, rg.median_ms);
  report("list_workspace_files core, warm cache hit", warm, rg.median_ms);
  report("tree scan without caps (with git marks)", full, rg.median_ms);
  report("ignore-aware walk (.gitignore on, no marks)", walk, rg.median_ms);
  std::printf("\nThe capped listing stops at 12,000 files or 30,000 examined entries by design.\n");

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
