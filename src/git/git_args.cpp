/*
 * Cleans up text parameters for git commands and refuses values that could be misread on a command
 * line. The trimming helpers work on views and return their own copies. check_git_arg combines the
 * option test with a search for NUL bytes and words its error by the kind of value.
 */
#include "git/git_args.hpp"

#include "common/text.hpp"

namespace velto::git {

namespace {
constexpr std::string_view kRefsHeadsPrefix = "refs/heads/";
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string strip_refs_heads_prefix(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (t.substr(0, kRefsHeadsPrefix.size()) == kRefsHeadsPrefix) t.remove_prefix(kRefsHeadsPrefix.size());
  // The second trim handles blanks after the prefix: "refs/heads/ main" gives "main", and the
  // prefix alone gives an empty string.
  return std::string(trim_white_space(t));
}

std::string first_line_trimmed(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(trim_white_space(line));
}

std::string to_forward_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string_view invalid_git_arg_prefix(GitArgKind kind) {
  switch (kind) {
    case GitArgKind::branch: return "Invalid branch name: ";
    case GitArgKind::remote: return "Invalid remote name: ";
    case GitArgKind::ref: return "Invalid ref: ";
    case GitArgKind::commit: return "Invalid commit: ";
    case GitArgKind::path: return "Invalid path: ";
    case GitArgKind::value: break;
  }
  // Reached for the value kind and for any number outside the enum, so an error text always has a
  // prefix.
  return "Invalid value: ";
}

bool looks_like_option(std::string_view value) { return !value.empty() && value.front() == '-'; }

Status check_git_arg(std::string_view value, GitArgKind kind) {
  // Nothing is trimmed here and only the first character is tested for "-", so check a value in
  // the exact form it will be passed on. An empty value is accepted. A NUL would end a C string
  // argument early.
  if (looks_like_option(value) || value.find('\0') != std::string_view::npos) {
    return err(std::string(invalid_git_arg_prefix(kind)) + lossy_utf8(value));
  }
  return {};
}

}  // namespace velto::git
