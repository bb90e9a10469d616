#include "claude_history/session_listing.hpp"

#include "claude_history/claude_home.hpp"
#include "common/async.hpp"
#include "common/root_containment.hpp"
#include "common/text.hpp"
#include "platform/os_error.hpp"
#include "platform/kept_answers.hpp"
#include "platform/watched_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace velto::claude_history {

namespace fs = std::filesystem;

std::vector<CandidateProjectDir> candidate_project_dirs(const fs::path& projects, const fs::path& workspace) {
  std::vector<CandidateProjectDir> out;
  std::set<fs::path> seen;
  for (auto& d : find_claude_project_dirs(projects, workspace))
    if (seen.insert(d).second) out.push_back({d, true});
  for (auto& d : list_claude_project_dirs(projects))
    if (seen.insert(d).second) out.push_back({d, false});
  return out;
}

namespace {

// History reads stay inside the projects folder (the parent of every
// candidate folder): a link that leads elsewhere is passed over.
class ListingContainment {
 public:
  bool contains(const fs::path& path, const fs::path& root) {
    auto it = roots_.find(root);
    if (it == roots_.end()) it = roots_.emplace(root, RootContainment({root})).first;
    return it->second.contains(path);
  }

 private:
  std::map<fs::path, RootContainment> roots_;
};

// The first `limit` of a sorted list, with the parent of each kept subagent
// and the subagents of each kept parent beside them; `left_out` sees every
// entry that is not kept.
template <class R, class IdOf, class ParentOf, class TimeOf, class LeftOut>
std::vector<R> listing_limit(std::vector<R> list, uint64_t limit, IdOf id_of, ParentOf parent_of, TimeOf time_of,
                             LeftOut left_out) {
  if (list.size() <= limit) return list;
  std::unordered_map<std::string, const R*> index;
  for (const auto& r : list) index[id_of(r)] = &r;
  std::unordered_set<std::string> selected;
  for (size_t i = 0; i < limit; ++i) {
    selected.insert(id_of(list[i]));
    if (const auto& p = parent_of(list[i])) selected.insert(*p);
  }
  std::unordered_set<std::string> roots;
  for (const auto& id : selected) {
    auto it = index.find(id);
    if (it != index.end() && !parent_of(*it->second)) roots.insert(id);
  }
  for (const auto& r : list)
    if (const auto& p = parent_of(r); p && roots.count(*p)) selected.insert(id_of(r));
  std::vector<R> out;
  for (auto& r : list) {
    if (selected.count(id_of(r))) out.push_back(std::move(r));
    else left_out(r);
  }
  std::stable_sort(out.begin(), out.end(), [&](const R& a, const R& b) { return time_of(a) > time_of(b); });
  return out;
}

}  // namespace

