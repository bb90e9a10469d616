// Repository states that users' repositories are in, built with git in a
// temporary folder; git itself is the oracle. For every state the reads must
// tell what git tells (`git status --porcelain=v2`, `git diff HEAD`,
// `git log`), and the stage and revert methods must work on what the status
// lists. A new state is a new row of `kStates`.

#include "common/text.hpp"
#include "git/log_branches.hpp"
#include "git/working_tree.hpp"
#include "git/write_args.hpp"
#include "git/write_ops.hpp"
#include "git/branch_diffs.hpp"
#include "git/commit_details.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace git = velto::git;
using velto::git_testing::git_sh;
using velto::git_testing::run_git_async;
using velto::testing::TempDir;

// Path -> letter, for each of the status answer's three lists.
struct Listing {
  std::map<std::string, std::string> files, staged, unstaged;
  bool operator==(const Listing&) const = default;
};

std::string describe(const Listing& l) {
  std::ostringstream out;
  auto list = [&](const char* name, const std::map<std::string, std::string>& m) {
    out << name << ":";
    for (const auto& [path, letter] : m) out << " " << letter << " " << path;
    out << "\n";
  };
  list("files", l.files);
  list("staged", l.staged);
  list("unstaged", l.unstaged);
  return out.str();
}

std::string git_status_v2(const fs::path& repo) {
  return git_sh(repo, "git status --porcelain=v2 -z --untracked-files=all");
}

