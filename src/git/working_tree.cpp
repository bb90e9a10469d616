#include "git/working_tree.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/big_files.hpp"
#include "git/git_fallbacks.hpp"
#include "git/gitlinks.hpp"
#include "git/recent_cache.hpp"
#include "git/repository.hpp"
#include "common/async.hpp"
#include "platform/guarded_opens.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

const char* status_index_letter(unsigned s) {
  if (s & GIT_STATUS_INDEX_NEW) return "A";
  if (s & GIT_STATUS_INDEX_MODIFIED) return "M";
  if (s & GIT_STATUS_INDEX_DELETED) return "D";
  if (s & GIT_STATUS_INDEX_RENAMED) return "R";
  if (s & GIT_STATUS_INDEX_TYPECHANGE) return "T";
  return nullptr;
}

const char* status_worktree_letter(unsigned s) {
  if (s & GIT_STATUS_WT_NEW) return "A";
  if (s & GIT_STATUS_WT_MODIFIED) return "M";
  if (s & GIT_STATUS_WT_DELETED) return "D";
  if (s & GIT_STATUS_WT_RENAMED) return "R";
  if (s & GIT_STATUS_WT_TYPECHANGE) return "T";
  return nullptr;
}

constexpr unsigned kStatusWorktreeBits = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                         GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE;

// The index entry (stage 0) of `path`, none when the path has none.
const git_index_entry* stage_zero_entry(git_index* index, const char* path) {
  return index && path ? git_index_get_bypath(index, path, 0) : nullptr;
}

bool entry_has_flag(const git_index_entry* entry, unsigned flag) {
  return entry && (entry->flags_extended & flag) != 0;
}

// The status bits git shows for an entry whose index entry is `entry` (none
// for a path the index does not hold at stage 0):
//   - a conflicted path, whatever its stages, is a change of the working tree
//     ("M"), so a client lists it where the user stages the resolution;
//   - a path outside a sparse checkout, or marked skip-worktree, has no
//     working-tree change: its absence is no deletion;
//   - a file added with intent to add has nothing staged and is new in the
//     working tree ("A"; "D" once its file is gone).
unsigned git_status_bits(unsigned s, const git_index_entry* entry) {
  if (s & GIT_STATUS_CONFLICTED) return GIT_STATUS_WT_MODIFIED;
  if (entry_has_flag(entry, GIT_INDEX_ENTRY_SKIP_WORKTREE)) s &= ~kStatusWorktreeBits;
  if (entry_has_flag(entry, GIT_INDEX_ENTRY_INTENT_TO_ADD)) {
    s &= ~GIT_STATUS_INDEX_NEW;
    s = (s & ~kStatusWorktreeBits) | ((s & GIT_STATUS_WT_DELETED) ? GIT_STATUS_WT_DELETED : GIT_STATUS_WT_NEW);
  }
  return s;
}

std::string status_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return "unknown";
  ReferencePtr head(raw);
  // A name that is not UTF-8 is shown lossily, as the branch listings show it.
  auto name = git2_name_lossy(git_reference_shorthand(head.get()));
  return name ? *name : std::string("unknown");
}

using DiffClock = std::chrono::steady_clock;

// Called by libgit2 for each file while it lists the changes: past the
// deadline, a non-zero answer ends the listing.
int diff_deadline_progress(const git_diff*, const char*, const char*, void* payload) {
  const auto* deadline = static_cast<const DiffClock::time_point*>(payload);
  return DiffClock::now() >= *deadline ? GIT_EUSER : 0;
}

// Runs `chunk(0..count-1)` on the calling thread and on a few blocking-pool
// workers at once. The calling thread takes chunks too and waits only for
// chunks a worker has already taken, so a busy pool slows the work down but
// never blocks it; a worker that starts after the last chunk was taken
// touches nothing but the shared counters. False when a chunk threw (out of
// memory): the work is incomplete.
bool run_chunks_in_parallel(size_t count, const std::function<void(size_t)>& chunk) {
  struct Shared {
    std::atomic<size_t> next{0};
    size_t count = 0;
    const std::function<void(size_t)>* chunk = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    size_t done = 0;  // under `mutex`
    std::atomic<bool> failed{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->chunk = &chunk;
  auto work = [](Shared& s) {
    for (size_t i; (i = s.next.fetch_add(1)) < s.count;) {
      try {
        (*s.chunk)(i);
      } catch (...) {
        s.failed = true;
      }
      std::lock_guard lock(s.mutex);
      if (++s.done == s.count) s.finished.notify_all();
    }
  };
  const size_t helpers = std::min<size_t>({count > 0 ? count - 1 : 0, 7,
                                           std::max(1u, std::thread::hardware_concurrency()) - 1});
  for (size_t h = 0; h < helpers; ++h) boost::asio::post(blocking_pool(), [shared, work] { work(*shared); });
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->finished.wait(lock, [&] { return shared->done == shared->count; });
  return !shared->failed;
}

// The work-tree mode an index entry would record for what lstat found.
uint32_t status_work_tree_mode(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return 0120000;
  if (S_ISREG(st.st_mode)) return (st.st_mode & 0111) ? 0100755 : 0100644;
  return 0;  // a folder or anything else: never a clean match
}

bool status_time_before(const git_index_time& t, const timespec& limit) {
  return t.seconds < limit.tv_sec || (t.seconds == limit.tv_sec && int64_t(t.nanoseconds) < limit.tv_nsec);
}

// Whether the file still matches the stat data the index keeps for it, so
// libgit2 would call it unmodified without reading it. A file changed no
// earlier than the index was written can hold new content in the same
// timestamp (racy git): it never matches.
bool status_stat_matches(const git_index_entry& e, const struct stat& st, const timespec& index_mtime) {
  return e.mode == status_work_tree_mode(st) && e.file_size == uint32_t(st.st_size) &&
         e.mtime.seconds == int32_t(st.st_mtim.tv_sec) && e.mtime.nanoseconds == uint32_t(st.st_mtim.tv_nsec) &&
         e.ctime.seconds == int32_t(st.st_ctim.tv_sec) && e.ctime.nanoseconds == uint32_t(st.st_ctim.tv_nsec) &&
         e.ino == uint32_t(st.st_ino) && e.uid == uint32_t(st.st_uid) && e.gid == uint32_t(st.st_gid) &&
         status_time_before(e.mtime, index_mtime);
}

// HEAD's tree; none when HEAD cannot be read (no commit yet, a broken HEAD).
TreePtr head_tree_of(git_repository* repo) {
  git_reference* raw_head = nullptr;
  if (git_repository_head(&raw_head, repo) != 0) {
    git_error_clear();
    return nullptr;
  }
  ReferencePtr head(raw_head);
  git_object* raw_tree = nullptr;
  if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) != 0) {
    git_error_clear();
    return nullptr;
  }
  return TreePtr(reinterpret_cast<git_tree*>(raw_tree));
}

