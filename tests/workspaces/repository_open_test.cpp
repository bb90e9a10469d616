// A repository is opened as git sees it, whatever its layout and format: the
// same git folder, common folder, work tree, bareness and HEAD, or refused
// where git refuses it. (libgit2's own open is no oracle here: in a
// repository of format 1 it loses memory at every open.)
#include "test_support.hpp"
#include "workspaces/libgit2_init.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velto::workspaces {
namespace {

using testing::TempFolder;

// Runs a fixed shell script in `dir` (no outside values).
void sh(const std::filesystem::path& dir, const std::string& script) {
  // The identity variables let commits work on a machine with no git user configured. The
  // parentheses make the redirection cover the whole script. The folder is put in single quotes,
  // so its path must not contain one.
  const std::string cmd = "cd '" + dir.string() +
                          "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                          "GIT_COMMITTER_EMAIL=t@e && (" +
                          script + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

// git's answer, trimmed; "" when git fails.
std::string git_out(const std::filesystem::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A non-zero exit discards whatever was printed, so callers can take "" as a refusal.
    if (::pclose(p) != 0) return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The defaulted comparison covers every field, so an opened repository matches only if its return
// code, folders, bareness and HEAD all agree and no error text was stored.
struct Opened {
  int rc = 0;
  std::string path, common, workdir, head, error;
  bool bare = false;
  bool operator==(const Opened&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Opened& o) {
  return os << "rc=" << o.rc << " path=" << o.path << " common=" << o.common << " workdir=" << o.workdir
            << " bare=" << o.bare << " head=" << o.head << " error=" << o.error;
}

// Takes over the repository and frees it before returning, so the caller must not use it again.
// After a failed open the pointer is not touched, and the error text is copied out at once because
// the library may replace it on a later call.
Opened describe(int rc, git_repository* repo) {
  Opened out;
  out.rc = rc;
  if (rc != 0) {
    const git_error* e = git_error_last();
    out.error = e && e->message ? e->message : "";
    return out;
  }
  out.path = git_repository_path(repo);
  const char* common = git_repository_commondir(repo);  // none in some of libgit2's opens: the git folder
  out.common = common ? common : out.path;
  out.workdir = git_repository_workdir(repo) ? git_repository_workdir(repo) : "";
  out.bare = git_repository_is_bare(repo);
  git_reference* head = nullptr;
  // On a branch without commits this call fails and head stays empty; the caller clears its
  // expected value to match.
  if (git_repository_head(&head, repo) == 0) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    if (const git_oid* id = git_reference_target(head)) git_oid_tostr(hex, sizeof hex, id);
    // Has the form "refs/heads/main", a blank and the commit's hex id, which is how the expected
    // value is put together as well.
    out.head = std::string(git_reference_name(head)) + " " + hex;
    git_reference_free(head);
  }
  git_repository_free(repo);
  return out;
}

// Each row builds a repository with the git command, asks git to describe it, and then compares
// that answer with open_repository_at. Rows without a refusal text must open, since any error
// would then be compared with an empty string.
TEST(RepositoryOpen, EveryLayoutOpensAsGitSeesIt) {
  struct Row {
    const char* what;
    const char* script;  // run in the row's folder; the repository opened is "w"
    const char* refusal = "";
  };
  const Row rows[] = {
      {"format 0", "git init -q -b main w && cd w && git commit -q --allow-empty -m one"},
      {"format 1 with worktreeConfig",
       "git init -q -b main w && cd w && git commit -q --allow-empty -m one && git config core.repositoryformatversion 1"
       " && git config extensions.worktreeConfig true && git config x.one 1 && git config x.two 2"},
      {"a sparse index (format 1)",
       "git init -q -b main w && cd w && mkdir a b && echo a > a/f && echo b > b/f && git add . && git commit -q -m one"
       " && git sparse-checkout init --cone --sparse-index && git sparse-checkout set a"},
      {"a partial clone (format 1)",
       "git init -q -b main s && cd s && echo a > f && git add f && git commit -q -m one && cd .."
       " && git -c uploadpack.allowFilter=true clone -q --filter=blob:none \"file://$PWD/s\" w"},
      {"a linked worktree of a format-1 repository",
       "git init -q -b main m && cd m && git commit -q --allow-empty -m one && git config core.repositoryformatversion 1"
       " && git config extensions.worktreeConfig true && git worktree add -q ../w -b side"},
      {"a .git file of a format-1 repository (an absorbed submodule's shape)",
       "git init -q -b main --separate-git-dir=g.git w && cd w && git commit -q --allow-empty -m one"
       " && git config core.repositoryformatversion 1 && git config extensions.noop true"},
      {"an extension this process does not accept",
       "git init -q -b main w && cd w && git commit -q --allow-empty -m one && git config core.repositoryformatversion 1"
       " && git config extensions.unknownThing yes",
       "unsupported extension name extensions.unknownthing"},
      {"a bare repository of format 1",
       "git init -q --bare -b main w && git -C w config core.repositoryformatversion 1"},
      {"format 2", "git init -q -b main w && cd w && git config core.repositoryformatversion 2",
       "unsupported repository version 2; only versions up to 1 are supported"},
  };
  ensure_libgit2();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder for every row, because they all create their repository under the same name
    // "w".
    TempFolder dir;
    sh(dir.path(), row.script);
    const auto folder = dir / "w";
    Opened expected;
    // Asked for as an absolute path, since git would otherwise answer ".git", which cannot be
    // compared with the library's full path. The library also ends folders with "/", so one is
    // added to each of git's answers below.
    const std::string git_dir = git_out(folder, "rev-parse --path-format=absolute --git-dir");
    if (git_dir.empty()) {
      expected.rc = -1;
    } else {
      expected.path = git_dir + "/";
      expected.common = git_out(folder, "rev-parse --path-format=absolute --git-common-dir") + "/";
      expected.bare = git_out(folder, "rev-parse --is-bare-repository") == "true";
      // A bare repository has no top level to ask for, so its expected work tree stays empty.
      if (!expected.bare) expected.workdir = git_out(folder, "rev-parse --show-toplevel") + "/";
      const std::string id = git_out(folder, "rev-parse -q --verify HEAD");
      expected.head = git_out(folder, "symbolic-ref HEAD") + " " + (id.empty() ? "" : id);
      if (id.empty()) expected.head.clear();  // an unborn branch: no HEAD to read
    }
    git_repository* ours = nullptr;
    // Clears any message left from an earlier row, so that the text read after a failure belongs
    // to this open.
    git_error_clear();
    const int rc = open_repository_at(&ours, folder);
    Opened got = describe(rc, ours);
    // A refusal must be shared by git and carry the row's text. The opposite mismatch, where git
    // refuses but the open succeeds, is caught by the full comparison below, because the return
    // codes differ.
    if (got.rc != 0) {
      EXPECT_EQ(expected.rc, -1) << got.error;
      EXPECT_EQ(got.error, row.refusal);
      continue;
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace velto::workspaces