// The records of `git status --porcelain=v2 -z` (no headers asked for).
std::vector<std::string> status_records(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The record's path: what follows its `fields` space-separated fields.
std::string record_path(const std::string& record, int fields) {
  size_t pos = 0;
  for (int i = 0; i < fields && pos != std::string::npos; ++i) pos = record.find(' ', pos) + 1;
  return record.substr(pos);
}

// What the status answer must list, from git's own status: a changed path
// with git's letters (a rename under its old name), a conflicted path "M" in
// the working tree, an untracked file "A" in the working tree. Also the
// conflicted paths.
Listing expected_listing(const std::string& status, std::vector<std::string>* conflicted = nullptr) {
  Listing out;
  const auto records = status_records(status);
  auto add = [&](const std::string& path, char staged, char unstaged) {
    if (staged != '.') out.staged[path] = std::string(1, staged);
    if (unstaged != '.') out.unstaged[path] = std::string(1, unstaged);
    out.files[path] = std::string(1, unstaged != '.' ? unstaged : staged);
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (r.starts_with("1 ")) add(record_path(r, 8), r[2], r[3]);
    if (r.starts_with("2 ") && i + 1 < records.size()) add(records[++i], r[2], r[3]);
    if (r.starts_with("u ")) {
      add(record_path(r, 10), '.', 'M');
      if (conflicted) conflicted->push_back(record_path(r, 10));
    }
    if (r.starts_with("? ")) add(r.substr(2), '.', 'A');
  }
  return out;
}

Listing listing_of(const git::GitStatusResponse& status) {
  Listing out;
  for (const auto& f : status.files) out.files[f.path] = f.status;
  for (const auto& f : status.stagedFiles) out.staged[f.path] = f.status;
  for (const auto& f : status.unstagedFiles) out.unstaged[f.path] = f.status;
  return out;
}

// A text as one shell word.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The NUL-ended names of `git ... -z` output.
std::vector<std::string> nul_names(const std::string& text) {
  std::vector<std::string> out;
  for (auto& n : status_records(text)) {
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// git's own diff text for `options` and one path, as a client reads it
// (names beyond ASCII as their bytes).
std::string git_diff_of(const fs::path& repo, const std::string& options, const std::string& path) {
  return git_sh(repo, "git --literal-pathspecs -c core.quotePath=false diff --no-ext-diff --no-textconv " + options +
                          " -- " + sh_quote(path));
}

// `git diff HEAD` without rename detection (the diffs have none), one text per
// file, whatever its name holds.
std::map<std::string, std::string> git_diff_head_by_path(const fs::path& repo) {
  std::map<std::string, std::string> out;
  // A name git lists may still print nothing (a gitlink staged, then checked
  // out at HEAD's commit again): no text, no entry.
  for (const auto& path : nul_names(git_sh(repo, "git diff --name-only -z --no-renames HEAD"))) {
    auto text = git_diff_of(repo, "--no-renames HEAD", path);
    if (!text.empty()) out[path] = std::move(text);
  }
  return out;
}

// The listing git gives after a method ran.
Listing listing_after(const fs::path& repo) { return expected_listing(git_status_v2(repo)); }

struct State {
  const char* what;
  const char* script;  // run in a copy of the base repository below
};

// A tree with a base commit: the start of every row.
constexpr const char* kBase =
    "git init -q -b main . && mkdir -p dir/sub out &&"
    " printf 'top\\n' > top.txt && printf 'b\\n' > dir/b.txt && printf 'c\\n' > dir/sub/c.txt &&"
    " printf 'o\\n' > out/o.txt && printf 'p\\n' > out/p.txt &&"
    " printf 'base\\n' > uu.txt && printf 'base\\n' > ud.txt && printf 'base\\n' > du.txt &&"
    " printf 'base\\n' > gone.txt && printf 'a\\nb\\nc\\nd\\ne\\nf\\ng\\n' > auto.txt &&"
    " git add -A && git commit -q -m base\n";

// Two branches whose merge conflicts in every way: both changed (uu, gone),
// both added (aa), changed here and deleted there (ud), deleted here and
// changed there (du); auto.txt merges cleanly.
constexpr const char* kConflictingBranches =
    "git checkout -q -b other && printf 'theirs\\n' > uu.txt && printf 'theirs\\n' > gone.txt &&"
    " git rm -q ud.txt && printf 'theirs\\n' > du.txt && printf 'T\\n' > aa.txt &&"
    " printf 'a\\nb\\nc\\nd\\ne\\nf\\nG\\n' > auto.txt && git add -A && git commit -q -m other &&"
    " git checkout -q main && printf 'ours\\n' > uu.txt && printf 'ours\\n' > gone.txt && printf 'ours\\n' > ud.txt &&"
    " git rm -q du.txt && printf 'O\\n' > aa.txt && printf 'A\\nb\\nc\\nd\\ne\\nf\\ng\\n' > auto.txt &&"
    " git add -A && git commit -q -m ours\n";

const std::vector<State> kStates = {
    {"a rebase stopped on a conflict",
     "git checkout -q -b topic && printf 'topic\\n' > uu.txt && git commit -qam topic &&"
     " git checkout -q main && printf 'main\\n' > uu.txt && git commit -qam main &&"
     " git checkout -q topic && (git rebase main >/dev/null 2>&1 || true) && test -d .git/rebase-merge"},
    {"a merge stopped with UU, AA, UD and DU, one conflicted file deleted",
     "(git merge other >/dev/null 2>&1 || true) && test -f .git/MERGE_HEAD && rm gone.txt"},
    {"a cherry-pick stopped on a conflict",
     "(git cherry-pick other >/dev/null 2>&1 || true) && test -f .git/CHERRY_PICK_HEAD"},
    {"a conflict resolved in the file but not added",
     "(git merge other >/dev/null 2>&1 || true) && printf 'resolved\\n' > uu.txt && printf 'O\\nT\\n' > aa.txt"},
    {"a cone sparse checkout with changes inside it",
     "git sparse-checkout set --cone dir && test ! -e out/o.txt && printf 'more\\n' >> dir/b.txt &&"
     " printf 'u\\n' > dir/u.txt"},
    {"a sparse checkout without cone patterns", "git sparse-checkout set --no-cone '/dir/sub/' && test ! -e top.txt"},
    {"skip-worktree files, one deleted and one edited",
     "git update-index --skip-worktree out/o.txt out/p.txt && rm out/o.txt && printf 'edit\\n' >> out/p.txt &&"
     " printf 'edit\\n' >> top.txt"},
    {"files added with intent to add, one of them empty; an empty file staged",
     "printf 'new\\n' > n.txt && : > empty.txt && git add -N n.txt empty.txt && printf 'edit\\n' >> top.txt &&"
     " : > staged-empty.txt && git add staged-empty.txt"},
    {"a file added with intent to add, then deleted; an empty file deleted",
     ": > was-empty.txt && git add was-empty.txt && git commit -q -m was-empty && rm was-empty.txt &&"
     " printf 'new\\n' > n.txt && git add -N n.txt && rm n.txt"},
    // Content that is the same once filtered: git shows nothing for it.
    {"core.autocrlf=true, files rewritten with CRLF line ends, one of them also changed",
     "git config core.autocrlf true && printf 'top\\r\\n' > top.txt && printf 'b\\r\\n' > dir/b.txt &&"
     " printf 'c\\r\\nmore\\r\\n' > dir/sub/c.txt"},
    {"text=auto and eol=crlf attributes, files rewritten with CRLF line ends",
     "printf '*.txt text=auto\\nout/* eol=crlf\\n' > .git/info/attributes && printf 'top\\r\\n' > top.txt &&"
     " printf 'o\\r\\n' > out/o.txt && printf 'p\\r\\nq\\r\\n' > out/p.txt"},
    {"an ident attribute, its keyword expanded in the file",
     "printf '$Id$\\n' > id.txt && git add id.txt && git commit -q -m id && printf 'id.txt ident\\n' > .git/info/attributes &&"
     " printf '$Id: 0123456789abcdef0123456789abcdef01234567 $\\n' > id.txt"},
    {"core.fileMode=false, files made executable, one of them also changed",
     "git config core.fileMode false && chmod +x top.txt dir/b.txt && printf 'more\\n' >> dir/b.txt"},
};

// Rows of file names git prints in its own ways (the stage and revert
// methods and the diff reads are compared on them).
const std::vector<State> kNameStates = {
    {"names that begin or end with a space, hold a tab, a quote or \" b/\", committed and changed again",
     "mkdir ' b' && for f in ' lead.txt' 'trail.txt ' ' b/x.txt' \"$(printf 'tab\\tname.txt')\" 'q\"uote.txt'; do"
     " printf 'one\\n' > \"$f\"; done && git add -A && git commit -q -m names &&"
     " for f in ' lead.txt' 'trail.txt ' ' b/x.txt' \"$(printf 'tab\\tname.txt')\" 'q\"uote.txt'; do"
     " printf 'two\\n' >> \"$f\"; done"},
};

// Builds the row's repository in `dir` (not there yet): a copy of the base
// repository with its two branches, made once, then the row's script.
void build_state(const fs::path& dir, const State& state) {
  static TempDir base_dir;
  static const fs::path base = [] {
    const fs::path repo = base_dir.path() / "base";
    fs::create_directories(repo);
    git_sh(repo, std::string(kBase) + kConflictingBranches);
    return repo;
  }();
  fs::copy(base, dir, fs::copy_options::recursive);
  // The copies' stat data differ from what the index keeps.
  git_sh(dir, std::string("git update-index -q --refresh\n") + state.script);
}

TEST(GitRepoStates, ReadsTellWhatGitTells) {
  std::vector<State> states = kStates;
  states.insert(states.end(), kNameStates.begin(), kNameStates.end());
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    build_state(repo, state);
    std::vector<std::string> conflicted;
    const Listing expected = expected_listing(git_status_v2(repo), &conflicted);

    auto status = git::read_git_status(repo);
    ASSERT_TRUE(status) << status.error();
    const Listing got = listing_of(*status);
    EXPECT_EQ(got, expected) << "got\n" << describe(got) << "git\n" << describe(expected);

    // The diffs: git's patch for every file `git diff HEAD` shows, and the
    // content of every untracked file; nothing else.
    const auto git_diffs = git_diff_head_by_path(repo);
    std::map<std::string, std::string> expected_diffs(git_diffs.begin(), git_diffs.end());
    auto diffs = git::compute_working_tree_diffs(repo);
    ASSERT_TRUE(diffs) << diffs.error();
    std::map<std::string, std::string> got_diffs;
    for (const auto& d : *diffs) {
      EXPECT_FALSE(d.isBinary) << d.path;
      got_diffs[d.path] = d.diff;
    }
    for (const auto& [path, letter] : expected.unstaged) {
      if (letter != "A" || git_diffs.contains(path)) continue;
      // An untracked file (git diff HEAD leaves it out): its content as added.
      EXPECT_TRUE(got_diffs.contains(path) && got_diffs[path].find("new file mode") != std::string::npos) << path;
      expected_diffs[path] = got_diffs[path];
    }
    EXPECT_EQ(got_diffs, expected_diffs);

    // The file's full diff is `git diff HEAD` wherever that shows the file,
    // and for a conflicted file even when it shows nothing.
    for (const auto& [path, letter] : expected.files) {
      const bool is_conflicted = std::find(conflicted.begin(), conflicted.end(), path) != conflicted.end();
      if (!git_diffs.contains(path) && !is_conflicted) continue;
      auto full = run_git_async(git::git_file_full_diff(repo, path));
      ASSERT_TRUE(full) << path << ": " << full.error();
      EXPECT_EQ(*full, git_diffs.contains(path) ? git_diffs.at(path) : std::string()) << path;
    }

    // The history git shows from HEAD.
    auto log = git::read_git_log(repo, 40);
    ASSERT_TRUE(log) << log.error();
    std::string shas;
    for (const auto& e : log->entries) shas += e.sha + "\n";
    EXPECT_EQ(shas, git_sh(repo, "git log --format=%H -n 40 HEAD"));
  }
}

// Submodule states, each row run in a copy of a superproject with two
// submodules checked out: "sub" (a clone of a two-commit repository, at its
// tip) and "nest" (which holds a submodule "inner" of its own). $SRC names
// the two-commit repository.
constexpr const char* kSubmoduleBase =
    "git init -q -b main src && cd src && printf 'a\\n' > a.txt && git add a.txt && git commit -q -m one &&"
    " printf 'b\\n' >> a.txt && git commit -q -am two && cd .. &&"
    " git init -q -b main nested && cd nested && printf 'x\\n' > x.txt && git add x.txt && git commit -q -m x &&"
    " git -c protocol.file.allow=always submodule add -q \"$PWD/../src\" inner && git commit -q -m inner && cd .. &&"
    " git init -q -b main super && cd super && printf 't\\n' > top.txt && git add top.txt && git commit -q -m base &&"
    " git -c protocol.file.allow=always submodule add -q \"$PWD/../src\" sub &&"
    " git -c protocol.file.allow=always submodule add -q \"$PWD/../nested\" nest &&"
    " git -c protocol.file.allow=always submodule update -q --init --recursive && git commit -q -m subs\n";

const std::vector<State> kSubmoduleStates = {
    {"another commit checked out", "git -C sub checkout -q HEAD~1"},
    {"a gitlink change staged", "git -C sub checkout -q HEAD~1 && git add sub"},
    {"a gitlink change staged, the submodule back at HEAD's commit",
     "git -C sub checkout -q HEAD~1 && git add sub && git -C sub checkout -q main"},
    {"tracked content changed", "printf 'z\\n' >> sub/a.txt"},
    {"a change staged inside", "printf 'z\\n' >> sub/a.txt && git -C sub add a.txt"},
    {"untracked content only", "printf 'u\\n' > sub/u.txt"},
    {"tracked and untracked content changed", "printf 'z\\n' >> sub/a.txt && printf 'u\\n' > sub/u.txt"},
    {"another commit and untracked content", "git -C sub checkout -q HEAD~1 && printf 'u\\n' > sub/u.txt"},
    {"another commit and tracked content changed", "git -C sub checkout -q HEAD~1 && printf 'z\\n' >> sub/a.txt"},
    {"not initialised", "git submodule deinit -q sub && test -d sub && test ! -e sub/.git"},
    {"its folder removed", "rm -rf sub"},
    {"a file in its place", "rm -rf sub && printf 'f\\n' > sub"},
    {"a nested submodule's content changed", "printf 'z\\n' >> nest/inner/a.txt"},
    {"a nested submodule's untracked content only", "printf 'u\\n' > nest/inner/u.txt"},
    {"another commit checked out in a nested submodule", "git -C nest/inner checkout -q HEAD~1"},
    {"a submodule added, its content changed",
     "git -c protocol.file.allow=always submodule add -q \"$SRC\" added && printf 'z\\n' >> added/a.txt"},
    {"a submodule removed", "git rm -q sub"},
    {"ignore=dirty in the repository's configuration",
     "git config submodule.sub.ignore dirty && printf 'z\\n' >> sub/a.txt && printf 'z\\n' >> nest/x.txt"},
    {"ignore=dirty, another commit checked out",
     "git config submodule.sub.ignore dirty && git -C sub checkout -q HEAD~1 && printf 'z\\n' >> sub/a.txt"},
    {"ignore=untracked in .gitmodules, under a name that is not the path",
     "sed -i 's/submodule \"sub\"/submodule \"Other.Name\"/' .gitmodules &&"
     " git config -f .gitmodules submodule.Other.Name.ignore untracked && git add .gitmodules &&"
     " printf 'u\\n' > sub/u.txt && printf 'u\\n' > nest/u.txt"},
    {"ignore=all, a gitlink change staged",
     "git config -f .gitmodules submodule.sub.ignore all && git add .gitmodules && git -C sub checkout -q HEAD~1 &&"
     " git add -f sub && printf 'z\\n' >> sub/a.txt"},
    {"diff.ignoreSubmodules=dirty", "git config diff.ignoreSubmodules dirty && printf 'z\\n' >> sub/a.txt"},
    {"submodule.<name>.ignore=none over diff.ignoreSubmodules=all",
     "git config diff.ignoreSubmodules all && git config submodule.sub.ignore none && printf 'z\\n' >> sub/a.txt &&"
     " printf 'z\\n' >> nest/x.txt"},
};

TEST(GitRepoStates, SubmodulesReadAsGitReadsThem) {
  static TempDir base_dir;
  static const bool built = (git_sh(base_dir.path(), kSubmoduleBase), true);
  ASSERT_TRUE(built);
  for (const auto& state : kSubmoduleStates) {
    SCOPED_TRACE(state.what);
    TempDir tmp;
    const fs::path repo = tmp.path() / "super";
    fs::copy(base_dir.path() / "super", repo, fs::copy_options::recursive);
    git_sh(repo, "SRC='" + (base_dir.path() / "src").string() + "'\ngit update-index -q --refresh\n" + state.script);

    const Listing expected = expected_listing(git_status_v2(repo));
    auto status = git::read_git_status(repo);
    ASSERT_TRUE(status) << status.error();
    const Listing got = listing_of(*status);
    EXPECT_EQ(got, expected) << "got\n" << describe(got) << "git\n" << describe(expected);

    auto diffs = git::compute_working_tree_diffs(repo);
    ASSERT_TRUE(diffs) << diffs.error();
    std::map<std::string, std::string> got_diffs;
    for (const auto& d : *diffs) {
      EXPECT_FALSE(d.isBinary) << d.path;
      got_diffs[d.path] += d.diff;
    }
    EXPECT_EQ(got_diffs, git_diff_head_by_path(repo));
  }
}

TEST(GitRepoStates, StageAndRevertWorkOnWhatIsListed) {
  std::vector<State> states = kStates;
  states.insert(states.end(), kNameStates.begin(), kNameStates.end());
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    TempDir tmp;
    const fs::path origin = tmp.path() / "origin";
    build_state(origin, state);
    auto status = git::read_git_status(origin);
    ASSERT_TRUE(status) << status.error();
    auto copy = [&](const char* name) {
      fs::copy(origin, tmp.path() / name, fs::copy_options::recursive);
      return tmp.path() / name;
    };

    // Staging every listed working-tree change leaves none in git's eyes.
    const fs::path staged = copy("staged");
    for (const auto& f : status->unstagedFiles) {
      auto st = run_git_async(git::stage_file(staged, f.path));
      EXPECT_TRUE(st) << "stage " << f.path << ": " << st.error();
    }
    EXPECT_TRUE(listing_after(staged).unstaged.empty()) << describe(listing_after(staged));

    // Unstaging every staged or conflicted file leaves nothing staged or
    // conflicted (a conflicted file keeps its text in the working tree).
    const fs::path unstaged = copy("unstaged");
    std::vector<std::string> to_unstage;
    expected_listing(git_status_v2(origin), &to_unstage);
    for (const auto& f : status->stagedFiles) to_unstage.push_back(f.path);
    for (const auto& path : to_unstage) {
      auto st = run_git_async(git::unstage_file(unstaged, path));
      EXPECT_TRUE(st) << "unstage " << path << ": " << st.error();
    }
    const std::string after_unstage = git_status_v2(unstaged);
    for (const auto& r : status_records(after_unstage)) {
      EXPECT_FALSE(r.starts_with("u ") || (r.size() > 2 && r[0] != '?' && r[2] != '.')) << r;
    }

    // Reverting every listed file, one by one, leaves nothing to list.
    const fs::path reverted = copy("reverted");
    for (const auto& f : status->files) {
      auto st = run_git_async(git::discard_file(reverted, f.path));
      EXPECT_TRUE(st) << "revert " << f.path << ": " << st.error();
    }
    EXPECT_EQ(listing_after(reverted), Listing{}) << describe(listing_after(reverted));

    // Reverting all: done, or nothing to discard exactly when nothing is listed.
    const fs::path all = copy("all");
    auto st = run_git_async(git::discard_all(all));
    if (status->files.empty()) {
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error(), git::kNothingToDiscard);
      }
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    EXPECT_EQ(listing_after(all), Listing{}) << describe(listing_after(all));
  }
}