// What differs between HEAD's tree and the index: both paths of every
// difference, and the paths where either side is a submodule. Kept for a few
// pairs of tree and index content (the index by its checksum): a pair always
// gives the same answer, so a kept one is never stale, and a read while only
// work-tree files change skips comparing the whole tree.
struct StagedFacts {
  std::vector<std::string> paths;
  std::vector<std::string> gitlinks;
};
struct StagedPathsKey {
  std::string workdir;
  git_oid tree{}, index{};
  bool operator==(const StagedPathsKey& o) const {
    return workdir == o.workdir && git_oid_equal(&tree, &o.tree) && git_oid_equal(&index, &o.index);
  }
};
using StagedPaths = std::shared_ptr<const StagedFacts>;

using StagedPathsCache = RecentCache<StagedPathsKey, StagedPaths, 8>;

StagedPathsCache& staged_paths_cache() {
  static StagedPathsCache cache;
  return cache;
}

// The staged facts of `head_tree` (none: no commit yet) against `index`;
// none when they cannot be read.
StagedPaths staged_facts(git_repository* repo, git_tree* head_tree, git_index* index) {
  const char* workdir = git_repository_workdir(repo);
  const git_oid* index_sum = git_index_checksum(index);
  std::optional<StagedPathsKey> key;
  if (workdir && index_sum && head_tree) {
    key = StagedPathsKey{workdir, *git_tree_id(head_tree), *index_sum};
    if (StagedPaths kept = staged_paths_cache().find(*key)) return kept;
  }
  git_diff_options diff_opts;
  init_diff_options(diff_opts);
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_index(&raw_diff, repo, head_tree, index, &diff_opts) != 0) return nullptr;
  DiffPtr diff(raw_diff);
  auto found = std::make_shared<StagedFacts>();
  const size_t deltas = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!delta) return nullptr;
    if (delta->old_file.path) found->paths.emplace_back(delta->old_file.path);
    if (delta->new_file.path) found->paths.emplace_back(delta->new_file.path);
    if (delta->old_file.mode == GIT_FILEMODE_COMMIT || delta->new_file.mode == GIT_FILEMODE_COMMIT) {
      found->gitlinks.emplace_back(delta->old_file.path ? delta->old_file.path : delta->new_file.path);
    }
  }
  StagedPaths out = found;
  if (key) staged_paths_cache().store(std::move(*key), out);
  return out;
}

// Above this share of the index, listing paths for libgit2 saves nothing.
constexpr size_t kStatusPathListShare = 4;

// A tracked file of kIndexSizeLimit or more, as git finds it in the working
// tree: the blob id of its content (the index's when its stat data still
// match) and its mode.
struct BigWorkTreeFile {
  std::string path;
  git_oid work_id{};
  uint32_t work_mode = 0;
  bool modified = false;  // against the index
};

struct StatusCandidates {
  std::vector<std::string> paths;
  TreePtr head_tree;  // the tree the staged paths were found against
  // Never among `paths`: libgit2 cannot hash them.
  std::vector<BigWorkTreeFile> big;
  // Not empty: a big file kept changing while it was hashed.
  std::string big_failure;
};

