#include "git/history.hpp"

#include "common/text.hpp"
#include "git/commit_walk.hpp"
#include "git/git2_handles.hpp"
#include "git/git_args.hpp"
#include "git/graph_walk.hpp"
#include "git/kept_order.hpp"
#include "git/log_branches.hpp"
#include "git/recent_cache.hpp"
#include "git/repository.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <uuid/uuid.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHistoryMillisThreshold = 1'000'000'000'000;
// A HEAD moved forward by up to this many commits (or a quarter of the kept
// history, when that is more) extends the kept order; past it, a full walk.
constexpr size_t kHistoryMaxExtension = 2000;

struct HistoryCommitTexts {
  std::string summary, message, author, email;
};

HistoryCommitTexts history_commit_texts(const git_commit* commit) {
  HistoryCommitTexts t;
  t.summary = git2_text_or_empty(git_commit_summary(const_cast<git_commit*>(commit)));
  t.message = git2_text_or_empty(git_commit_message(commit));
  if (const git_signature* a = git_commit_author(commit)) {
    t.author = git2_text_or_empty(a->name);
    t.email = git2_text_or_empty(a->email);
  }
  return t;
}

// The unfiltered history of one start commit, in walk order. Commits are
// immutable, so the order (and with it the total) holds for as long as the
// start commit and the commits a shallow clone is cut at are the same: a
// moved HEAD or branch gives a new key, whose order is the kept one extended
// when the HEAD only moved forward (see history_commits_above); a deepened or
// cut clone gives a new key too.
struct HistoryOrderKey {
  std::string repo;
  git_oid start{};
  uint64_t cut_mark = 0;
  bool operator==(const HistoryOrderKey& o) const {
    return repo == o.repo && git_oid_equal(&start, &o.start) && cut_mark == o.cut_mark;
  }
};

using HistoryOrder = std::shared_ptr<const KeptWalkOrder>;

// A few recent orders, most recent first, at most two of one repository (its
// HEAD now and before). 20 bytes a commit: 20,000 commits hold 400 KB.
constexpr size_t kHistoryOrdersPerRepository = 2;
using HistoryOrderCache = RecentCache<HistoryOrderKey, HistoryOrder, 8>;

HistoryOrderCache& history_order_cache() {
  static HistoryOrderCache cache;
  return cache;
}

// Tells one set of cut commits from another (none: 0).
uint64_t history_cut_mark(const OidSet& cut) {
  uint64_t sum = 0, mixed = 0;
  for (const git_oid& id : cut) {
    uint64_t a, b;
    std::memcpy(&a, id.id, sizeof a);
    std::memcpy(&b, id.id + sizeof a, sizeof b);
    sum += a;
    mixed ^= b * 0x9E3779B97F4A7C15ull + a;
  }
  return cut.empty() ? 0 : (sum ^ (mixed << 1) ^ cut.size()) | 1;
}

}  // namespace

// What tells an open repository from the one on disk now: the git folder
// itself (a fresh clone or init gives a new one) and its pack folder (a
// repack or gc rewrites it, and an open handle keeps the old packs mapped).
struct RepositoryDiskMark {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t pack_dev = 0;
  ino_t pack_ino = 0;
  timespec pack_mtime{};
  bool operator==(const RepositoryDiskMark& o) const {
    return dev == o.dev && ino == o.ino && pack_dev == o.pack_dev && pack_ino == o.pack_ino &&
           pack_mtime.tv_sec == o.pack_mtime.tv_sec && pack_mtime.tv_nsec == o.pack_mtime.tv_nsec;
  }
};

std::optional<RepositoryDiskMark> repository_disk_mark(const std::string& git_dir, const std::string& common_dir) {
  struct stat dir {};
  if (::stat(git_dir.c_str(), &dir) != 0) return std::nullopt;
  RepositoryDiskMark mark;
  mark.dev = dir.st_dev;
  mark.ino = dir.st_ino;
  struct stat pack {};
  if (::stat((common_dir + "objects/pack").c_str(), &pack) == 0) {
    mark.pack_dev = pack.st_dev;
    mark.pack_ino = pack.st_ino;
    mark.pack_mtime = pack.st_mtim;
  }
  return mark;
}

// One open repository: its object cache outlives a single read. libgit2 does
// not share a repository between threads, so a reader holds `use`.
struct PooledRepository {
  std::mutex use;
  GitRepository repo;
  std::string git_dir, common_dir;
  RepositoryDiskMark mark;
};

namespace {

// A few open repositories by folder, most recently used first. An entry whose
// git folder is gone or changed is opened again; a removed workspace drops
// its entries.
class RepositoryPool {
 public:
  static constexpr size_t kEntries = 4;

