#pragma once
// The per-workspace Claude source listings of the session catalog: the same
// candidates as the session scan (all project folders, or only the
// workspace's own), summarised one at a time through the source-fact cache,
// with every problem kept as a diagnostic. They never fail.

#include "claude_history/session_summary.hpp"
#include "common/awaitable.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <memory>

namespace velto::claude_history {

inline constexpr std::string_view kSourceScanTimedOut = "Claude session source fact scan timed out";
inline constexpr std::string_view kWorkspaceOnlySourceScanTimedOut =
    "Claude workspace-only session source fact scan timed out";

// A diagnostic of a scan, shared with the summary of the file it is about
// (which every scan that finds that file outside its scope shares too).
using SharedClaudeScanDiagnostic = std::shared_ptr<const ClaudeSessionScanDiagnostic>;

// The diagnostics of a scan's answer, one list for all its copies (the whole
// answer, each limit's cut of it, the one kept for the next scan): a scope
// without sessions of its own has one for nearly every transcript, so the
// copies share it; a copy that changes its list gets a list of its own.
class ClaudeScanDiagnosticList {
 public:
  using value_type = SharedClaudeScanDiagnostic;
  using const_iterator = std::vector<value_type>::const_iterator;
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const value_type& operator[](size_t i) const { return items()[i]; }
  void push_back(value_type d) { own().push_back(std::move(d)); }
  template <class... Args>
  value_type& emplace_back(Args&&... args) {
    return own().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(size_t n) { own().reserve(n); }
  void shrink_to_fit() {
    if (items_) own().shrink_to_fit();
  }
  // The one list the copies share (none while empty). While it is held from
  // elsewhere it is never changed in place: a copy that changes its list
  // gets a list of its own.
  std::shared_ptr<const std::vector<value_type>> shared_items() const { return items_; }

 private:
  const std::vector<value_type>& items() const {
    static const std::vector<value_type> kNone;
    return items_ ? *items_ : kNone;
  }
  std::vector<value_type>& own() {
    if (!items_) items_ = std::make_shared<std::vector<value_type>>();
    else if (items_.use_count() > 1) items_ = std::make_shared<std::vector<value_type>>(*items_);
    return *items_;
  }
  std::shared_ptr<std::vector<value_type>> items_;
};

struct ClaudeSessionSourceScanResult {
  std::vector<ClaudeSessionSourceFact> facts;
  ClaudeScanDiagnosticList diagnostics;
  uint64_t scanned_candidates = 0;
  uint64_t skipped_candidates = 0;
  ClaudeSourceFactCacheStats cache_stats;
  bool scan_cap_reached = false;
  // When the limit left sessions out: the newest time among them (each is at
  // that time or older). Only the sessions the limit counts can set it, never
  // the subagents and parents kept beside them, so a page made of sessions
  // newer than this time is the page the whole listing would give.
  std::optional<int64_t> newest_left_out;
  // What the cache would count on the next scan if nothing changed: an entry
  // written now is a hit then.
  ClaudeSourceFactCacheStats next_cache_stats;
};

std::string claude_source_cache_namespace(const std::filesystem::path& projects, const AttributionScope& scope);
std::string claude_workspace_only_cache_namespace(const std::filesystem::path& projects,
                                                  const AttributionScope& scope);

using SharedClaudeSourceScan = std::shared_ptr<const ClaudeSessionSourceScanResult>;

// Blocking, shared: the same answer is handed out again while no folder it was
// read from changed.
SharedClaudeSourceScan list_claude_project_sessions_shared(const std::filesystem::path& projects,
                                                           const AttributionScope& scope,
                                                           const std::filesystem::path& workspace,
                                                           const std::optional<std::filesystem::path>& cache_dir,
                                                           std::optional<uint32_t> limit);
SharedClaudeSourceScan list_claude_project_sessions_direct_shared(const std::filesystem::path& projects,
                                                                  const AttributionScope& scope,
                                                                  const std::filesystem::path& workspace,
                                                                  const std::optional<std::filesystem::path>& cache_dir,
                                                                  std::optional<uint32_t> limit);
// Forgets the kept answers (benchmarks of a cold listing).
void forget_claude_source_scans();
// How many scans ran since the start (tests: whether an answer was kept).
uint64_t claude_source_scans_run();
// How many candidates the scans decided afresh (through the cache or their
// transcript) since the start, rather than taking the previous scan's answer
// for an unchanged transcript (tests: what a listing after a change costs).
uint64_t claude_source_summaries_decided();

// Blocking: every project folder ("related" mode).
ClaudeSessionSourceScanResult list_claude_project_sessions_blocking(
    const std::filesystem::path& projects, const AttributionScope& scope, const std::filesystem::path& workspace,
    const std::optional<std::filesystem::path>& cache_dir, std::optional<uint32_t> limit);
// Blocking: only the workspace's own project folders ("workspace-only" mode).
ClaudeSessionSourceScanResult list_claude_project_sessions_direct_blocking(
    const std::filesystem::path& projects, const AttributionScope& scope, const std::filesystem::path& workspace,
    const std::optional<std::filesystem::path>& cache_dir, std::optional<uint32_t> limit);

// The same on the blocking pool.
awaitable<ClaudeSessionSourceScanResult> list_claude_project_sessions(std::filesystem::path projects,
                                                                      AttributionScope scope,
                                                                      std::filesystem::path workspace,
                                                                      std::optional<std::filesystem::path> cache_dir,
                                                                      std::optional<uint32_t> limit);
awaitable<ClaudeSessionSourceScanResult> list_claude_project_sessions_direct(
    std::filesystem::path projects, AttributionScope scope, std::filesystem::path workspace,
    std::optional<std::filesystem::path> cache_dir, std::optional<uint32_t> limit);

}  // namespace velto::claude_history