// The paths whose status can differ from "unmodified": tracked files whose
// stat data changed (checked in parallel), entries libgit2 must judge itself
// (conflicts, gitlinks, flagged entries), the paths of staged changes, and
// every name in a tracked folder that the index does not know. libgit2 then
// reads only these (the same answer as a full read: a file whose stat data
// matches is unmodified for it too). Nothing when the full read is needed.
std::optional<StatusCandidates> status_candidate_paths(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  int file_mode = 1;
  {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) != 0) return std::nullopt;
    ConfigPtr config(raw_config);
    int ignore_case = 0;
    if (git_config_get_bool(&ignore_case, config.get(), "core.ignorecase") == 0 && ignore_case) return std::nullopt;
    if (git_config_get_bool(&file_mode, config.get(), "core.filemode") != 0) git_error_clear();
  }
  // The index file's time before libgit2 loads it: a later write only makes
  // more files count as racy.
  struct stat index_stat {};
  const std::string index_file = git2_text_or_empty(git_repository_path(repo)) + "index";
  if (::stat(index_file.c_str(), &index_stat) != 0) return std::nullopt;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) return std::nullopt;
  IndexPtr index(raw_index);

  const size_t count = git_index_entrycount(index.get());
  std::vector<const git_index_entry*> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i] = git_index_get_byindex(index.get(), i);
    if (!entries[i] || !entries[i]->path) return std::nullopt;
  }

  const int root = ::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  struct RootCloser {
    int fd;
    ~RootCloser() { ::close(fd); }
  } root_closer{root};

  // Tracked folders: every parent folder of an index entry ("" is the top),
  // each with the entries right inside it.
  std::unordered_set<std::string_view> tracked_files;
  std::unordered_map<std::string_view, uint32_t> dir_numbers{{std::string_view(), 0}};
  std::vector<std::string_view> dirs{std::string_view()};
  std::vector<std::vector<uint32_t>> dir_entries(1);
  tracked_files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view path(entries[i]->path);
    tracked_files.insert(path);
    uint32_t parent = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      auto [at, added] = dir_numbers.emplace(path.substr(0, slash), uint32_t(dirs.size()));
      if (added) {
        dirs.push_back(path.substr(0, slash));
        dir_entries.emplace_back();
      }
      parent = at->second;
    }
    dir_entries[parent].push_back(uint32_t(i));
  }

  // One chunk lists a folder (the names the index does not know); the others
  // stat up to kEntriesPerChunk of a folder's entries by name within it.
  constexpr size_t kEntriesPerChunk = 512;
  struct Chunk {
    uint32_t dir;
    uint32_t first, end;  // entries in dir_entries[dir]; first == end lists the folder
  };
  std::vector<Chunk> chunks;
  for (uint32_t d = 0; d < dirs.size(); ++d) {
    chunks.push_back({d, 0, 0});
    const size_t n = dir_entries[d].size();
    for (size_t first = 0; first < n; first += kEntriesPerChunk) {
      chunks.push_back({d, uint32_t(first), uint32_t(std::min(n, first + kEntriesPerChunk))});
    }
  }
  std::vector<char> changed(count, 0);  // 1: libgit2 must look at the entry
  std::vector<std::unique_ptr<struct stat>> big_stats(count);  // a file of kIndexSizeLimit or more
  const uint64_t big_limit = index_size_limit();
  std::vector<std::vector<std::string>> unknown(dirs.size());
  std::atomic<bool> top_unreadable{false};
  const bool scanned = run_chunks_in_parallel(chunks.size(), [&](size_t c) {
    const Chunk& chunk = chunks[c];
    const std::string dir(dirs[chunk.dir]);
    const int fd =
        dir.empty() ? ::dup(root) : ::openat(root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (chunk.first != chunk.end) {
      for (uint32_t k = chunk.first; k < chunk.end; ++k) {
        const uint32_t i = dir_entries[chunk.dir][k];
        const git_index_entry& e = *entries[i];
        const char* slash = std::strrchr(e.path, '/');
        const char* name = slash ? slash + 1 : e.path;
        struct stat st {};
        // Conflicts, submodules and flagged entries (assumed unchanged,
        // intent to add, skipped) are for libgit2 to judge.
        const bool plain = GIT_INDEX_ENTRY_STAGE(&e) == 0 &&
                           (e.flags & (GIT_INDEX_ENTRY_VALID | GIT_INDEX_ENTRY_EXTENDED)) == 0 &&
                           e.flags_extended == 0;
        // A submodule's state is read apart from libgit2's list; what
        // stands in its place when that is no folder is libgit2's to read.
        if (plain && e.mode == GIT_FILEMODE_COMMIT) {
          changed[i] = fd < 0 || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode);
          continue;
        }
        changed[i] = !plain || fd < 0 || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !status_stat_matches(e, st, index_stat.st_mtim);
        // A file too large for libgit2's index is judged below.
        if (plain && fd >= 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= big_limit) {
          big_stats[i] = std::make_unique<struct stat>(st);
          changed[i] = 0;
        }
      }
      if (fd >= 0) ::close(fd);
      return;
    }
    auto& out = unknown[chunk.dir];
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
      if (fd >= 0) ::close(fd);
      if (dir.empty()) top_unreadable = true;
      else out.push_back(dir);  // gone or no longer a folder: libgit2 reads it
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing_closer(listing, ::closedir);
    const std::string prefix = dir.empty() ? std::string() : dir + "/";
    std::string child;
    while (const dirent* d_entry = ::readdir(listing)) {
      const char* name = d_entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (dir.empty() && std::strcmp(name, ".git") == 0) continue;
      child = prefix + name;
      if (tracked_files.contains(child)) continue;
      // A tracked folder is listed on its own; one that is no longer a
      // folder (a link to one included) fails to open there and goes to
      // libgit2 whole.
      if (dir_numbers.contains(child)) continue;
      out.push_back(child);
    }
  });
  if (!scanned || top_unreadable) return std::nullopt;

  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    if (changed[i]) paths.emplace_back(entries[i]->path);
  }
  for (auto& names : unknown) {
    for (auto& name : names) paths.push_back(std::move(name));
  }
  // The big files, as git judges them: unchanged while their stat data
  // match the index, else by their content's blob id (and their mode).
  std::vector<BigWorkTreeFile> big;
  std::string big_failure;
  for (size_t i = 0; i < count; ++i) {
    if (!big_stats[i]) continue;
    const git_index_entry& e = *entries[i];
    const struct stat& st = *big_stats[i];
    BigWorkTreeFile file{e.path, e.id, status_work_tree_mode(st), false};
    if (!status_stat_matches(e, st, index_stat.st_mtim)) {
      const BlobHash hash = hash_work_tree_blob(std::string(workdir) + e.path, st);
      if (hash.outcome == BlobHash::kChanged && big_failure.empty()) {
        big_failure = std::string(kFileChangedWhileRead) + ": " + git2_record_path(e.path);
      }
      if (hash.outcome == BlobHash::kChanged) continue;
      if (hash.outcome != BlobHash::kHashed) return std::nullopt;  // libgit2 tells why
      file.work_id = hash.id;
    }
    if (!file_mode && (file.work_mode & 0111) != (e.mode & 0111)) file.work_mode = e.mode;
    file.modified = !git_oid_equal(&file.work_id, &e.id) || file.work_mode != e.mode;
    big.push_back(std::move(file));
  }
  if (!big_failure.empty()) {
    StatusCandidates failed;
    failed.big_failure = std::move(big_failure);
    return failed;
  }
  if (big.empty() && paths.size() * kStatusPathListShare > count) return std::nullopt;

  // Staged changes: both sides of every difference between HEAD and the index.
  TreePtr head_tree;
  {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) != 0) return std::nullopt;  // no commit yet: all staged
    ReferencePtr head(raw_head);
    git_object* raw_tree = nullptr;
    if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
    head_tree.reset(reinterpret_cast<git_tree*>(raw_tree));
  }
  StagedPaths staged = staged_facts(repo, head_tree.get(), index.get());
  if (!staged) return std::nullopt;
  paths.insert(paths.end(), staged->paths.begin(), staged->paths.end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (!big.empty()) {
    std::unordered_set<std::string_view> big_paths;
    for (const auto& b : big) big_paths.insert(b.path);
    std::erase_if(paths, [&](const std::string& p) { return big_paths.contains(p); });
  }
  return StatusCandidates{std::move(paths), std::move(head_tree), std::move(big), {}};
}

