// The status read: libgit2 looks only at the paths whose stat data changed,
// and must give the answer a read of every path gives.

#include "git/big_files.hpp"
#include "git/working_tree.hpp"
#include "git_test_support.hpp"
#include "json/record.hpp"
#include "support/temp_dir.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::testing::TempDir;

std::string status_reply(const fs::path& repo) {
  auto st = git::read_git_status(repo);
  EXPECT_TRUE(st) << st.error();
  return st ? velto::json::to_value(*st).dump() : std::string();
}

void set_mtime(const fs::path& p, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The reply when every tracked file counts as changed since the index was
// written (an index file dated long ago): libgit2 then reads every path.
std::string full_status_reply(const fs::path& repo) {
  const fs::path index = repo / ".git/index";
  struct stat before {};
  EXPECT_EQ(::stat(index.c_str(), &before), 0);
  set_mtime(index, timespec{1'000'000'000, 0});
  std::string reply = status_reply(repo);
  set_mtime(index, before.st_mtim);
  return reply;
}

// A committed tree of some fifty files dated years back, with an index whose
// stat data is current: an unchanged file matches the index and is skipped.
void build_settled_repo(const fs::path& dir) {
  git_init_repo(dir);
  git_sh(dir,
         "printf 'alpha\\n' > a.txt; mkdir -p dir/sub; printf 'bravo\\n' > dir/b.txt;"
         "printf 'charlie\\n' > dir/sub/c.txt; printf 'delta\\n' > dir/sub/d.txt;"
         "printf '#!/bin/sh\\n' > exe.sh; chmod +x exe.sh; ln -s a.txt link;"
         "printf '*.log\\nbuild/\\n' > .gitignore; for i in $(seq 1 40); do echo $i > dir/f$i.txt; done;"
         "git add -A && git commit -q -m base;"
         "find . -path ./.git -prune -o -exec touch -h -d '2020-01-01 00:00:00' {} +;"
         "git update-index -q --refresh");
}

TEST(GitStatusRead, ChangedPathsGiveTheAnswerOfAFullRead) {
  struct Case {
    const char* what;
    const char* script;
    bool changes;  // the reply lists a file
  };
  const Case cases[] = {
      {"nothing changed", "true", false},
      {"a file touched, content the same", "touch a.txt dir/sub/c.txt", false},
      {"an edit", "echo more >> a.txt", true},
      {"an edit of the same size", "printf 'BRAVO\\n' > dir/b.txt", true},
      {"a deletion", "rm dir/sub/c.txt", true},
      {"an untracked file in a tracked folder", "echo new > dir/new.txt", true},
      {"an untracked folder", "mkdir -p newdir/x && echo y > newdir/x/y.txt && echo z > newdir/z.txt", true},
      {"ignored files only", "echo log > dir/x.log && mkdir -p build && echo o > build/out.o", false},
      {"staged changes", "echo s > s.txt && git add s.txt && git rm -q --cached dir/sub/d.txt", true},
      {"staged and then edited", "echo one >> a.txt && git add a.txt && echo two >> a.txt", true},
      {"a rename in the work tree", "mv dir/sub/d.txt dir/sub/e.txt", true},
      {"a staged rename", "git mv dir/b.txt dir/b3.txt", true},
      {"a file become a folder", "rm a.txt && mkdir a.txt && echo inner > a.txt/inner", true},
      {"a folder become a file", "rm -r dir/sub && echo flat > dir/sub", true},
      {"a tracked folder moved and linked back", "mv dir real-dir && ln -s real-dir dir", true},
      {"a file added with intent to add", "echo n > ita.txt && git add -N ita.txt", true},
      {"an edit of a file assumed unchanged", "git update-index --assume-unchanged a.txt && echo x >> a.txt", false},
      {"a mode change", "chmod -x exe.sh", true},
      {"a retargeted link", "ln -sfn dir/b.txt link", true},
      {"a nested repository (never listed)", "mkdir inner && git -C inner init -q", false},
      {"a conflict",
       "git checkout -q -b other && echo one > a.txt && git commit -qam one && git checkout -q main &&"
       " echo two > a.txt && git commit -qam two && (git merge -q other >/dev/null 2>&1 || true)",
       true},  // listed "M" in the working tree
      {"a file outside a sparse checkout (never a deletion)",
       "git sparse-checkout set --no-cone '/dir/sub/' && test ! -e a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    build_settled_repo(tmp.path());
    git_sh(tmp.path(), c.script);
    const std::string got = status_reply(tmp.path());
    EXPECT_EQ(got, full_status_reply(tmp.path()));
    EXPECT_EQ(got.find("\"path\"") != std::string::npos, c.changes) << got;
  }
}

// A file whose stat data matches its index entry but whose content does not:
// with a timestamp no older than the index it may have changed after the
// index took its stat data, so its content decides.
TEST(GitStatusRead, AFileAsNewAsTheIndexIsReadAgain) {
  TempDir tmp;
  build_settled_repo(tmp.path());
  const fs::path file = tmp.path() / "dir/b.txt";
  // Same size, other content, dated before the index was written.
  git_sh(tmp.path(), "printf 'BRAVO\\n' > dir/b.txt && touch -d '2021-01-01 00:00:00' dir/b.txt");
  struct stat file_stat {};
  ASSERT_EQ(::lstat(file.c_str(), &file_stat), 0);

  // The index entry takes the new file's stat data but keeps the old content.
  git_libgit2_init();
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open(&repo, tmp.path().c_str()), 0);
  git_index* index = nullptr;
  ASSERT_EQ(git_repository_index(&index, repo), 0);
  const git_index_entry* old_entry = git_index_get_bypath(index, "dir/b.txt", 0);
  ASSERT_NE(old_entry, nullptr);
  git_index_entry entry = *old_entry;
  entry.ctime = {int32_t(file_stat.st_ctim.tv_sec), uint32_t(file_stat.st_ctim.tv_nsec)};
  entry.mtime = {int32_t(file_stat.st_mtim.tv_sec), uint32_t(file_stat.st_mtim.tv_nsec)};
  entry.dev = uint32_t(file_stat.st_dev);
  entry.ino = uint32_t(file_stat.st_ino);
  entry.uid = file_stat.st_uid;
  entry.gid = file_stat.st_gid;
  entry.file_size = uint32_t(file_stat.st_size);
  ASSERT_EQ(git_index_add(index, &entry), 0);
  ASSERT_EQ(git_index_write(index), 0);
  git_index_free(index);
  git_repository_free(repo);

  // Index written in the same instant as the file: modified.
  const fs::path index_file = tmp.path() / ".git/index";
  set_mtime(index_file, file_stat.st_mtim);
  const std::string racy = status_reply(tmp.path());
  EXPECT_NE(racy.find("\"dir/b.txt\""), std::string::npos) << racy;
  EXPECT_EQ(racy, full_status_reply(tmp.path()));
  // Index written later: the stat data is trusted, as git trusts it.
  set_mtime(index_file, timespec{file_stat.st_mtim.tv_sec + 1, file_stat.st_mtim.tv_nsec});
  EXPECT_EQ(status_reply(tmp.path()).find("\"dir/b.txt\""), std::string::npos);
}

// A change made after a status read shows up in the next one.
TEST(GitStatusRead, ALaterChangeShowsUp) {
  TempDir tmp;
  build_settled_repo(tmp.path());
  const std::string clean = status_reply(tmp.path());
  EXPECT_EQ(clean.find("\"path\""), std::string::npos) << clean;
  git_sh(tmp.path(), "echo more >> dir/sub/c.txt");
  const std::string edited = status_reply(tmp.path());
  EXPECT_NE(edited.find("\"dir/sub/c.txt\""), std::string::npos) << edited;
  // Staged, committed, then a new file staged and unstaged again: each index
  // and HEAD gives its own answer.
  for (const char* script : {"git add dir/sub/c.txt", "git commit -qm edit", "echo n > n.txt && git add n.txt",
                             "git rm -q --cached n.txt"}) {
    SCOPED_TRACE(script);
    git_sh(tmp.path(), script);
    const std::string got = status_reply(tmp.path());
    EXPECT_EQ(got, full_status_reply(tmp.path()));
    EXPECT_EQ(got.find("\"dir/sub/c.txt\"") != std::string::npos, std::string(script) == "git add dir/sub/c.txt")
        << got;
  }
}

}  // namespace

namespace big_files {

// What git shows for a path: its status letters and whether `git diff HEAD`
// has a record for it.
struct Shown {
  std::string staged, unstaged;
  bool diffed = false;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "staged '" << s.staged << "' unstaged '" << s.unstaged << "' diffed " << s.diffed;
}

Shown git_shown(const fs::path& repo, const std::string& path) {
  Shown out;
  const std::string line = git_sh(repo, "git --no-optional-locks status --porcelain=v2 -- " + path);
  if (line.starts_with("1 ")) {
    if (line[2] != '.') out.staged = std::string(1, line[2]);
    if (line[3] != '.') out.unstaged = std::string(1, line[3]);
  }
  out.diffed = !git_sh(repo, "git --no-optional-locks diff --name-only HEAD -- " + path).empty();
  return out;
}

Shown daemon_shown(const fs::path& repo, const std::string& path) {
  Shown out;
  auto status = git::read_git_status(repo);
  EXPECT_TRUE(status) << status.error();
  if (status) {
    for (const auto& f : status->stagedFiles) {
      if (f.path == path) out.staged = f.status;
    }
    for (const auto& f : status->unstagedFiles) {
      if (f.path == path) out.unstaged = f.status;
    }
  }
  auto diffs = git::compute_working_tree_diffs(repo);
  EXPECT_TRUE(diffs) << diffs.error();
  if (diffs) {
    for (const auto& d : *diffs) {
      if (d.path != path) continue;
      out.diffed = true;
      // A large file's record: no content.
      EXPECT_TRUE(d.isBinary && d.diff.empty()) << d.diff;
    }
  }
  return out;
}

}  // namespace big_files

// Tracked files too large for libgit2's index are judged apart, as git
// judges them: unchanged while their stat data match, else by the blob id of
// their content and their mode. The rule is the same for every size, so the
// limit is lowered here and git's own answers are quick to compare with.
TEST(GitStatusRead, FilesTooLargeForTheIndexAreJudgedAsGitJudgesThem) {
  struct Row {
    const char* what;
    const char* script;  // run on big.bin (committed) beside a.txt
  };
  const Row rows[] = {
      {"unchanged", ""},
      {"touched", "touch -d '2001-02-03 04:05:06' big.bin"},
      {"a stale index entry", "git update-index --cacheinfo 100644,$(git rev-parse HEAD:big.bin),big.bin"},
      {"one byte changed in place", "printf 'x' | dd of=big.bin bs=1 seek=1000 conv=notrunc status=none"},
      {"one byte changed in place, as new as the index",
       "printf 'x' | dd of=big.bin bs=1 seek=1000 conv=notrunc status=none && touch -r .git/index big.bin"},
      {"changed and staged, then touched",
       "printf 'x' | dd of=big.bin bs=1 seek=1000 conv=notrunc status=none && git add big.bin &&"
       " touch -d '2001-02-03 04:05:06' big.bin"},
      {"changed and staged, then changed back",
       "cp big.bin keep && printf 'x' | dd of=big.bin bs=1 seek=1000 conv=notrunc status=none && git add big.bin &&"
       " mv keep big.bin"},
      {"made executable", "chmod +x big.bin"},
      {"made executable under core.fileMode=false", "git config core.fileMode false && chmod +x big.bin"},
  };
  struct Limit {
    ~Limit() { git::set_index_size_limit_for_testing(git::kIndexSizeLimit); }
  } restore;
  git::set_index_size_limit_for_testing(64 * 1024);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    git_init_repo(repo);
    git_sh(repo,
           "printf 'a\\n' > a.txt && yes abcdefghij | head -c 200000 > big.bin && git add -A && git commit -q -m base &&"
           " touch -d '2020-01-01' a.txt big.bin && git update-index -q --refresh\n" +
               std::string(row.script));
    // The daemon first: git's status may refresh the index it reads.
    const auto got = big_files::daemon_shown(repo, "big.bin");
    EXPECT_EQ(got, big_files::git_shown(repo, "big.bin"));
  }
}
