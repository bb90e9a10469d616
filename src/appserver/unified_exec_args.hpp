#pragma once
// The unified exec override in a Codex arguments text: any existing
// "features.unified_exec" override is dropped and "-c features.unified_exec=<v>"
// appended, each word quoted for a POSIX shell.

#include <optional>
#include <string>
#include <string_view>

namespace velto::appserver {

// Blank gives none; no override gives the trimmed text; a text that does not
// split gives the trimmed text unchanged.
std::optional<std::string> apply_unified_exec_policy(std::string_view args, std::optional<bool> override_value);

// A word quoted for a POSIX shell (kept bare when made only of safe characters).
std::string shell_quote_word(std::string_view word);

}  // namespace velto::appserver
