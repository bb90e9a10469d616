#pragma once
// The commands that change a repository's working tree, index, branches and
// commits, and that exchange commits with its remotes. Each takes the
// repository folder (already resolved from the workspace), checks its values,
// runs git with an argument list (never a shell) and answers nothing or the
// error text.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "git/write_args.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velto::git {

namespace fs = std::filesystem;

// ---- working tree
awaitable<Status> commit_changes(fs::path repo, std::string message);
awaitable<Status> stage_all(fs::path repo);
// The one-path commands take the path as written (a name may begin or end
// with a space, hold tabs, quotes or " b/"); a blank one is "path is required".
awaitable<Status> stage_file(fs::path repo, std::string path);
awaitable<Status> unstage_file(fs::path repo, std::string path);
// Discards the changes of one path (restore, else clean). A path without
// changes is an error, never a success that did nothing.
awaitable<Status> discard_file(fs::path repo, std::string path);
// Discards every change of the tree; a clean tree is an error.
awaitable<Status> discard_all(fs::path repo);
// The URL of "origin", none when there is none or git fails.
awaitable<std::optional<std::string>> origin_remote_url(fs::path repo);

// ---- branches and commits
awaitable<Status> create_branch(fs::path repo, std::string name);
awaitable<Status> create_branch_from_branch(fs::path repo, std::string name, std::string source);
awaitable<Status> create_branch_from_commit(fs::path repo, std::string name, std::string commit);
awaitable<Status> delete_branch(fs::path repo, std::string name, bool force);
awaitable<Status> rename_branch(fs::path repo, std::string old_name, std::string new_name);
awaitable<Status> checkout_branch(fs::path repo, std::string name);
awaitable<Status> merge_branch(fs::path repo, std::string name);
awaitable<Status> rebase_branch(fs::path repo, std::string onto);
awaitable<Status> cherry_pick(fs::path repo, std::string commit);
awaitable<Status> revert_commit(fs::path repo, std::string commit);
// A reset that leaves HEAD, the index and the working tree as they were is an
// error.
awaitable<Status> reset_to_commit(fs::path repo, std::string commit, std::string mode);
awaitable<Result<std::string>> resolve_commit_ref(fs::path repo, std::string target);

// ---- remotes
awaitable<Status> pull(fs::path repo, PullOptions options);
awaitable<Status> push(fs::path repo, PushOptions options);
awaitable<Status> sync(fs::path repo);
awaitable<Status> fetch(fs::path repo, std::optional<std::string> remote);

}  // namespace velto::git
