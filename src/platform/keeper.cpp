#include "platform/keeper.hpp"

#include "platform/keeper_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace velto::platform {

namespace {

// glibc hands the program's arguments to its constructors: started as a
// keeper, this program runs the keeper before anything else of it is set up.
__attribute__((constructor(101))) void keeper_entry(int argc, char** argv, char** envp) {
  if (is_keeper_call(argc, argv)) run_keeper(argv, envp);
}

// A keeper starts for every engine turn, warm child and app-server, so it is a
// small program of its own: measured per start (its fork of the command
// included), it costs 0.8 ms of CPU, against 11 ms for the optimised daemon
// started again and 50 ms for the checked one.
std::string find_keeper_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto beside = keeper_beside(self.string()); !beside.empty()) return beside;
  }
  return "/proc/self/exe";
}

}  // namespace

std::string keeper_beside(const std::string& program) {
  const std::filesystem::path folder = std::filesystem::path(program).parent_path();
  if (folder.empty() || !folder.is_absolute()) return {};
  const std::string keeper = (folder / kKeeperProgramName).string();
  struct stat st {};
  if (::stat(keeper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(keeper.c_str(), X_OK) != 0) return {};
  return keeper;
}

const char* keeper_program() {
  static const std::string program = find_keeper_program();
  return program.c_str();
}

namespace {
// Looked up once, as the program starts.
[[maybe_unused]] const char* const g_keeper_program = keeper_program();
}  // namespace

}  // namespace velto::platform
