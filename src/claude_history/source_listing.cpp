#include "claude_history/source_listing.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/session_listing.hpp"
#include "common/async.hpp"
#include "common/cpu_count.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/change_tick.hpp"
#include "platform/kept_answers.hpp"
#include "platform/watched_folders.hpp"

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velto::claude_history {

namespace fs = std::filesystem;

namespace {

// Below this many candidates per worker, more threads cost more than they save.
constexpr size_t kFilesPerWorker = 64;

std::string source_listing_namespace(std::string_view prefix, const fs::path& projects, const AttributionScope& scope) {
  std::string key(prefix);
  key += lossy_path_text(projects);
  for (const auto& e : scope) {
    key.push_back('\0');
    key += "scope";
    key.push_back('\0');
    key += e.label;
    key.push_back('\0');
    key += "path";
    key.push_back('\0');
    key += lossy_path_text(e.path);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What a kept scan rests on of the cache folder: none of the entries it relied
// on changed since it checked them at its end.
class CacheEntriesUnchanged final : public platform::TrailCheck {
 public:
  CacheEntriesUnchanged(std::string folder, platform::WatchedNames::Mark mark,
                        std::shared_ptr<const std::vector<uint64_t>> names)
      : folder_(std::move(folder)), mark_(mark), names_(std::move(names)) {}
  bool holds() const override { return platform::WatchedNames::instance().unchanged_since(folder_, mark_, *names_); }

 private:
  std::string folder_;
  platform::WatchedNames::Mark mark_;
  std::shared_ptr<const std::vector<uint64_t>> names_;  // each once
};

// Whether each entry the scan relied on is, now that it is watched, still the
// file it saw or wrote (none: still missing): a change from here on is told
// by the watch.
std::optional<platform::WatchedNames::Mark> entries_still_relied_on(const fs::path& cache_dir,
                                                                    const std::vector<CacheEntryUse>& uses) {
  auto mark = platform::WatchedNames::instance().mark(cache_dir.native());
  if (!mark) return std::nullopt;
  const int fd = ::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool same = true;
  for (const auto& use : uses) {
    if (use.name.empty()) continue;
    struct stat st {};
    std::optional<FileState> now;
    if (::fstatat(fd, use.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) now = stat_file_state(st);
    if (now != use.state) {
      same = false;
      break;
    }
  }
  ::close(fd);
  if (!same) return std::nullopt;
  return mark;
}

std::atomic<uint64_t> g_scans_run{0};
std::atomic<uint64_t> g_summaries_decided{0};

// Every transcript a scan met, by its path, with the state it was last seen
// in (its meta file's too, for a subagent) and the generation at which that
// state was first seen. Shared by every workspace's scans: whether a
// transcript changed since a scan is decided once, not per workspace.
class TranscriptSightings {
 public:
  static TranscriptSightings& instance() {
    static TranscriptSightings s;
    return s;
  }
  struct Seen {
    uint32_t index = 0;  // the transcript's row, the same for every scan
    uint64_t since = 0;  // the generation from which it has this state
  };
  struct Sighting {
    const fs::path* path = nullptr;
    const std::optional<FileState>* state = nullptr;
    const std::optional<FileState>* meta = nullptr;
  };
  // Notes the states of a scan's candidates; the generation after them: a
  // row whose `since` is no later has had that state ever since.
  uint64_t note(const std::vector<Sighting>& sightings, std::vector<Seen>& out) {
    out.resize(sightings.size());
    std::lock_guard held(mu_);
    for (size_t i = 0; i < sightings.size(); ++i) {
      const Sighting& s = sightings[i];
      auto [it, added] = index_.try_emplace(s.path->native(), uint32_t(rows_.size()));
      if (added) rows_.push_back(Row{});
      Row& row = rows_[it->second];
      const std::optional<FileState> meta = s.meta ? *s.meta : std::nullopt;
      if (added || !s.state->has_value() || row.state != *s.state || row.meta != meta) {
        row.state = *s.state;
        row.meta = meta;
        // A file without a state is never taken as unchanged.
        row.since = s.state->has_value() ? ++generation_ : std::numeric_limits<uint64_t>::max();
      }
      out[i] = Seen{it->second, row.since};
    }
    return generation_;
  }
  void clear() {
    std::lock_guard held(mu_);
    index_.clear();
    rows_.clear();
  }

 private:
  struct Row {
    std::optional<FileState> state, meta;
    uint64_t since = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, uint32_t> index_;
  std::vector<Row> rows_;
  uint64_t generation_ = 0;
};

// What the last scan of a key decided for each candidate, and on what: the
// transcript rows' generation and the cache folder's watch mark. The next scan
// of the key takes a candidate's answer from here when its transcript kept
// its state and its cache entry did not change since, so a listing after a
// change summarises only what changed.
struct PreviousRun {
  uint64_t generation = 0;
  uint64_t rows_epoch = 0;  // the shared rows' (see `OutsideRows::refresh`)
  std::string cache_folder;
  platform::WatchedNames::Mark mark;
  std::vector<uint32_t> index;  // each candidate's row, in candidate order
  std::shared_ptr<const std::vector<SharedClaudeFileScan>> result;
  // The key of each one's cache entry name (0: none), shared with the check
  // that keeps the scan's answer.
  std::shared_ptr<const std::vector<uint64_t>> name;
  std::vector<char> reusable;  // a hit next time: its entry stood or was written
};

class PreviousRuns {
 public:
  static PreviousRuns& instance() {
    static PreviousRuns p;
    return p;
  }
  std::shared_ptr<const PreviousRun> find(const std::string& key) {
    std::lock_guard held(mu_);
    auto it = runs_.find(key);
    return it == runs_.end() ? nullptr : it->second;
  }
  void put(const std::string& key, std::shared_ptr<const PreviousRun> run) {
    std::lock_guard held(mu_);
    // Bounded: one other key makes room (a workspace listed long ago gives
    // one full scan more when it comes back).
    if (runs_.size() >= kMaxRuns && !runs_.contains(key)) runs_.erase(runs_.begin());
    runs_.insert_or_assign(key, std::move(run));
  }
  void forget(const std::string& key) {
    std::lock_guard held(mu_);
    runs_.erase(key);
  }
  void clear() {
    std::lock_guard held(mu_);
    runs_.clear();
  }

 private:
  static constexpr size_t kMaxRuns = 512;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const PreviousRun>> runs_;
};

// The candidates of a set of project folders, sorted by path, with the folder
// each was found in and how every scan has seen its transcript: one for every
// scan over the same folders (every workspace's, in "related" mode), kept
// while none of the folders changed.
struct SharedCandidates {
  std::vector<fs::path> folders;  // sorted
  CandidateEnumeration en;
  std::vector<uint32_t> main_folder, subagent_folder;
  std::vector<TranscriptSightings::Seen> seen;  // mains, then subagents
  uint64_t generation = 0;
  // Only a listing without diagnostics is shared (theirs follow the order of
  // each scan's own folders).
  bool usable = false;
};

platform::KeptAnswers<SharedCandidates>& kept_candidates() {
  static platform::KeptAnswers<SharedCandidates> kept;
  return kept;
}

SharedCandidates list_shared_candidates(std::vector<fs::path> folders) {
  SharedCandidates c;
  c.folders = std::move(folders);
  std::vector<std::pair<MainTranscriptCandidate, uint32_t>> mains;
  std::vector<std::pair<SubagentTranscriptCandidate, uint32_t>> subagents;
  for (uint32_t k = 0; k < c.folders.size(); ++k) {
    std::vector<ClaudeSessionScanDiagnostic> diagnostics;
    auto en = enumerate_claude_candidates({CandidateProjectDir{c.folders[k], false}}, &diagnostics);
    if (!en || !diagnostics.empty()) return c;
    c.en.any_dir_existed = c.en.any_dir_existed || en->any_dir_existed;
    for (auto& m : en->mains) mains.emplace_back(std::move(m), k);
    for (auto& s : en->subagents) subagents.emplace_back(std::move(s), k);
  }
  auto by_path = [](const auto& a, const auto& b) { return path_order_less(a.first.path.native(), b.first.path.native()); };
  std::stable_sort(mains.begin(), mains.end(), by_path);
  std::stable_sort(subagents.begin(), subagents.end(), by_path);
  c.en.mains.reserve(mains.size());
  c.main_folder.reserve(mains.size());
  for (auto& [m, k] : mains) {
    c.en.mains.push_back(std::move(m));
    c.main_folder.push_back(k);
  }
  c.en.subagents.reserve(subagents.size());
  c.subagent_folder.reserve(subagents.size());
  for (auto& [sub, k] : subagents) {
    c.en.subagents.push_back(std::move(sub));
    c.subagent_folder.push_back(k);
  }
  std::vector<TranscriptSightings::Sighting> sightings;
  sightings.reserve(c.en.mains.size() + c.en.subagents.size());
  for (const auto& m : c.en.mains) sightings.push_back({&m.path, &m.state, nullptr});
  for (const auto& sub : c.en.subagents) sightings.push_back({&sub.path, &sub.state, &sub.meta_state});
  c.generation = TranscriptSightings::instance().note(sightings, c.seen);
  c.usable = true;
  return c;
}

// Every session of the candidates, newest first: the answer of each limit is
// cut from it (see source_listing_cut).
ClaudeSessionSourceScanResult source_listing_run(const std::vector<CandidateProjectDir>& dirs,
                                                 const std::string& cache_namespace, const AttributionScope& scope,
                                                 const std::optional<fs::path>& cache_dir, const std::string& key) {
  ++g_scans_run;
  ClaudeSessionSourceScanResult r;
  // The candidates as every scan over the same folders lists them; only when
  // a folder gives a diagnostic does this scan list its own.
  // A workspace's own folder that is not there (a workspace without sessions
  // of its own) adds nothing: the scans of every workspace share one listing.
  std::vector<fs::path> folders;
  folders.reserve(dirs.size());
  for (const auto& d : dirs)
    if (platform::WatchedFolders::instance().state(d.path.native(), true)) folders.push_back(d.path);
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::string folders_key;
  for (const auto& f : folders) {
    folders_key += f.native();
    folders_key += '\n';
  }
  auto shared = kept_candidates().get(
      folders_key, [&] { return list_shared_candidates(folders); }, [](const SharedCandidates&) { return true; });
  std::optional<CandidateEnumeration> own;
  std::vector<TranscriptSightings::Seen> own_seen;
  uint64_t generation = 0;
  std::vector<char> fallback;
  if (!shared->usable) {
    std::vector<ClaudeSessionScanDiagnostic> folder_diagnostics;
    auto en = enumerate_claude_candidates(dirs, &folder_diagnostics);
    if (!en || !en->any_dir_existed) return ClaudeSessionSourceScanResult{};
    for (auto& d : folder_diagnostics)
      r.diagnostics.push_back(std::make_shared<const ClaudeSessionScanDiagnostic>(std::move(d)));
    auto by_path = [](const auto& a, const auto& b) { return path_order_less(a.path.native(), b.path.native()); };
    std::stable_sort(en->mains.begin(), en->mains.end(), by_path);
    std::stable_sort(en->subagents.begin(), en->subagents.end(), by_path);
    own = std::move(*en);
    std::vector<TranscriptSightings::Sighting> sightings;
    for (const auto& m : own->mains) sightings.push_back({&m.path, &m.state, nullptr});
    for (const auto& sub : own->subagents) sightings.push_back({&sub.path, &sub.state, &sub.meta_state});
    generation = TranscriptSightings::instance().note(sightings, own_seen);
    for (const auto& m : own->mains) fallback.push_back(m.fallback);
    for (const auto& sub : own->subagents) fallback.push_back(sub.fallback);
  } else {
    if (!shared->en.any_dir_existed) return ClaudeSessionSourceScanResult{};
    generation = shared->generation;
    // This scan's own folders give their candidates the fallback.
    std::vector<char> from_lookup(folders.size(), 0);
    for (const auto& d : dirs) {
      if (!d.from_lookup) continue;
      auto at = std::lower_bound(folders.begin(), folders.end(), d.path,
                                 [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
      if (at != folders.end() && at->native() == d.path.native()) from_lookup[size_t(at - folders.begin())] = 1;
    }
    fallback.reserve(shared->main_folder.size() + shared->subagent_folder.size());
    for (uint32_t k : shared->main_folder) fallback.push_back(from_lookup[k]);
    for (uint32_t k : shared->subagent_folder) fallback.push_back(from_lookup[k]);
  }
  const CandidateEnumeration* const en = own ? &*own : &shared->en;
  const std::vector<TranscriptSightings::Seen>& seen = own ? own_seen : shared->seen;
  r.scanned_candidates = en->mains.size() + en->subagents.size();
  const std::optional<std::string> ns = cache_namespace;
  // Every candidate lands in its own slot, so the outcome (facts and
  // diagnostics in candidate order) does not depend on how the workers share
  // the files; each worker counts its own cache use.
  const size_t mains = en->mains.size();
  const size_t total = mains + en->subagents.size();
  std::vector<SharedClaudeFileScan> slots(total);
  platform::ListingTrail* const trail = platform::ListingTrail::current();
  // What the last scan of this key decided stands for each candidate whose
  // transcript kept its state and whose cache entry did not change since.
  std::vector<char> reused(total, 0);
  std::vector<uint64_t> name_keys(total, 0);
  std::vector<uint64_t> reused_keys;
  // What every scope shares of the transcripts it does not hold; reloaded
  // when its record changed beside this process (then no earlier answer
  // stands for the rows).
  std::shared_ptr<OutsideRows> outside_rows;
  uint64_t rows_epoch = 0;
  if (cache_dir && ns) {
    outside_rows = OutsideRows::of(*cache_dir);
    rows_epoch = outside_rows->refresh();
  }
  auto previous = PreviousRuns::instance().find(key);
  if (previous && trail && cache_dir && previous->cache_folder == cache_dir->native() &&
      previous->rows_epoch == rows_epoch) {
    uint32_t rows = 0;
    for (uint32_t row : previous->index) rows = std::max(rows, row + 1);
    std::vector<uint32_t> at(rows, UINT32_MAX);
    for (size_t p = 0; p < previous->index.size(); ++p) at[previous->index[p]] = uint32_t(p);
    std::vector<size_t> candidates;
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < total; ++i) {
      const uint32_t row = seen[i].index;
      if (row >= rows || at[row] == UINT32_MAX || seen[i].since > previous->generation) continue;
      if (!previous->reusable[at[row]]) continue;
      candidates.push_back(i);
      keys.push_back((*previous->name)[at[row]]);
    }
    if (auto same = platform::WatchedNames::instance().each_unchanged_since(previous->cache_folder, previous->mark,
                                                                            keys)) {
      for (size_t c = 0; c < candidates.size(); ++c) {
        if (!(*same)[c]) continue;
        const size_t i = candidates[c];
        slots[i] = (*previous->result)[at[seen[i].index]];
        reused[i] = 1;
        name_keys[i] = keys[c];
        reused_keys.push_back(keys[c]);
      }
    }
  }
  std::optional<platform::WatchedNames::Mark> previous_mark;
  if (!reused_keys.empty()) previous_mark = previous->mark;
  previous.reset();
  bool stored = false;
  std::vector<size_t> todo;
  for (size_t i = 0; i < total; ++i)
    if (!reused[i]) todo.push_back(i);
  // A subagent's labels are read from its meta file afresh: they stand for
  // the next scan only when a later change of that file shows in its state
  // (its last change was in a clock tick already past when they were read).
  std::vector<char> labels_settled(total, 1);
  for (size_t i = mains; i < total; ++i) {
    const auto& meta = en->subagents[i - mains].meta_state;
    if (!reused[i] && meta && !platform::change_tick_past(meta->ctime_ns)) labels_settled[i] = 0;
  }
  g_summaries_decided += todo.size();
  // The cache folder holds an entry for every transcript of every scope: its
  // entries are looked at one by one in the opened folder, never listed.
  const int cache_fd = cache_dir && !todo.empty() ? ::open(cache_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  // One more for the scope's mark (no move of every use to make room for it).
  std::vector<CacheEntryUse> entry_uses;
  entry_uses.reserve(total + 1);
  entry_uses.resize(total);
  std::atomic<size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;
  // What each candidate counted while it was read; its entry's write is
  // counted once the writer is done.
  std::vector<ClaudeSourceFactCacheStats> used(total);
  SourceFactCacheWriter writer(total);
  // A candidate without the fallback that this scope does not hold is decided
  // once for every scope (`OutsideRows`), without a look at its transcript or
  // at an entry of this scope: its entry is the shared row, and this scope's
  // mark says whether the row is among its entries.
  const bool any_outside =
      outside_rows && std::any_of(todo.begin(), todo.end(), [&](size_t i) { return !fallback[i]; });
  OutsideMark scope_mark;
  std::string mark_name;
  uint64_t mark_key = 0, record = 0;
  bool record_lost = false;
  std::vector<std::string> scope_texts;
  if (any_outside) {
    scope_mark = read_outside_mark(*cache_dir, *ns);
    mark_name = outside_mark_name(*ns);
    mark_key = platform::WatchedNames::name_key(mark_name);
    record = outside_rows->id();
    record_lost = outside_rows->lost_unreadable();
    for (const auto& e : scope) scope_texts.push_back(lossy_path_text(e.path));
  }
  // The candidates decided before were as the last scan relied on them when
  // the mark did not change between its watch mark and this reading of it.
  const bool mark_as_relied_on =
      !any_outside || !previous_mark ||
      platform::WatchedNames::instance().unchanged_since(cache_dir->native(), *previous_mark, {mark_key});
  // Decided through the shared rows; of those, the ones whose row is not yet
  // among the scope's entries (the mark written at the end puts it there).
  std::vector<char> decided(total, 0), to_mark(total, 0);
  auto decide_outside = [&](size_t i, ClaudeSourceFactCacheStats& stats) {
    const fs::path& path = i < mains ? en->mains[i].path : en->subagents[i - mains].path;
    const std::optional<FileState>& state = i < mains ? en->mains[i].state : en->subagents[i - mains].state;
    if (!state || (i >= mains && !subagent_identity_valid(path, en->subagents[i - mains].parent_session_id)))
      return false;
    auto d = outside_rows->decide(path, lossy_path_text(path), *state);
    if (!d) return false;
    // A scope holding its working folder lists it: an entry file of its own.
    if (d->cwd && std::any_of(scope_texts.begin(), scope_texts.end(),
                              [&](const std::string& s) { return path_is_same_or_under(*d->cwd, s); }))
      return false;
    slots[i] = std::move(d->result);
    decided[i] = 1;
    switch (outside_look(record, record_lost, scope_mark, *d)) {
      case OutsideLook::Missing: ++stats.misses; break;
      case OutsideLook::Failed: ++stats.failures; break;
      case OutsideLook::Stale: ++stats.stale; break;
      case OutsideLook::Hit: ++stats.hits; return true;
    }
    if (d->stored) to_mark[i] = 1;
    return true;
  };
  auto work = [&](ClaudeSourceFactCacheStats& stats) noexcept {
    platform::ListingTrail::Scope follow(trail);
    try {
      for (size_t t; (t = next.fetch_add(1)) < todo.size();) {
        const size_t i = todo[t];
        const ClaudeSourceFactCacheStats before = stats;
        if (any_outside && !fallback[i] && decide_outside(i, stats)) {
          used[i] = {stats.hits - before.hits, stats.misses - before.misses, stats.stale - before.stale,
                     stats.writes - before.writes, stats.failures - before.failures};
          continue;
        }
        KnownFileStates known;
        known.cache_dir_fd = cache_fd;
        known.entry_use = &entry_uses[i];
        known.writer = &writer;
        known.slot = i;
        if (i < mains) {
          known.transcript = en->mains[i].state;
          slots[i] = summarize_claude_session_file(en->mains[i].path, scope, fallback[i], cache_dir, ns, stats,
                                                   &known);
        } else {
          const auto& s = en->subagents[i - mains];
          known.transcript = s.state;
          slots[i] = read_subagent_meta(s.path, s.parent_session_id, scope, fallback[i], cache_dir, ns, stats, &known);
        }
        used[i] = {stats.hits - before.hits, stats.misses - before.misses, stats.stale - before.stale,
                   stats.writes - before.writes, stats.failures - before.failures};
      }
    } catch (...) {
      // Handed to the caller as the single-threaded scan would: the others stop.
      next = todo.size();
      std::lock_guard held(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  const size_t workers = std::clamp<size_t>(todo.size() / kFilesPerWorker, 1,
                                            std::min<size_t>(kClaudeScanParallelism, usable_cpu_count()));
  std::vector<ClaudeSourceFactCacheStats> counted(workers);
  {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, std::ref(counted[w]));
    work(counted[0]);
    for (auto& t : threads) t.join();
  }
  writer.finish();
  if (cache_fd >= 0) ::close(cache_fd);
  if (failed) std::rethrow_exception(failed);
  // Every candidate's summary, in candidate order: the next scan of the key
  // takes its answers from it, and the answer's diagnostics are read from it.
  const auto files = std::make_shared<const std::vector<SharedClaudeFileScan>>(std::move(slots));
  // The rows written, then the mark that puts them among the scope's entries:
  // each row so put counts as the entry file it stands for.
  const bool any_to_mark = std::any_of(to_mark.begin(), to_mark.end(), [](char c) { return c != 0; });
  bool mark_rewritten = false;
  if (any_to_mark && outside_rows->write()) {
    scope_mark.record = outside_rows->id();
    scope_mark.generation = outside_rows->generation();
    mark_rewritten = write_outside_mark(*cache_dir, *ns, scope_mark);
  }
  auto row_written = [&](size_t i) { return to_mark[i] && mark_rewritten; };
  for (size_t i = 0; i < total; ++i) {
    if (to_mark[i]) {
      ++(mark_rewritten ? used[i].writes : used[i].failures);
      ++(mark_rewritten ? counted[0].writes : counted[0].failures);
    }
    if (decided[i]) name_keys[i] = mark_key;
    if (!writer.pushed(i)) continue;
    if (writer.written(i)) {
      ++used[i].writes;
      ++counted[0].writes;
    } else {
      ++used[i].failures;
      ++counted[0].failures;
    }
  }
  // A candidate decided before counts as the hit its entry would give.
  for (size_t i = 0; i < total; ++i)
    if (reused[i]) {
      used[i].hits = 1;
      ++counted[0].hits;
    }
  for (const auto& c : counted) {
    r.cache_stats.hits += c.hits;
    r.cache_stats.misses += c.misses;
    r.cache_stats.stale += c.stale;
    r.cache_stats.writes += c.writes;
    r.cache_stats.failures += c.failures;
  }
  for (size_t i = 0; i < total; ++i) {
    auto& n = r.next_cache_stats;
    if (writer.written(i) || row_written(i)) {
      ++n.hits;
      continue;
    }
    n.hits += used[i].hits;
    n.misses += used[i].misses;
    n.stale += used[i].stale;
    n.writes += used[i].writes;
    n.failures += used[i].failures;
  }
  // The answer rests on the cache entries the scan relied on: those it wrote
  // as it wrote them, the others as it found them. It is kept only when they
  // all still are, and then while the watch on the cache folder tells of no
  // change to any of them (the scan's own writes do not make it stale).
  if (trail && cache_dir) {
    bool settled = true;
    for (size_t i = 0; i < total && settled; ++i) {
      if (writer.written(i)) {
        if (writer.written_state(i)) entry_uses[i].state = writer.written_state(i);
        else settled = false;  // taken back: the transcript changed while it was read
      }
      if (to_mark[i]) {
        const fs::path& path = i < mains ? en->mains[i].path : en->subagents[i - mains].path;
        const auto& state = i < mains ? en->mains[i].state : en->subagents[i - mains].state;
        if (!mark_rewritten || !outside_rows->stands(lossy_path_text(path), *state)) settled = false;
      }
    }
    // The mark, once, for every candidate decided through the rows.
    if (any_outside) entry_uses.push_back(CacheEntryUse{mark_name, scope_mark.state});
    // The entries of the candidates decided before were checked then; the
    // watch tells that none of them changed since.
    auto mark = settled ? entries_still_relied_on(*cache_dir, entry_uses) : std::nullopt;
    // This scan's own rewrite of its mark does not count as a change of it.
    if (mark_rewritten) {
      if (!mark_as_relied_on) mark.reset();
      std::erase(reused_keys, mark_key);
    }
    if (mark && !reused_keys.empty() && previous_mark &&
        !platform::WatchedNames::instance().unchanged_since(cache_dir->native(), *previous_mark, reused_keys))
      mark.reset();
    if (!mark) {
      trail->taint();
    } else {
      for (size_t i = 0; i < total; ++i)
        if (!entry_uses[i].name.empty()) name_keys[i] = platform::WatchedNames::name_key(entry_uses[i].name);
      auto names = std::make_shared<const std::vector<uint64_t>>(std::move(name_keys));
      // The answer rests on each entry once, and on the shared rows (a change
      // of their record beside this process is seen by the next scan).
      // Most candidates rest on one entry (the scope's mark): kept with room
      // for the distinct names only.
      std::vector<uint64_t> distinct;
      distinct.reserve(names->size() + 1);
      distinct.assign(names->begin(), names->end());
      if (any_outside) distinct.push_back(platform::WatchedNames::name_key(outside_rows->name()));
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      distinct.shrink_to_fit();
      auto relied_on = std::make_shared<std::vector<uint64_t>>(std::move(distinct));
      trail->add_check(std::make_shared<const CacheEntriesUnchanged>(cache_dir->native(), *mark, std::move(relied_on)));
      if (!trail->tainted()) {
        auto run = std::make_shared<PreviousRun>();
        run->generation = generation;
        run->rows_epoch = rows_epoch;
        run->cache_folder = cache_dir->native();
        run->mark = *mark;
        run->index.resize(total);
        run->result = files;
        run->name = std::move(names);
        run->reusable.resize(total);
        for (size_t i = 0; i < total; ++i) {
          run->index[i] = seen[i].index;
          run->reusable[i] =
              reused[i] || (labels_settled[i] && ((writer.written(i) && writer.written_state(i)) || row_written(i) ||
                                                  (!writer.pushed(i) && !to_mark[i] && used[i].hits == 1 &&
                                                   (decided[i] ? scope_mark.state : entry_uses[i].state))));
        }
        PreviousRuns::instance().put(key, std::move(run));
        stored = true;
      }
    }
  }
  if (!stored) PreviousRuns::instance().forget(key);
  entry_uses = {};
  // Kept for as long as the listing is: room for exactly what it holds, not
  // for every candidate of the scan (most of them another workspace's).
  size_t fact_count = 0;
  for (const auto& one : *files)
    if (one->fact) ++fact_count;
  std::vector<ClaudeSessionSourceFact> facts;
  facts.reserve(fact_count);
  for (const auto& one : *files)
    if (one->fact) facts.push_back(*one->fact);
  // Each diagnostic is read in place from its file's shared summary.
  r.diagnostics.set_files(files);
  std::stable_sort(facts.begin(), facts.end(), [](const ClaudeSessionSourceFact& a, const ClaudeSessionSourceFact& b) {
    return a.updated_at > b.updated_at;
  });
  r.facts = std::move(facts);
  r.skipped_candidates = r.diagnostics.size();
  return r;
}

// The answer for one limit, cut from the whole one.
ClaudeSessionSourceScanResult source_listing_cut(const ClaudeSessionSourceScanResult& whole,
                                                 std::optional<uint32_t> limit) {
  ClaudeSessionSourceScanResult r = whole;
  const uint64_t in_force = limit.value_or(kDefaultClaudeSessionLimit);
  // A limit that keeps every session shares the whole answer's list.
  if (r.facts.size() > in_force) r.facts = limit_claude_source_facts(r.facts.copy(), in_force, &r.newest_left_out);
  r.scan_cap_reached = r.scanned_candidates > in_force;
  return r;
}

// The whole answers, and the answers of each limit cut from them: a client
// paging on asks for a larger limit each page, and its answer is cut from the
// whole one without a look at any transcript.
platform::KeptAnswers<ClaudeSessionSourceScanResult>& kept_source_scans() {
  static platform::KeptAnswers<ClaudeSessionSourceScanResult> kept;
  return kept;
}
platform::KeptAnswers<ClaudeSessionSourceScanResult>& kept_source_cuts() {
  static platform::KeptAnswers<ClaudeSessionSourceScanResult> kept;
  return kept;
}

// What the same scan answers next time when nothing changed: the entries this
// one wrote are hits then.
SharedClaudeSourceScan settled_source_scan(const ClaudeSessionSourceScanResult& r) {
  if (r.next_cache_stats == r.cache_stats) return SharedClaudeSourceScan();
  auto next = std::make_shared<ClaudeSessionSourceScanResult>(r);
  next->cache_stats = r.next_cache_stats;
  return SharedClaudeSourceScan(std::move(next));
}

SharedClaudeSourceScan source_listing_kept(const std::vector<CandidateProjectDir>& dirs,
                                           const std::string& cache_namespace, const AttributionScope& scope,
                                           const std::optional<fs::path>& cache_dir, std::optional<uint32_t> limit) {
  // The namespace stands for the projects folder and the scope.
  std::string key = cache_namespace;
  key += '\n';
  key += cache_dir ? cache_dir->native() : std::string("-");
  for (const auto& d : dirs) {
    key += d.from_lookup ? "\n+" : "\n-";
    key += d.path.native();
  }
  auto whole = [&] {
    return kept_source_scans().get(
        key, [&] { return source_listing_run(dirs, cache_namespace, scope, cache_dir, key); },
        [](const ClaudeSessionSourceScanResult&) { return true; }, settled_source_scan);
  };
  return kept_source_cuts().get_variant(
      key, limit ? std::to_string(*limit) : std::string("-"), [&] { return source_listing_cut(*whole(), limit); },
      [](const ClaudeSessionSourceScanResult&) { return true; }, settled_source_scan);
}

}  // namespace

void forget_claude_source_scans() {
  kept_source_cuts().clear();
  kept_source_scans().clear();
  kept_candidates().clear();
  PreviousRuns::instance().clear();
  TranscriptSightings::instance().clear();
}

uint64_t claude_source_scans_run() { return g_scans_run.load(); }

uint64_t claude_source_summaries_decided() { return g_summaries_decided.load(); }

std::string claude_source_cache_namespace(const fs::path& projects, const AttributionScope& scope) {
  return source_listing_namespace("", projects, scope);
}

std::string claude_workspace_only_cache_namespace(const fs::path& projects, const AttributionScope& scope) {
  return source_listing_namespace(std::string_view("workspace-only\0", 15), projects, scope);
}

SharedClaudeSourceScan list_claude_project_sessions_shared(const fs::path& projects, const AttributionScope& scope,
                                                           const fs::path& workspace,
                                                           const std::optional<fs::path>& cache_dir,
                                                           std::optional<uint32_t> limit) {
  return source_listing_kept(candidate_project_dirs(projects, workspace), claude_source_cache_namespace(projects, scope),
                             scope, cache_dir, limit);
}

SharedClaudeSourceScan list_claude_project_sessions_direct_shared(const fs::path& projects,
                                                                  const AttributionScope& scope,
                                                                  const fs::path& workspace,
                                                                  const std::optional<fs::path>& cache_dir,
                                                                  std::optional<uint32_t> limit) {
  std::vector<CandidateProjectDir> dirs;
  for (auto& d : find_claude_project_dirs(projects, workspace)) dirs.push_back({std::move(d), true});
  return source_listing_kept(dirs, claude_workspace_only_cache_namespace(projects, scope), scope, cache_dir, limit);
}

ClaudeSessionSourceScanResult list_claude_project_sessions_blocking(const fs::path& projects,
                                                                    const AttributionScope& scope,
                                                                    const fs::path& workspace,
                                                                    const std::optional<fs::path>& cache_dir,
                                                                    std::optional<uint32_t> limit) {
  return *list_claude_project_sessions_shared(projects, scope, workspace, cache_dir, limit);
}

ClaudeSessionSourceScanResult list_claude_project_sessions_direct_blocking(const fs::path& projects,
                                                                           const AttributionScope& scope,
                                                                           const fs::path& workspace,
                                                                           const std::optional<fs::path>& cache_dir,
                                                                           std::optional<uint32_t> limit) {
  return *list_claude_project_sessions_direct_shared(projects, scope, workspace, cache_dir, limit);
}

awaitable<ClaudeSessionSourceScanResult> list_claude_project_sessions(fs::path projects, AttributionScope scope,
                                                                      fs::path workspace,
                                                                      std::optional<fs::path> cache_dir,
                                                                      std::optional<uint32_t> limit) {
  auto job = [projects = std::move(projects), scope = std::move(scope), workspace = std::move(workspace),
              cache_dir = std::move(cache_dir), limit]() {
    return list_claude_project_sessions_blocking(projects, scope, workspace, cache_dir, limit);
  };
  co_return co_await run_blocking(std::move(job));
}

awaitable<ClaudeSessionSourceScanResult> list_claude_project_sessions_direct(fs::path projects, AttributionScope scope,
                                                                             fs::path workspace,
                                                                             std::optional<fs::path> cache_dir,
                                                                             std::optional<uint32_t> limit) {
  auto job = [projects = std::move(projects), scope = std::move(scope), workspace = std::move(workspace),
              cache_dir = std::move(cache_dir), limit]() {
    return list_claude_project_sessions_direct_blocking(projects, scope, workspace, cache_dir, limit);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velto::claude_history
