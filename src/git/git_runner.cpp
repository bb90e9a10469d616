/*
 * Builds git child processes, runs them under limits and turns their outcome into answers.
 * git_command prepares the executable, environment and input for each run; the coroutines above
 * the public functions pass the result to run_bounded and judge it as raw output, exact bytes,
 * trimmed text or yes/no. The read variants first ask git for the repository's filter drivers,
 * then put overriding options before the caller's arguments, so one read takes at least two git
 * runs. Arguments are taken by value and moved along, so a suspended coroutine never refers to a
 * caller's variables.
 */
#include "git/git_runner.hpp"

#include "common/text.hpp"
#include "git/git_args.hpp"
#include "git/read_limits.hpp"
#include "listing/libgit.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "storage/background_command.hpp"

#include <algorithm>
#include <csignal>
#include <system_error>
#include <utility>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

// Paths compared component by component, so "/usr/bin/", "/usr//bin" and
// "/usr/bin" are one folder.
bool git_runner_same_folder(const fs::path& a, const fs::path& b) {
  // lexically_normal folds "//" and "." but keeps a trailing slash, so "/usr/bin/" and "/usr/bin"
  // still differ in the first test. Appending an empty component gives both the slash, and the
  // second test matches. The disk is not consulted, so a symbolic link to the same folder counts
  // as another folder.
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a.lexically_normal() / "").native() == (b.lexically_normal() / "").native();
}

// An error here means that git could not be prepared or run. A non-zero exit, a timeout or
// oversized output comes back as a value, and the caller has to check for it.
awaitable<Result<BoundedOutput>> git_raw_impl(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  auto cmd = git_command(repo, std::move(args));
  if (!cmd) co_return std::move(cmd).take_error();
  auto out = co_await run_bounded(std::move(*cmd), limits);
  if (!out) co_return err(std::string(kFailedToRunGit) + out.error());
  co_return out;
}

// Succeeds only for a run that success() accepts. The text is trimmed and decoded lossily, so use
// git_bytes_impl where exact bytes matter, as in patches.
awaitable<Result<std::string>> git_text_impl(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  auto cmd = git_command(repo, std::move(args));
  if (!cmd) co_return std::move(cmd).take_error();
  auto out = co_await run_bounded(std::move(*cmd), limits);
  if (!out || !out->success()) co_return err(run_failure_text(out, limits, kFailedToRunGit, kGitCommandFailed));
  co_return std::string(trim_white_space(lossy_utf8(out->out)));
}

awaitable<Result<std::string>> git_bytes_impl(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  auto cmd = git_command(repo, std::move(args));
  if (!cmd) co_return std::move(cmd).take_error();
  auto out = co_await run_bounded(std::move(*cmd), limits);
  // Exit code 1 is accepted because git's diff commands can use it to say "there are differences".
  // The limit flags are tested too, since output cut short by a limit must not pass for a whole
  // answer.
  if (out && !out->timed_out && !out->output_too_large && (out->exit_code == 0 || out->exit_code == 1)) {
    co_return std::move(out->out);
  }
  co_return err(run_failure_text(out, limits, kFailedToRunGit, kGitCommandFailed));
}

// Runs git for its exit status alone; the streams go to /dev/null.
awaitable<Result<bool>> git_status_only_impl(fs::path repo, std::vector<std::string> args) {
  auto cmd = git_command(repo, std::move(args));
  if (!cmd) co_return std::move(cmd).take_error();
  auto out = co_await run_bounded(std::move(*cmd), kGitLocalRunLimits);
  if (!out) co_return err(std::string(kFailedToRunGit) + out.error());
  // Tested before the exit code, or a run that was stopped for time would be reported as a plain
  // "no".
  if (out->timed_out) co_return err(std::string(kFailedToRunGit) + limit_failure_text(*out, kGitLocalRunLimits));
  // Every non-zero code gives false, so "no" also covers a git that started and then failed.
  co_return out->exit_code == 0;
}

