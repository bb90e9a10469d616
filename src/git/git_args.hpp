#pragma once
// Normalising the parameters of the git commands, and keeping client values
// from being read as options by git or gh.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velto::git {

// Absent stays absent; otherwise the trimmed text, or absent when blank.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);
// Trimmed, then "refs/heads/" removed from the start as often as it is there,
// then trimmed again ("refs/heads/refs/heads/main" -> "main"; "origin/x" stays).
std::string strip_refs_heads_prefix(std::string_view text);
// The text up to the first line feed (a carriage return before it dropped), trimmed.
std::string first_line_trimmed(std::string_view text);
// Every "\\" replaced by "/".
std::string to_forward_slashes(std::string_view text);

// ---- client values on a command line

// What a refused value was meant to be, for the error text.
enum class GitArgKind { branch, remote, ref, commit, path, value };

// "Invalid branch name: ", "Invalid remote name: ", "Invalid ref: ",
// "Invalid commit: ", "Invalid path: ", "Invalid value: ".
std::string_view invalid_git_arg_prefix(GitArgKind kind);

// True when git or gh could read the value as an option (it begins with "-").
bool looks_like_option(std::string_view value);

// Refuses a value that begins with "-" or holds a NUL byte, with the kind's
// prefix followed by the value ("Invalid branch name: --output=/tmp/x").
Status check_git_arg(std::string_view value, GitArgKind kind);

}  // namespace velto::git
