#pragma once
// Small text helpers of the workspaces module.

#include <string>
#include <string_view>

namespace velto::workspaces {

// Removes leading and trailing Unicode White_Space (UTF-8).
std::string_view trim_unicode_space(std::string_view s);

// True when `a` equals `b` with ASCII letters compared without regard to case.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace velto::workspaces
