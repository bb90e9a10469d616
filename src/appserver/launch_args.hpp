#pragma once
// The argument list of `codex app-server`: the configured Codex arguments
// (split by POSIX shell quoting, nothing expanded), the internal developer
// instruction unless the arguments already set instructions, then the
// subcommand.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::appserver {

extern const std::string_view kInternalSpecHint;

// Fails with "Invalid Codex args: missing closing quote".
Result<std::vector<std::string>> parse_codex_args(const std::optional<std::string>& text);
Result<std::vector<std::string>> build_codex_launch_args(const std::optional<std::string>& text,
                                                         bool include_spec_hint);

}  // namespace velto::appserver
