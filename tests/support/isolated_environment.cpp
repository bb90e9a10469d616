// Linked into every test binary: gives the process a private HOME, a system
// search path and no variable of the runner's own before anything else runs
// (see test_environment.hpp).

#include "support/test_environment.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace velto::testing {
namespace {

// Variables that only steer the test run and the tools it runs under.
constexpr std::array<std::string_view, 17> kKeptVariables = {
    "TMPDIR", "LANG", "LANGUAGE", "TZ", "USER", "LOGNAME", "TERM", "PWD",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
    "VELTO_DAEMON_BIN", "VELTO_CHECKED", "VELTO_KEEP_TEMP", "VELTO_REQUIRE_BROWSER", "LLVM_PROFILE_FILE"};
// BENCH_: the settings of the benchmarks that link this isolation.
constexpr std::array<std::string_view, 4> kKeptVariablePrefixes = {"LC_", "GTEST_", "VELTO_FUZZ_", "BENCH_"};

bool kept(std::string_view name) {
  for (auto k : kKeptVariables)
    if (name == k) return true;
  for (auto p : kKeptVariablePrefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

// Set in an isolated process: a test binary that a test runs again (a death
// test, a child mode) inherits the isolation whole, with what the test added.
constexpr const char* kIsolatedHomeVariable = "VELTO_TEST_ISOLATED_HOME";

struct IsolatedEnvironment {
  std::string home;
  pid_t owner = ::getpid();

  IsolatedEnvironment() {
    if (const char* inherited = std::getenv(kIsolatedHomeVariable); inherited && *inherited) {
      home = inherited;
      owner = 0;  // the folder is the isolating process's to remove
      return;
    }
    std::vector<std::string> dropped;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (!kept(entry.substr(0, eq))) dropped.emplace_back(entry.substr(0, eq));
    }
    for (const auto& name : dropped) ::unsetenv(name.c_str());

    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    std::string tmpl = (tmp / "velto-test-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("cannot make the tests' private HOME");
      std::abort();
    }
    home = std::filesystem::canonical(tmpl, ec).string();
    if (ec) home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", std::string(kSystemSearchPath).c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv(kIsolatedHomeVariable, home.c_str(), 1);
  }

  ~IsolatedEnvironment() {
    // A forked child (a death test) that exits leaves the folder to its parent.
    if (::getpid() != owner) return;
    if (const char* keep = std::getenv("VELTO_KEEP_TEMP"); keep && *keep) return;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

// Constructed before main on first use: every static initialiser that asks
// for the home sees the isolation done.
IsolatedEnvironment& isolation() {
  static IsolatedEnvironment env;
  return env;
}

[[maybe_unused]] const bool kIsolated = (isolation(), true);

}  // namespace

std::string_view isolated_home() { return isolation().home; }

}  // namespace velto::testing
