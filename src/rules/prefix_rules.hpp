#pragma once
// The Codex command rules file (`rules/default.rules` of a Codex home): the
// writer that appends one allow rule for a command prefix,
//
//   prefix_rule(
//       pattern = ["git", "status"],
//       decision = "allow",
//   )
//
// unless an equal allow rule is already there. The read-modify-write runs
// under a lock file beside the rules file ("default.lock"): created
// exclusively, stale after 30 s, waited for at most 2 s. The new content
// replaces the file atomically, so a failed write leaves the old rules whole.
// Blocking: run it on the blocking pool.

#include "common/result.hpp"
#include "storage/file_store.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::rules {

inline constexpr std::string_view kEmptyCommandPattern = "empty command pattern";
inline constexpr std::string_view kRulesLockTimeout = "timed out waiting for rules file lock";
inline constexpr std::string_view kRuleTokenHasNul = "command contains a NUL character";
inline constexpr std::string_view kRulesFileTooLargePrefix = "rules file is too large: ";
inline constexpr std::string_view kRulesFileNotRegularPrefix = "rules file is not a regular file: ";
// Rules files are small; a larger one is refused rather than read.
inline constexpr uint64_t kRulesFileMaxBytes = 8 * 1024 * 1024;

// The lock timing of the rules file.
inline storage::LockTiming rules_lock_timing() {
  storage::LockTiming t;
  t.stale_after = std::chrono::milliseconds(30000);
  t.wait_limit = std::chrono::milliseconds(2000);
  t.retry_pause = std::chrono::milliseconds(50);
  return t;
}

// The rules file of a Codex home: "rules/default.rules".
inline std::filesystem::path codex_rules_file(const std::filesystem::path& codex_home) {
  return codex_home / "rules" / "default.rules";
}

// One command word as the text of a quoted string of the rules language:
// backslash, double quote, line feed, carriage return and tab escaped.
std::string escape_rule_token(std::string_view token);

// The rules file's path with its extension replaced by "lock".
std::filesystem::path rules_lock_path(const std::filesystem::path& rules_file);

// `["a", "b"]` for the tokens a and b (escaped).
std::string rule_pattern_text(const std::vector<std::string>& tokens);

// True when `text` holds a rule, written over separate lines, whose pattern
// equals `pattern` (white space ignored) and whose decision is "allow".
bool has_equal_allow_rule(std::string_view text, std::string_view pattern);

// Appends the allow rule for `tokens` (already trimmed, none empty). Errors:
// "empty command pattern", "command contains a NUL character", "timed out
// waiting for rules file lock", a rules file that is too large, not a regular
// file or not UTF-8, or the operating system's text.
Status append_prefix_rule(const std::filesystem::path& rules_file, const std::vector<std::string>& tokens,
                          const storage::LockTiming& timing = rules_lock_timing());

// The command prefixes that the allow rules of a rules text allow: each
// `prefix_rule(pattern = [...], decision = "allow")`, however it is laid
// out; a pattern element that lists alternatives gives a prefix for each.
// A rule with another or no
// decision, or text this reader cannot read allows nothing; other keys
// (the examples `match` and `not_match`) are read past.
std::vector<std::vector<std::string>> read_allow_prefix_rules(std::string_view text);

// The same for a rules file (blocking); a missing file allows nothing.
Result<std::vector<std::vector<std::string>>> load_allow_prefix_rules(const std::filesystem::path& rules_file);

}  // namespace velto::rules