// Whether the delta's new side is a work-tree file that is empty now. libgit2
// must not load such a file for a patch: when a filter applies to it (a text
// or eol attribute, core.autocrlf, ident, a filter driver), the library frees
// a buffer it never allocated and the process aborts.
bool is_empty_work_tree_file(const char* workdir, const git_diff_delta& delta) {
  if (!workdir || delta.status == GIT_DELTA_DELETED || !delta.new_file.path) return false;
  if (delta.new_file.mode != GIT_FILEMODE_BLOB && delta.new_file.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  struct stat st {};
  const std::string path = std::string(workdir) + delta.new_file.path;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Whether the delta's new side is a work-tree file above the content cap, by
// its 64-bit size: libgit2 keeps a work-tree file's size in 32 bits, so a
// file of 8 GiB would reach it as an empty one. Such a file is listed as
// binary without libgit2 reading it.
bool is_large_work_tree_file(const char* workdir, const git_diff_delta& delta) {
  if (!workdir || delta.status == GIT_DELTA_DELETED || !delta.new_file.path) return false;
  struct stat st {};
  const std::string path = std::string(workdir) + delta.new_file.path;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kDiffContentCap;
}

// The patch of `delta` whose new side is an empty work-tree file: the old
// side's content against no content. Filters turn an empty file into an empty
// text, so this is the patch libgit2 would give for the file; its header
// (status, modes, names, ids) is the delta's own.
int patch_to_empty_file(git_patch** out, git_repository* repo, const git_diff_delta& delta,
                        const git_diff_options& opts) {
  BlobPtr old_blob;
  const bool old_is_blob = delta.old_file.mode == GIT_FILEMODE_BLOB ||
                           delta.old_file.mode == GIT_FILEMODE_BLOB_EXECUTABLE || delta.old_file.mode == GIT_FILEMODE_LINK;
  if (old_is_blob && !git_oid_is_zero(&delta.old_file.id)) {
    git_blob* raw = nullptr;
    if (int rc = git_blob_lookup(&raw, repo, &delta.old_file.id); rc != 0) return rc;
    old_blob.reset(raw);
  }
  static const char kNoContent[] = "";
  if (int rc = git_patch_from_blob_and_buffer(out, old_blob.get(), delta.old_file.path, kNoContent, 0,
                                              delta.new_file.path, &opts);
      rc != 0)
    return rc;
  // The patch owns its delta; only the fields its header is printed from change.
  auto* made = const_cast<git_diff_delta*>(git_patch_get_delta(*out));
  const git_oid empty_id = made->new_file.id;
  const uint32_t binary = made->flags & (GIT_DIFF_FLAG_BINARY | GIT_DIFF_FLAG_NOT_BINARY);
  made->status = delta.status;
  made->similarity = delta.similarity;
  made->old_file = delta.old_file;
  made->new_file = delta.new_file;
  made->new_file.id = empty_id;
  made->new_file.size = 0;
  made->new_file.flags |= GIT_DIFF_FLAG_VALID_ID | GIT_DIFF_FLAG_VALID_SIZE;
  made->flags = (delta.flags & GIT_DIFF_FLAG_BINARY) ? uint32_t(GIT_DIFF_FLAG_BINARY) : binary;
  return 0;
}

// Whether git prints a record for a delta whose patch has no hunks.
bool hunkless_change_shown(const git_diff_delta& delta) {
  switch (delta.status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_DELETED:
    case GIT_DELTA_UNTRACKED:
    case GIT_DELTA_RENAMED:
    case GIT_DELTA_COPIED:
    case GIT_DELTA_TYPECHANGE:
      return true;
    default:
      return delta.old_file.mode != delta.new_file.mode;
  }
}

// Whether a libgit2 failure can come from a working-tree file that changed,
// vanished or was swapped for a special file while it was read: the same
// read a moment later can succeed. Failures of the repository itself (its
// objects, index or configuration) have other classes.
bool failed_on_changing_file(const platform::GuardedOpens& guard) {
  if (!guard.refused_path().empty()) return true;
  const git_error* e = git_error_last();
  return e && (e->klass == GIT_ERROR_OS || e->klass == GIT_ERROR_FILESYSTEM);
}

// The error of a read that kept failing on a changing file: which file when
// it is known, and libgit2's own words.
std::string changing_file_text(const platform::GuardedOpens& guard, const char* path, int rc) {
  if (!guard.refused_path().empty()) return not_regular_file_text(guard.refused_path());
  std::string text(kFileChangedWhileRead);
  if (path && *path) text += ": " + git2_record_path(path);
  return text + " (" + libgit2_error_text(rc) + ")";
}

// How often a read that failed on a changing file is made again.
constexpr int kChangingFileAttempts = 3;

// One attempt's failure: its text, and whether another attempt may succeed.
struct AttemptFailure {
  std::string text;
  bool retry = false;
};

}  // namespace

std::string not_regular_file_text(std::string_view path) {
  return "Git cannot read " + lossy_utf8(path) + ": it is not a regular file";
}

std::string git_read_timeout_text() {
  return "Git read timed out after " + std::to_string(kGitReadTimeLimit.count() / 1000) + " seconds.";
}

std::string diff_timeout_text(std::chrono::milliseconds time_limit) {
  const auto ms = time_limit.count();
  if (ms % 1000 != 0) return "Git diff timed out after " + std::to_string(ms) + " ms.";
  return "Git diff timed out after " + std::to_string(ms / 1000) + " seconds.";
}

namespace {

// One status entry as libgit2 gave it: the path it is listed under (the old
// name of a rename) and its status bits.
struct StatusRow {
  std::string raw_path;
  unsigned status = 0;
  // An untracked file, or a submodule whose only change is untracked
  // content: what makes a submodule holding this repository untracked-dirty
  // rather than modified.
  bool untracked_only = false;
};

// The status rows of `list`, with the bits git shows for each path (see
// git_status_bits), those without a letter left out. `index` is the index the
// list was read against, none when it could not be read.
std::vector<StatusRow> status_rows(git_status_list* list, git_index* index) {
  std::vector<StatusRow> rows;
  const size_t count = git_status_list_entrycount(list);
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (!e) continue;
    const char* raw_path = nullptr;
    const char* index_path = nullptr;
    if (e->head_to_index) {
      raw_path = e->head_to_index->old_file.path;
      index_path = e->head_to_index->new_file.path;
    } else if (e->index_to_workdir) {
      raw_path = index_path = e->index_to_workdir->old_file.path;
    }
    if (!raw_path || !*raw_path) continue;
    const unsigned bits = git_status_bits(e->status, stage_zero_entry(index, index_path));
    if (!status_index_letter(bits) && !status_worktree_letter(bits)) continue;
    rows.push_back(StatusRow{raw_path, bits, e->status == GIT_STATUS_WT_NEW});
  }
  return rows;
}

// The size above which a file never takes part in rename detection: the
// content cap of the diffs, or git's big-file threshold when that is lower.
uint64_t rename_size_limit(git_repository* repo) {
  uint64_t limit = kDiffContentCap;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return limit;
  ConfigPtr config(raw);
  int64_t threshold = 0;
  if (git_config_get_int64(&threshold, config.get(), "core.bigFileThreshold") == 0 && threshold > 0)
    limit = std::min(limit, uint64_t(threshold));
  return limit;
}

// Whether a rename could be found among `rows`: a deletion and an addition
// on the same side.
bool rows_may_hold_renames(const std::vector<StatusRow>& rows) {
  bool index_gone = false, index_new = false, tree_gone = false, tree_new = false;
  for (const auto& r : rows) {
    index_gone = index_gone || (r.status & GIT_STATUS_INDEX_DELETED);
    index_new = index_new || (r.status & GIT_STATUS_INDEX_NEW);
    tree_gone = tree_gone || (r.status & GIT_STATUS_WT_DELETED);
    tree_new = tree_new || (r.status & GIT_STATUS_WT_NEW);
  }
  return (index_gone && index_new) || (tree_gone && tree_new);
}

constexpr unsigned kRenameSides =
    GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_NEW | GIT_STATUS_WT_DELETED;

// Whether every side of the row at `path` is at most `limit` bytes: the
// working-tree file (its 64-bit size) and the blobs of HEAD and the index,
// whose sizes are read from their object headers, never from the index's
// 32-bit field. A side that cannot be measured counts as too large.
bool row_within_rename_limit(git_repository* repo, git_odb* odb, git_index* index, git_tree* head_tree,
                             const std::string& path, uint64_t limit) {
  auto blob_within = [&](const git_oid* id) {
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    return git_odb_read_header(&size, &type, odb, id) == 0 && uint64_t(size) <= limit;
  };
  if (const char* workdir = git_repository_workdir(repo)) {
    struct stat st {};
    if (::lstat((std::string(workdir) + path).c_str(), &st) == 0 && uint64_t(st.st_size) > limit) return false;
  }
  if (const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0)) {
    if (!blob_within(&e->id)) return false;
  }
  if (head_tree) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, head_tree, path.c_str()) == 0) {
      std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> entry(raw, git_tree_entry_free);
      if (git_tree_entry_type(entry.get()) == GIT_OBJECT_BLOB && !blob_within(git_tree_entry_id(entry.get())))
        return false;
    }
  }
  return true;
}

// A submodule's working tree as its superproject sees it.
struct SubmoduleWorkTree {
  enum Kind {
    kGone,            // nothing at its path
    kNotCheckedOut,   // a folder that holds no repository with a commit checked out
    kCheckedOut,      // a repository: `head` is its checked-out commit
    kNotAFolder,      // a file or a link at its path
  } kind = kGone;
  git_oid head{};
  bool modified = false;   // tracked content changed, staged or not (a nested submodule's included)
  bool untracked = false;  // untracked files, its own or a nested submodule's
};

// Submodules inside submodules are read up to this depth.
constexpr int kSubmoduleDepthLimit = 16;

