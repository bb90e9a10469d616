/*
 * Finds the folder of a workspace's repository, opens it with libgit2 and turns libgit2 failures
 * into readable text. A workspace entry is copied under the lock, and its path is worked out from
 * the copy after the lock is released. Opening goes through ordered steps: the configuration is
 * checked before libgit2 reads it, and the object store's alternates file before anything builds
 * the object database. The work tree's own settings are added last but one, before the
 * commit-graph guard, and a problem at one of the checks closes the repository again.
 */
#include "git/repository.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/graph_walk.hpp"
#include "listing/libgit.hpp"
#include "workspaces/libgit2_init.hpp"

#include <mutex>

#include <sys/stat.h>
#include <system_error>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

// The table is indexed by libgit2's error class number, so its order must follow that enumeration:
// class 4 gives "Reference".
const char* git2_class_name(int klass) {
  static constexpr const char* kNames[] = {
      "None",     "NoMemory", "Os",        "Invalid",   "Reference", "Zlib",     "Repository", "Config",
      "Regex",    "Odb",      "Index",     "Object",    "Net",       "Tag",      "Tree",       "Indexer",
      "Ssl",      "Submodule", "Thread",   "Stash",     "Checkout",  "FetchHead", "Merge",     "Ssh",
      "Filter",   "Revert",   "Callback",  "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
      "Worktree", "Sha",      "Http",      "Internal"};
  // A class beyond the table, as a newer libgit2 may report, gives "Unknown" instead of reading
  // past the end.
  if (klass >= 0 && klass < static_cast<int>(std::size(kNames))) return kNames[klass];
  return "Unknown";
}

// A code not listed here reads as "Unknown"; libgit2_error_text prints the number beside it, so it
// can still be told apart.
const char* git2_code_name(int code) {
  switch (code) {
    case GIT_OK: return "Ok";
    case GIT_ERROR: return "GenericError";
    case GIT_ENOTFOUND: return "NotFound";
    case GIT_EEXISTS: return "Exists";
    case GIT_EAMBIGUOUS: return "Ambiguous";
    case GIT_EBUFS: return "BufSize";
    case GIT_EUSER: return "User";
    case GIT_EBAREREPO: return "BareRepo";
    case GIT_EUNBORNBRANCH: return "UnbornBranch";
    case GIT_EUNMERGED: return "Unmerged";
    case GIT_ENONFASTFORWARD: return "NotFastForward";
    case GIT_EINVALIDSPEC: return "InvalidSpec";
    case GIT_ECONFLICT: return "Conflict";
    case GIT_ELOCKED: return "Locked";
    case GIT_EMODIFIED: return "Modified";
    case GIT_EAUTH: return "Auth";
    case GIT_ECERTIFICATE: return "Certificate";
    case GIT_EAPPLIED: return "Applied";
    case GIT_EPEEL: return "Peel";
    case GIT_EEOF: return "Eof";
    case GIT_EINVALID: return "Invalid";
    case GIT_EUNCOMMITTED: return "Uncommitted";
    case GIT_EDIRECTORY: return "Directory";
    case GIT_EMERGECONFLICT: return "MergeConflict";
    case GIT_PASSTHROUGH: return "PassThrough";
    case GIT_ITEROVER: return "IterOver";
    case GIT_RETRY: return "Retry";
    case GIT_EMISMATCH: return "HashsumMismatch";
    case GIT_EINDEXDIRTY: return "IndexDirty";
    case GIT_EAPPLYFAIL: return "ApplyFail";
    case GIT_EOWNER: return "Owner";
    default: return "Unknown";
  }
}

// With `extensions.worktreeConfig`, git reads the work tree's own
// `config.worktree` over the repository's configuration (a sparse checkout
// keeps its settings there); libgit2 does not, so it is added above the rest.
// git_repository_config_problem has checked that it is a regular file.
Status add_worktree_config(git_repository* repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config_snapshot(&raw, repo); rc != 0) return err(libgit2_error_text(rc));
  ConfigPtr snapshot(raw);
  int enabled = 0;
  // A missing key and a value that is no boolean both count as switched off.
  if (git_config_get_bool(&enabled, snapshot.get(), "extensions.worktreeconfig") != 0 || !enabled) return {};
  // The path ends with a slash. For a linked work tree it is that tree's own git folder, not the
  // shared one, so each tree gets its own settings.
  const std::string path = std::string(git_repository_path(repo)) + "config.worktree";
  std::error_code ec;
  // The extension can be on before any such setting was written, so a missing file is no error.
  if (!fs::is_regular_file(path, ec)) return {};
  git_config* raw_config = nullptr;
  // This is the repository's live configuration, not the snapshot above, so the added file counts
  // for later reads through `repo`. Releasing `config` gives up only this reference to it.
  if (int rc = git_repository_config(&raw_config, repo); rc != 0) return err(libgit2_error_text(rc));
  ConfigPtr config(raw_config);
  // The application level ranks above the system, global and repository files. With force at 0,
  // adding a second file at that level fails, so this may run only once for an opened repository.
  if (int rc = git_config_add_file_ondisk(config.get(), path.c_str(), GIT_CONFIG_LEVEL_APP, repo, 0); rc != 0) {
    return err(libgit2_error_text(rc));
  }
  return {};
}

}  // namespace

