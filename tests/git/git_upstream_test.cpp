// A local branch's upstream as read from the configuration snapshot and the
// remote's refspecs, against git's own answer (`<branch>@{upstream}`) where
// git has one, in the layouts users' clones have.

#include "git/repository.hpp"
#include "git/upstream.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto::git {
namespace {

namespace fs = std::filesystem;
using git_testing::git_sh;

// The name and the reference are judged apart: a mapping made from the configuration alone can
// name a reference that was never fetched. In the insteadof_remote row the name is
// refs/remotes/far/main while exists is false.
struct UpstreamCase {
  const char* name;
  // Joined to the setup script after "&&", so it has to be a command; the row that configures
  // nothing uses "true".
  const char* config;  // run in the repository before the branch "b" is read
  std::optional<std::string> expected;  // the upstream's full name
  // May be true only in a row with an expected name, because the test then dereferences expected.
  bool exists;                          // whether that reference exists
};

const UpstreamCase kUpstreamCases[] = {
    {"origin_default_refspec", "git config branch.b.remote origin && git config branch.b.merge refs/heads/main",
     "refs/remotes/origin/main", true},
    {"local_upstream", "git config branch.b.remote . && git config branch.b.merge refs/heads/main", "refs/heads/main",
     true},
    {"custom_refspec_second",
     "git config remote.m.url /nowhere && git config remote.m.fetch '+refs/tags/*:refs/tags/*' && "
     "git config --add remote.m.fetch '+refs/heads/*:refs/remotes/mirror/*' && git config branch.b.remote m && "
     "git config branch.b.merge refs/heads/main",
     "refs/remotes/mirror/main", true},
    {"pushurl_only",
     "git config remote.p.pushurl /nowhere && git config remote.p.fetch '+refs/heads/*:refs/remotes/mirror/*' && "
     "git config branch.b.remote p && git config branch.b.merge refs/heads/main",
     "refs/remotes/mirror/main", true},
    {"insteadof_remote",
     "git config url./nowhere.insteadOf far: && git remote add far far:x && git config branch.b.remote far && "
     "git config branch.b.merge refs/heads/main",
     "refs/remotes/far/main", false},
    {"slashed_branch",
     "git config branch.b.remote origin && git config branch.b.merge refs/heads/feature/x",
     "refs/remotes/origin/feature/x", true},
    {"no_refspec_takes_it",
     "git config remote.t.url /nowhere && git config remote.t.fetch '+refs/tags/*:refs/tags/*' && "
     "git config branch.b.remote t && git config branch.b.merge refs/heads/main",
     std::nullopt, false},
    {"remote_without_address",
     "git config remote.n.fetch '+refs/heads/*:refs/remotes/mirror/*' && git config branch.b.remote n && "
     "git config branch.b.merge refs/heads/main",
     std::nullopt, false},
    {"missing_remote", "git config branch.b.remote nosuch && git config branch.b.merge refs/heads/main", std::nullopt,
     false},
    {"no_merge", "git config branch.b.remote origin", std::nullopt, false},
    {"nothing", "true", std::nullopt, false},
};

class GitUpstream : public ::testing::TestWithParam<UpstreamCase> {};

TEST_P(GitUpstream, ReadsTheUpstreamAsGitMapsIt) {
  const auto& c = GetParam();
  velto::testing::TempDir dir;
  const fs::path repo = dir.path() / "r";
  git_testing::git_init_repo(repo);
  // The remote-tracking references are written with update-ref because nothing can be fetched from
  // /nowhere. The row's commands run last, on top of the default refspec that "git remote add"
  // wrote for origin.
  git_sh(repo,
         "git commit -q --allow-empty -m a && git branch b && git remote add origin /nowhere && "
         "git update-ref refs/remotes/origin/main HEAD && git update-ref refs/remotes/origin/feature/x HEAD && "
         "git update-ref refs/remotes/mirror/main HEAD && " +
             std::string(c.config));
  auto opened = open_git_repository(repo);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Takes the full reference name, while the libgit2 lookup below wants the short "b".
  EXPECT_EQ(branch_upstream_name(opened->get(), "refs/heads/b"), c.expected);
  git_reference* raw = nullptr;
  ASSERT_EQ(git_branch_lookup(&raw, opened->get(), "b", GIT_BRANCH_LOCAL), 0);
  ReferencePtr branch(raw);
  ReferencePtr up = branch_upstream_reference(opened->get(), branch.get());
  // Null covers both a branch with no mapping and a mapped name whose reference is absent.
  EXPECT_EQ(up != nullptr, c.exists);
  // Git can be asked only here: without an existing upstream, rev-parse of b@{upstream} fails.
  if (c.exists) {
    // git names the same reference.
    std::string git = git_sh(repo, "git rev-parse --symbolic-full-name b@{upstream}");
    while (!git.empty() && git.back() == '\n') git.pop_back();
    EXPECT_EQ(git, *c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GitUpstream, ::testing::ValuesIn(kUpstreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::git