Result<CandidateEnumeration> enumerate_claude_candidates(const std::vector<CandidateProjectDir>& dirs,
                                                         std::vector<ClaudeSessionScanDiagnostic>* diagnostics) {
  CandidateEnumeration en;
  std::unordered_set<std::string> taken;
  ListingContainment containment;
  // Folder listings kept up to date by change notifications: an unchanged
  // folder costs no look at the disk.
  auto& watched = platform::WatchedFolders::instance();
  auto is_link = [&](const fs::path& p) {
    auto st = watched.state(p.native(), false);
    const bool link = st && S_ISLNK(st->st_mode);
    if (link) platform::ListingTrail::note_unvouched();  // where it leads is looked at directly
    return link;
  };
  // A file's state through a link, as opening it would see it.
  auto state_of = [](const platform::FolderEntry& e, const fs::path& p) {
    if (!S_ISLNK(e.st.st_mode)) return stat_file_state(e.st);
    platform::ListingTrail::note_unvouched();  // the link's target is not in any listing
    return path_file_state(p);
  };
  for (const auto& dir : dirs) {
    if (!watched.state(dir.path.native(), true)) continue;
    const fs::path root = dir.path.parent_path();
    if (is_link(dir.path) && !containment.contains(dir.path, root)) continue;
    en.any_dir_existed = true;
    int error = 0;
    auto names = watched.list(dir.path.native(), &error);
    if (!names) {
      if (!diagnostics)
        return err(std::string(kFailedReadProjectDir) + platform::os_error_text(error));
      diagnostics->push_back(new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode::UnreadableFile, dir.path,
                                                        std::nullopt, std::nullopt));
      continue;
    }
    for (const auto& entry : names->entries) {
      const std::string& name = entry.name;
      if (!is_valid_utf8(name)) continue;
      if (!name.ends_with(".jsonl") || name.starts_with("agent-")) continue;
      // The context probe's short-lived copy of a transcript is not a session.
      if (is_context_probe_copy(name)) continue;
      fs::path transcript = dir.path / name;
      if (S_ISLNK(entry.st.st_mode) && !containment.contains(transcript, root)) continue;
      if (taken.insert(transcript.native()).second)
        en.mains.push_back({transcript, dir.from_lookup, state_of(entry, transcript)});
      std::string parent = name;
      while (parent.ends_with(".jsonl")) parent.resize(parent.size() - 6);
      fs::path sub_dir = transcript;
      sub_dir.replace_extension();
      // A session's own folder (where its subagents live) is one of the names
      // listed here: a transcript without one needs no further look-up.
      const platform::FolderEntry* session_dir = names->find(sub_dir.filename().native());
      if (!session_dir) continue;
      sub_dir /= "subagents";
      if (!watched.state(sub_dir.native(), true)) continue;
      // The session's folder or its subagents folder may be a link.
      if ((S_ISLNK(session_dir->st.st_mode) || is_link(sub_dir)) && !containment.contains(sub_dir, root)) continue;
      int sub_error = 0;
      auto sub_names = watched.list(sub_dir.native(), &sub_error);
      if (!sub_names) {
        if (!diagnostics)
          return err(std::string(kFailedReadSubagentDir) + platform::os_error_text(sub_error));
        diagnostics->push_back(new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode::UnreadableFile, sub_dir,
                                                          parent, std::nullopt));
        continue;
      }
      for (const auto& sub_entry : sub_names->entries) {
        const std::string& sub = sub_entry.name;
        if (!is_valid_utf8(sub) || !sub.starts_with("agent-") || !sub.ends_with(".jsonl")) continue;
        fs::path p = sub_dir / sub;
        if (S_ISLNK(sub_entry.st.st_mode) && !containment.contains(p, root)) continue;
        if (!taken.insert(p.native()).second) continue;
        std::optional<FileState> meta_state;
        if (const auto* meta = sub_names->find(sub.substr(0, sub.size() - 6) + ".meta.json"))
          meta_state = stat_file_state(meta->st);
        en.subagents.push_back({p, parent, dir.from_lookup, state_of(sub_entry, p), meta_state});
      }
    }
  }
  return en;
}

std::vector<ClaudeSessionSummary> limit_claude_session_summaries(std::vector<ClaudeSessionSummary> sorted,
                                                                 uint64_t limit) {
  return listing_limit(
      std::move(sorted), limit, [](const ClaudeSessionSummary& s) -> const std::string& { return s.session_id; },
      [](const ClaudeSessionSummary& s) -> const std::optional<std::string>& { return s.parent_session_id; },
      [](const ClaudeSessionSummary& s) { return s.updated_at; }, [](const ClaudeSessionSummary&) {});
}

std::vector<ClaudeSessionSourceFact> limit_claude_source_facts(std::vector<ClaudeSessionSourceFact> sorted,
                                                               uint64_t limit, std::optional<int64_t>* newest_left_out) {
  auto left_out = [newest_left_out](const ClaudeSessionSourceFact& s) {
    if (!newest_left_out) return;
    // The time the session is listed at: its own, else its file's (none
    // known: any time at all).
    const int64_t at = s.updated_at > 0 ? s.updated_at : s.file_mtime_ms.value_or(INT64_MAX);
    if (!*newest_left_out || at > **newest_left_out) *newest_left_out = at;
  };
  return listing_limit(
      std::move(sorted), limit,
      [](const ClaudeSessionSourceFact& s) -> const std::string& { return s.canonical_session_id; },
      [](const ClaudeSessionSourceFact& s) -> const std::optional<std::string>& { return s.parent_session_id; },
      [](const ClaudeSessionSourceFact& s) { return s.updated_at; }, left_out);
}