  Result<std::shared_ptr<PooledRepository>> acquire(const fs::path& folder) {
    const std::string key = folder.string();
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != key) continue;
        auto mark = repository_disk_mark(it->second->git_dir, it->second->common_dir);
        if (mark && *mark == it->second->mark) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
        entries_.erase(it);
        break;
      }
    }
    auto opened = open_git_repository(folder);
    if (!opened) return std::move(opened).take_error();
    auto entry = std::make_shared<PooledRepository>();
    entry->repo = std::move(*opened);
    entry->git_dir = git2_text_or_empty(git_repository_path(entry->repo.get()));
    entry->common_dir = git2_text_or_empty(git_repository_commondir(entry->repo.get()));
    auto mark = repository_disk_mark(entry->git_dir, entry->common_dir);
    if (!mark) return entry;  // read once, not kept
    entry->mark = *mark;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(key, entry);
    while (entries_.size() > kEntries) entries_.pop_back();
    return entry;
  }

  void forget_under(const fs::path& folder) {
    const fs::path base = folder.lexically_normal();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
      const fs::path p = fs::path(e.first).lexically_normal();
      auto [b, _] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
      return b == base.end() || (std::next(b) == base.end() && b->empty());
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<PooledRepository>>> entries_;
};

RepositoryPool& history_repository_pool() {
  static RepositoryPool pool;
  return pool;
}

// The commits above a kept start commit `base`, listed as a walk from `start`
// lists them, when a walk from `start` is exactly those commits followed by
// the walk from `base`; nothing when that cannot be shown.
//
// The walk sorts topologically, newest first among the commits whose children
// are all listed. When every commit above `base` reaches it and none reaches
// any older commit except through it, `base` is the last of their parents to
// become ready: every commit above it is listed first, in the order a walk
// that hides `base` gives, and from `base` on the walk meets exactly what a
// walk started at `base` met. A merge of a branch that forked below `base`,
// a new root, or a HEAD moved back breaks that shape and falls back to a full
// walk. Past `max_above` commits the full walk is cheaper anyway.
// The commit-graph, when there is one, tells at once that a commit cannot
// lie above `base` (an amended or reset HEAD), so that case costs little.
std::optional<std::vector<git_oid>> history_commits_above(git_repository* repo, const git_oid& start,
                                                          const git_oid& base, size_t max_above, bool shallow,
                                                          const CommitGraph* graph) {
  // The commits reachable from `start` without passing through `base`: each
  // must have parents, and every parent is either `base` or one of them.
  OidSet above_set{start};
  std::vector<WalkCommit> above_commits;
  std::vector<git_oid> todo{start};
  while (!todo.empty()) {
    const git_oid id = todo.back();
    todo.pop_back();
    if (graph && graph_rules_out_descent(*graph, id, base)) return std::nullopt;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) != 0) return std::nullopt;
    CommitPtr commit(raw);
    const unsigned parents = git_commit_parentcount(commit.get());
    // A root: `start` does not descend from `base` (moved back or elsewhere),
    // or a history joined above it.
    if (parents == 0) return std::nullopt;
    WalkCommit above{id, static_cast<int64_t>(git_commit_time(commit.get())), {}};
    for (unsigned i = 0; i < parents; ++i) {
      const git_oid* p = git_commit_parent_id(commit.get(), i);
      if (!p) return std::nullopt;
      above.parents.push_back(*p);
      if (git_oid_equal(p, &base) || above_set.contains(*p)) continue;
      if (above_set.size() >= max_above) return std::nullopt;
      above_set.insert(*p);
      todo.push_back(*p);
    }
    above_commits.push_back(std::move(above));
  }
  // Their order: a walk from `start` that hides `base`, which these commits
  // alone decide.
  if (!shallow) return walk_order_of(above_commits);

  CommitWalk walk(repo);
  if (walk.push(&start) != 0 || walk.hide(&base) != 0) return std::nullopt;
  std::vector<git_oid> above;
  above.reserve(above_set.size());
  git_oid oid;
  for (;;) {
    int rc = walk.next(&oid);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0 || above.size() >= above_set.size() || !above_set.contains(oid)) return std::nullopt;
    above.push_back(oid);
  }
  if (above.size() != above_set.size()) return std::nullopt;
  return above;
}

}  // namespace

RepositoryLease::RepositoryLease(std::shared_ptr<PooledRepository> entry) : entry_(std::move(entry)) {
  entry_->use.lock();
}
RepositoryLease::RepositoryLease(RepositoryLease&& o) noexcept = default;
RepositoryLease::~RepositoryLease() {
  if (entry_) entry_->use.unlock();
}
git_repository* RepositoryLease::get() const { return entry_->repo.get(); }

Result<RepositoryLease> lease_history_repository(const fs::path& folder) {
  auto pooled = history_repository_pool().acquire(folder);
  if (!pooled) return std::move(pooled).take_error();
  return RepositoryLease(std::move(*pooled));
}

