#include "claude_history/source_listing.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/session_listing.hpp"
#include "common/async.hpp"
#include "common/cpu_count.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/kept_answers.hpp"
#include "platform/watched_folders.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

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

bool same_entry_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether `after` differs from `before` (none: the folder was not there) only
// in the names of `written` (sorted), each of which `after` has.
bool only_these_changed(const platform::FolderListing* before, const platform::FolderListing& after,
                        const std::vector<std::string>& written) {
  auto is_written = [&](const std::string& name) { return std::binary_search(written.begin(), written.end(), name); };
  for (const auto& name : written)
    if (!after.find(name)) return false;
  for (const auto& e : after.entries) {
    if (is_written(e.name)) continue;
    const platform::FolderEntry* was = before ? before->find(e.name) : nullptr;
    if (!was || !same_entry_state(was->st, e.st)) return false;
  }
  if (before)
    for (const auto& e : before->entries)
      if (!is_written(e.name) && !after.find(e.name)) return false;
  return true;
}

std::atomic<uint64_t> g_scans_run{0};

// Every session of the candidates, newest first: the answer of each limit is
// cut from it (see source_listing_cut).
ClaudeSessionSourceScanResult source_listing_run(const std::vector<CandidateProjectDir>& dirs,
                                                 const std::string& cache_namespace, const AttributionScope& scope,
                                                 const std::optional<fs::path>& cache_dir) {
  ++g_scans_run;
  ClaudeSessionSourceScanResult r;
  std::vector<ClaudeSessionScanDiagnostic> folder_diagnostics;
  auto en = enumerate_claude_candidates(dirs, &folder_diagnostics);
  if (!en || !en->any_dir_existed) return ClaudeSessionSourceScanResult{};
  for (auto& d : folder_diagnostics)
    r.diagnostics.push_back(std::make_shared<const ClaudeSessionScanDiagnostic>(std::move(d)));
  auto by_path = [](const auto& a, const auto& b) { return path_order_less(a.path.native(), b.path.native()); };
  std::stable_sort(en->mains.begin(), en->mains.end(), by_path);
  std::stable_sort(en->subagents.begin(), en->subagents.end(), by_path);
  r.scanned_candidates = en->mains.size() + en->subagents.size();
  const std::optional<std::string> ns = cache_namespace;
  // Every candidate lands in its own slot, so the outcome (facts and
  // diagnostics in candidate order) does not depend on how the workers share
  // the files; each worker counts its own cache use.
  const size_t mains = en->mains.size();
  const size_t total = mains + en->subagents.size();
  std::vector<SharedClaudeFileScan> slots(total);
  // The cache folder's entries as its listing has them (kept up to date by
  // change notifications), rather than a look at each entry file.
  platform::SharedFolderListing cache_listing;
  if (cache_dir) cache_listing = platform::WatchedFolders::instance().list(cache_dir->native());
  std::atomic<size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;
  platform::ListingTrail* const trail = platform::ListingTrail::current();
  // What each candidate counted while it was read; its entry's write is
  // counted once the writer is done.
  std::vector<ClaudeSourceFactCacheStats> used(total);
  SourceFactCacheWriter writer(total);
  auto work = [&](ClaudeSourceFactCacheStats& stats) noexcept {
    platform::ListingTrail::Scope follow(trail);
    try {
      for (size_t i; (i = next.fetch_add(1)) < total;) {
        const ClaudeSourceFactCacheStats before = stats;
        KnownFileStates known;
        known.cache_folder = cache_listing.get();
        known.writer = &writer;
        known.slot = i;
        if (i < mains) {
          known.transcript = en->mains[i].state;
          slots[i] = summarize_claude_session_file(en->mains[i].path, scope, en->mains[i].fallback, cache_dir,
                                                          ns, stats, &known);
        } else {
          const auto& s = en->subagents[i - mains];
          known.transcript = s.state;
          slots[i] = read_subagent_meta(s.path, s.parent_session_id, scope, s.fallback, cache_dir, ns, stats, &known);
        }
        used[i] = {stats.hits - before.hits, stats.misses - before.misses, stats.stale - before.stale,
                   stats.writes - before.writes, stats.failures - before.failures};
      }
    } catch (...) {
      // Handed to the caller as the single-threaded scan would: the others stop.
      next = total;
      std::lock_guard held(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  const size_t workers =
      std::clamp<size_t>(total / kFilesPerWorker, 1, std::min<size_t>(kClaudeScanParallelism, usable_cpu_count()));
  std::vector<ClaudeSourceFactCacheStats> counted(workers);
  {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, std::ref(counted[w]));
    work(counted[0]);
    for (auto& t : threads) t.join();
  }
  writer.finish();
  if (failed) std::rethrow_exception(failed);
  for (size_t i = 0; i < total; ++i) {
    if (!writer.pushed(i)) continue;
    if (writer.written(i)) {
      ++used[i].writes;
      ++counted[0].writes;
    } else {
      ++used[i].failures;
      ++counted[0].failures;
    }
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
    if (writer.written(i)) {
      ++n.hits;
      continue;
    }
    n.hits += used[i].hits;
    n.misses += used[i].misses;
    n.stale += used[i].stale;
    n.writes += used[i].writes;
    n.failures += used[i].failures;
  }
  // The cache folder as it is now stands in for the one looked at first when
  // every difference between the two is an entry this scan wrote: the scan's
  // own writes do not make its answer stale.
  if (trail && cache_dir && r.cache_stats.writes > 0) {
    std::vector<std::string> written;
    for (size_t i = 0; i < total; ++i)
      if (writer.written(i)) written.push_back(writer.entry_name(i));
    std::sort(written.begin(), written.end());
    auto now = platform::WatchedFolders::instance().list(cache_dir->native());
    if (now && only_these_changed(cache_listing.get(), *now, written)) trail->replace(cache_dir->native(), now);
  }
  std::vector<ClaudeSessionSourceFact> facts;
  facts.reserve(total);
  for (auto& one : slots) {
    // Each diagnostic points into its file's shared summary.
    for (const auto& d : one->diagnostics) r.diagnostics.emplace_back(one, &d);
    if (one->fact) facts.push_back(*one->fact);
    one.reset();
  }
  std::stable_sort(facts.begin(), facts.end(), [](const ClaudeSessionSourceFact& a, const ClaudeSessionSourceFact& b) {
    return a.updated_at > b.updated_at;
  });
  r.facts = std::move(facts);
  // Kept for as long as the listing is: room for every candidate of the scan
  // (most of them another workspace's) is not kept with it.
  r.facts.shrink_to_fit();
  r.diagnostics.shrink_to_fit();
  r.skipped_candidates = r.diagnostics.size();
  return r;
}

// The answer for one limit, cut from the whole one.
ClaudeSessionSourceScanResult source_listing_cut(const ClaudeSessionSourceScanResult& whole,
                                                 std::optional<uint32_t> limit) {
  ClaudeSessionSourceScanResult r = whole;
  const uint64_t in_force = limit.value_or(kDefaultClaudeSessionLimit);
  r.facts = limit_claude_source_facts(std::move(r.facts), in_force, &r.newest_left_out);
  r.facts.shrink_to_fit();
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
        key, [&] { return source_listing_run(dirs, cache_namespace, scope, cache_dir); },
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
}

uint64_t claude_source_scans_run() { return g_scans_run.load(); }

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
