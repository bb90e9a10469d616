#include "git/working_tree.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/git_fallbacks.hpp"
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

// The paths where HEAD's tree and the index differ, kept for a few pairs of
// tree and index content (the index by its checksum): a pair always gives
// the same paths, so a kept answer is never stale, and a status read while
// only work-tree files change skips comparing the whole tree.
struct StagedPathsKey {
  std::string workdir;
  git_oid tree{}, index{};
  bool operator==(const StagedPathsKey& o) const {
    return workdir == o.workdir && git_oid_equal(&tree, &o.tree) && git_oid_equal(&index, &o.index);
  }
};
using StagedPaths = std::shared_ptr<const std::vector<std::string>>;

using StagedPathsCache = RecentCache<StagedPathsKey, StagedPaths, 8>;

StagedPathsCache& staged_paths_cache() {
  static StagedPathsCache cache;
  return cache;
}

// Above this share of the index, listing paths for libgit2 saves nothing.
constexpr size_t kStatusPathListShare = 4;

struct StatusCandidates {
  std::vector<std::string> paths;
  TreePtr head_tree;  // the tree the staged paths were found against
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
  {
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) != 0) return std::nullopt;
    ConfigPtr config(raw_config);
    int ignore_case = 0;
    if (git_config_get_bool(&ignore_case, config.get(), "core.ignorecase") == 0 && ignore_case) return std::nullopt;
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
                           e.flags_extended == 0 && e.mode != GIT_FILEMODE_COMMIT;
        changed[i] = !plain || fd < 0 || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !status_stat_matches(e, st, index_stat.st_mtim);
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
  if (paths.size() * kStatusPathListShare > count) return std::nullopt;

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
  const git_oid* index_sum = git_index_checksum(index.get());
  if (!index_sum) return std::nullopt;
  StagedPathsKey key{workdir, *git_tree_id(head_tree.get()), *index_sum};
  StagedPaths staged = staged_paths_cache().find(key);
  if (!staged) {
    git_diff_options diff_opts;
    init_diff_options(diff_opts);
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_index(&raw_diff, repo, head_tree.get(), index.get(), &diff_opts) != 0) return std::nullopt;
    DiffPtr diff(raw_diff);
    auto found = std::make_shared<std::vector<std::string>>();
    const size_t deltas = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < deltas; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
      if (!delta) return std::nullopt;
      if (delta->old_file.path) found->emplace_back(delta->old_file.path);
      if (delta->new_file.path) found->emplace_back(delta->new_file.path);
    }
    staged = found;
    staged_paths_cache().store(std::move(key), staged);
  }
  paths.insert(paths.end(), staged->begin(), staged->end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return StatusCandidates{std::move(paths), std::move(head_tree)};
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

// A patch without hunks (an empty file added or deleted, a mode change) as
// git prints it: its header without the "--- " and "+++ " lines, which git
// writes only before hunks.
std::string without_file_name_lines(std::string header) {
  std::string out;
  out.reserve(header.size());
  for (size_t pos = 0; pos < header.size();) {
    size_t end = header.find('\n', pos);
    end = end == std::string::npos ? header.size() : end + 1;
    const std::string_view line(header.data() + pos, end - pos);
    if (!line.starts_with("--- ") && !line.starts_with("+++ ")) out.append(line);
    pos = end;
  }
  return out;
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
    rows.push_back(StatusRow{raw_path, bits});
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

std::variant<GitStatusResponse, AttemptFailure> read_git_status_attempt(const fs::path& repo_path,
                                                                        platform::GuardedOpens& guard) {
  auto repo = open_git_repository(repo_path);
  if (!repo) return AttemptFailure{repo.error(), false};
  if (auto index = use_readable_index(repo->get()); !index) return AttemptFailure{index.error(), false};

  GitStatusResponse out;
  out.branchName = status_branch_name(repo->get());

  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  // Renames are looked for afterwards, among the files they can join.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  // Only the paths that can have changed, when they are known; libgit2 reads
  // them against the index and HEAD tree they were picked from.
  auto candidates = status_candidate_paths(repo->get());
  std::vector<char*> pathspec;
  if (candidates) {
    if (candidates->paths.empty()) return out;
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
  if (git_repository_index(&raw_index, repo->get()) == 0) index.reset(raw_index);
  auto list_status = [&](std::vector<StatusRow>& rows) -> std::optional<AttemptFailure> {
    git_status_list* raw_list = nullptr;
    if (int rc = git_status_list_new(&raw_list, repo->get(), &opts); rc != 0) {
      if (failed_on_changing_file(guard)) return AttemptFailure{changing_file_text(guard, nullptr, rc), true};
      return AttemptFailure{libgit2_error_text(rc), false};
    }
    StatusListPtr list(raw_list);
    rows = status_rows(list.get(), index.get());
    return std::nullopt;
  };
  std::vector<StatusRow> rows;
  if (auto failure = list_status(rows)) return std::move(*failure);

  // Rename detection, as git's own: only where a deletion and an addition
  // can pair, and never over a file above the size limit (such a file keeps
  // its own row: hashing a disk image beside a deleted note would make every
  // status read it whole).
  if (rows_may_hold_renames(rows)) {
    git_odb* raw_odb = nullptr;
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(nullptr, git_odb_free);
    TreePtr head_tree;
    if (git_repository_odb(&raw_odb, repo->get()) == 0) odb.reset(raw_odb);
    git_tree* baseline = candidates ? candidates->head_tree.get() : nullptr;
    if (!baseline) {
      git_object* raw_tree = nullptr;
      if (git_revparse_single(&raw_tree, repo->get(), "HEAD^{tree}") == 0)
        head_tree.reset(reinterpret_cast<git_tree*>(raw_tree));
      baseline = head_tree.get();
    }
    const uint64_t limit = rename_size_limit(repo->get());
    std::vector<StatusRow> pairable, kept;
    for (auto& r : rows) {
      const bool joins = (r.status & kRenameSides) && odb && index &&
                         row_within_rename_limit(repo->get(), odb.get(), index.get(), baseline, r.raw_path, limit);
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
  // Listed by name, as libgit2 sorts a status with renames.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StatusRow& a, const StatusRow& b) { return std::strcmp(a.raw_path.c_str(), b.raw_path.c_str()) < 0; });

  for (const auto& r : rows) {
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

std::variant<std::vector<GitFileDiff>, AttemptFailure> working_tree_diffs_attempt(
    const fs::path& repo_path, std::chrono::milliseconds time_limit, DiffClock::time_point deadline,
    platform::GuardedOpens& guard) {
  auto repo = open_git_repository(repo_path);
  if (!repo) return AttemptFailure{repo.error(), false};
  if (auto index = use_readable_index(repo->get()); !index) return AttemptFailure{index.error(), false};

  // No commits yet (or a broken HEAD): everything counts as added.
  TreePtr head_tree;
  {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo->get()) == 0) {
      ReferencePtr head(raw_head);
      git_object* raw_tree = nullptr;
      if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) == 0) {
        head_tree.reset(reinterpret_cast<git_tree*>(raw_tree));
      }
    }
  }

  git_diff_options opts;
  init_diff_options(opts);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  // Larger files count as binary: libgit2 neither loads nor diffs them.
  opts.max_size = static_cast<git_off_t>(kDiffContentCap);
  opts.progress_cb = diff_deadline_progress;
  opts.payload = &deadline;
  auto diff_failure = [&](int rc) {
    if (rc == GIT_EUSER && DiffClock::now() >= deadline) return AttemptFailure{diff_timeout_text(time_limit), false};
    if (failed_on_changing_file(guard)) return AttemptFailure{changing_file_text(guard, nullptr, rc), true};
    return AttemptFailure{libgit2_error_text(rc), false};
  };
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_workdir_with_index(&raw_diff, repo->get(), head_tree.get(), &opts); rc != 0)
    return diff_failure(rc);
  DiffPtr diff(raw_diff);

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
  const size_t count = git_diff_num_deltas(diff.get());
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
    const bool icase = git_diff_is_sorted_icase(diff.get()) != 0;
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
  std::vector<GitFileDiff> out;
  for (const Item& item : items) {
    const git_diff_delta* delta = git_diff_get_delta(item.diff, item.index);
    if (DiffClock::now() >= deadline) return AttemptFailure{diff_timeout_text(time_limit), false};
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
      if (git_patch_num_hunks(patch.get()) == 0) body = without_file_name_lines(std::move(body));
      file.diff = std::move(body);
    }
    out.push_back(std::move(file));
  }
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
