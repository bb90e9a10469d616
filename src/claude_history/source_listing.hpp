#pragma once
// The per-workspace Claude source listings of the session catalog: the same
// candidates as the session scan (all project folders, or only the
// workspace's own), summarised one at a time through the source-fact cache,
// with every problem kept as a diagnostic. They never fail.

#include "claude_history/session_summary.hpp"
#include "common/awaitable.hpp"

#include <cstddef>
#include <filesystem>
#include <iterator>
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
// copies share it; a copy that changes its list gets a list of its own. The
// findings of the scan's files are not listed one by one: the list holds the
// files' summaries (the very list the next scan takes its answers from) and
// reads each one's findings in place, after the scan's own findings.
class ClaudeScanDiagnosticList {
  struct Block {
    std::vector<SharedClaudeScanDiagnostic> own;
    std::shared_ptr<const std::vector<SharedClaudeFileScan>> files;
    size_t count = 0;
  };

 public:
  using value_type = SharedClaudeScanDiagnostic;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedClaudeScanDiagnostic;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SharedClaudeScanDiagnostic;
    const_iterator() = default;
    SharedClaudeScanDiagnostic operator*() const {
      if (own_ < block_->own.size()) return block_->own[own_];
      const SharedClaudeFileScan& file = (*block_->files)[file_];
      return SharedClaudeScanDiagnostic(file, &file->diagnostics[diagnostic_]);
    }
    const_iterator& operator++() {
      if (own_ < block_->own.size()) ++own_;
      else ++diagnostic_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.own_ == b.own_ && a.file_ == b.file_ && a.diagnostic_ == b.diagnostic_;
    }

   private:
    friend class ClaudeScanDiagnosticList;
    const_iterator(const Block* block, bool at_end) : block_(block) {
      if (!block_) return;
      if (at_end) {
        own_ = block_->own.size();
        file_ = block_->files ? block_->files->size() : 0;
        return;
      }
      settle();
    }
    // Past the files with no finding left.
    void settle() {
      if (own_ < block_->own.size() || !block_->files) return;
      const auto& files = *block_->files;
      while (file_ < files.size() && (!files[file_] || diagnostic_ >= files[file_]->diagnostics.size())) {
        ++file_;
        diagnostic_ = 0;
      }
    }
    const Block* block_ = nullptr;
    size_t own_ = 0, file_ = 0, diagnostic_ = 0;
  };
  const_iterator begin() const { return const_iterator(block_.get(), false); }
  const_iterator end() const { return const_iterator(block_.get(), true); }
  size_t size() const { return block_ ? block_->count : 0; }
  bool empty() const { return size() == 0; }
  // The i-th finding (a walk from the first).
  SharedClaudeScanDiagnostic operator[](size_t i) const { return *std::next(begin(), static_cast<std::ptrdiff_t>(i)); }
  // A finding of the scan itself (before every file's).
  void push_back(value_type d) {
    Block next = block_ ? *block_ : Block{};
    next.own.push_back(std::move(d));
    ++next.count;
    block_ = std::make_shared<const Block>(std::move(next));
  }
  // The findings of the scan's files, in their order (the files without any
  // are passed over); the list is shared, never changed.
  void set_files(std::shared_ptr<const std::vector<SharedClaudeFileScan>> files) {
    Block next = block_ ? *block_ : Block{};
    next.count = next.own.size();
    if (files)
      for (const auto& f : *files)
        if (f) next.count += f->diagnostics.size();
    next.files = std::move(files);
    block_ = std::make_shared<const Block>(std::move(next));
  }
  // What the copies share (none while empty); never changed in place: a copy
  // that changes its list gets a list of its own.
  std::shared_ptr<const void> shared_items() const { return empty() ? nullptr : block_; }

 private:
  std::shared_ptr<const Block> block_;
};

// The sessions of a scan's answer, newest first, one list for all its copies
// (the whole answer, the one kept for the next scan, a limit's cut that
// keeps every session): fifty workspaces' answers, each held whole and cut
// and kept, would otherwise hold several copies of every session at once.
// Never changed in place: a copy that changes its sessions gets a list of
// its own.
class ClaudeSourceFactList {
 public:
  using value_type = ClaudeSessionSourceFact;
  using const_iterator = std::vector<value_type>::const_iterator;
  ClaudeSourceFactList() = default;
  ClaudeSourceFactList& operator=(std::vector<value_type> facts) {
    if (facts.empty()) {
      items_.reset();
    } else {
      facts.shrink_to_fit();
      items_ = std::make_shared<const std::vector<value_type>>(std::move(facts));
    }
    return *this;
  }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const value_type& operator[](size_t i) const { return items()[i]; }
  // A copy of the sessions, to change.
  std::vector<value_type> copy() const { return items(); }

 private:
  const std::vector<value_type>& items() const {
    static const std::vector<value_type> kNone;
    return items_ ? *items_ : kNone;
  }
  std::shared_ptr<const std::vector<value_type>> items_;
};

struct ClaudeSessionSourceScanResult {
  ClaudeSourceFactList facts;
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
