#pragma once
// What libgit2 cannot read, read through git itself, from the thread of a
// libgit2 read (the pool for work that may stall): each git run is bounded
// by the read's time limit and an output cap, and runs no hook, fsmonitor or
// filter program. Only the git module's sources include this.

#include "common/result.hpp"

#include <string>

struct git_repository;
struct git_oid;

namespace velto::git {

// Makes the repository's index one libgit2 can read. A sparse index (whose
// folders outside the checkout are single entries) or a split index (whose
// entries lie partly in a shared file) carries an extension libgit2 refuses;
// git writes a private copy of it as one plain index, which the repository
// then uses for this read. The user's own index is never written. Nothing is
// done when libgit2 reads the index as it is. Error: "Git cannot read the
// index: " and the reason.
Status use_readable_index(git_repository* repo);

// Whether libgit2 refuses the repository's index for an extension it does not
// know (a sparse or split index); libgit2's error text for any other failure.
// A bare repository has no index to refuse.
Result<bool> index_refused_for_extension(git_repository* repo);

// The repository is a partial clone: objects it lacks are fetched from a
// promisor remote when git needs them.
bool is_partial_clone(git_repository* repo);

// Has git fetch, as its own `git show` would, the file contents that a diff
// of two trees needs and a partial clone lacks (one fetch for all of them).
// `old_tree` none: the empty tree. Error: git's reason.
Status fetch_diff_contents(git_repository* repo, const git_oid* old_tree, const git_oid& new_tree);

}  // namespace velto::git