namespace {

// ---------------------------------------------------------------- the cache

using CachedSummary = std::shared_ptr<const std::optional<ClaudeSessionSummary>>;

// What a remembered summary was read from: the transcript's state and, for a
// subagent, its meta file's (none when it is missing).
struct ListingFileStates {
  std::optional<FileState> transcript;
  std::optional<FileState> meta;
  friend bool operator==(const ListingFileStates&, const ListingFileStates&) = default;
};

struct ListingCacheSlot {
  ListingFileStates states;
  CachedSummary summary;
};

class ListingCache {
 public:
  static ListingCache& instance() {
    static ListingCache cache;
    return cache;
  }
  // Lookups and stores take the lock once for a whole listing.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  CachedSummary find_locked(const std::string& key, const ListingFileStates& now) const {
    auto it = slots_.find(key);
    if (it == slots_.end() || !(it->second.states == now)) return nullptr;
    return it->second.summary;
  }
  void store_locked(std::string key, ListingFileStates states, CachedSummary summary) {
    // Bounded: a home with more transcripts than this starts over rather than
    // growing for ever (and entries of removed files go with it).
    if (slots_.size() >= kMaxSlots && slots_.find(key) == slots_.end()) slots_.clear();
    slots_.insert_or_assign(std::move(key), ListingCacheSlot{std::move(states), std::move(summary)});
  }
  void clear() {
    std::lock_guard held(mu_);
    slots_.clear();
    hits = 0;
    reads = 0;
  }
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> reads{0};

 private:
  static constexpr size_t kMaxSlots = 50000;
  std::mutex mu_;
  std::unordered_map<std::string, ListingCacheSlot> slots_;
};

// The part of a cache key that the scope and the fallback decide.
std::string listing_scope_key(const AttributionScope& scope) {
  std::string k;
  for (const auto& entry : scope) {
    k += entry.path.native();
    k += '\0';
    k += entry.label;
    k += '\0';
  }
  return k;
}

std::string listing_cache_key(const std::string& scope_key, bool fallback, const fs::path& transcript) {
  std::string k = scope_key;
  k += fallback ? 'F' : 'S';
  k += transcript.native();
  return k;
}

std::optional<ClaudeSessionSummary> listing_subagent_summary(const SubagentTranscriptCandidate& c,
                                                             const AttributionScope& scope,
                                                             std::optional<FileState>* unchanged) {
  if (unchanged) unchanged->reset();
  std::string stem = c.path.stem().native();
  if (!is_valid_utf8(stem) || !stem.starts_with("agent-")) return std::nullopt;
  auto ids = validate_agent_id(c.parent_session_id, stem.substr(6));
  if (!ids) return std::nullopt;
  SubagentMetaLabels labels = read_subagent_meta_labels(c.path);
  auto summary = summarize_claude_session_file_scan(c.path, scope, c.fallback, unchanged);
  if (!summary) return std::nullopt;
  summary->session_id = std::string(kSubagentPrefix) + ids->first + ":" + ids->second;
  summary->parent_session_id = ids->first;
  if (labels.label) summary->first_message = truncate_with_ellipsis(*labels.label, 45);
  summary->subagent_type = labels.type;
  return summary;
}

}  // namespace

