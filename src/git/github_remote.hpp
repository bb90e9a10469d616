#pragma once
// GitHub repository names from remote URLs, and the texts of the pull-request
// workflow that are built from them. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::git {

// The public GitHub host.
inline constexpr std::string_view kGitHubHost = "github.com";

// The repository name of a GitHub remote URL (scp-like, ssh:// or web form):
// what follows the host, without trailing ".git" and "/"; none for another
// host or an empty remainder.
std::optional<std::string> parse_github_repo_from_remote(std::string_view url);

// True when `repo` is exactly "<owner>/<name>", each part made of ASCII
// letters, digits, "-", "_" and ".", not "." or "..", and the owner not
// beginning with "-". Only such a pair is put into a GitHub API path.
bool is_github_owner_name_pair(std::string_view repo);

// "/repos/<repo>/issues/<number>/comments?per_page=30".
std::string pull_request_comments_api_path(std::string_view repo, uint64_t number);

// The text before the first "/" of a repository name (all of it when there
// is none), trimmed; none when empty.
std::optional<std::string> github_repo_owner(std::string_view repo);

// The first white-space separated word of gh's output that begins with
// "https://github.com/" and holds "/pull/".
std::optional<std::string> github_pull_request_url(std::string_view output);

// The number after the last "/" of a pull request URL (trailing "/" ignored):
// decimal, an optional leading "+", no overflow.
std::optional<uint64_t> pr_number_from_url(std::string_view url);

// The command line a user can paste into a POSIX shell to retry the creation;
// every value single-quoted.
std::string pr_create_retry_command(std::string_view repo, std::string_view base, std::string_view head,
                                    std::string_view title);

}  // namespace velto::git