Result<std::shared_ptr<const KeptWalkOrder>> kept_walk_order(git_repository* repo, const std::string& repo_key,
                                                             const git_oid& start, size_t wanted) {
  const OidSet cut = shallow_commits(repo);
  HistoryOrderKey key{repo_key, start, history_cut_mark(cut)};
  auto enough = [&](const HistoryOrder& o) { return o && (o->complete || o->commits.size() >= wanted); };
  auto keep = [&](HistoryOrder order) {
    const auto same_repo = [&](const HistoryOrderKey& k) { return k.repo == key.repo; };
    history_order_cache().store(key, order, same_repo, kHistoryOrdersPerRepository);
    return order;
  };
  if (HistoryOrder order = history_order_cache().find(key); enough(order)) return order;

  // A clone cut short lists its history by the cuts, which the graph does not know.
  std::unique_ptr<CommitGraph> graph = cut.empty() ? CommitGraph::open(repo) : nullptr;

  // A HEAD moved forward: the new commits, then the kept order of the old HEAD.
  // The most recently used order of this repository, whatever its start commit.
  const auto same_history = [&](const HistoryOrderKey& k) { return k.repo == key.repo && k.cut_mark == key.cut_mark; };
  auto kept = history_order_cache().most_recent(same_history);
  if (kept && !(kept->first == key) && (kept->second->complete || wanted != kWholeWalk)) {
    const size_t max_above = std::max<size_t>(kHistoryMaxExtension, kept->second->commits.size() / 4);
    if (auto above = history_commits_above(repo, start, kept->first.start, max_above, !cut.empty(), graph.get())) {
      auto extended = std::make_shared<KeptWalkOrder>();
      extended->complete = kept->second->complete;
      extended->commits.reserve(above->size() + kept->second->commits.size());
      extended->commits.insert(extended->commits.end(), above->begin(), above->end());
      extended->commits.insert(extended->commits.end(), kept->second->commits.begin(), kept->second->commits.end());
      HistoryOrder order = extended;
      if (enough(order)) return keep(order);
    }
  }

  // The newest part only, through the commit-graph.
  if (graph && wanted != kWholeWalk) {
    bool complete = false;
    if (auto first = graph_walk_first(repo, *graph, start, wanted, &complete)) {
      auto read = std::make_shared<KeptWalkOrder>();
      read->commits = std::move(*first);
      read->complete = complete;
      return keep(read);
    }
  }

  CommitWalk walk(repo);
  if (int rc = walk.push(&start); rc != 0) return err(libgit2_error_text(rc));
  auto walked = std::make_shared<KeptWalkOrder>();
  walked->complete = true;
  git_oid oid;
  for (;;) {
    int rc = walk.next(&oid);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return err(libgit2_error_text(rc));
    walked->commits.push_back(oid);
  }
  return keep(walked);
}

void forget_cached_history_orders() {
  history_order_cache().clear();
  history_repository_pool().clear();
}

void forget_history_repositories_under(const fs::path& folder) { history_repository_pool().forget_under(folder); }

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

int64_t history_date_seconds(int64_t v) {
  // |v| < 10^12 without overflowing on INT64_MIN.
  if (v > -kHistoryMillisThreshold && v < kHistoryMillisThreshold) return v;
  return v / 1000;
}

std::string new_snapshot_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return std::string(text);
}

GitHistoryCommit build_history_commit(const void* libgit2_commit, bool cut) {
  const auto* commit = static_cast<const git_commit*>(libgit2_commit);
  GitHistoryCommit c;
  c.sha = oid_hex(git_commit_id(commit));
  c.shortSha = c.sha.substr(0, 7);
  auto t = history_commit_texts(commit);
  c.summary = std::move(t.summary);
  c.message = std::move(t.message);
  c.author = std::move(t.author);
  c.authorEmail = std::move(t.email);
  c.timestamp = static_cast<int64_t>(git_commit_time(commit));
  const unsigned parents = cut ? 0 : git_commit_parentcount(commit);
  for (unsigned i = 0; i < parents; ++i) {
    if (const git_oid* p = git_commit_parent_id(commit, i)) c.parents.push_back(oid_hex(p));
  }
  return c;
}