namespace {

std::optional<std::string> alternates_problem(git_repository* repo) {
  // libgit2 loses the object database it was building when the alternates
  // file fails to open (a FIFO is refused): such a repository is refused
  // here, before any read builds it, as git would hang on it.
  const char* common = git_repository_commondir(repo);
  // Linked work trees share one object store, so the file is looked for in the common folder.
  if (!common) return std::nullopt;
  const std::string path = std::string(common) + "objects/info/alternates";
  struct stat st {};
  // stat does not open the file, so it cannot block on a FIFO, and it follows links, so a link to
  // a regular file is accepted. A missing file is the usual case and no problem.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return "Git cannot read " + lossy_utf8(path) + ": it is not a regular file";
}

}  // namespace

void ensure_libgit2() { workspaces::ensure_libgit2(); }

// Call it right after the failed call and on the same thread, since a later libgit2 call can
// replace the stored error. A missing reference reads as "<message>; class=Reference (4);
// code=NotFound (-3)"; the generic code -1 adds no code part.
std::string libgit2_error_text(int code) {
  const git_error* e = git_error_last();
  std::string text = e && e->message ? lossy_utf8(e->message) : std::string("an unknown error occurred");
  if (e && e->klass != GIT_ERROR_NONE) {
    text += "; class=";
    text += git2_class_name(e->klass);
    text += " (" + std::to_string(e->klass) + ")";
  }
  if (code != GIT_ERROR) {
    text += "; code=";
    text += git2_code_name(code);
    text += " (" + std::to_string(code) + ")";
  }
  return text;
}

std::string oid_hex(const git_oid* oid) {
  // One byte more than the hex digits, for the end mark that git_oid_tostr writes.
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, oid);
  return std::string(hex);
}

void GitRepositoryCloser::operator()(git_repository* r) const {
  if (r) git_repository_free(r);
}

awaitable<Result<workspaces::WorkspaceEntry>> workspace_entry_for_git(AsyncMutex& lock,
                                                                      const workspaces::WorkspaceMap& map,
                                                                      std::string id) {
  auto guard = co_await lock.lock();
  auto it = map.find(id);
  if (it == map.end()) co_return err(std::string(kGitWorkspaceNotFound));
  // Copied while the lock is held, because the iterator and the entry may become invalid once
  // another task can change the map.
  workspaces::WorkspaceEntry copy = it->second;
  guard.release();
  co_return copy;
}

// An unset or blank git root means the workspace folder itself. With the workspace at "/w/app",
// the root "sub" gives "/w/app/sub", while an absolute root is taken as it is.
Result<fs::path> repo_path_for_entry(const workspaces::WorkspaceEntry& entry) {
  fs::path base(entry.path);
  if (!entry.settings.git_root) return base;
  std::string root(trim_white_space(*entry.settings.git_root));
  if (root.empty()) return base;
  fs::path root_path(root);
  fs::path candidate = root_path.is_absolute() ? root_path : base / root_path;
  std::error_code ec;
  // The NUL test comes first, because the file system call would see only the part before it and
  // could accept another folder.
  if (root.find('\0') == std::string::npos && fs::is_directory(candidate, ec)) return candidate;
  return err(std::string(kGitRootNotFoundPrefix) + lossy_utf8(root));
}

// `lock` and `map` are references and must outlive the coroutine. The folder check runs after the
// lock is released, so a slow disk does not hold up other users of the map.
awaitable<Result<fs::path>> resolve_git_repo_path(AsyncMutex& lock, const workspaces::WorkspaceMap& map,
                                                  std::string id) {
  auto entry = co_await workspace_entry_for_git(lock, map, std::move(id));
  if (!entry) co_return std::move(entry).take_error();
  co_return repo_path_for_entry(*entry);
}

Result<GitRepository> open_git_repository(const fs::path& folder) {
  ensure_libgit2();
  // Kept in a local so that it lasts until the return, over the check, the open and the added
  // configuration.
  auto paths = listing::hold_git_config_search_paths();
  // Comes before the open, and add_worktree_config relies on it having passed.
  if (auto problem = listing::git_repository_config_problem(folder)) return err(*problem);
  git_repository* raw = nullptr;
  int rc = workspaces::open_repository_at(&raw, folder);
  if (rc != 0) return err(libgit2_error_text(rc));
  // Takes ownership before the remaining checks, so that their early returns close the repository.
  GitRepository repo(raw);
  // Has to come before any call that makes libgit2 build the object database.
  if (auto odd = alternates_problem(repo.get())) return err(*odd);
  if (auto added = add_worktree_config(repo.get()); !added) return std::move(added).take_error();
  keep_libgit2_off_unreadable_commit_graph(repo.get());
  return repo;
}

}  // namespace velto::git
