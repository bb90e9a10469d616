#include "workspaces/worktree_git.hpp"

#include "workspaces/libgit2_init.hpp"

#include <git2.h>

#include <sys/stat.h>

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

struct RefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};

bool is_hex_text(std::string_view t) {
  return !t.empty() && t.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// git describe's form, <tag>-<count>-g<abbreviated id>.
bool looks_described(std::string_view t) {
  const size_t g = t.rfind("-g");
  if (g == std::string_view::npos || !is_hex_text(t.substr(g + 2))) return false;
  const size_t dash = t.substr(0, g).rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const std::string_view count = t.substr(dash + 1, g - dash - 1);
  return !count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos;
}

// A name as a reference (as written, or under refs/, refs/tags, refs/heads,
// refs/remotes) or as a full or abbreviated object id.
// In the parser's order: a full id, a reference, an abbreviated id.
bool find_named_object(git_repository* repo, const std::string& name, git_object** out) {
  const bool hex = name.size() >= GIT_OID_MINPREFIXLEN && name.size() <= GIT_OID_HEXSZ && is_hex_text(name);
  git_oid oid;
  if (hex && git_oid_fromstrn(&oid, name.c_str(), name.size()) != 0) return false;
  if (hex && name.size() == GIT_OID_HEXSZ && git_object_lookup(out, repo, &oid, GIT_OBJECT_ANY) == 0) return true;
  git_reference* raw_ref = nullptr;
  if (git_reference_dwim(&raw_ref, repo, name.c_str()) == 0) {
    std::unique_ptr<git_reference, RefFree> ref(raw_ref);
    const git_oid* target = git_reference_target(ref.get());
    return target && git_object_lookup(out, repo, target, GIT_OBJECT_ANY) == 0;
  }
  return hex && name.size() < GIT_OID_HEXSZ &&
         git_object_lookup_prefix(out, repo, &oid, name.size(), GIT_OBJECT_ANY) == 0;
}

// The object a base names. libgit2's revision parser takes any name it cannot
// find for git describe's output and tests it with a regular expression that
// keeps memory whenever it does not match, so a name is looked up as a
// reference or an object id first, and the parser sees only what names an
// existing reference or id, a describe output, or an expression (HEAD~2,
// main^{tree}, @{-1}) whose leading name exists.
bool find_base_object(git_repository* repo, const std::string& spec, git_object** out) {
  const size_t op = spec.find_first_of("~^:@{");
  if (op == std::string::npos) {
    if (find_named_object(repo, spec, out)) return true;
    return looks_described(spec) && git_revparse_single(out, repo, spec.c_str()) == 0;
  }
  const std::string lead = spec.substr(0, op);
  if (!lead.empty()) {
    git_object* named = nullptr;
    if (!find_named_object(repo, lead, &named) && !looks_described(lead)) return false;
    git_object_free(named);
  }
  return git_revparse_single(out, repo, spec.c_str()) == 0;
}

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
  if (open_repository_at(&raw_repo, repository) != 0)
    return err(std::string(kOpenRepositoryFailed) + last_git_error());
  std::unique_ptr<git_repository, RepoFree> repo(raw_repo);
  // An alternates file that is no regular file (a FIFO) would make libgit2
  // lose the object database it builds; git would hang on it.
  if (const char* common = git_repository_commondir(repo.get())) {
    const std::string alternates = std::string(common) + "objects/info/alternates";
    struct stat st {};
    if (::stat(alternates.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return err(std::string(kOpenRepositoryFailed) + alternates + " is not a regular file");
  }

  std::string spec(base_ref);
  git_object* raw_obj = nullptr;
  if (spec.find('\0') != std::string::npos || !find_base_object(repo.get(), spec, &raw_obj))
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