Result<GitCommitHistoryPage> read_commit_history(const fs::path& repo_path, const GitHistoryQuery& q) {
  auto lease = lease_history_repository(repo_path);
  if (!lease) return std::move(lease).take_error();
  git_repository* repo = lease->get();

  std::optional<std::string> query, author;
  if (auto t = non_empty_trimmed(q.query)) query = unicode_lower(*t);
  if (auto t = non_empty_trimmed(q.author)) author = unicode_lower(*t);
  std::optional<int64_t> date_from, date_to;
  if (q.date_from) date_from = history_date_seconds(*q.date_from);
  if (q.date_to) date_to = history_date_seconds(*q.date_to);
  const uint64_t offset = std::min(q.offset, kHistoryMaxOffset);
  const uint64_t limit = q.limit == 0 ? 1 : std::min(q.limit, kHistoryMaxLimit);

  CommitWalk walk(repo);

  // The commit the walk starts from; the pushes below peel to the same one.
  git_oid start{};
  bool start_known = false;
  if (auto branch = non_empty_trimmed(q.branch)) {
    // Reference names only: libgit2 reads them, no command line is involved.
    const std::string local = "refs/heads/" + strip_refs_heads_prefix(*branch);
    const char* pushed = local.c_str();
    if (walk.push_ref(local.c_str()) != 0) {
      pushed = branch->c_str();
      if (walk.push_ref(branch->c_str()) != 0) {
        return err(std::string(kBranchOrRefNotFound) + *branch);
      }
    }
    git_oid named{};
    if (git_reference_name_to_id(&named, repo, pushed) == 0) {
      git_object* raw_peeled = nullptr;
      if (git_object_lookup(&raw_peeled, repo, &named, GIT_OBJECT_ANY) == 0) {
        ObjectPtr named_object(raw_peeled);
        git_object* raw_commit_object = nullptr;
        if (git_object_peel(&raw_commit_object, named_object.get(), GIT_OBJECT_COMMIT) == 0) {
          ObjectPtr commit_object(raw_commit_object);
          git_oid_cpy(&start, git_object_id(commit_object.get()));
          start_known = true;
        }
      }
    }
  } else {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) != 0) return err(std::string(kHeadNotCommit));
    ReferencePtr head(raw_head);
    const git_oid* target = git_reference_target(head.get());
    if (!target) return err(std::string(kHeadNotCommit));
    if (int rc = walk.push(target); rc != 0) return err(libgit2_error_text(rc));
    git_oid_cpy(&start, target);
    start_known = true;
  }

  // Without a text filter a commit outside the page is only counted; its
  // texts are never read.
  const bool needs_commit = query || author || date_from || date_to;
  GitCommitHistoryPage page;
  uint64_t total = 0;
  git_oid oid;
  if (!needs_commit && start_known) {
    auto kept = kept_walk_order(repo, repo_path.string(), start, kWholeWalk);
    if (!kept) return std::move(kept).take_error();
    const std::vector<git_oid>* order = &(*kept)->commits;
    total = order->size();
    const uint64_t end = std::min<uint64_t>(total, offset + limit);
    for (uint64_t i = offset; i < end; ++i) {
      git_commit* raw_commit = nullptr;
      if (int lrc = git_commit_lookup(&raw_commit, repo, &(*order)[i]); lrc != 0) return err(libgit2_error_text(lrc));
      CommitPtr commit(raw_commit);
      page.commits.push_back(build_history_commit(commit.get(), walk.is_cut((*order)[i])));
    }
  }
  for (; needs_commit || !start_known;) {
    int rc = walk.next(&oid);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return err(libgit2_error_text(rc));
    const bool in_page = total >= offset && total - offset < limit;
    if (!needs_commit && !in_page) {
      ++total;
      continue;
    }
    git_commit* raw_commit = nullptr;
    if (int lrc = git_commit_lookup(&raw_commit, repo, &oid); lrc != 0) return err(libgit2_error_text(lrc));
    CommitPtr commit(raw_commit);
    const int64_t t = static_cast<int64_t>(git_commit_time(commit.get()));
    if (date_from && t < *date_from) continue;
    if (date_to && t > *date_to) continue;
    if (query || author) {
      auto texts = history_commit_texts(commit.get());
      if (query) {
        std::string hay = unicode_lower(texts.summary) + "\n" + unicode_lower(texts.message) + "\n" +
                          unicode_lower(texts.author) + "\n" + unicode_lower(texts.email);
        if (hay.find(*query) == std::string::npos && oid_hex(&oid).find(*query) == std::string::npos) continue;
      }
      if (author) {
        std::string who = unicode_lower(texts.author) + " " + unicode_lower(texts.email);
        if (who.find(*author) == std::string::npos) continue;
      }
    }
    if (total >= offset && total - offset < limit) {
      page.commits.push_back(build_history_commit(commit.get(), walk.is_cut(oid)));
    }
    ++total;
  }

  page.total = total;
  page.offset = offset;
  page.limit = limit;
  page.hasMore = offset + page.commits.size() < total;
  auto snapshot = non_empty_trimmed(q.snapshot_id);
  page.snapshotId = snapshot ? *snapshot : new_snapshot_id();
  return page;
}

}  // namespace velto::git
