#pragma once
// The argument lists of the commands that change a repository or exchange
// commits with a remote, and the checks of the client values that go into
// them. Pure functions: nothing here runs git.
//
// A client value that would stand where git reads options (a branch, a
// remote, a revision) is refused when it begins with "-", and every value is
// refused when it holds a NUL byte, so no request can hand git an option of
// its own choosing. Paths always follow "--".

#include "common/result.hpp"
#include "git/git_args.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::git {

// ---- texts of the write commands

inline constexpr std::string_view kMessageRequired = "message is required";
inline constexpr std::string_view kChangePathRequired = "path is required";
inline constexpr std::string_view kChangeBranchNameEmpty = "Branch name cannot be empty.";
inline constexpr std::string_view kBranchAndSourceRequired = "Branch name and source branch are required.";
inline constexpr std::string_view kBranchAndCommitRequired = "Branch name and commit hash are required.";
inline constexpr std::string_view kBothBranchNamesRequired = "Both old and new branch names are required.";
inline constexpr std::string_view kTargetBranchEmpty = "Target branch cannot be empty.";
inline constexpr std::string_view kChangeCommitHashRequired = "commit hash is required";
inline constexpr std::string_view kTargetRequired = "target is required";
inline constexpr std::string_view kUnsupportedPullStrategy = "Unsupported pull strategy option.";
inline constexpr std::string_view kGerritBranchRequired = "Branch is required for Gerrit push.";
inline constexpr std::string_view kNothingToDiscard = "No changes to discard.";
inline constexpr std::string_view kNothingToDiscardForPath = "No changes to discard for ";
inline constexpr std::string_view kResetChangedNothing = "Reset changed nothing: HEAD is already at ";

// ---- value checks

// Values that may stand where git reads options go through check_git_arg
// (git_args.hpp). This is the NUL check alone, for values git never reads as
// options (paths after "--", the value of "-m"): "<what> cannot contain a NUL
// byte."
Status check_no_nul(std::string_view value, std::string_view what);

// Trimmed text (Unicode white space).
std::string trimmed(std::string_view text);

// ---- branch and commit operations

// "soft", "hard" and "keep" (after trimming, any ASCII case) give "--soft",
// "--hard" and "--keep"; everything else gives "--mixed".
std::string reset_mode_argument(std::string_view mode);

// The local branch a remote branch name checks out as: the part after the
// last "/" (empty when the name ends in "/"); none when there is no "/".
std::optional<std::string> checkout_local_branch_name(std::string_view name);

// ---- pull and push

struct PullOptions {
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<std::string> strategy;
  std::optional<bool> no_commit;
  std::optional<bool> no_verify;
};

struct PushOptions {
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<bool> force_with_lease;
  std::optional<bool> push_tags;
  std::optional<bool> run_hooks;
  std::optional<bool> push_to_gerrit;
  std::optional<std::string> topic;
  std::optional<std::string> reviewers;
  std::optional<std::string> cc;
};

// Blank texts become absent and branch names lose "refs/heads/".
PullOptions normalize_pull_options(PullOptions options);
PushOptions normalize_push_options(PushOptions options);

// The argument list of `git pull` (options already normalised).
Result<std::vector<std::string>> pull_arguments(const PullOptions& options);

// Whether the push goes to a Gerrit review reference.
bool is_review_push(const PushOptions& options);
// The argument list of an ordinary push, or of a review push to
// `review_branch` (the given branch, else the current one). Gerrit topic,
// reviewer and CC values holding "," or "%" are refused, so one value cannot
// add another push option.
Result<std::vector<std::string>> push_arguments(const PushOptions& options,
                                                const std::optional<std::string>& review_branch);

// Splits a comma-separated list, trimming each piece and dropping blank ones.
std::vector<std::string> split_comma_list(std::string_view text);

// An argument list built without a braced list, so that no initializer_list
// array lives across a co_await in the caller (GCC 12 cannot keep one in a
// coroutine frame).
template <class... T>
std::vector<std::string> git_argv(T&&... args) {
  std::vector<std::string> v;
  v.reserve(sizeof...(args));
  (v.emplace_back(std::forward<T>(args)), ...);
  return v;
}

// ---- posix shell quoting

// `value` in single quotes for a POSIX shell: a "'" inside becomes '\''.
std::string shell_single_quote(std::string_view value);

}  // namespace velto::git