std::variant<std::vector<StatusRow>, AttemptFailure> status_rows_of(git_repository* repo,
                                                                    platform::GuardedOpens& guard, int depth);

// The working tree of the submodule at `path`; its content is read (a status
// of its own) only when `want_content`. A folder whose repository cannot be
// opened or has no commit checked out is a submodule not checked out, as
// git takes it.
std::variant<SubmoduleWorkTree, AttemptFailure> read_submodule_work_tree(const char* workdir, const std::string& path,
                                                                         bool want_content,
                                                                         platform::GuardedOpens& guard, int depth) {
  SubmoduleWorkTree out;
  const std::string folder = std::string(workdir) + path;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    out.kind = SubmoduleWorkTree::kNotAFolder;
    return out;
  }
  out.kind = SubmoduleWorkTree::kNotCheckedOut;
  struct stat git_st {};
  if (depth >= kSubmoduleDepthLimit || ::lstat((folder + "/.git").c_str(), &git_st) != 0) return out;
  auto sub = open_git_repository(folder);
  if (!sub) {
    git_error_clear();
    return out;
  }
  if (git_reference_name_to_id(&out.head, sub->get(), "HEAD") != 0) {
    git_error_clear();
    return out;
  }
  out.kind = SubmoduleWorkTree::kCheckedOut;
  if (!want_content) return out;
  auto rows = status_rows_of(sub->get(), guard, depth + 1);
  if (auto* failure = std::get_if<AttemptFailure>(&rows)) return std::move(*failure);
  for (const auto& r : std::get<std::vector<StatusRow>>(rows)) (r.untracked_only ? out.untracked : out.modified) = true;
  return out;
}

// What a submodule's working tree changes, under its ignore setting.
struct SubmoduleChange {
  bool commit = false;     // another commit is checked out than the index records
  bool modified = false;   // tracked content changed
  bool untracked = false;  // untracked content
  bool any() const { return commit || modified || untracked; }
};

SubmoduleChange submodule_change(const SubmoduleWorkTree& tree, const git_oid& recorded, SubmoduleIgnore ignore) {
  SubmoduleChange out;
  if (tree.kind != SubmoduleWorkTree::kCheckedOut || ignore == SubmoduleIgnore::All) return out;
  out.commit = !git_oid_equal(&tree.head, &recorded);
  out.modified = tree.modified && (ignore == SubmoduleIgnore::None || ignore == SubmoduleIgnore::Untracked);
  out.untracked = tree.untracked && ignore == SubmoduleIgnore::None;
  return out;
}