awaitable<Result<std::vector<std::string>>> list_remotes_impl(fs::path repo) {
  std::vector<std::string> args{"remote"};
  auto out = co_await git_text_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
  if (!out) co_return std::move(out).take_error();
  std::vector<std::string> names;
  // A view into *out, which lives in the coroutine's frame until the return; the names are copied
  // out of it.
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On the last line nl is npos: substr(0, npos) has taken all that was left, and rest becomes
    // empty to end the loop. "origin\r\nfork" gives "origin", with its '\r' removed, and then
    // "fork".
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) names.emplace_back(line);
  }
  co_return names;
}

awaitable<Result<bool>> remote_branch_exists_impl(fs::path repo, std::string remote, std::string branch) {
  // A remote such as "--upload-pack=..." would be an option of ls-remote.
  if (auto ok = check_git_arg(remote, GitArgKind::remote); !ok) co_return std::move(ok).take_error();
  // ls-remote matches a pattern against the trailing parts of a ref name, so a bare "main" would
  // also find "feature/main". The full "refs/heads/main" avoids that.
  std::vector<std::string> args{"ls-remote", "--heads", std::move(remote), "refs/heads/" + branch};
  auto out = co_await git_raw_impl(std::move(repo), std::move(args), kGitNetworkRunLimits);
  if (!out) co_return std::move(out).take_error();
  if (!out->success()) {
    Result<BoundedOutput> judged(std::move(*out));
    co_return err(run_failure_text(judged, kGitNetworkRunLimits, kFailedToRunGit, kGitCommandFailed));
  }
  // ls-remote exits with 0 even when nothing matches, so the answer lies in whether it printed a
  // line.
  co_return !trim_white_space(lossy_utf8(out->out)).empty();
}

// git_remote_exists is an ordinary function that returns an awaitable, so it needs this small
// coroutine to give an answer without running git.
awaitable<Result<bool>> git_answer_false() { co_return false; }

// The environment variables that `--config-env` reads its values from.
constexpr std::string_view kEmptyValueEnv = "VELTO_GIT_EMPTY_VALUE";
// Both names are used twice: read_only_git_args writes them into options and git_read_raw_impl
// sets them in the environment. Git stops with an error when a variable named by --config-env is
// missing, so the two places must agree.
constexpr std::string_view kFalseValueEnv = "VELTO_GIT_FALSE_VALUE";

awaitable<Result<std::vector<std::string>>> filter_drivers_impl(fs::path repo) {
  // With -z each entry ends in a NUL and a newline parts key from value, so a value that itself
  // contains newlines cannot look like another setting.
  std::vector<std::string> args{"config", "-z", "--get-regexp", "^filter\\."};
  auto out = co_await git_raw_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
  if (!out) co_return std::move(out).take_error();
  // Exit code 1: no such setting.
  if (out->exit_code == 1 && !out->timed_out && !out->output_too_large) co_return std::vector<std::string>{};
  // Reached with exit code 1 only if a limit was hit; a listing cut short must not be taken for a
  // full set of drivers.
  if (!out->success()) co_return err(run_failure_text(out, kGitLocalRunLimits, kFailedToRunGit, kGitCommandFailed));
  co_return parse_filter_driver_names(out->out);
}

// Counts all runs including the first: a SIGBUS on attempts 1 and 2 starts another run, and one on
// attempt 3 is handed to the caller.
constexpr int kReadAttemptsAfterSigbus = 3;

// The drivers are listed anew on each call, so a configuration changed between reads is noticed.
// If the listing fails the read is not started, because it would then run without the filter
// overrides.
awaitable<Result<BoundedOutput>> git_read_raw_impl(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  auto drivers = co_await filter_drivers_impl(repo);
  if (!drivers) co_return std::move(drivers).take_error();
  auto cmd = git_command(repo, read_only_git_args(*drivers, std::move(args)));
  if (!cmd) co_return std::move(cmd).take_error();
  cmd->set_env(std::string(kEmptyValueEnv), "");
  cmd->set_env(std::string(kFalseValueEnv), "false");
  // git maps the working-tree files it diffs: one that shrinks under the map
  // ends it with SIGBUS. The same read a moment later sees a settled file.
  for (int attempt = 1;; ++attempt) {
    // run_bounded takes the command over, so each attempt gets its own copy and cmd stays whole
    // for the next.
    platform::Command again = *cmd;
    auto out = co_await run_bounded(std::move(again), limits);
    if (!out) co_return err(std::string(kFailedToRunGit) + out.error());
    // Each attempt gets the full limits again, so a read that keeps failing this way can last
    // longer than one limit.
    if (out->signal == SIGBUS && attempt < kReadAttemptsAfterSigbus) continue;
    co_return out;
  }
}

}  // namespace

