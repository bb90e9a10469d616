#include "workspaces/worktree_git.hpp"

#include "workspaces/libgit2_init.hpp"

#include <git2.h>

#include <memory>

namespace velto::workspaces {

namespace {

std::string last_git_error() {
  const git_error* e = git_error_last();
  return e && e->message ? std::string(e->message) : std::string("unknown error");
}

struct RepoFree {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct ObjectFree {
  void operator()(git_object* o) const { git_object_free(o); }
};

}  // namespace

Status validate_branch_name(std::string_view branch) {
  ensure_libgit2();
  std::string refname = "refs/heads/" + std::string(branch);
  int valid = 0;
  // A NUL inside the name would cut it short, and a leading "-" would read as
  // an option on git's command line; "HEAD" is a valid reference name but no
  // branch name (git itself refuses all of these as branch names).
  if (!branch.starts_with('-') && branch != "HEAD" && branch.size() <= kMaxWorktreeBranchBytes && branch.find('\0') == std::string_view::npos &&
      git_reference_name_is_valid(&valid, refname.c_str()) == 0 && valid)
    return {};
  return err(std::string(kInvalidBranchName) + std::string(branch));
}

Result<std::string> resolve_base_commit(const std::filesystem::path& repository, std::string_view base_ref) {
  ensure_libgit2();
  git_repository* raw_repo = nullptr;
  if (git_repository_open_ext(&raw_repo, repository.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return err(std::string(kOpenRepositoryFailed) + last_git_error());
  std::unique_ptr<git_repository, RepoFree> repo(raw_repo);

  std::string spec(base_ref);
  git_object* raw_obj = nullptr;
  if (spec.find('\0') != std::string::npos || git_revparse_single(&raw_obj, repo.get(), spec.c_str()) != 0)
    return err(std::string(kBaseRefNotFound) + std::string(base_ref));
  std::unique_ptr<git_object, ObjectFree> obj(raw_obj);

  git_object* raw_commit = nullptr;
  if (git_object_peel(&raw_commit, obj.get(), GIT_OBJECT_COMMIT) != 0)
    return err(std::string(kBaseRefNotCommit) + std::string(base_ref));
  std::unique_ptr<git_object, ObjectFree> commit(raw_commit);

  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(commit.get()));
  return std::string(hex);
}

}  // namespace velto::workspaces
