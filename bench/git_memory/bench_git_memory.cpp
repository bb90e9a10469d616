// The daemon's memory across repeated git reads: each read method is called
// 2,000 times in a row (after 50 calls to warm up) in two repositories laid out
// as users' clones are, and the daemon's anonymous resident memory (RssAnon of
// /proc/<pid>/status) is read before and after. Aim: no growth.
//   - tracking: a clone with 11 local branches, 10 of them tracking the
//     remote's, and a second remote reached through a `url.<base>.insteadOf`
//     rewrite;
//   - submodule: a clone with one submodule and a changed file.
// `bench_git_memory [calls]` sets another count; VELTO_BENCH_DAEMON names
// another build to measure (before-and-after runs).

#include "daemon_client.hpp"
#include "json_client.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The daemon is started with this token and the client connects with it, so both must use the same
// constant.
constexpr const char* kToken = "bench-git-memory-token";

// std::exit runs no destructors of main's locals and skips the cleanup at its end, so a failed
// setup leaves its temporary folder on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_git_memory: %s\n", what.c_str());
  std::exit(1);
}

// The script is written beside the folder, root/tracking.sh for root/tracking, because `git clone
// ... .` needs an empty folder and a file inside would show up as untracked.
void sh(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir);
  const fs::path file = dir.parent_path() / (dir.filename().string() + ".sh");
  std::ofstream(file) << "set -e\ncd '" << dir.string() << "'\n" << script;
  if (std::system(("sh '" + file.string() + "' >/dev/null 2>&1").c_str()) != 0) die("cannot build " + dir.string());
}

// KiB of a "Name:  123 kB" line of /proc/<pid>/status.
long status_kib(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  // The key includes the colon and must start the line. atol then skips the padding and stops at
  // the unit, so "RssAnon:  1234 kB" gives 1234.
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  // Reached when the file cannot be opened, as for a process that has ended, or has no such line.
  return -1;
}


// One row of the table for each repository. The params leave out workspaceId, which the measuring
// loop adds.
struct Read {
  const char* method;
  Json params;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/velto-bench-git-memory-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path root = tmpl;
  const fs::path src = root / "src";
  sh(src,
     "git init -q -b main .\n"
     "for i in 1 2 3; do echo $i >> r.txt; git add r.txt; git commit -q -m c$i; done\n"
     "for b in $(seq 1 10); do git branch b$b; done\n"
     "git tag v1\n");
  const std::string at_src = "SRC='" + src.string() + "'\n";
  // The rewrite turns `fork:` into the source's URL, so both remotes read the same folder. The
  // local commit puts main one ahead of origin/main, and the last echo leaves r.txt modified.
  sh(root / "tracking", at_src +
                            "git clone -q \"file://$SRC\" .\n"
                            "git config url.\"file://$SRC\".insteadOf fork:\n"
                            "git remote add fork fork: && git fetch -q fork\n"
                            "for b in $(seq 1 10); do git branch -q --track b$b origin/b$b; done\n"
                            "echo l > l.txt && git add l.txt && git commit -q -m local && echo x >> r.txt\n");
  // Git by default refuses the file protocol when it clones a submodule, hence the setting for
  // this one command.
  sh(root / "submodule", at_src +
                             "git clone -q \"file://$SRC\" .\n"
                             "git -c protocol.file.allow=always submodule add -q \"file://$SRC\" sub\n"
                             "git commit -q -m sub && echo x >> r.txt\n");
  fs::create_directories(root / "data");
  Json workspaces = Json::array();
  for (const char* id : {"tracking", "submodule"}) {
    // The id doubles as the folder name under root and as the workspaceId sent with each call.
    workspaces.push_back({{"id", id},       {"name", id},          {"path", (root / id).string()},
                          {"codex_bin", nullptr}, {"kind", "main"}, {"parentId", nullptr},
                          {"worktree", nullptr},  {"settings", Json::object()}});
  }
  std::ofstream(root / "data" / "workspaces.json") << workspaces.dump(2);

  velto::bench::DaemonOptions o;
  o.who = "bench_git_memory";
  o.data_dir = root / "data";
  o.home = root / "home";
  o.shell_dir = root;
  o.token = kToken;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto d = velto::bench::start_daemon(o);
  if (!d) return 1;
  {
    velto::bench::JsonClient client(d->port, kToken, "bench_git_memory");
    std::printf("%-10s %-32s %10s %10s %12s\n", "repository", "method", "before KiB", "after KiB", "B per call");
    for (const char* id : {"tracking", "submodule"}) {
      // Each clone has a commit of its own on top, so the hash for get_git_commit_details is asked
      // for per repository.
      const std::string head = [&] {
        Json log = client.call("get_git_log", {{"workspaceId", id}, {"limit", 1}});
        return log["entries"][0]["sha"].get<std::string>();
      }();
      const std::vector<Read> reads = {
          {"list_git_branches", Json::object()},
          {"get_git_log", Json::object()},
          {"get_git_push_preview", {{"remote", "origin"}, {"branch", "main"}}},
          {"get_git_branch_compare_commits", {{"targetBranch", "origin/main"}, {"currentBranch", "main"}}},
          {"get_git_pr_workflow_defaults", Json::object()},
          {"get_git_status", Json::object()},
          {"get_git_diffs", Json::object()},
          {"get_git_file_full_diff", {{"path", "r.txt"}}},
          {"get_git_commit_history", Json::object()},
          {"get_git_commit_details", {{"commitHash", head}}},
      };
      for (const auto& r : reads) {
        Json params = r.params;
        params["workspaceId"] = id;
        // Caches and allocator pools that fill on the first calls should do so before the first
        // reading, or they would count as growth.
        for (int i = 0; i < 50; ++i) client.call(r.method, params);
        // One daemon serves the whole table, so this figure includes whatever the earlier rows
        // left behind.
        const long before = status_kib(d->pid, "RssAnon");
        for (int i = 0; i < calls; ++i) client.call(r.method, params);
        const long after = status_kib(d->pid, "RssAnon");
        // Growth of 200 KiB over 2,000 calls prints as 200 * 1024 / 2000, about 102 bytes a call.
        // The figure is negative when memory shrank.
        std::printf("%-10s %-32s %10ld %10ld %12.0f\n", id, r.method, before, after,
                    double(after - before) * 1024.0 / calls);
        std::fflush(stdout);
      }
    }
  }
  // The client's block has ended by now, and the daemon stops before its data folder and
  // repositories are deleted.
  velto::bench::stop_daemon(*d);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
