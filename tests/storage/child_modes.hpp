#pragma once
// The storage tests run this same binary as a child process for the
// multi-process cases: when VELTO_STORAGE_TEST_CHILD is set, the child's work
// runs before main and the process exits.

#include "platform/process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velto::storage::testing {

inline constexpr const char* kChildVar = "VELTO_STORAGE_TEST_CHILD";

// A command that runs this test binary in the given child mode.
platform::Command child_command(const std::vector<std::string>& mode_args);

}  // namespace velto::storage::testing
