#include "child_modes.hpp"

#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velto::storage::testing {

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, '\x1f')) out.push_back(part);
  return out;
}

// N read-modify-write increments of a counter file, each under the lock.
int increment(const std::filesystem::path& path, int n) {
  LockTiming timing;
  timing.wait_limit = std::chrono::seconds(30);
  timing.retry_pause = std::chrono::milliseconds(1);
  for (int i = 0; i < n; ++i) {
    auto lock = StorageLock::acquire(path, timing);
    if (!lock) {
      std::fprintf(stderr, "lock: %s\n", lock.error().c_str());
      return 2;
    }
    auto text = read_stored_file(path);
    if (!text) {
      std::fprintf(stderr, "read: %s\n", text.error().c_str());
      return 3;
    }
    long value = text->has_value() ? std::atol((*text)->c_str()) : 0;
    if (auto st = write_file_atomic(path, std::to_string(value + 1)); !st) {
      std::fprintf(stderr, "write: %s\n", st.error().c_str());
      return 4;
    }
  }
  return 0;
}

// Rewrites the file for ever, each time whole with one letter: write k uses
// 'B' + k % 24, so no write repeats the initial 'A' or its neighbour's
// letter. After each completed write one "." goes to standard output.
int rewrite(const std::filesystem::path& path, std::size_t size) {
  LockTiming timing;
  timing.stale_after = std::chrono::milliseconds(0);  // a lock left by a killed writer is stale at once
  std::printf("ready\n");
  std::fflush(stdout);
  // A write that fails is tried again with the same letter.
  for (unsigned k = 0;;) {
    std::string text(size, static_cast<char>('B' + k % 24));
    if (!write_stored_file(path, text, timing)) continue;
    ++k;
    if (::write(STDOUT_FILENO, ".", 1) != 1) return 6;
  }
}

int run_child(const std::string& spec) {
  auto args = split(spec);
  if (args.empty()) return 64;
  if (args[0] == "increment" && args.size() == 3) return increment(args[1], std::atoi(args[2].c_str()));
  if (args[0] == "rewrite" && args.size() == 3) return rewrite(args[1], std::strtoul(args[2].c_str(), nullptr, 10));
  if (args[0] == "migrate" && args.size() == 2) {
    auto r = resolve_app_data_dir_in(args[1]);
    return r.ok() ? 0 : 5;
  }
  return 64;
}

const int child_hook = [] {
  if (const char* spec = std::getenv(kChildVar)) std::_Exit(run_child(spec));
  return 0;
}();

}  // namespace

platform::Command child_command(const std::vector<std::string>& mode_args) {
  std::string spec;
  for (std::size_t i = 0; i < mode_args.size(); ++i) {
    if (i) spec += '\x1f';
    spec += mode_args[i];
  }
  platform::Command cmd;
  cmd.program = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.set_env(kChildVar, spec);
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::inherit;
  return cmd;
}

}  // namespace velto::storage::testing
