/*
 * Derives repository names, owners and pull request numbers from text, and builds the API path and
 * retry command that use them. A remote URL is turned into a name by stripping alone, with no
 * check of its shape, so is_github_owner_name_pair is the separate test for a name that goes into
 * an API path. In the other direction, github_pull_request_url picks a URL out of command output
 * and pr_number_from_url reads its last segment. Input that does not fit gives an empty optional
 * or false.
 */
#include "git/github_remote.hpp"

#include "common/text.hpp"
#include "git/write_args.hpp"

#include <charconv>

namespace velto::git {

namespace {

bool is_repo_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool is_repo_name_part(std::string_view part) {
  // "." and ".." consist of allowed characters, so the loop below would accept them; in a path
  // they would mean a directory step.
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part)
    if (!is_repo_name_char(c)) return false;
  return true;
}

}  // namespace

std::optional<std::string> parse_github_repo_from_remote(std::string_view url) {
  std::string_view t = trim_white_space(url);
  if (t.empty()) return std::nullopt;
  const std::string scp = "git@" + std::string(kGitHubHost) + ":";
  const std::string ssh = "ssh://git@" + std::string(kGitHubHost) + "/";
  std::string_view rest;
  if (t.starts_with(scp)) {
    rest = t;
    while (rest.starts_with(scp)) rest.remove_prefix(scp.size());
  } else if (t.starts_with(ssh)) {
    rest = t;
    while (rest.starts_with(ssh)) rest.remove_prefix(ssh.size());
  } else {
    const std::string host_slash = std::string(kGitHubHost) + "/";
    auto at = t.find(host_slash);
    if (at == std::string_view::npos) return std::nullopt;
    rest = t.substr(at + host_slash.size());
  }
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool is_github_owner_name_pair(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view owner = repo.substr(0, slash);
  // Everything after the first slash counts as the name, so "a/b/c" gives "b/c", and its slash
  // fails the character test.
  std::string_view name = repo.substr(slash + 1);
  if (owner.starts_with('-')) return false;
  return is_repo_name_part(owner) && is_repo_name_part(name);
}

std::string pull_request_comments_api_path(std::string_view repo, uint64_t number) {
  return "/repos/" + std::string(repo) + "/issues/" + std::to_string(number) + "/comments?per_page=30";
}

std::optional<std::string> github_repo_owner(std::string_view repo) {
  auto slash = repo.find('/');
  std::string owner = trimmed(slash == std::string_view::npos ? repo : repo.substr(0, slash));
  if (owner.empty()) return std::nullopt;
  return owner;
}

std::optional<std::string> github_pull_request_url(std::string_view output) {
  const std::string prefix = "https://" + std::string(kGitHubHost) + "/";
  size_t i = 0;
  while (i < output.size()) {
    std::string_view rest = output.substr(i);
    std::string_view after_space = trim_white_space_start(rest);
    if (after_space.empty()) break;
    // `after_space` is a suffix of `output`, so the difference in length is the index where the
    // word starts.
    i = output.size() - after_space.size();
    // The word runs up to the next white space.
    size_t end = i;
    while (end < output.size()) {
      std::string_view tail = output.substr(end);
      // Trimming shortens the tail exactly when it begins with white space, so both ends of a word
      // follow the same definition of white space.
      if (trim_white_space_start(tail).size() != tail.size()) break;
      ++end;
    }
    std::string_view word = output.substr(i, end - i);
    if (word.starts_with(prefix) && word.find("/pull/") != std::string_view::npos) return std::string(word);
    // The word has at least one character, so `end` is past the old `i` and the loop advances.
    i = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> pr_number_from_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // std::from_chars takes no plus sign. One is dropped here; in "++5" the second fails the digit
  // test.
  if (last.starts_with('+')) last.remove_prefix(1);
  if (last.empty()) return std::nullopt;
  for (char c : last)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  // The digits are already checked, so what can still fail is a value above the uint64_t range.
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
  if (ec != std::errc() || ptr != last.data() + last.size()) return std::nullopt;
  return value;
}

std::string pr_create_retry_command(std::string_view repo, std::string_view base, std::string_view head,
                                    std::string_view title) {
  return "gh pr create --repo " + shell_single_quote(repo) + " --base " + shell_single_quote(base) + " --head " +
         shell_single_quote(head) + " --title " + shell_single_quote(title);
}

}  // namespace velto::git