// Every path where HEAD's tree or the index (stage 0) holds a submodule, in
// order, each once.
std::vector<std::string> gitlink_paths(git_index* index, const StagedFacts* staged) {
  std::vector<std::string> out;
  const size_t count = index ? git_index_entrycount(index) : 0;
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e && e->path && e->mode == GIT_FILEMODE_COMMIT && GIT_INDEX_ENTRY_STAGE(e) == 0) out.emplace_back(e->path);
  }
  if (staged) out.insert(out.end(), staged->gitlinks.begin(), staged->gitlinks.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_conflict_stages(git_index* index, const char* path) {
  for (int stage = 1; stage <= 3; ++stage) {
    if (git_index_get_bypath(index, path, stage)) return true;
  }
  return false;
}

// The HEAD tree's entry at `path` (mode and id), none when it has none.
struct TreeSide {
  uint32_t mode = 0;
  git_oid id{};
};
std::optional<TreeSide> tree_side(git_tree* tree, const std::string& path) {
  if (!tree) return std::nullopt;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> entry(raw, git_tree_entry_free);
  return TreeSide{uint32_t(git_tree_entry_filemode(entry.get())), *git_tree_entry_id(entry.get())};
}

// The staged status bits of a path whose HEAD entry is `head` and whose
// index entry (stage 0) is `entry`.
unsigned staged_bits(const std::optional<TreeSide>& head, const git_index_entry* entry) {
  if (!head && entry) return GIT_STATUS_INDEX_NEW;
  if (head && !entry) return GIT_STATUS_INDEX_DELETED;
  if (!head || !entry) return 0;
  if ((head->mode & 0170000) != (entry->mode & 0170000)) return GIT_STATUS_INDEX_TYPECHANGE;
  if (head->mode != entry->mode || !git_oid_equal(&head->id, &entry->id)) return GIT_STATUS_INDEX_MODIFIED;
  return 0;
}

// The rows of the paths where HEAD or the index holds a submodule, in place
// of libgit2's (which leaves submodules out): the staged letter from HEAD
// against the index, the working-tree letter as git gives it for a
// submodule ("M" for another commit checked out or changed content under
// its ignore setting, "D" for a folder gone, "T" for a file in its place).
// `listed` are libgit2's rows; the submodules' rows go to `out`, and every
// path they stand for to `handled`.
std::optional<AttemptFailure> gitlink_rows(git_repository* repo, git_index* index, git_tree* head_tree,
                                           const std::vector<StatusRow>& listed, std::vector<StatusRow>& out,
                                           std::unordered_set<std::string>& handled, platform::GuardedOpens& guard,
                                           int depth) {
  if (!index) return std::nullopt;
  StagedPaths staged = staged_facts(repo, head_tree, index);
  const auto paths = gitlink_paths(index, staged.get());
  if (paths.empty()) return std::nullopt;
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  std::optional<SubmoduleSettings> settings;
  std::unordered_map<std::string_view, size_t> row_at;
  for (size_t i = 0; i < listed.size(); ++i) row_at.emplace(listed[i].raw_path, i);
  for (const auto& path : paths) {
    const git_index_entry* entry = stage_zero_entry(index, path.c_str());
    if (!entry && has_conflict_stages(index, path.c_str())) continue;  // a conflict: libgit2's row stands
    const auto head = tree_side(head_tree, path);
    unsigned bits = staged_bits(head, entry);
    bool untracked_only = false;
    const auto found = row_at.find(path);
    if (entry && entry->mode == GIT_FILEMODE_COMMIT) {
      if (!settings) settings.emplace(repo);
      const SubmoduleIgnore ignore = settings->ignore_for(path);
      if (ignore != SubmoduleIgnore::All) {
        const bool want_content = ignore == SubmoduleIgnore::None || ignore == SubmoduleIgnore::Untracked;
        auto tree = read_submodule_work_tree(workdir, path, want_content, guard, depth);
        if (auto* failure = std::get_if<AttemptFailure>(&tree)) return std::move(*failure);
        const auto& state = std::get<SubmoduleWorkTree>(tree);
        if (state.kind == SubmoduleWorkTree::kGone) bits |= GIT_STATUS_WT_DELETED;
        if (state.kind == SubmoduleWorkTree::kNotAFolder) bits |= GIT_STATUS_WT_TYPECHANGE;
        const SubmoduleChange change = submodule_change(state, entry->id, ignore);
        if (change.any()) bits |= GIT_STATUS_WT_MODIFIED;
        untracked_only = change.untracked && !change.commit && !change.modified;
      }
    } else if (found != row_at.end()) {
      // No submodule in the index: the working-tree side is libgit2's.
      bits |= listed[found->second].status & kStatusWorktreeBits;
    }
    handled.insert(path);
    if (bits) out.push_back(StatusRow{path, bits, untracked_only});
  }
  return std::nullopt;
}

// The status rows of `repo`, listed by name (see read_git_status); `depth`
// counts the submodules above it.
std::variant<std::vector<StatusRow>, AttemptFailure> status_rows_of(git_repository* repo,
                                                                    platform::GuardedOpens& guard, int depth) {
  if (auto index = use_readable_index(repo); !index) return AttemptFailure{index.error(), false};

  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  // Renames are looked for afterwards, among the files they can join.
  // Submodules are read apart (libgit2's own lookups of them read the
  // configuration through pattern searches that keep memory).
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
               GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  // Only the paths that can have changed, when they are known; libgit2 reads
  // them against the index and HEAD tree they were picked from.
  auto candidates = status_candidate_paths(repo);
  if (candidates && !candidates->big_failure.empty()) return AttemptFailure{candidates->big_failure, true};
  std::vector<char*> pathspec;
  if (candidates) {
    for (auto& p : candidates->paths) pathspec.push_back(p.data());
    opts.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH | GIT_STATUS_OPT_NO_REFRESH;
    opts.pathspec.strings = pathspec.data();
    opts.pathspec.count = pathspec.size();
    opts.baseline = candidates->head_tree.get();
  }
  // The index the list is read against: its entries' flags tell what git
  // makes of a path beyond the status bits.
  git_index* raw_index = nullptr;
  IndexPtr index;
  if (git_repository_index(&raw_index, repo) == 0) index.reset(raw_index);
  auto list_status = [&](std::vector<StatusRow>& rows) -> std::optional<AttemptFailure> {
    git_status_list* raw_list = nullptr;
    if (int rc = git_status_list_new(&raw_list, repo, &opts); rc != 0) {
      if (failed_on_changing_file(guard)) return AttemptFailure{changing_file_text(guard, nullptr, rc), true};
      return AttemptFailure{libgit2_error_text(rc), false};
    }
    StatusListPtr list(raw_list);
    rows = status_rows(list.get(), index.get());
    return std::nullopt;
  };
  std::vector<StatusRow> rows;
  if (!candidates || !candidates->paths.empty()) {
    if (auto failure = list_status(rows)) return std::move(*failure);
  }

  TreePtr head_tree;
  git_tree* baseline = candidates ? candidates->head_tree.get() : nullptr;
  if (!baseline) {
    head_tree = head_tree_of(repo);
    baseline = head_tree.get();
  }
  // Submodules keep their own rows, out of the rename pass.
  std::vector<StatusRow> side_rows;
  std::unordered_set<std::string> gitlinks;
  if (auto failure = gitlink_rows(repo, index.get(), baseline, rows, side_rows, gitlinks, guard, depth)) {
    return std::move(*failure);
  }
  if (!gitlinks.empty()) std::erase_if(rows, [&](const StatusRow& r) { return gitlinks.contains(r.raw_path); });
  // The files too large for libgit2 (which never saw them), also out of the
  // rename pass: their staged letter from HEAD against the index, "M" in the
  // working tree when their content or mode changed.
  if (candidates && index) {
    for (const auto& big : candidates->big) {
      unsigned bits = staged_bits(tree_side(baseline, big.path), stage_zero_entry(index.get(), big.path.c_str()));
      if (big.modified) bits |= GIT_STATUS_WT_MODIFIED;
      if (bits) side_rows.push_back(StatusRow{big.path, bits, false});
    }
  }

  // Rename detection, as git's own: only where a deletion and an addition
  // can pair, and never over a file above the size limit (such a file keeps
  // its own row: hashing a disk image beside a deleted note would make every
  // status read it whole).
  if (rows_may_hold_renames(rows)) {
    git_odb* raw_odb = nullptr;
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(nullptr, git_odb_free);
    if (git_repository_odb(&raw_odb, repo) == 0) odb.reset(raw_odb);
    const uint64_t limit = rename_size_limit(repo);
    std::vector<StatusRow> pairable, kept;
    for (auto& r : rows) {
      const bool joins = (r.status & kRenameSides) && odb && index &&
                         row_within_rename_limit(repo, odb.get(), index.get(), baseline, r.raw_path, limit);
      (joins ? pairable : kept).push_back(std::move(r));
    }
    if (rows_may_hold_renames(pairable)) {
      std::vector<char*> pairable_paths;
      for (auto& r : pairable) pairable_paths.push_back(r.raw_path.data());
      opts.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
                    GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
      opts.pathspec.strings = pairable_paths.data();
      opts.pathspec.count = pairable_paths.size();
      std::vector<StatusRow> renamed;
      if (auto failure = list_status(renamed)) return std::move(*failure);
      pairable = std::move(renamed);
    }
    rows = std::move(kept);
    rows.insert(rows.end(), std::make_move_iterator(pairable.begin()), std::make_move_iterator(pairable.end()));
  }
  rows.insert(rows.end(), std::make_move_iterator(side_rows.begin()),
              std::make_move_iterator(side_rows.end()));
  // Listed by name, as libgit2 sorts a status with renames.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StatusRow& a, const StatusRow& b) { return std::strcmp(a.raw_path.c_str(), b.raw_path.c_str()) < 0; });
  return rows;
}

std::variant<GitStatusResponse, AttemptFailure> read_git_status_attempt(const fs::path& repo_path,
                                                                        platform::GuardedOpens& guard) {
  auto repo = open_git_repository(repo_path);
  if (!repo) return AttemptFailure{repo.error(), false};
  GitStatusResponse out;
  out.branchName = status_branch_name(repo->get());
  auto listed = status_rows_of(repo->get(), guard, 0);
  if (auto* failure = std::get_if<AttemptFailure>(&listed)) return std::move(*failure);
  for (const auto& r : std::get<std::vector<StatusRow>>(listed)) {
    const char* index_letter = status_index_letter(r.status);
    const char* worktree_letter = status_worktree_letter(r.status);
    // A name that is not UTF-8 is shown lossily, as the diffs show it.
    std::string path = git2_record_path(r.raw_path.c_str());
    if (index_letter) out.stagedFiles.push_back(GitFileStatus{path, index_letter, 0, 0});
    if (worktree_letter) out.unstagedFiles.push_back(GitFileStatus{path, worktree_letter, 0, 0});
    out.files.push_back(GitFileStatus{std::move(path), worktree_letter ? worktree_letter : index_letter, 0, 0});
  }
  return out;
}

}  // namespace

Result<GitStatusResponse> read_git_status(const fs::path& repo_path) {
  platform::GuardedOpens guard(repo_path.string());
  for (int attempt = 1;; ++attempt) {
    guard.clear_refused();
    auto out = read_git_status_attempt(repo_path, guard);
    if (auto* status = std::get_if<GitStatusResponse>(&out)) return std::move(*status);
    auto& failure = std::get<AttemptFailure>(out);
    if (!failure.retry || attempt >= kChangingFileAttempts) return err(std::move(failure.text));
  }
}