// Unstaging a folder that holds conflicts ends them as git's own
// `git reset -- <folder>` does: the index takes what HEAD holds, the
// working-tree texts stay. Each row is built twice: one copy for the method,
// one for git.
TEST(GitRepoStates, UnstagingAFolderOfConflictsActsAsGitDoes) {
  // In c/: changed on both sides (UU), deleted here and changed there (DU),
  // changed here and deleted there (UD), and a file that merges cleanly.
  constexpr const char* kFolderConflicts =
      "mkdir c && printf 'base\\n' > c/uu.txt && printf 'base\\n' > c/du.txt && printf 'base\\n' > c/ud.txt &&"
      " printf '1\\n2\\n3\\n4\\n5\\n' > c/clean.txt && git add c && git commit -q -m c &&"
      " git checkout -q -b theirs && printf 'theirs\\n' > c/uu.txt && printf 'theirs\\n' > c/du.txt && git rm -q c/ud.txt &&"
      " printf '1\\n2\\n3\\n4\\nT\\n' > c/clean.txt && git add -A && git commit -q -m theirs && git checkout -q main &&"
      " printf 'ours\\n' > c/uu.txt && git rm -q c/du.txt && printf 'ours\\n' > c/ud.txt &&"
      " printf 'O\\n2\\n3\\n4\\n5\\n' > c/clean.txt && git add -A && git commit -q -m ours &&"
      " (git merge theirs >/dev/null 2>&1 || true) && test -f .git/MERGE_HEAD\n";
  const struct {
    const char* what;
    const char* script;
    const char* folder;
  } rows[] = {
      {"a UU and a DU conflict in a folder",
       "git rm -q --cached c/ud.txt && git add c/ud.txt && git add c/clean.txt", "c"},
      {"UU, DU and UD conflicts and a staged clean merge in a folder, named with a slash", ": ", "c/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const fs::path ours = tmp.path() / "ours", theirs = tmp.path() / "git";
    build_state(ours, State{row.what, kFolderConflicts});
    git_sh(ours, row.script);
    fs::copy(ours, theirs, fs::copy_options::recursive);
    git_sh(theirs, "git update-index -q --refresh || true\ngit reset -q -- " + sh_quote(row.folder));
    const std::string before = git_status_v2(ours);
    ASSERT_NE(before.find("u UU"), std::string::npos) << before;
    auto st = run_git_async(git::unstage_file(ours, row.folder));
    ASSERT_TRUE(st) << st.error();
    git_sh(ours, "git update-index -q --refresh || true");
    EXPECT_EQ(git_status_v2(ours), git_status_v2(theirs));
    EXPECT_EQ(git_sh(ours, "cat c/uu.txt"), git_sh(theirs, "cat c/uu.txt"));
  }
}

// States that only the diff and commit reads below are compared in; each is
// built like a row of `kStates`.
const std::vector<State> kDiffStates = {
    {"a file changed from LF to CRLF in the last commit, and its last line in the working tree",
     "printf 'x\\ny\\n' > crlf.txt && git add crlf.txt && git commit -q -m lf && printf 'x\\r\\ny\\n' > crlf.txt &&"
     " git commit -q -am crlf && printf 'x\\r\\ny\\r\\n' > crlf.txt"},
    {"submodules: at another commit, dirty, with untracked files only, a staged new commit and dirty",
     "git init -q -b main ../subsrc && (cd ../subsrc && printf 's\\n' > s.txt && git add s.txt && git commit -q -m s &&"
     " printf 't\\n' >> s.txt && git commit -q -am t) &&"
     " for s in s_new s_dirty s_untracked s_staged; do"
     " git -c protocol.file.allow=always submodule add -q ../subsrc $s; done && git commit -q -m subs &&"
     " (cd s_new && git checkout -q HEAD~1) && printf 'd\\n' >> s_dirty/s.txt && printf 'u\\n' > s_untracked/u.txt &&"
     " (cd s_staged && git checkout -q HEAD~1) && git add s_staged && printf 'd\\n' >> s_staged/s.txt"},
    {"a cone sparse checkout with a sparse index",
     "git sparse-checkout init --cone --sparse-index && git sparse-checkout set dir && printf 'more\\n' >> dir/b.txt &&"
     " grep -q sdir .git/index"},
    {"a split index", "git update-index --split-index && printf 'edit\\n' >> top.txt && test -f .git/sharedindex.*"},
};

// A file's record of a file-diff command: the text after its header line,
// without the final line feed.
std::string entry_text(const std::string& git_text) {
  const size_t nl = git_text.find('\n');
  if (nl == std::string::npos) return "";
  std::string out = git_text.substr(nl + 1);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The diff and commit reads answer what git prints, byte for byte: the
// full diff and the file diff against a branch of every listed file, the
// listing against a branch, the files of the last commit (its diff, its
// details and the file diff between it and its parent).
TEST(GitRepoStates, DiffAndCommitReadsTellWhatGitTells) {
  std::vector<State> states = kStates;
  states.insert(states.end(), kNameStates.begin(), kNameStates.end());
  states.insert(states.end(), kDiffStates.begin(), kDiffStates.end());
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    build_state(repo, state);
    std::vector<std::string> conflicted;
    const Listing listed = expected_listing(git_status_v2(repo), &conflicted);

    for (const auto& [path, letter] : listed.files) {
      SCOPED_TRACE(path);
      // The full diff: against HEAD, else the unstaged and staged diffs.
      const std::string head = git_diff_of(repo, "HEAD", path);
      std::string expected = head;
      const bool is_conflicted = std::find(conflicted.begin(), conflicted.end(), path) != conflicted.end();
      if (head.empty() && !is_conflicted) {
        expected = git_diff_of(repo, "", path);
        const std::string staged = git_diff_of(repo, "--cached", path);
        if (!staged.empty()) expected += (expected.empty() ? "" : "\n\n") + staged;
      }
      auto full = run_git_async(git::git_file_full_diff(repo, path));
      ASSERT_TRUE(full) << full.error();
      EXPECT_EQ(*full, expected);

      auto against = run_git_async(git::git_worktree_file_diff_against_branch(repo, "HEAD", path));
      ASSERT_TRUE(against) << against.error();
      if (head.empty()) {
        EXPECT_EQ(against->diff, "");
      } else {
        EXPECT_EQ(against->diff, entry_text(git_diff_of(repo, "--find-renames HEAD", path)));
      }
    }

    // The listing against a branch: git's names and letters, in its order.
    std::vector<std::string> git_listing;
    const auto fields = nul_names(git_sh(repo, "git diff --name-status -z --find-renames HEAD"));
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      const bool two = fields[i][0] == 'R' || fields[i][0] == 'C';
      git_listing.push_back(fields[i].substr(0, 1) + " " + fields[two ? i + 2 : i + 1]);
      if (two) ++i;
    }
    auto listing = run_git_async(git::git_worktree_diff_against_branch(repo, "HEAD"));
    ASSERT_TRUE(listing) << listing.error();
    std::vector<std::string> got_listing;
    for (const auto& r : *listing) got_listing.push_back(r.status + " " + r.path);
    EXPECT_EQ(got_listing, git_listing);

    // The last commit, read without the index, against git's own diff of it.
    auto commit_diff = git::read_commit_diff(repo, "HEAD", std::nullopt, std::nullopt);
    const std::string sha = git_sh(repo, "git rev-parse --short=9 HEAD").substr(0, 9);
    auto details = git::read_commit_details(repo, sha, git::kDefaultMaxDiffLines);
    // A failing read fails its row; the other rows are still read.
    if (!commit_diff || !details) {
      ADD_FAILURE() << (commit_diff ? details.error() : commit_diff.error());
      continue;
    }
    const auto changed = nul_names(git_sh(repo, "git diff --name-only -z --no-renames HEAD^ HEAD"));
    ASSERT_EQ(commit_diff->size(), changed.size());
    ASSERT_EQ(details->files.size(), changed.size());
    for (size_t i = 0; i < changed.size(); ++i) {
      SCOPED_TRACE(changed[i]);
      const std::string text = git_diff_of(repo, "--no-renames HEAD^ HEAD", changed[i]);
      EXPECT_EQ((*commit_diff)[i].path, changed[i]);
      EXPECT_EQ((*commit_diff)[i].diff, text);
      std::string cut = text;
      if (!cut.empty() && cut.back() == '\n') cut.pop_back();
      EXPECT_EQ(details->files[i].diff, cut);
      auto between = run_git_async(git::git_branch_file_diff_between_branches(repo, "HEAD^", "HEAD", changed[i]));
      ASSERT_TRUE(between) << between.error();
      EXPECT_EQ(between->diff, entry_text(git_diff_of(repo, "--find-renames HEAD^ HEAD", changed[i])));
    }
    // A name that names nothing answers libgit2's text, as a failed parse does.
    auto none = git::read_commit_details(repo, "no-such-gone", 10);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("revspec 'no-such-gone' not found"), std::string::npos) << none.error();
  }
}

