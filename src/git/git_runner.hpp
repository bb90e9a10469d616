#pragma once
// The one way the daemon starts `git`: which executable, which search path
// the child sees, how it is started and waited for, and how its outcome
// becomes a text result or an error text. Every run has a time limit and an
// output cap (bounded_command.hpp), `GIT_TERMINAL_PROMPT=0` and /dev/null as
// standard input, so no run can wait for a password or hang the command.
//
// Arguments go to the child one by one as an argv. A caller that places a
// client value (branch, remote, ref, commit, path) in them first checks it
// with git_args.hpp (a leading "-" is refused) or places it after
// "--end-of-options" / "--".
//
//   auto out = co_await git::run_git_command(repo, {"rev-parse", "HEAD"});
//   if (!out) co_return err(out.error());

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "git/bounded_command.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

inline constexpr std::string_view kGitCommandFailed = "Git command failed.";
inline constexpr std::string_view kGitDiffCommandFailed = "Git diff command failed.";
inline constexpr std::string_view kGhCommandFailed = "GitHub CLI command failed.";
inline constexpr std::string_view kFailedToRunGit = "Failed to run git: ";
inline constexpr std::string_view kFailedToRunGh = "Failed to run gh: ";
inline constexpr std::string_view kGitNotFoundPrefix = "Git not found. Install Git or ensure it is on PATH. Tried: ";

// The places tried when `git` is not on the search path, in order.
inline constexpr std::string_view kGitFallbackPaths[] = {"/usr/bin/git", "/usr/local/bin/git"};
// The folder that is always on the children's search path.
inline constexpr std::string_view kAlwaysOnChildPath = "/usr/bin";

// The first executable file named `name` in a folder of the daemon's current
// `PATH` (read at each call); none when `PATH` is not set or nothing matches.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

// `git` on the search path, else the first fallback path that exists, else
// "Git not found. Install Git or ensure it is on PATH. Tried: " and the
// fallback paths joined by ", ".
Result<std::filesystem::path> resolve_git_executable();

// The `PATH` value of every git child: the daemon's `PATH` folders with
// "/usr/bin" appended when no folder equals it (compared as paths, so a
// trailing or doubled "/" does not count as a difference).
std::string git_command_path_env();

// The trimmed standard error, else the trimmed standard output (both decoded
// as UTF-8 with replacement characters), else `fallback`.
std::string command_failure_detail(std::string_view out, std::string_view err, std::string_view fallback);

// A git child for `repo` and `args`, not yet started: the resolved
// executable, the console policy, the working folder, `PATH` from
// git_command_path_env, GIT_TERMINAL_PROMPT=0, standard input /dev/null.
// When `args` begins with "--literal-pathspecs", the environment's glob
// switches (GIT_GLOB_PATHSPECS, GIT_NOGLOB_PATHSPECS), which git refuses
// beside it, are left out.
// Error: "Failed to run git: " and the search error.
Result<platform::Command> git_command(const std::filesystem::path& repo, std::vector<std::string> args);

// The outcome of a failed or limited run as one error text: a start failure
// or a limit gives `start_prefix` ("Failed to run git: ") and the reason,
// other failures command_failure_detail with `fallback`.
std::string run_failure_text(const Result<BoundedOutput>& run, RunLimits limits, std::string_view start_prefix,
                             std::string_view fallback);

// Runs git in `repo`; exit code 0 gives the standard output decoded as UTF-8
// (invalid sequences replaced) and trimmed; any other end gives
// command_failure_detail with "Git command failed." (a signal is a failure).
awaitable<Result<std::string>> run_git_command(std::filesystem::path repo, std::vector<std::string> args);
awaitable<Result<std::string>> run_git_command(std::filesystem::path repo, std::vector<std::string> args,
                                               RunLimits limits);
// The same contract, for callers that hand over the folder and arguments.
awaitable<Result<std::string>> run_git_owned_args(std::filesystem::path repo, std::vector<std::string> args);

// Exit codes 0 and 1 give the standard output bytes as they are; 2 and above
// give the failure detail with "Git command failed.".
awaitable<Result<std::string>> run_git_command_bytes(std::filesystem::path repo, std::vector<std::string> args);
awaitable<Result<std::string>> run_git_command_bytes(std::filesystem::path repo, std::vector<std::string> args,
                                                     RunLimits limits);

// The whole outcome of a git run (exit code, both streams, limits), for
// callers that judge it themselves. Error: the executable was not found or
// the child could not be started ("Failed to run git: " + reason).
awaitable<Result<BoundedOutput>> run_git_raw(std::filesystem::path repo, std::vector<std::string> args,
                                             RunLimits limits);

// ---- git runs that only read
//
// A reading git (diffs, logs) never starts a program that the repository's
// configuration or attributes name: no external diff or textconv driver, no
// fsmonitor hook, no signature check, and no clean, smudge or process filter
// of any configured driver. Paths are literal pathspecs, and files above the
// diff cap (read_limits.hpp) count as binary. Commands that change the
// repository use run_git_command and keep the user's hooks and filters.
//
//   auto out = co_await git::run_git_read_raw(repo, git::git_argv("diff", "--name-status", b), limits);

// The driver names of the "filter.<driver>.<key>" settings in the output of
// `git config -z --get-regexp`, each once, in order of appearance.
std::vector<std::string> parse_filter_driver_names(std::string_view listing);

// The options placed before the subcommand of a reading git, given the
// configured filter drivers, followed by `args` ("--no-ext-diff" and
// "--no-textconv" are added right after a "diff", "log" or "show", and
// "--ignore-submodules=dirty" after a "diff": a submodule's work tree would
// be read by a git of that repository's own configuration).
std::vector<std::string> read_only_git_args(const std::vector<std::string>& filter_drivers,
                                            std::vector<std::string> args);

// Runs a reading git (see above); the outcome as run_git_raw gives it. First
// asks git for the configured filter drivers; when that fails, its error is
// the outcome and the read does not run.
awaitable<Result<BoundedOutput>> run_git_read_raw(std::filesystem::path repo, std::vector<std::string> args,
                                                  RunLimits limits);
// The run_git_command_bytes contract (exit codes 0 and 1 succeed) for a reading git.
awaitable<Result<std::string>> run_git_read_bytes(std::filesystem::path repo, std::vector<std::string> args);
// The run_git_command contract for a reading git.
awaitable<Result<std::string>> run_git_read_text(std::filesystem::path repo, std::vector<std::string> args);

// ---- repository queries (branch and remote texts are used as given; the
// caller has refused values that begin with "-")

// The configured remotes, in `git remote` order.
awaitable<Result<std::vector<std::string>>> list_git_remotes(std::filesystem::path repo);
// "show-ref --verify refs/heads/<branch>" exits with 0.
awaitable<Result<bool>> git_branch_exists(std::filesystem::path repo, std::string branch);
// "remote get-url <remote>" exits with 0.
awaitable<Result<bool>> git_remote_exists(std::filesystem::path repo, std::string remote);
// "show-ref --verify refs/remotes/<remote>/<branch>" exits with 0.
awaitable<Result<bool>> remote_tracking_branch_exists(std::filesystem::path repo, std::string remote,
                                                      std::string branch);
// "ls-remote --heads <remote> refs/heads/<branch>" prints something. A failing
// ls-remote (for example an unreachable remote) is an error, not false.
awaitable<Result<bool>> remote_branch_exists(std::filesystem::path repo, std::string remote, std::string branch);

}  // namespace velto::git