namespace {

// One submodule's record of the diffs.
struct GitlinkRecord {
  std::string raw_path;
  bool deletion = false;
  GitFileDiff record;
};

// The records `git diff HEAD` prints for the submodules: HEAD's commit
// against the one checked out in the working tree ("-dirty" after it when
// its tracked content changed; untracked content alone shows nothing), the
// index's commit for a submodule not checked out, nothing under the ignore
// setting "all". In path order.
std::variant<std::vector<GitlinkRecord>, AttemptFailure> gitlink_records(git_repository* repo, git_index* index,
                                                                         git_tree* head_tree,
                                                                         platform::GuardedOpens& guard) {
  std::vector<GitlinkRecord> out;
  const char* workdir = git_repository_workdir(repo);
  if (!index || !workdir) return out;
  StagedPaths staged = staged_facts(repo, head_tree, index);
  const auto paths = gitlink_paths(index, staged.get());
  if (paths.empty()) return out;
  const SubmoduleSettings settings(repo);
  for (const auto& path : paths) {
    const git_index_entry* entry = stage_zero_entry(index, path.c_str());
    if (!entry && has_conflict_stages(index, path.c_str())) continue;
    const SubmoduleIgnore ignore = settings.ignore_for(path);
    if (ignore == SubmoduleIgnore::All) continue;
    std::optional<GitlinkSide> old_side, new_side;
    if (const auto head = tree_side(head_tree, path); head && head->mode == GIT_FILEMODE_COMMIT) {
      old_side = GitlinkSide{head->id, false};
    }
    if (entry && entry->mode == GIT_FILEMODE_COMMIT) {
      const bool want_content = ignore == SubmoduleIgnore::None || ignore == SubmoduleIgnore::Untracked;
      auto tree = read_submodule_work_tree(workdir, path, want_content, guard, 0);
      if (auto* failure = std::get_if<AttemptFailure>(&tree)) return std::move(*failure);
      const auto& state = std::get<SubmoduleWorkTree>(tree);
      if (state.kind == SubmoduleWorkTree::kNotCheckedOut) new_side = GitlinkSide{entry->id, false};
      if (state.kind == SubmoduleWorkTree::kCheckedOut) {
        new_side = GitlinkSide{state.head, submodule_change(state, entry->id, ignore).modified};
      }
    }
    if (!old_side && !new_side) continue;
    if (old_side && new_side && git_oid_equal(&old_side->id, &new_side->id) && !new_side->dirty) continue;
    GitlinkRecord r;
    r.raw_path = path;
    r.deletion = !new_side;
    r.record.path = git2_record_path(path.c_str());
    r.record.diff = lossy_utf8(gitlink_patch_text(path, old_side ? &*old_side : nullptr, new_side ? &*new_side : nullptr));
    out.push_back(std::move(r));
  }
  return out;
}

std::variant<std::vector<GitFileDiff>, AttemptFailure> working_tree_diffs_attempt(
    const fs::path& repo_path, std::chrono::milliseconds time_limit, DiffClock::time_point deadline,
    platform::GuardedOpens& guard) {
  auto repo = open_git_repository(repo_path);
  if (!repo) return AttemptFailure{repo.error(), false};
  if (auto index = use_readable_index(repo->get()); !index) return AttemptFailure{index.error(), false};

  // No commits yet (or a broken HEAD): everything counts as added.
  TreePtr head_tree = head_tree_of(repo->get());

  git_diff_options opts;
  init_diff_options(opts);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  // Larger files count as binary: libgit2 neither loads nor diffs them.
  opts.max_size = static_cast<git_off_t>(kDiffContentCap);
  opts.progress_cb = diff_deadline_progress;
  opts.payload = &deadline;
  // Submodules are read apart (libgit2's own lookups of them read the
  // configuration through pattern searches that keep memory); their deltas
  // are left out below.
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  auto diff_failure = [&](int rc) {
    if (rc == GIT_EUSER && DiffClock::now() >= deadline) return AttemptFailure{diff_timeout_text(time_limit), false};
    if (failed_on_changing_file(guard)) return AttemptFailure{changing_file_text(guard, nullptr, rc), true};
    return AttemptFailure{libgit2_error_text(rc), false};
  };
  // libgit2 reads only the paths that can have changed, when they are known
  // (as the status does); tracked files too large for it to hash are never
  // among them and get their records below.
  auto candidates = status_candidate_paths(repo->get());
  if (candidates && !candidates->big_failure.empty()) return AttemptFailure{candidates->big_failure, true};
  const bool leave_out_big = candidates.has_value();
  std::vector<char*> pathspec;
  if (leave_out_big) {
    for (auto& p : candidates->paths) pathspec.push_back(p.data());
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    opts.pathspec.strings = pathspec.data();
    opts.pathspec.count = pathspec.size();
  }
  DiffPtr diff;
  if (!leave_out_big || !pathspec.empty()) {
    git_diff* raw_diff = nullptr;
    if (int rc = git_diff_tree_to_workdir_with_index(&raw_diff, repo->get(), head_tree.get(), &opts); rc != 0)
      return diff_failure(rc);
    diff.reset(raw_diff);
  }
  opts.pathspec = git_strarray{nullptr, 0};
  opts.flags &= ~GIT_DIFF_DISABLE_PATHSPEC_MATCH;

  // Paths whose combined delta is not what `git diff HEAD` shows. A
  // conflicted path's delta has no content (its index holds stages, not a
  // file): git shows HEAD against the working-tree file, markers included.
  // A skip-worktree path (outside a sparse checkout) whose file is absent is
  // no deletion: git shows HEAD against the index, nothing when they agree.
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo->get()); rc != 0)
    return AttemptFailure{libgit2_error_text(rc), false};
  IndexPtr index(raw_index);
  std::vector<std::string> conflicted, skipped;
  const size_t count = diff ? git_diff_num_deltas(diff.get()) : 0;
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!delta) continue;
    if (delta->status == GIT_DELTA_CONFLICTED) {
      const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
      if (path) conflicted.emplace_back(path);
    } else if (delta->status == GIT_DELTA_DELETED &&
               entry_has_flag(stage_zero_entry(index.get(), delta->old_file.path), GIT_INDEX_ENTRY_SKIP_WORKTREE)) {
      skipped.emplace_back(delta->old_file.path);
    }
  }
  // The deltas git shows for those paths, each from a diff of its own.
  DiffPtr conflict_diff, skipped_diff;
  auto paths_diff = [&](DiffPtr& out, std::vector<std::string>& paths,
                        bool against_workdir) -> std::optional<AttemptFailure> {
    if (paths.empty()) return std::nullopt;
    std::vector<char*> spec;
    for (auto& p : paths) spec.push_back(p.data());
    git_diff_options o = opts;
    o.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    o.pathspec.strings = spec.data();
    o.pathspec.count = spec.size();
    git_diff* raw = nullptr;
    const int rc = against_workdir ? git_diff_tree_to_workdir(&raw, repo->get(), head_tree.get(), &o)
                                   : git_diff_tree_to_index(&raw, repo->get(), head_tree.get(), index.get(), &o);
    if (rc != 0) return diff_failure(rc);
    out.reset(raw);
    return std::nullopt;
  };
  if (auto failure = paths_diff(conflict_diff, conflicted, true)) return std::move(*failure);
  if (auto failure = paths_diff(skipped_diff, skipped, false)) return std::move(*failure);

  // Every delta to show, in libgit2's path order: the combined diff's, with
  // those of the paths above taken from their own diffs.
  struct Item {
    git_diff* diff;
    size_t index;
    const char* path;
  };
  auto items_of = [](git_diff* d, const std::unordered_set<std::string_view>* leave_out) {
    std::vector<Item> items;
    const size_t n = d ? git_diff_num_deltas(d) : 0;
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(d, i);
      if (!delta) continue;
      const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
      if (!path || (leave_out && leave_out->contains(path))) continue;
      if (delta->old_file.mode == GIT_FILEMODE_COMMIT || delta->new_file.mode == GIT_FILEMODE_COMMIT) continue;
      items.push_back({d, i, path});
    }
    return items;
  };
  std::vector<Item> items;
  if (conflicted.empty() && skipped.empty()) {
    items = items_of(diff.get(), nullptr);
  } else {
    std::unordered_set<std::string_view> replaced(conflicted.begin(), conflicted.end());
    replaced.insert(skipped.begin(), skipped.end());
    auto from_main = items_of(diff.get(), &replaced);
    auto from_conflicts = items_of(conflict_diff.get(), nullptr);
    auto from_skipped = items_of(skipped_diff.get(), nullptr);
    const bool icase = diff && git_diff_is_sorted_icase(diff.get()) != 0;
    auto before = [icase](const Item& a, const Item& b) {
      return (icase ? ::strcasecmp(a.path, b.path) : std::strcmp(a.path, b.path)) < 0;
    };
    std::vector<Item> replacements;
    std::merge(from_conflicts.begin(), from_conflicts.end(), from_skipped.begin(), from_skipped.end(),
               std::back_inserter(replacements), before);
    std::merge(from_main.begin(), from_main.end(), replacements.begin(), replacements.end(), std::back_inserter(items),
               before);
  }

  const char* workdir = git_repository_workdir(repo->get());
  auto submodules = gitlink_records(repo->get(), index.get(), head_tree.get(), guard);
  if (auto* failure = std::get_if<AttemptFailure>(&submodules)) return std::move(*failure);
  auto& gitlinks = std::get<std::vector<GitlinkRecord>>(submodules);
  // A big file's record, when its content or mode differs from HEAD's: a
  // large file's, without content.
  if (leave_out_big) {
    for (const auto& big : candidates->big) {
      const auto head = tree_side(head_tree.get(), big.path);
      if (head && git_oid_equal(&head->id, &big.work_id) && head->mode == big.work_mode) continue;
      GitlinkRecord r;
      r.raw_path = big.path;
      r.record.path = git2_record_path(big.path.c_str());
      r.record.isBinary = true;
      gitlinks.push_back(std::move(r));
    }
    std::stable_sort(gitlinks.begin(), gitlinks.end(),
                     [](const GitlinkRecord& a, const GitlinkRecord& b) { return a.raw_path < b.raw_path; });
  }
  const bool sorted_icase = diff && git_diff_is_sorted_icase(diff.get()) != 0;
  std::vector<GitFileDiff> out;
  // The submodules' records go in path order, a deletion before whatever
  // else its path has (a file in its place), anything else after.
  size_t next_gitlink = 0;
  auto put_gitlinks_before = [&](const char* path) {
    for (; next_gitlink < gitlinks.size(); ++next_gitlink) {
      const GitlinkRecord& g = gitlinks[next_gitlink];
      if (path) {
        const int c = sorted_icase ? ::strcasecmp(g.raw_path.c_str(), path) : std::strcmp(g.raw_path.c_str(), path);
        if (c > 0 || (c == 0 && !g.deletion)) return;
      }
      out.push_back(g.record);
    }
  };
  for (const Item& item : items) {
    const git_diff_delta* delta = git_diff_get_delta(item.diff, item.index);
    if (DiffClock::now() >= deadline) return AttemptFailure{diff_timeout_text(time_limit), false};
    put_gitlinks_before(item.path);
    if (item.diff != skipped_diff.get() && is_large_work_tree_file(workdir, *delta)) {
      GitFileDiff file;
      file.path = git2_record_path(item.path);
      file.isBinary = true;
      out.push_back(std::move(file));
      continue;
    }
    git_patch* raw_patch = nullptr;
    // Only a diff whose new side is the working tree reads files there.
    const bool empty_file = item.diff != skipped_diff.get() && is_empty_work_tree_file(workdir, *delta);
    const int rc = empty_file ? patch_to_empty_file(&raw_patch, repo->get(), *delta, opts)
                              : git_patch_from_diff(&raw_patch, item.diff, item.index);
    if (rc != 0) {
      // The file changed between the listing and its patch (libgit2 checks
      // its size, and reads it whole: it is never mapped, see the guard).
      if (failed_on_changing_file(guard)) return AttemptFailure{changing_file_text(guard, item.path, rc), true};
      return AttemptFailure{libgit2_error_text(rc), false};
    }
    PatchPtr patch(raw_patch);
    GitFileDiff file;
    file.path = git2_record_path(item.path);
    // A binary file has no patch worth showing: libgit2's patch only says
    // that the files differ.
    if (!patch || patch_is_binary(patch.get())) {
      file.isBinary = true;
    } else {
      auto text = patch_to_text(patch.get());
      std::string body = text ? std::move(*text) : std::string();
      if (trim_white_space(body).empty()) continue;
      if (git_patch_num_hunks(patch.get()) == 0) {
        // Without hunks, git prints a record only for a change of its own
        // (a file added or deleted, a new mode): a file whose content is the
        // same once filtered (line ends under core.autocrlf or an eol or text
        // attribute, an expanded ident) shows nothing.
        if (!hunkless_change_shown(*git_patch_get_delta(patch.get()))) continue;
      }
      file.diff = patch_as_git_prints(std::move(body));
    }
    out.push_back(std::move(file));
  }
  put_gitlinks_before(nullptr);
  return out;
}

}  // namespace

Result<std::vector<GitFileDiff>> compute_working_tree_diffs(const fs::path& repo_path,
                                                            std::chrono::milliseconds time_limit) {
  const DiffClock::time_point deadline = DiffClock::now() + time_limit;
  // Working-tree files are read, never mapped: one that shrinks under the
  // read fails that read (and this attempt) instead of faulting.
  platform::GuardedOpens guard(repo_path.string());
  for (int attempt = 1;; ++attempt) {
    guard.clear_refused();
    auto out = working_tree_diffs_attempt(repo_path, time_limit, deadline, guard);
    if (auto* diffs = std::get_if<std::vector<GitFileDiff>>(&out)) return std::move(*diffs);
    auto& failure = std::get<AttemptFailure>(out);
    if (!failure.retry || attempt >= kChangingFileAttempts || DiffClock::now() >= deadline)
      return err(std::move(failure.text));
  }
}

}  // namespace velto::git