namespace {

Result<std::vector<ClaudeSessionSummary>> scan_candidate_dirs(const std::vector<CandidateProjectDir>& dirs,
                                                              const AttributionScope& scope,
                                                              std::optional<uint32_t> limit,
                                                              std::chrono::steady_clock::time_point deadline) {
  auto en = enumerate_claude_candidates(dirs, nullptr);
  if (!en) return std::move(en).take_error();
  if (!en->any_dir_existed) return std::vector<ClaudeSessionSummary>{};
  const size_t mains = en->mains.size();
  const size_t total = mains + en->subagents.size();
  auto path_of = [&](size_t i) -> const fs::path& {
    return i < mains ? en->mains[i].path : en->subagents[i - mains].path;
  };
  auto fallback_of = [&](size_t i) { return i < mains ? en->mains[i].fallback : en->subagents[i - mains].fallback; };
  // Results by start order, so the order in which workers finish does not
  // matter. What the files look like now answers the unchanged ones from the
  // cache, all looked up under one lock.
  std::vector<CachedSummary> slots(total);
  std::vector<ListingFileStates> states(total);
  std::vector<std::string> keys(total);
  const std::string scope_key = listing_scope_key(scope);
  for (size_t i = 0; i < total; ++i) {
    if (i < mains) {
      states[i].transcript = en->mains[i].state;
    } else {
      states[i].transcript = en->subagents[i - mains].state;
      states[i].meta = en->subagents[i - mains].meta_state;
    }
    if (states[i].transcript) keys[i] = listing_cache_key(scope_key, fallback_of(i), path_of(i));
  }
  auto& cache = ListingCache::instance();
  std::vector<size_t> misses;
  {
    auto held = cache.lock();
    for (size_t i = 0; i < total; ++i) {
      if (states[i].transcript) slots[i] = cache.find_locked(keys[i], states[i]);
      if (!slots[i]) misses.push_back(i);
    }
  }
  cache.hits += total - misses.size();
  cache.reads += misses.size();
  // Whether each fresh summary may be remembered: its file did not change
  // while it was read.
  std::vector<char> storable(total, 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> late{false};
  auto work = [&] {
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        late = true;
        return;
      }
      size_t m = next.fetch_add(1);
      if (m >= misses.size()) return;
      const size_t i = misses[m];
      try {
        std::optional<FileState> unchanged;
        std::optional<ClaudeSessionSummary> summary =
            i < mains ? summarize_claude_session_file_scan(en->mains[i].path, scope, en->mains[i].fallback, &unchanged)
                      : listing_subagent_summary(en->subagents[i - mains], scope, &unchanged);
        slots[i] = std::make_shared<const std::optional<ClaudeSessionSummary>>(std::move(summary));
        if (unchanged && !keys[i].empty()) {
          states[i].transcript = unchanged;
          storable[i] = 1;
        }
      } catch (const std::exception&) {
        // A summary that failed abnormally contributes nothing.
      }
    }
  };
  const size_t workers = std::min(kClaudeScanParallelism, misses.size());
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  {
    // Summaries read to the end are kept even when the listing as a whole
    // ran out of time: each is complete for its file.
    auto held = cache.lock();
    for (size_t i : misses)
      if (storable[i]) cache.store_locked(std::move(keys[i]), std::move(states[i]), slots[i]);
  }
  if (late) return err(std::string(kScanTimedOut));
  std::vector<ClaudeSessionSummary> results;
  for (auto& s : slots)
    if (s && *s) results.push_back(**s);
  std::stable_sort(results.begin(), results.end(),
                   [](const ClaudeSessionSummary& a, const ClaudeSessionSummary& b) { return a.updated_at > b.updated_at; });
  return limit_claude_session_summaries(std::move(results), limit.value_or(kDefaultClaudeSessionLimit));
}

using ClaudeListing = Result<std::vector<ClaudeSessionSummary>>;

platform::KeptAnswers<ClaudeListing>& kept_listings() {
  static platform::KeptAnswers<ClaudeListing> kept;
  return kept;
}

// The listing, handed out again while no folder it read changed.
Result<std::vector<ClaudeSessionSummary>> scan_claude_project_dirs_kept(const fs::path& projects,
                                                                        const fs::path& workspace,
                                                                        const AttributionScope& scope,
                                                                        std::optional<uint32_t> limit,
                                                                        std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return err(std::string(kScanTimedOut));
  // The folders looked in follow from the workspace's path (and where its
  // links lead), so they are part of what the answer is kept by.
  const auto dirs = candidate_project_dirs(projects, workspace);
  std::string key = listing_scope_key(scope);
  for (const auto& d : dirs) {
    key += d.from_lookup ? "\n+" : "\n-";
    key += d.path.native();
  }
  auto listed = kept_listings().get_variant(
      key, limit ? std::to_string(*limit) : std::string("-"), [&] { return scan_candidate_dirs(dirs, scope, limit, deadline); },
      [](const ClaudeListing& r) { return r.ok(); });
  return *listed;
}

}  // namespace

Result<std::vector<ClaudeSessionSummary>> scan_claude_project_dirs(const fs::path& projects,
                                                                   const fs::path& workspace,
                                                                   const AttributionScope& scope,
                                                                   std::optional<uint32_t> limit,
                                                                   std::chrono::steady_clock::time_point deadline) {
  return scan_candidate_dirs(candidate_project_dirs(projects, workspace), scope, limit, deadline);
}

void clear_claude_listing_cache() {
  kept_listings().clear();
  ListingCache::instance().clear();
}

ClaudeListingCacheStats claude_listing_cache_stats() {
  auto& cache = ListingCache::instance();
  return ClaudeListingCacheStats{cache.hits.load(), cache.reads.load()};
}

awaitable<Result<std::vector<ClaudeSessionSummary>>> scan_claude_sessions_with_timeout(
    fs::path projects, fs::path workspace, AttributionScope scope, std::optional<uint32_t> limit,
    std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto job = [projects = std::move(projects), workspace = std::move(workspace), scope = std::move(scope), limit,
              deadline]() { return scan_claude_project_dirs_kept(projects, workspace, scope, limit, deadline); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velto::claude_history