// A name that is not UTF-8 reaches git as its bytes in every method that
// takes a path, and each answers what git answers for it.
TEST(GitRepoStates, ANameThatIsNotUtf8IsTakenAsItsBytes) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  build_state(repo, State{"a name that is not UTF-8", "printf 'one\\n' > \"$(printf 'n\\377 .txt')\" && git add -A &&"
                                                       " git commit -q -m n && printf 'two\\n' >> \"$(printf 'n\\377 .txt')\""});
  const std::string name = "n\xff .txt";
  auto full = run_git_async(git::git_file_full_diff(repo, name));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, velto::lossy_utf8(git_diff_of(repo, "HEAD", name)));
  EXPECT_NE(full->find("+two"), std::string::npos);
  auto against = run_git_async(git::git_worktree_file_diff_against_branch(repo, "HEAD", name));
  ASSERT_TRUE(against) << against.error();
  EXPECT_EQ(against->path, velto::lossy_utf8(name));
  EXPECT_EQ(against->diff, velto::lossy_utf8(entry_text(git_diff_of(repo, "--find-renames HEAD", name))));

  auto staged = run_git_async(git::stage_file(repo, name));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(git_sh(repo, "git diff --cached --name-only -z"), name + '\0');
  auto unstaged = run_git_async(git::unstage_file(repo, name));
  ASSERT_TRUE(unstaged) << unstaged.error();
  EXPECT_EQ(git_sh(repo, "git diff --cached --name-only -z"), "");
  auto reverted = run_git_async(git::discard_file(repo, name));
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(git_status_v2(repo), "");
}

}  // namespace
