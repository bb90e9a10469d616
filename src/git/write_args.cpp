/*
 * Turns client values into the argument lists of git pull and git push, and holds small text
 * checks and conversions for other git commands. The pull and push options must be normalised
 * first, because the builders ask whether an option is present, not whether it is blank. Each
 * builder checks a value before placing it and returns the first error instead of a list. No state
 * is kept between calls.
 */
#include "git/write_args.hpp"

#include "common/text.hpp"

#include <array>

namespace velto::git {

namespace {

// A review refspec opens its options with "%" and separates them with ",", so a topic like
// "x,r=bob" would otherwise add a reviewer.
Status check_gerrit_value(std::string_view value, std::string_view what) {
  if (value.find_first_of(",%") != std::string_view::npos)
    return err("Gerrit " + std::string(what) + " cannot contain \",\" or \"%\": " + std::string(value));
  return check_no_nul(value, "Gerrit " + std::string(what));
}

}  // namespace

Status check_no_nul(std::string_view value, std::string_view what) {
  if (value.find('\0') != std::string_view::npos) return err(std::string(what) + " cannot contain a NUL byte.");
  return {};
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A blank or unknown mode falls through to "--mixed", which leaves the working-tree files alone,
// so a mistyped mode does not become "--hard".
std::string reset_mode_argument(std::string_view mode) {
  std::string m = ascii_lower(trim_white_space(mode));
  if (m == "soft") return "--soft";
  if (m == "hard") return "--hard";
  if (m == "keep") return "--keep";
  return "--mixed";
}

// "origin/dev" gives "dev". For "origin/" the cut starts at the end of the text, which substr
// allows, so the result is an empty string, not nullopt.
std::optional<std::string> checkout_local_branch_name(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(slash + 1));
}

PullOptions normalize_pull_options(PullOptions o) {
  o.remote = non_empty_trimmed(o.remote);
  o.branch = non_empty_trimmed(o.branch);
  // Trimmed again because a bare "refs/heads/" can leave nothing once the prefix is gone; the
  // branch then counts as absent.
  if (o.branch) o.branch = non_empty_trimmed(strip_refs_heads_prefix(*o.branch));
  o.strategy = non_empty_trimmed(o.strategy);
  return o;
}

PushOptions normalize_push_options(PushOptions o) {
  o.remote = non_empty_trimmed(o.remote);
  o.branch = non_empty_trimmed(o.branch);
  if (o.branch) o.branch = non_empty_trimmed(strip_refs_heads_prefix(*o.branch));
  o.topic = non_empty_trimmed(o.topic);
  o.reviewers = non_empty_trimmed(o.reviewers);
  o.cc = non_empty_trimmed(o.cc);
  return o;
}

Result<std::vector<std::string>> pull_arguments(const PullOptions& o) {
  std::vector<std::string> args{"pull"};
  // The strategy is itself an option, so it cannot be refused for a leading "-"; an exact match
  // with the list takes the place of that check.
  if (o.strategy) {
    static constexpr std::array<std::string_view, 4> kAccepted{"--rebase", "--squash", "--ff-only", "--no-ff"};
    bool ok = false;
    for (auto s : kAccepted) ok = ok || *o.strategy == s;
    if (!ok) return err(std::string(kUnsupportedPullStrategy));
    args.push_back(*o.strategy);
  }
  if (o.no_commit.value_or(false)) args.emplace_back("--no-commit");
  if (o.no_verify.value_or(false)) args.emplace_back("--no-verify");
  if (o.remote) {
    if (auto st = check_git_arg(*o.remote, GitArgKind::remote); !st) return std::move(st).take_error();
    args.push_back(*o.remote);
  } else if (o.branch) {
    // git reads the first plain argument as the remote, so the branch "dev" alone must become
    // "pull origin dev".
    args.emplace_back("origin");
  }
  if (o.branch) {
    if (auto st = check_git_arg(*o.branch, GitArgKind::branch); !st) return std::move(st).take_error();
    args.push_back(*o.branch);
  }
  return args;
}

bool is_review_push(const PushOptions& o) { return o.push_to_gerrit.value_or(false); }

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "a, ,b" the pieces start at 0, 2 and 4, the blank one is dropped, and start becomes 6,
  // past the size 5. A start equal to the size (after a final comma) is still valid for substr and
  // yields a blank piece.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = trimmed(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

Result<std::vector<std::string>> push_arguments(const PushOptions& o, const std::optional<std::string>& review_branch) {
  std::vector<std::string> args{"push"};
  // Hooks stay on when the option is absent; only an explicit false skips them.
  if (o.run_hooks && !*o.run_hooks) args.emplace_back("--no-verify");
  if (o.force_with_lease.value_or(false)) args.emplace_back("--force-with-lease");
  if (o.push_tags.value_or(false)) args.emplace_back("--follow-tags");
  if (o.remote)
    if (auto st = check_git_arg(*o.remote, GitArgKind::remote); !st) return std::move(st).take_error();
  if (o.branch)
    if (auto st = check_git_arg(*o.branch, GitArgKind::branch); !st) return std::move(st).take_error();

  if (!is_review_push(o)) {
    if (o.remote)
      args.push_back(*o.remote);
    else if (o.branch)
      args.emplace_back("origin");
    if (o.branch) args.push_back("HEAD:" + *o.branch);
    return args;
  }

  if (!review_branch || trimmed(*review_branch).empty()) return err(std::string(kGerritBranchRequired));
  // The NUL check is enough here because the branch lands behind "HEAD:refs/for/", where a leading
  // "-" cannot be read as an option.
  if (auto st = check_no_nul(*review_branch, "Branch"); !st) return std::move(st).take_error();
  std::vector<std::string> review_options;
  if (o.topic) {
    if (auto st = check_gerrit_value(*o.topic, "topic"); !st) return std::move(st).take_error();
    review_options.push_back("topic=" + *o.topic);
  }
  if (o.reviewers) {
    for (auto& r : split_comma_list(*o.reviewers)) {
      if (auto st = check_gerrit_value(r, "reviewer"); !st) return std::move(st).take_error();
      review_options.push_back("r=" + r);
    }
  }
  if (o.cc) {
    for (auto& c : split_comma_list(*o.cc)) {
      if (auto st = check_gerrit_value(c, "CC"); !st) return std::move(st).take_error();
      review_options.push_back("cc=" + c);
    }
  }
  std::string refspec = "HEAD:refs/for/" + *review_branch;
  // Branch "main", topic "fix" and reviewers "a, b" give "HEAD:refs/for/main%topic=fix,r=a,r=b".
  if (!review_options.empty()) {
    refspec += '%';
    for (size_t i = 0; i < review_options.size(); ++i) {
      if (i) refspec += ',';
      refspec += review_options[i];
    }
  }
  args.push_back(o.remote.value_or("origin"));
  args.push_back(std::move(refspec));
  return args;
}

std::string shell_single_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // A POSIX single-quoted text cannot hold a quote, so the quote is closed, an escaped one
    // added, and a new quote opened.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace velto::git
