#pragma once
// The environment every test process runs in. Before any test starts (and
// before main), tests/support/isolated_environment.cpp, linked into every test
// binary, replaces the environment the runner gave:
//   - HOME is a fresh temporary folder of this process (removed at exit), so
//     nothing a test or an in-process daemon reads or sweeps under "~" is the
//     runner's own: no engine histories, settings or git configuration;
//   - PATH is the system folders only (kSystemSearchPath): no engine command
//     line, npm or gh the runner installed comes before or instead of the
//     fakes a test puts first;
//   - git reads no system configuration (GIT_CONFIG_NOSYSTEM), and the global
//     one is that of the private HOME, empty unless a test writes one;
//   - every other variable is dropped, except those that only steer the test
//     run itself (locale, TMPDIR, GoogleTest, sanitizers and the test
//     switches in kKeptVariablePrefixes).

#include <string_view>

namespace velto::testing {

// The search path every test process and every daemon a test starts begins
// from: system folders only, never where a developer's own tools are
// installed (/usr/local/bin, ~/.local/bin, a version manager's shims).
inline constexpr std::string_view kSystemSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The private HOME this process was given (empty before the isolation ran).
std::string_view isolated_home();

}  // namespace velto::testing
