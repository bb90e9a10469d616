#pragma once
// What git makes of a submodule (a gitlink entry) in a status or a diff
// against the working tree, read without libgit2's submodule lookups: the
// ignore setting that applies to it and the patch text `git diff` prints for
// it. Only the git module's sources include this (it pulls <git2.h>).

#include "git/git2_handles.hpp"

#include <map>
#include <optional>
#include <string>

namespace velto::git {

// How much of a submodule's working tree counts as a change, as git's
// `ignore` values say: everything, its checked-out commit and tracked
// content, its checked-out commit alone, or nothing at all.
enum class SubmoduleIgnore { None, Untracked, Dirty, All };

// The ignore settings of one repository's submodules, as git applies them:
// `submodule.<name>.ignore` from the repository's configuration, else from
// `.gitmodules` in the working tree (the name found by the submodule's
// path), else `diff.ignoreSubmodules`, else none. Read with plain lookups
// and one walk over `.gitmodules`, never a pattern search.
class SubmoduleSettings {
 public:
  explicit SubmoduleSettings(git_repository* repo);
  SubmoduleIgnore ignore_for(const std::string& path) const;

 private:
  ConfigPtr config_;
  std::optional<SubmoduleIgnore> default_;
  struct Module {
    std::string name;
    std::optional<SubmoduleIgnore> ignore;
  };
  std::map<std::string, Module> by_path_;
};

// One side of a submodule's record: its commit, and "-dirty" after it when
// its tracked content changed.
struct GitlinkSide {
  git_oid id{};
  bool dirty = false;
};

// The patch `git diff` prints for a submodule at `path` whose commit went
// from `old_side` to `new_side` (none: added or deleted), with git's
// seven-digit abbreviations.
std::string gitlink_patch_text(const std::string& path, const GitlinkSide* old_side, const GitlinkSide* new_side);

}  // namespace velto::git