// The first executable match in PATH order wins, as in a shell. An unset PATH gives no result, not
// an error.
std::optional<fs::path> find_on_search_path(std::string_view name) {
  auto path = platform::env_get("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : platform::split_search_path(*path)) {
    fs::path candidate = dir / fs::path(name);
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// PATH comes first, so the user's own choice of git is preferred to the fixed places. The error
// lists each fixed place that was tried, parted by ", ".
Result<fs::path> resolve_git_executable() {
  if (auto found = find_on_search_path("git")) return *found;
  std::string tried;
  for (std::string_view p : kGitFallbackPaths) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent and the
    // search goes on.
    if (fs::exists(fs::path(p), ec)) return fs::path(p);
    if (!tried.empty()) tried += ", ";
    tried += p;
  }
  return err(std::string(kGitNotFoundPrefix) + tried);
}

// Builds the PATH that git and its helper programs see. With PATH unset the result is the one
// fixed folder alone.
std::string git_command_path_env() {
  std::vector<fs::path> dirs;
  if (auto path = platform::env_get("PATH")) dirs = platform::split_search_path(*path);
  const fs::path always(kAlwaysOnChildPath);
  bool present = false;
  for (const auto& d : dirs) present = present || git_runner_same_folder(d, always);
  // Added at the end, so a program in the user's own folders still wins over one of the same name
  // here.
  if (!present) dirs.push_back(always);
  std::string joined;
  for (const auto& d : dirs) {
    if (!joined.empty()) joined += ':';
    joined += d.native();
  }
  return lossy_utf8(joined);
}

// Standard error is preferred, then standard output, then the fallback; text that is only white
// space counts as none. The parameter err hides the err() helper inside this function.
std::string command_failure_detail(std::string_view out, std::string_view err, std::string_view fallback) {
  // The decoded string is kept in a local because the trimmed view points into it.
  std::string e = lossy_utf8(err);
  if (auto t = trim_white_space(e); !t.empty()) return std::string(t);
  std::string o = lossy_utf8(out);
  if (auto t = trim_white_space(o); !t.empty()) return std::string(t);
  return std::string(fallback);
}

// Every git run in this file starts from here, so a setting meant for all of them belongs in this
// function. The child is not started yet; callers may still change the returned command, as
// git_read_raw_impl does with its variables.
Result<platform::Command> git_command(const fs::path& repo, std::vector<std::string> args) {
  auto exe = resolve_git_executable();
  if (!exe) return err(std::string(kFailedToRunGit) + exe.error());
  platform::Command cmd = storage::background_command_owned(exe->native());
  cmd.args = std::move(args);
  cmd.cwd = repo;
  cmd.set_env("PATH", git_command_path_env());
  // Makes git fail instead of asking for a user name or password on a terminal, where nobody would
  // answer.
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  // A configuration file that is a FIFO or the like would hang git: the
  // user's and the system's are skipped, a repository's own is an error.
  if (auto problem = listing::git_repository_config_problem(repo)) return err(std::string(kFailedToRunGit) + *problem);
  for (auto& [name, value] : listing::git_config_env_overrides()) cmd.set_env(name, value);
  // A git command that reads its input sees the end at once and does not wait.
  cmd.stdin_mode = platform::Stdio::null;
  // Git refuses to combine literal pathspecs with either of these variables, so inherited ones are
  // removed. Only the first argument is looked at, which is why read_only_git_args puts this
  // option first.
  if (!cmd.args.empty() && cmd.args.front() == "--literal-pathspecs") {
    cmd.remove_env("GIT_GLOB_PATHSPECS");
    cmd.remove_env("GIT_NOGLOB_PATHSPECS");
  }
  return cmd;
}

// Returns each driver name once, in order of first appearance.
// "filter.lfs.clean\n...\0filter.lfs.required\ntrue\0" gives just "lfs".
std::vector<std::string> parse_filter_driver_names(std::string_view listing) {
  constexpr std::string_view kPrefix = "filter.";
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\0', pos);
    std::string_view entry = listing.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last entry without its NUL is still read, and pos then moves to the end to stop the loop.
    pos = end == std::string_view::npos ? listing.size() : end + 1;
    // A setting written without a value has no newline; find then gives npos and the whole entry
    // is the key.
    std::string_view key = entry.substr(0, entry.find('\n'));
    if (key.size() <= kPrefix.size() || key.substr(0, kPrefix.size()) != kPrefix) continue;
    key.remove_prefix(kPrefix.size());
    // The last dot is the one that counts, because a driver name may contain dots:
    // "filter.my.tool.clean" gives "my.tool". A key such as "filter.x", with no further dot, names
    // no driver and is skipped.
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string name(key.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// Git takes its global options only before the subcommand, so all overrides go in first and the
// caller's arguments follow. On the command line they outrank the configuration files.
std::vector<std::string> read_only_git_args(const std::vector<std::string>& filter_drivers,
                                            std::vector<std::string> args) {
  std::vector<std::string> full{"--literal-pathspecs",
                                "-c",
                                "core.fsmonitor=false",
                                "-c",
                                "log.showSignature=false",
                                // Names as their bytes (a reply decodes them
                                // lossily), not in git's octal quoting.
                                "-c",
                                "core.quotePath=false",
                                "-c",
                                "core.bigFileThreshold=" + std::string(kDiffContentCapGitValue),
                                // Patch text in git's own form whatever the
                                // user's diff settings say: three lines of
                                // context, hunks merged only where they touch,
                                // blank context lines with their space, the
                                // default algorithm.
                                "-c",
                                "diff.context=3",
                                "-c",
                                "diff.interHunkContext=0",
                                "-c",
                                "diff.suppressBlankEmpty=false",
                                "-c",
                                "diff.algorithm=default"};
  // --config-env splits at the last "=", so a driver name that contains "=" keeps its key whole;
  // -c would split at the first one.
  const std::string empty_value = "=" + std::string(kEmptyValueEnv);
  for (const auto& driver : filter_drivers) {
    const std::string key = "--config-env=filter." + driver;
    full.push_back(key + ".clean" + empty_value);
    full.push_back(key + ".smudge" + empty_value);
    full.push_back(key + ".process" + empty_value);
    // With required set to false, git carries on with the content as it is when a driver's filter
    // does not run, where it would otherwise fail.
    full.push_back(key + ".required=" + std::string(kFalseValueEnv));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the first argument is tested, so callers must pass the subcommand first. Both flags are
    // worked out before the move below empties args[i], and on later rounds i == 0 fails before
    // args[0] is read.
    const bool diff_like = i == 0 && (args[0] == "diff" || args[0] == "log" || args[0] == "show");
    const bool worktree_diff = i == 0 && args[0] == "diff";
    full.push_back(std::move(args[i]));
    if (diff_like) {
      // Placed right after the subcommand, so ahead of any "--" of the caller: {"diff", "--",
      // "a.txt"} becomes diff, these options, then "--" and "a.txt". After the "--" they would be
      // taken for paths.
      full.emplace_back("--no-ext-diff");
      full.emplace_back("--no-textconv");
      // One form of output whatever the user's configuration says
      // (diff.noprefix, diff.mnemonicPrefix, diff.srcPrefix and dstPrefix,
      // color.ui or color.diff "always"): fixed prefixes, no colour.
      full.emplace_back("--no-color");
      full.emplace_back("--src-prefix=a/");
      full.emplace_back("--dst-prefix=b/");
    }
    // Looking into a submodule's work tree runs git there, with that
    // repository's own filters and hooks; its checked-out commit is compared
    // all the same.
    if (worktree_diff) full.emplace_back("--ignore-submodules=dirty");
  }
  return full;
}

// Turns a failed run into one message. The order matters: no run at all, then a limit that was
// hit, then git's own words, since a run stopped by a limit may have left only part of its
// message.
std::string run_failure_text(const Result<BoundedOutput>& run, RunLimits limits, std::string_view start_prefix,
                             std::string_view fallback) {
  if (!run) {
    // git_command's own errors already carry the prefix.
    if (run.error().rfind(start_prefix, 0) == 0) return run.error();
    return std::string(start_prefix) + run.error();
  }
  if (run->timed_out || run->output_too_large) return std::string(start_prefix) + limit_failure_text(*run, limits);
  return command_failure_detail(run->out, run->err, fallback);
}

// Uses the local limits; a command that talks to a remote should use the overload that takes its
// own.
awaitable<Result<std::string>> run_git_command(fs::path repo, std::vector<std::string> args) {
  return git_text_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
}

awaitable<Result<std::string>> run_git_command(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  return git_text_impl(std::move(repo), std::move(args), limits);
}

awaitable<Result<std::string>> run_git_owned_args(fs::path repo, std::vector<std::string> args) {
  return git_text_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
}

// Exit code 1 counts as success here, unlike in run_git_command, and the caller cannot tell it
// from 0.
awaitable<Result<std::string>> run_git_command_bytes(fs::path repo, std::vector<std::string> args) {
  return git_bytes_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
}

awaitable<Result<std::string>> run_git_command_bytes(fs::path repo, std::vector<std::string> args,
                                                     RunLimits limits) {
  return git_bytes_impl(std::move(repo), std::move(args), limits);
}

awaitable<Result<BoundedOutput>> run_git_raw(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  return git_raw_impl(std::move(repo), std::move(args), limits);
}

// Adds the read-only options but leaves the judging to the caller, who must check the exit code
// and both limit flags.
awaitable<Result<BoundedOutput>> run_git_read_raw(fs::path repo, std::vector<std::string> args, RunLimits limits) {
  return git_read_raw_impl(std::move(repo), std::move(args), limits);
}

awaitable<Result<std::string>> run_git_read_bytes(fs::path repo, std::vector<std::string> args) {
  auto out = co_await git_read_raw_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
  // The same rule as in git_bytes_impl, applied to a run with the read-only options.
  if (out && !out->timed_out && !out->output_too_large && (out->exit_code == 0 || out->exit_code == 1)) {
    co_return std::move(out->out);
  }
  co_return err(run_failure_text(out, kGitLocalRunLimits, kFailedToRunGit, kGitCommandFailed));
}

awaitable<Result<std::string>> run_git_read_text(fs::path repo, std::vector<std::string> args) {
  auto out = co_await git_read_raw_impl(std::move(repo), std::move(args), kGitLocalRunLimits);
  if (!out || !out->success()) {
    co_return err(run_failure_text(out, kGitLocalRunLimits, kFailedToRunGit, kGitCommandFailed));
  }
  co_return std::string(trim_white_space(lossy_utf8(out->out)));
}

awaitable<Result<std::vector<std::string>>> list_git_remotes(fs::path repo) {
  return list_remotes_impl(std::move(repo));
}

awaitable<Result<bool>> git_branch_exists(fs::path repo, std::string branch) {
  // --verify wants the full ref name and matches it exactly, so a tag of the same name is not
  // taken for a branch. The prefix also keeps a branch text that begins with "-" from being read
  // as an option.
  std::vector<std::string> args{"show-ref", "--verify", "--quiet", "refs/heads/" + branch};
  return git_status_only_impl(std::move(repo), std::move(args));
}

awaitable<Result<bool>> git_remote_exists(fs::path repo, std::string remote) {
  // No remote name begins with "-"; such a text would be an option of git remote.
  if (looks_like_option(remote)) return git_answer_false();
  std::vector<std::string> args{"remote", "get-url", std::move(remote)};
  return git_status_only_impl(std::move(repo), std::move(args));
}

// Looks only at refs stored in this repository, so the answer is as old as the last fetch;
// remote_branch_exists asks the remote itself.
awaitable<Result<bool>> remote_tracking_branch_exists(fs::path repo, std::string remote, std::string branch) {
  std::vector<std::string> args{"show-ref", "--verify", "--quiet", "refs/remotes/" + remote + "/" + branch};
  return git_status_only_impl(std::move(repo), std::move(args));
}

// Goes over the network under the network limits, so an unreachable remote gives an error and not
// false.
awaitable<Result<bool>> remote_branch_exists(fs::path repo, std::string remote, std::string branch) {
  return remote_branch_exists_impl(std::move(repo), std::move(remote), std::move(branch));
}

}  // namespace velto::git
