#pragma once
// A local branch's upstream, read as git maps it, without libgit2's own
// upstream and remote lookups: those search the whole configuration with
// regular expressions, and libgit2 1.5 keeps the match data of every search
// that finds nothing (a few KiB for each configuration entry, on every call).

#include "git/git2_handles.hpp"

#include <optional>
#include <string>

namespace velto::git {

// The full name of the upstream of the local branch `branch_ref` (a name
// under refs/heads/): `branch.<name>.remote` and `branch.<name>.merge` from
// one snapshot of the configuration; remote "." makes the merge ref itself
// the upstream; otherwise the remote must exist (a url or pushurl) and the
// first of its fetch refspecs whose source matches the merge ref maps it to
// the remote-tracking name (a matching negative refspec means none). None
// when the branch has no upstream or its configuration cannot be read.
std::optional<std::string> branch_upstream_name(git_repository* repo, const char* branch_ref);

// The upstream reference of a local branch, as git_branch_upstream gives it;
// null when there is none or it does not exist.
ReferencePtr branch_upstream_reference(git_repository* repo, git_reference* branch);

}  // namespace velto::git
