#include "daemon/commands/session_catalog.hpp"

#include "common/memory_return.hpp"

#include "catalog/session_keys.hpp"
#include "claude_history/catalog_entries.hpp"
#include "claude_history/claude_home.hpp"
#include "claude_history/session_files.hpp"
#include "claude_history/source_listing.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "local_codex/provider_binding.hpp"
#include "local_codex/session_roots.hpp"
#include "daemon/commands/local_codex_sessions.hpp"
#include "daemon/commands/opencode_catalog.hpp"
#include "daemon/commands/session_catalog_store.hpp"
#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "gemini/session_files.hpp"
#include "local_codex/session_entries.hpp"
#include "workspaces/lookups.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <tuple>
#include <unordered_map>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
namespace ch = velto::claude_history;
using catalog::WorkspaceSessionCatalogEntry;
using catalog::WorkspaceSessionSourceCompleteness;
using catalog::WorkspaceSessionSourceStatus;

std::atomic<int64_t> g_claude_scan_limit_ms{60000};

std::vector<CatalogEngineSource>& sc_engine_sources() {
  static std::vector<CatalogEngineSource> sources;
  return sources;
}

// ---------------------------------------------------------------- Claude scan, shared

// One Claude scan. A listing that gives up waiting (time-out) leaves the scan
// running; later listings with the same arguments wait for it rather than
// start another, so repeated time-outs never pile scans up on the blocking
// pool. A listing shares only a scan that has not begun yet: one that began
// before the listing may have read the files before a write the listing must
// see. Such a listing waits for the scan queued after the running one (at most
// one per arguments, shared by every listing that comes while it waits).
// Touched only on the runtime thread, but for `began`.
struct ClaudeScanFlight {
  std::shared_ptr<const ch::ClaudeSessionSourceScanResult> result;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  std::atomic<bool> began{false};
};

std::function<void()>& sc_claude_scan_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& sc_claude_scan_done_hook() {
  static std::function<void()> hook;
  return hook;
}

struct ClaudeScanArgs {
  bool workspace_only = false;
  fs::path projects;
  ch::AttributionScope scope;
  fs::path workspace;
  std::optional<fs::path> cache_dir;
  std::optional<uint32_t> limit;
};

// The scan running for one set of arguments, and the one queued after it.
struct ClaudeScanSlot {
  std::shared_ptr<ClaudeScanFlight> running;
  std::shared_ptr<ClaudeScanFlight> queued;
  ClaudeScanArgs queued_args;
};

std::map<std::string, ClaudeScanSlot>& sc_claude_flights() {
  static std::map<std::string, ClaudeScanSlot> flights;
  return flights;
}

std::string sc_flight_key(const ClaudeScanArgs& a) {
  std::string k = a.workspace_only ? "direct\n" : "related\n";
  k += a.projects.string() + "\n" + a.workspace.string() + "\n";
  k += a.cache_dir ? a.cache_dir->string() : std::string("-");
  k += "\n" + (a.limit ? std::to_string(*a.limit) : std::string("-"));
  for (const auto& s : a.scope) k += "\n" + s.path.string() + "\t" + s.label;
  return k;
}

// The result is shared by every listing that waited for the scan (read only).
using SharedClaudeScan = std::shared_ptr<const ch::ClaudeSessionSourceScanResult>;

// Runs `flight` on the blocking pool; its answer is delivered on `ex`, which
// then starts the scan queued behind it, if any.
void sc_run_claude_scan(const asio::any_io_executor& ex, const std::string& key,
                        std::shared_ptr<ClaudeScanFlight> flight, ClaudeScanArgs args) {
  auto job = [args = std::move(args), flight, ex, key, hook = sc_claude_scan_hook(),
              done_hook = sc_claude_scan_done_hook()]() mutable {
    if (hook) hook();
    flight->began = true;
    ch::SharedClaudeSourceScan r =
        args.workspace_only ? ch::list_claude_project_sessions_direct_shared(args.projects, args.scope, args.workspace,
                                                                             args.cache_dir, args.limit)
                            : ch::list_claude_project_sessions_shared(args.projects, args.scope, args.workspace,
                                                                      args.cache_dir, args.limit);
    if (done_hook) done_hook();
    auto deliver = [flight = std::move(flight), r = std::move(r), key, ex]() mutable {
      flight->result = std::move(r);
      auto& all = sc_claude_flights();
      if (auto it = all.find(key); it != all.end() && it->second.running == flight) {
        ClaudeScanSlot& slot = it->second;
        slot.running = std::move(slot.queued);
        if (slot.running)
          sc_run_claude_scan(ex, key, slot.running, std::move(slot.queued_args));
        else
          all.erase(it);
      }
      for (auto& t : flight->waiters) t->cancel();
      flight->waiters.clear();
    };
    asio::post(ex, std::move(deliver));
  };
  asio::post(blocking_pool(), std::move(job));
}

// The scan this listing waits for: one with the same arguments that has not
// begun yet, else a new one (queued behind a running one); runtime thread.
std::shared_ptr<ClaudeScanFlight> sc_start_claude_scan(const asio::any_io_executor& ex, ClaudeScanArgs args) {
  const std::string key = sc_flight_key(args);
  ClaudeScanSlot& slot = sc_claude_flights()[key];
  if (slot.queued) return slot.queued;
  if (slot.running && !slot.running->began) return slot.running;
  auto flight = std::make_shared<ClaudeScanFlight>();
  if (slot.running) {
    slot.queued = flight;
    slot.queued_args = std::move(args);
  } else {
    slot.running = flight;
    sc_run_claude_scan(ex, key, flight, std::move(args));
  }
  return flight;
}

// The scan's answer, waited for up to the scan limit.
awaitable<Result<SharedClaudeScan>> sc_wait_claude_scan(std::shared_ptr<ClaudeScanFlight> flight,
                                                        bool workspace_only) {
  auto ex = co_await asio::this_coro::executor;
  if (!flight->result) {
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(std::chrono::milliseconds(g_claude_scan_limit_ms.load()));
    flight->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto& w = flight->waiters;
    w.erase(std::remove(w.begin(), w.end(), timer), w.end());
  }
  if (!flight->result)
    co_return err(std::string(workspace_only ? ch::kWorkspaceOnlySourceScanTimedOut : ch::kSourceScanTimedOut));
  co_return flight->result;
}

awaitable<Result<SharedClaudeScan>> sc_shared_claude_scan(ClaudeScanArgs args) {
  auto ex = co_await asio::this_coro::executor;
  const bool workspace_only = args.workspace_only;
  co_return co_await sc_wait_claude_scan(sc_start_claude_scan(ex, std::move(args)), workspace_only);
}

// One warning record of the workspace listing: "<engine> history unavailable".
void sc_warn_unavailable(std::string_view engine, const std::string& workspace_id, const std::string& error) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(log::kTargetSessionManagement, "[session_management.list_workspace_sessions] " + std::string(engine) +
                                               " history unavailable for workspace " + workspace_id + ": " + error);
}

// ---------------------------------------------------------------- statuses

// A Claude scan's diagnostics in the catalog's form, and the ones the listing
// added, written out from the scan itself whenever a page is.
class ClaudeScanDiagnostics final : public catalog::DeferredSourceDiagnostics {
 public:
  ClaudeScanDiagnostics(SharedClaudeScan scan, std::vector<catalog::WorkspaceSessionSourceDiagnostic> further)
      : scan_(std::move(scan)), further_(std::move(further)) {}
  void each(const std::function<void(catalog::WorkspaceSessionSourceDiagnostic)>& take) const override {
    each_shared(take);
    each_own(take);
  }
  // The scan's own findings: every copy of the scan's answer (each window's
  // cut of it) shares their list until the history changes.
  std::shared_ptr<const void> shared_key() const override { return scan_->diagnostics.shared_items(); }
  void each_shared(const std::function<void(catalog::WorkspaceSessionSourceDiagnostic)>& take) const override {
    for (const auto& d : scan_->diagnostics) {
      catalog::WorkspaceSessionSourceDiagnostic one;
      one.engine = "claude";
      one.code = d->reason;
      one.reason = d->reason;
      if (d->session_id) one.session_id = "claude:" + *d->session_id;
      one.physical_locator = ch::physical_locator(d->physical_path);
      one.cwd = d->cwd;
      take(std::move(one));
    }
  }
  void each_own(const std::function<void(catalog::WorkspaceSessionSourceDiagnostic)>& take) const override {
    for (const auto& d : further_) take(d);
  }

 private:
  SharedClaudeScan scan_;
  std::vector<catalog::WorkspaceSessionSourceDiagnostic> further_;
};

WorkspaceSessionSourceStatus claude_source_status(const SharedClaudeScan& shared, std::optional<uint64_t> window,
                                                  std::vector<catalog::WorkspaceSessionSourceDiagnostic> further) {
  const auto& scan = *shared;
  bool unreadable = false;
  for (const auto& d : scan.diagnostics)
    if (d->code == ch::ClaudeSessionScanDiagnosticCode::UnreadableFile) unreadable = true;
  bool partial_fact = false;
  for (const auto& f : scan.facts)
    if (ascii_lower(f.source_health) == "partial") partial_fact = true;
  const bool cap = scan.scan_cap_reached;
  const bool failures = scan.cache_stats.failures > 0;
  const bool no_fact = scan.facts.empty();
  const bool diag = scan.skipped_candidates > 0 || partial_fact;
  WorkspaceSessionSourceStatus s;
  s.engine = "claude";
  int row = 9;
  if (unreadable && cap) row = 1;
  else if (unreadable) row = 2;
  else if (cap) row = 3;
  else if (failures && no_fact) row = 4;
  else if (failures && diag) row = 5;
  else if (failures) row = 6;
  else if (diag) row = 7;
  else if (!no_fact) row = 8;
  using C = WorkspaceSessionSourceCompleteness;
  switch (row) {
    case 1: case 3: s.reason = "claude-scan-cap-reached"; s.completeness = C::Partial; break;
    case 2: case 4: s.reason = "claude-source-degraded"; s.completeness = C::Degraded; break;
    case 5: case 7: s.reason = "claude-source-diagnostics"; s.completeness = C::Partial; break;
    case 6: s.reason = "claude-source-fact-cache-degraded"; s.completeness = C::Complete; break;
    case 8: s.completeness = C::Complete; break;
    default: s.reason = "claude-uncertain-empty"; s.completeness = C::UncertainEmpty; break;
  }
  s.scanned_candidates = scan.scanned_candidates;
  s.skipped_candidates = scan.skipped_candidates;
  if (window && *window != catalog::kUnboundedWindow)
    s.scan_cap_reached = scan.scanned_candidates >= *window || row == 1 || row == 3;
  if (!scan.diagnostics.empty() || !further.empty())
    s.deferred_diagnostics.push_back(std::make_shared<const ClaudeScanDiagnostics>(shared, std::move(further)));
  const auto& c = scan.cache_stats;
  if (c.hits || c.misses || c.stale || c.writes || c.failures)
    s.cache = catalog::WorkspaceSessionSourceCacheStats{c.hits, c.misses, c.stale, c.writes, c.failures};
  return s;
}

// A session without a usable time takes its file's modification time, so
// that its place in the catalog order (and in every cursor) stays put.
void sc_fill_missing_times(std::vector<WorkspaceSessionCatalogEntry>& entries, size_t from) {
  for (size_t i = from; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (e.updated_at > 0 || !e.physical_path || e.physical_path->empty()) continue;
    struct stat st {};
    if (::stat(e.physical_path->c_str(), &st) != 0) continue;
    e.updated_at = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
}

awaitable<void> sc_fill_missing_times_blocking(std::vector<WorkspaceSessionCatalogEntry>& entries) {
  bool any = false;
  for (const auto& e : entries)
    if (e.updated_at <= 0 && e.physical_path) any = true;
  if (!any) co_return;
  auto job = [moved = std::move(entries)]() mutable {
    sc_fill_missing_times(moved, 0);
    return std::move(moved);
  };
  entries = co_await run_blocking(std::move(job));
}

// The limit a Claude scan is given for a window: an unbounded listing reads
// every session (without one, the scan would keep only its default number).
uint32_t sc_claude_scan_limit(std::optional<uint64_t> window) {
  return static_cast<uint32_t>(std::min<uint64_t>(window.value_or(UINT32_MAX), UINT32_MAX));
}

// The oldest time among the entries of each cut source run; a run that
// delivered no entry at all leaves nothing it can vouch for.
std::vector<int64_t> sc_cut_times(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                  const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<int64_t> out;
  for (auto [from, to] : ranges) {
    int64_t oldest = INT64_MAX;
    for (size_t i = from; i < to && i < entries.size(); ++i) oldest = std::min(oldest, entries[i].updated_at);
    out.push_back(oldest);
  }
  return out;
}

}  // namespace

void register_catalog_engine_source(CatalogEngineSource source) {
  // Registering an engine again replaces its source.
  for (auto& s : sc_engine_sources())
    if (s.engine == source.engine) {
      s = std::move(source);
      return;
    }
  sc_engine_sources().push_back(std::move(source));
}

void set_claude_catalog_scan_limit(std::chrono::milliseconds limit) { g_claude_scan_limit_ms = limit.count(); }

void set_claude_catalog_scan_hook(std::function<void()> hook) { sc_claude_scan_hook() = std::move(hook); }

void set_claude_catalog_scan_done_hook(std::function<void()> hook) { sc_claude_scan_done_hook() = std::move(hook); }

size_t claude_catalog_scan_waiters() {
  size_t n = 0;
  for (const auto& [_, slot] : sc_claude_flights()) {
    if (slot.running) n += slot.running->waiters.size();
    if (slot.queued) n += slot.queued->waiters.size();
  }
  return n;
}

namespace {

// What the sources of one scope workspace answered for a listing. The shared
// answers are kept by their sources while nothing they read changed, so an
// unchanged answer is the same object as last time.
struct ScWorkspaceInputs {
  std::optional<Result<WorkspaceLocalCodexSessions>> codex;
  std::optional<Result<SharedClaudeScan>> claude;  // none: no Claude home
  std::optional<Result<gemini::SharedGeminiSummaries>> gemini;
  // One per further source; none when it is switched off.
  std::vector<std::optional<Result<CatalogSourceListing>>> further;
};

// What a kept listing remembers of one source's answer: whether there was
// one, its error, and which shared answer it was. The answer itself is not
// held (the source's own memory holds it while it stands): a shared answer
// that was freed and made again is another answer, never taken for this one.
struct ScResultMark {
  bool present = false;
  std::optional<std::string> error;
  std::weak_ptr<const void> value;
  bool held = false;  // there was a shared answer (not a null one)
  bool same(const ScResultMark& o) const {
    return present == o.present && error == o.error && !value.owner_before(o.value) && !o.value.owner_before(value);
  }
};

template <class T, class ValueOf>
ScResultMark sc_mark_result(const std::optional<Result<T>>& r, ValueOf value_of) {
  ScResultMark m;
  if (!r) return m;
  m.present = true;
  if (!*r) {
    m.error = r->error();
    return m;
  }
  m.value = value_of(**r);
  m.held = m.value.lock() != nullptr;
  return m;
}

// What a kept listing remembers of the answers it was built from: enough to
// tell whether every source answers as before, none of what they listed
// (the few further sources' entries excepted: they are compared by value).
struct ScInputsMark {
  ScResultMark codex, claude, gemini;
  size_t codex_count = 0;
  std::string codex_workspace_path;
  std::vector<std::string> codex_degraded_homes;
  std::vector<std::optional<Result<CatalogSourceListing>>> further;
};

ScInputsMark sc_mark_inputs(const ScWorkspaceInputs& in) {
  ScInputsMark m;
  m.codex = sc_mark_result(in.codex,
                           [](const WorkspaceLocalCodexSessions& x) { return std::weak_ptr<const void>(x.all); });
  if (in.codex && *in.codex) {
    m.codex_count = (*in.codex)->sessions.size();
    m.codex_workspace_path = (*in.codex)->workspace_path;
    m.codex_degraded_homes = (*in.codex)->degraded_homes;
  }
  m.claude = sc_mark_result(in.claude, [](const SharedClaudeScan& x) { return std::weak_ptr<const void>(x); });
  m.gemini =
      sc_mark_result(in.gemini, [](const gemini::SharedGeminiSummaries& x) { return std::weak_ptr<const void>(x); });
  m.further = in.further;
  return m;
}

bool sc_same_inputs(const ScInputsMark& a, const ScInputsMark& b) {
  // A Codex answer is the same only as a scan's shared answer: one without
  // (none was had) is never taken for another.
  if (!a.codex.same(b.codex) || (a.codex.present && !a.codex.error && !a.codex.held)) return false;
  if (a.codex_count != b.codex_count || a.codex_degraded_homes != b.codex_degraded_homes ||
      a.codex_workspace_path != b.codex_workspace_path || !a.claude.same(b.claude) || !a.gemini.same(b.gemini) ||
      a.further.size() != b.further.size())
    return false;
  for (size_t i = 0; i < a.further.size(); ++i) {
    const auto& x = a.further[i];
    const auto& y = b.further[i];
    if (x.has_value() != y.has_value()) return false;
    if (!x) continue;
    if (x->ok() != y->ok()) return false;
    if (!x->ok() ? x->error() != y->error() : !(**x == **y)) return false;
  }
  return true;
}

// Everything a workspace listing was built from, and what it built: handed
// out again while every input is the same (runtime thread only).
struct ScKeptListing {
  std::vector<workspaces::WorkspaceEntry> scope;
  std::shared_ptr<const workspaces::WorkspaceMap> map;  // shared by the kept listings while it is the same
  catalog::CatalogMetadataMap metadata;
  std::vector<ScInputsMark> inputs;
  SharedCatalogProjection projection;
  uint64_t kept_order = 0;  // rises with each listing kept
};

std::map<std::string, ScKeptListing>& sc_kept_listings() {
  static std::map<std::string, ScKeptListing> kept;
  return kept;
}

// The Gemini sessions of one workspace as catalog entries.
std::vector<WorkspaceSessionCatalogEntry> sc_gemini_catalog_entries(
    const workspaces::WorkspaceEntry& w, const std::vector<gemini::GeminiSessionSummary>& summaries,
    const catalog::WorkspaceSessionCatalogMetadata& md, const catalog::CatalogMetadataMap& metadata) {
  std::vector<WorkspaceSessionCatalogEntry> out;
  out.reserve(summaries.size());
  for (const auto& summary : summaries)
    out.push_back(local_codex::listed_workspace_entry(w, "gemini", summary.session_id, summary.first_message,
                                                      summary.updated_at, md, metadata, summary.file_size_bytes));
  return out;
}

awaitable<Result<gemini::SharedGeminiSummaries>> sc_gemini_summaries(DaemonState& state,
                                                                    const workspaces::WorkspaceEntry& w,
                                                                    std::optional<uint64_t> limit) {
  const auto config = co_await state.engine_manager->get_engine_config(EngineType::Gemini);
  std::optional<std::string> home;
  if (config && config->home_dir) home = *config->home_dir;
  const uint32_t count = limit ? static_cast<uint32_t>(std::min<uint64_t>(*limit, UINT32_MAX)) : UINT32_MAX;
  auto deadline = std::chrono::steady_clock::now() + gemini::gemini_scan_limit();
  auto job = [workspace = fs::path(w.path), home, count, deadline] {
    return gemini::list_gemini_sessions_shared(workspace, home, count, deadline);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

awaitable<Result<SharedCatalogProjection>> list_workspace_sessions_catalog_shared(
    DaemonState& state, std::optional<uint64_t> scan_limit, std::string workspace_id,
    catalog::WorkspaceSessionAttributionMode mode) {
  if (scan_limit && *scan_limit == catalog::kUnboundedWindow) scan_limit.reset();
  auto scope_r = co_await resolve_workspace_scope(state, workspace_id);
  if (!scope_r) co_return std::move(scope_r).take_error();
  auto scope = std::move(*scope_r);
  workspaces::WorkspaceMap map_copy;
  {
    auto map = co_await state.workspaces.lock();
    map_copy = *map;
  }
  std::vector<std::string> ids;
  for (const auto& w : scope) ids.push_back(w.id);
  catalog::CatalogMetadataMap metadata;
  {
    auto job = [path = state.workspaces_path, ids] { return catalog::load_catalog_metadata_for_workspaces(path, ids); };
    auto md = co_await run_blocking(std::move(job));
    if (!md) co_return std::move(md).take_error();
    metadata = std::move(*md);
  }
  const auto claude_config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  std::optional<fs::path> cache_dir;
  if (state.workspaces_path.has_parent_path())
    cache_dir = state.workspaces_path.parent_path() / "session-management" / "source-fact-cache" / "claude";
  const catalog::WorkspaceSessionCatalogMetadata empty_md;

  // The further sources start on every scope workspace at once, so that
  // their answers come in while the file sources are read.
  const auto sources = sc_engine_sources();
  std::vector<bool> enabled;
  std::vector<CatalogSourcePreparation> prepared;
  for (const auto& source : sources) {
    bool on = true;
    if (source.enabled) on = co_await source.enabled(state);
    CatalogSourcePreparation preparation;
    if (on && source.prepare) preparation = co_await source.prepare(state, scope);
    enabled.push_back(on);
    prepared.push_back(std::move(preparation));
  }

  const uint64_t codex_limit = scan_limit ? std::max<uint64_t>(*scan_limit, 1) : catalog::kUnboundedWindow;
  // Every source's answer first; the listing is built from them below, or
  // handed out as it was when they are all what they were.
  std::vector<ScWorkspaceInputs> inputs(scope.size());
  for (size_t wi = 0; wi < scope.size(); ++wi) {
    const auto& w = scope[wi];
    auto& in = inputs[wi];
    auto mit = metadata.find(w.id);
    const auto& md = mit == metadata.end() ? empty_md : mit->second;
    // The Claude scan goes on while the other sources are read.
    std::shared_ptr<ClaudeScanFlight> claude_flight;
    const bool workspace_only = mode == catalog::WorkspaceSessionAttributionMode::WorkspaceOnly;
    {
      ch::AttributionScope roots = ch::match_transcript_to_workspace(w);
      std::optional<std::string_view> configured;
      if (claude_config && claude_config->home_dir) configured = *claude_config->home_dir;
      if (auto home = ch::resolve_claude_home(configured)) {
        ClaudeScanArgs args;
        args.workspace_only = workspace_only;
        args.projects = *home / "projects";
        args.scope = roots;
        args.workspace = fs::path(w.path);
        args.cache_dir = cache_dir;
        args.limit = sc_claude_scan_limit(scan_limit);
        claude_flight = sc_start_claude_scan(co_await asio::this_coro::executor, std::move(args));
      }
    }
    in.codex = co_await list_workspace_local_codex_sessions(state, w.id, codex_limit);
    in.gemini = co_await sc_gemini_summaries(state, w, scan_limit);
    if (claude_flight) in.claude = co_await sc_wait_claude_scan(std::move(claude_flight), workspace_only);
    for (size_t k = 0; k < sources.size(); ++k) {
      if (!enabled[k]) {
        in.further.emplace_back();
        continue;
      }
      in.further.emplace_back(co_await sources[k].list(state, w, md, metadata, scan_limit, prepared[k]));
    }
  }

  // One daemon has one data folder; the folder tells apart the states of a
  // process that has several (benchmarks, tests).
  // A workspace keeps the listings of its two latest windows: a client
  // paging on asks for a larger window each page.
  std::string memo_family = state.workspaces_path.native() + "\n" + workspace_id;
  memo_family += mode == catalog::WorkspaceSessionAttributionMode::WorkspaceOnly ? "\nw\n" : "\nr\n";
  const std::string memo_key = memo_family + (scan_limit ? std::to_string(*scan_limit) : std::string("-"));
  auto& kept = sc_kept_listings();
  if (auto it = kept.find(memo_key); it != kept.end()) {
    const auto& k = it->second;
    bool same = k.scope == scope && k.inputs.size() == inputs.size() && k.metadata == metadata && *k.map == map_copy;
    for (size_t i = 0; same && i < inputs.size(); ++i) same = sc_same_inputs(k.inputs[i], sc_mark_inputs(inputs[i]));
    if (same) co_return k.projection;
    // The listing this one replaces goes before the new one is built (freed
    // on the blocking pool): the two are never held at once here.
    auto gone = std::make_shared<ScKeptListing>(std::move(it->second));
    kept.erase(it);
    post_blocking([gone = std::move(gone)]() mutable { gone.reset(); });
  }

  // The listing is built on the blocking pool, where only the requests that
  // wait for it wait: its cost grows with the whole history. This frame's
  // locals are left alone meanwhile.
  bool keepable = true;
  auto build = [&]() -> std::shared_ptr<WorkspaceSessionCatalogProjection> {
  auto out = std::make_shared<WorkspaceSessionCatalogProjection>();
  out->metadata = metadata;
  out->owner_workspace_ids = ids;
  out->scope_kind = scope.front().kind;
  std::vector<WorkspaceSessionCatalogEntry> entries;
  std::vector<std::string> partial;
  std::vector<WorkspaceSessionSourceStatus> statuses;
  // The entries of each source run that was cut to the scan limit, and the
  // cuts the Claude scans reported.
  std::vector<std::pair<size_t, size_t>> cut_ranges;
  std::vector<int64_t> claude_cuts;
  // A listing whose sources did not all answer is built afresh next time.
  {
    size_t expected = 0;
    for (const auto& in : inputs) {
      if (in.codex && *in.codex) expected += (*in.codex)->sessions.size();
      if (in.claude && *in.claude) expected += (**in.claude)->facts.size();
      if (in.gemini && *in.gemini) expected += (**in.gemini)->size();
      for (const auto& f : in.further)
        if (f && *f) expected += (*f)->entries.size();
    }
    entries.reserve(expected);
  }

  for (size_t wi = 0; wi < scope.size(); ++wi) {
    const auto& w = scope[wi];
    const auto& in = inputs[wi];
    auto mit = out->metadata.find(w.id);
    const auto& md = mit == out->metadata.end() ? empty_md : mit->second;

    // Codex: the workspace's local session files.
    {
      const auto& listed = *in.codex;
      if (!listed) {
        keepable = false;
        sc_warn_unavailable("codex", w.id, listed.error());
        partial.emplace_back("codex-history-unavailable");
        statuses.push_back(catalog::degraded_source_status("codex", "codex-history-unavailable"));
      } else {
        const auto& records = listed->sessions;
        uint64_t disk = 0;
        for (const auto& r : records)
          if (!r.provider_binding) ++disk;
        auto d = catalog::listed_source_status("codex", disk, scan_limit);
        d.source_kind = "disk";
        statuses.push_back(std::move(d));
        if (listed->degraded_homes.empty()) {
          auto p = catalog::listed_source_status("codex", records.size() - disk, scan_limit);
          p.source_kind = "provider-home";
          statuses.push_back(std::move(p));
        } else {
          partial.emplace_back("codex-history-unavailable");
          auto p = catalog::degraded_source_status("codex", "codex-provider-home-source-degraded");
          p.source_kind = "provider-home";
          p.scanned_candidates = records.size() - disk;
          catalog::provider_home_diagnostics(listed->degraded_homes, p.diagnostics);
          statuses.push_back(std::move(p));
        }
        std::optional<std::string> label(w.name);
        const size_t from = entries.size();
        local_codex::session_summary_rows(w.id, label, md, out->metadata, records, entries);
        if (scan_limit && records.size() >= codex_limit) cut_ranges.emplace_back(from, entries.size());
      }
    }

    // Claude: transcripts under the Claude home.
    {
      Result<SharedClaudeScan> scan = in.claude ? *in.claude : err(std::string("Cannot determine Claude home directory"));
      if (!scan) {
        keepable = false;
        sc_warn_unavailable("claude", w.id, scan.error());
        partial.emplace_back("claude-history-unavailable");
        statuses.push_back(catalog::degraded_source_status("claude", "claude-history-unavailable"));
      } else {
        if ((*scan)->facts.empty()) partial.emplace_back("claude-uncertain-empty");
        std::vector<catalog::WorkspaceSessionSourceDiagnostic> further;
        ch::ClaudeListingContext ctx;
        ctx.workspace_id = w.id;
        ctx.workspace_label = w.name;
        ctx.metadata = &md;
        ctx.workspaces = &map_copy;
        ctx.metadata_by_workspace = &out->metadata;
        ctx.diagnostics = &further;
        ctx.owner_workspace_ids = ids;
        const auto* metadata_ptr = &out->metadata;
        const auto* map_ptr = &map_copy;
        ctx.attribute = [map_ptr, metadata_ptr](WorkspaceSessionCatalogEntry& e) {
          local_codex::attribute_claude_project_entry_in_place(e, *map_ptr, *metadata_ptr);
        };
        ctx.complete = [metadata_ptr](WorkspaceSessionCatalogEntry& e) {
          local_codex::apply_catalog_metadata(e, *metadata_ptr);
        };
        size_t from = entries.size();
        for (const auto& fact : (*scan)->facts) ch::append_claude_fact_catalog_entry(ctx, fact, entries);
        for (size_t i = from; i < entries.size(); ++i) {
          // A fact's time falls back to its file's: never 0 for a session on disk.
          if (entries[i].updated_at <= 0)
            for (const auto& f : (*scan)->facts)
              if (entries[i].physical_path && f.physical_path == *entries[i].physical_path && f.file_mtime_ms)
                entries[i].updated_at = *f.file_mtime_ms;
        }
        // The scan's cut is set by the sessions its limit counted: the
        // subagents kept beside them may be far older and never set it.
        if (scan_limit && (*scan)->newest_left_out) claude_cuts.push_back(*(*scan)->newest_left_out);
        statuses.push_back(claude_source_status(*scan, scan_limit, std::move(further)));
      }
    }

    // Gemini: chat files under the Gemini home.
    {
      const auto& listed = *in.gemini;
      if (!listed) {
        keepable = false;
        sc_warn_unavailable("gemini", w.id, listed.error());
        out->source_errors.emplace("gemini", listed.error());
        partial.emplace_back("gemini-history-unavailable");
        statuses.push_back(catalog::degraded_source_status("gemini", "gemini-history-unavailable"));
      } else {
        auto rows = sc_gemini_catalog_entries(w, **listed, md, out->metadata);
        statuses.push_back(catalog::listed_source_status("gemini", rows.size(), scan_limit));
        if (scan_limit && rows.size() >= *scan_limit)
          cut_ranges.emplace_back(entries.size(), entries.size() + rows.size());
        for (auto& e : rows) entries.push_back(std::move(e));
      }
    }

    // Further engines, when their areas provide a source. One that is
    // switched off has nothing to list.
    for (size_t k = 0; k < sources.size(); ++k) {
      const auto& source = sources[k];
      if (!in.further[k]) {
        statuses.push_back(catalog::listed_source_status(source.engine, 0, scan_limit));
        continue;
      }
      const auto& listed = *in.further[k];
      if (!listed && source.absent && source.absent(listed.error())) {
        // The command line is not there (or switched off): nothing to list.
        statuses.push_back(catalog::listed_source_status(source.engine, 0, scan_limit));
        continue;
      }
      if (!listed) {
        keepable = false;
        sc_warn_unavailable(source.engine, w.id, listed.error());
        out->source_errors.emplace(source.engine, listed.error());
        partial.push_back(source.unavailable_code);
        statuses.push_back(catalog::degraded_source_status(source.engine, source.unavailable_code));
        continue;
      }
      auto status = catalog::listed_source_status(source.engine, listed->entries.size(), scan_limit);
      if (listed->cut) {
        // Only the scan limit's cut is made good by a wider window; this one is not.
        status.completeness = catalog::WorkspaceSessionSourceCompleteness::Partial;
        status.reason = source.engine + "-session-list-cut";
        partial.push_back(*status.reason);
      }
      statuses.push_back(std::move(status));
      for (const auto& e : listed->entries) entries.push_back(e);
    }
  }

  // A time taken from a file's state here is not one the sources vouch for.
  for (const auto& e : entries)
    if (e.updated_at <= 0 && e.physical_path) keepable = false;
  sc_fill_missing_times(entries, 0);
  out->cut_times = sc_cut_times(entries, cut_ranges);
  out->cut_times.insert(out->cut_times.end(), claude_cuts.begin(), claude_cuts.end());
  out->source_statuses = catalog::merge_source_statuses(std::move(statuses));
  std::vector<catalog::ScopeWorkspace> scope_ws;
  for (const auto& w : scope) scope_ws.push_back({w.id, w.name});
  catalog::reconcile_missing_sessions(entries, scope_ws, out->metadata, out->source_statuses,
                                     scan_limit ? &out->cut_times : nullptr);
  catalog::dedupe_and_count_children(entries);
  entries.shrink_to_fit();  // kept with the listing: no room for the repeats dropped
  out->entries = std::move(entries);
  std::vector<std::string> distinct;
  for (auto& p : partial) {
    std::string t(trim_white_space(p));
    if (!t.empty() && std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  }
  out->partial_sources = std::move(distinct);
  return out;
  };
  SharedCatalogProjection shared = co_await run_blocking(std::move(build));
  // The listing this one replaces is freed on the blocking pool, not on the
  // way to the reply.
  auto old = std::make_shared<std::vector<ScKeptListing>>();
  if (auto it = kept.find(memo_key); it != kept.end()) {
    old->push_back(std::move(it->second));
    kept.erase(it);
  }
  {
    // Of the workspace's other windows, only the latest stays.
    auto newest = kept.end();
    for (auto it = kept.lower_bound(memo_family); it != kept.end() && it->first.starts_with(memo_family); ++it)
      if (newest == kept.end() || it->second.kept_order > newest->second.kept_order) newest = it;
    for (auto it = kept.lower_bound(memo_family); it != kept.end() && it->first.starts_with(memo_family);) {
      if (it == newest) {
        ++it;
        continue;
      }
      old->push_back(std::move(it->second));
      it = kept.erase(it);
    }
  }
  post_blocking([old = std::move(old)]() mutable { old.reset(); });
  // The scans behind a fresh listing freed what they read.
  note_memory_to_return();
  if (keepable) {
    static uint64_t kept_count = 0;
    if (kept.size() >= 64) {
      // Bounded: the listing kept longest ago makes room (never all of them).
      auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.second.kept_order < b.second.kept_order;
      });
      auto gone = std::make_shared<ScKeptListing>(std::move(oldest->second));
      kept.erase(oldest);
      post_blocking([gone = std::move(gone)]() mutable { gone.reset(); });
    }
    // One copy of the workspace map serves every kept listing while it stays the same.
    std::shared_ptr<const workspaces::WorkspaceMap> map;
    for (const auto& [_, other] : kept)
      if (*other.map == map_copy) {
        map = other.map;
        break;
      }
    if (!map) map = std::make_shared<const workspaces::WorkspaceMap>(std::move(map_copy));
    std::vector<ScInputsMark> marks;
    marks.reserve(inputs.size());
    for (const auto& in : inputs) marks.push_back(sc_mark_inputs(in));
    kept.emplace(memo_key, ScKeptListing{std::move(scope), std::move(map), std::move(metadata), std::move(marks),
                                         shared, ++kept_count});
  }
  // The sources' answers stay with the sources' own memories; this listing's
  // hold on them ends on the blocking pool, not on the way to the reply.
  auto held = std::make_shared<std::vector<ScWorkspaceInputs>>(std::move(inputs));
  post_blocking([held = std::move(held)]() mutable { held.reset(); });
  co_return shared;
}

awaitable<Result<WorkspaceSessionCatalogProjection>> list_workspace_sessions_catalog(
    DaemonState& state, std::optional<uint64_t> scan_limit, std::string workspace_id,
    catalog::WorkspaceSessionAttributionMode mode) {
  auto shared = co_await list_workspace_sessions_catalog_shared(state, scan_limit, std::move(workspace_id), mode);
  if (!shared) co_return std::move(shared).take_error();
  co_return WorkspaceSessionCatalogProjection(**shared);
}

// ---------------------------------------------------------------- global listing

namespace {

// The partial source of a global listing that left out a workspace whose
// catalog metadata could not be read.
constexpr std::string_view kCatalogMetadataUnavailable = "archive-metadata-unavailable";

bool sc_assigned(const WorkspaceSessionCatalogEntry& e) { return e.workspace_id != kGlobalUnassignedWorkspaceId; }

// The global listing's entries, one per engine and session id, in the order
// each key was first met: an assigned entry wins over an unassigned one, else
// the newer one, else the first. The entries come in runs, one per source
// answer (a segment: the Codex scan, each workspace's Claude scan, each
// workspace's Gemini listing); each entry is met at a place (its segment, its
// index in it). What the merge decided is kept with the listing, so that a
// change of one segment updates the listing without building the others:
// where each key is, where its entry and the key were first met, and the
// entries that lost to another of their key (rarely any).
std::string sc_global_key(const WorkspaceSessionCatalogEntry& e) { return e.engine + "::" + e.session_id; }

uint64_t sc_place(size_t segment, size_t index) { return (static_cast<uint64_t>(segment) << 32) | index; }
uint32_t sc_segment_of(uint64_t place) { return static_cast<uint32_t>(place >> 32); }

// Whether `e`, met at `at`, wins over `p`, met at `p_at`.
bool sc_wins(const WorkspaceSessionCatalogEntry& e, uint64_t at, const WorkspaceSessionCatalogEntry& p, uint64_t p_at) {
  if (sc_assigned(p) != sc_assigned(e)) return sc_assigned(e);
  if (e.updated_at != p.updated_at) return e.updated_at > p.updated_at;
  return at < p_at;
}

struct GlobalMerge {
  std::unordered_map<std::string, size_t> at;  // key -> its entry's position
  std::vector<uint64_t> met;    // by position: where the entry was met
  std::vector<uint64_t> first;  // by position: where its key was first met
  struct Loser {
    std::string key;
    uint64_t met = 0;
    WorkspaceSessionCatalogEntry entry;
  };
  std::vector<Loser> losers;
  bool usable = true;  // false: the listing was cut after the merge, and a change builds it whole

  void insert(std::vector<WorkspaceSessionCatalogEntry>& entries, WorkspaceSessionCatalogEntry e, uint64_t place) {
    std::string key = sc_global_key(e);
    auto [it, fresh] = at.try_emplace(key, entries.size());
    if (fresh) {
      entries.push_back(std::move(e));
      met.push_back(place);
      first.push_back(place);
      return;
    }
    const size_t p = it->second;
    if (sc_wins(e, place, entries[p], met[p])) {
      losers.push_back(Loser{std::move(key), met[p], std::move(entries[p])});
      entries[p] = std::move(e);
      met[p] = place;
    } else {
      losers.push_back(Loser{std::move(key), place, std::move(e)});
    }
  }
};

WorkspaceSessionCatalogEntry build_unassigned_codex_entry(const local_codex::LocalCodexSession& record,
                                                          const workspaces::WorkspaceMap& map,
                                                          const catalog::CatalogMetadataMap& metadata) {
  static const catalog::WorkspaceSessionCatalogMetadata empty;
  auto e = local_codex::local_codex_session_entry(std::string(kGlobalUnassignedWorkspaceId), std::nullopt, empty, record);
  e.matched_workspace_id.reset();
  e.matched_workspace_label.reset();
  e = ch::apply_claude_attribution(std::move(e), ch::decide_session_attribution(map, e));
  if (e.matched_workspace_id) {
    if (auto w = map.find(*e.matched_workspace_id); w != map.end()) {
      e.workspace_id = w->second.id;
      e.workspace_label = w->second.name;
      if (auto m = metadata.find(w->second.id); m != metadata.end())
        for (const auto& k : catalog::catalog_entry_session_keys(e))
          if (auto a = m->second.archived_at_by_session_id.find(k); a != m->second.archived_at_by_session_id.end()) {
            e.archived_at = a->second;
            break;
          }
    }
  }
  e.exists_on_disk = true;
  e.inconsistency_code.reset();
  e.delete_mode = std::string(catalog::kDeleteModePhysical);
  local_codex::fill_codex_provider_binding(e);
  return e;
}

}  // namespace

namespace {

// What the sources of the global listing answered: the shared answers their
// own memories keep while nothing they read changed.
struct GlobalSources {
  workspaces::WorkspaceMap map;
  catalog::CatalogMetadataMap metadata;
  std::set<std::string> unreadable;
  std::vector<std::string> partial;
  local_codex::SharedCodexSessions codex;  // none when Codex is not listed
  workspaces::WorkspaceMap codex_map;      // the map and metadata the Codex entries are attributed with
  catalog::CatalogMetadataMap codex_metadata;
  std::vector<std::pair<std::string, SharedClaudeScan>> claude;  // by workspace id
  std::vector<std::pair<std::string, gemini::SharedGeminiSummaries>> gemini;
  bool keepable = true;  // every source answered
};

// A global listing built whole, with the answers it was built from, handed
// out again while every source answers the same (runtime thread only).
struct ScKeptGlobal {
  workspaces::WorkspaceMap map, codex_map;
  catalog::CatalogMetadataMap metadata, codex_metadata;
  std::set<std::string> unreadable;
  std::vector<std::string> partial;
  bool had_codex = false;
  std::weak_ptr<const void> codex;
  std::vector<std::pair<std::string, std::weak_ptr<const void>>> claude, gemini;
  std::shared_ptr<GlobalSessionListing> listing;  // handed out as it is (read only)
  GlobalMerge merge;
};

std::map<std::string, ScKeptGlobal>& sc_kept_globals() {
  static std::map<std::string, ScKeptGlobal> kept;
  return kept;
}

std::atomic<uint64_t> g_global_entries_built{0};

bool sc_same_answer(const std::weak_ptr<const void>& kept, const std::shared_ptr<const void>& now) {
  const std::weak_ptr<const void> w = now;
  return !kept.owner_before(w) && !w.owner_before(kept) && !kept.expired();
}

template <class T>
bool sc_same_answers(const std::vector<std::pair<std::string, std::weak_ptr<const void>>>& kept,
                     const std::vector<std::pair<std::string, T>>& now) {
  if (kept.size() != now.size()) return false;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i].first != now[i].first || !sc_same_answer(kept[i].second, now[i].second)) return false;
  return true;
}

bool sc_kept_global_serves(const ScKeptGlobal& k, const GlobalSources& s) {
  if (k.had_codex != bool(s.codex) || (s.codex && !sc_same_answer(k.codex, s.codex))) return false;
  return k.map == s.map && k.metadata == s.metadata && k.codex_map == s.codex_map &&
         k.codex_metadata == s.codex_metadata && k.unreadable == s.unreadable && k.partial == s.partial &&
         sc_same_answers(k.claude, s.claude) && sc_same_answers(k.gemini, s.gemini);
}

// Every source's whole answer for the global listing. `engine` selects one
// source ("codex", "claude", "gemini").
awaitable<Result<GlobalSources>> sc_global_sources(DaemonState& state, const std::optional<std::string>& engine) {
  GlobalSources out;
  {
    auto map = co_await state.workspaces.lock();
    out.map = *map;
  }
  // A workspace whose metadata cannot be read is left out of the listing
  // (its archive marks are unknown), and the listing says it is partial.
  auto load_all = [&state, &out](const workspaces::WorkspaceMap& map) -> awaitable<catalog::CatalogMetadataMap> {
    std::vector<std::string> ids;
    for (const auto& [id, _] : map) ids.push_back(id);
    auto job = [path = state.workspaces_path, ids] {
      std::pair<catalog::CatalogMetadataMap, std::vector<std::string>> loaded;
      for (const auto& id : ids) {
        auto md = catalog::load_catalog_metadata_for_workspace(path, id);
        if (md) loaded.first.insert_or_assign(id, std::move(*md));
        else loaded.second.push_back(id);
      }
      return loaded;
    };
    auto [loaded, failed] = co_await run_blocking(std::move(job));
    for (auto& id : failed) out.unreadable.insert(std::move(id));
    co_return std::move(loaded);
  };
  out.metadata = co_await load_all(out.map);

  // Codex entries first: they come before the others of their key.
  if (!engine || *engine == "codex") {
    auto roots = local_codex::collect_codex_session_roots(out.map, std::nullopt);
    if (log::enabled(log::Level::Warn))
      for (const auto& text : roots.diagnostics)
        log::warn(log::kTargetLocalUsage, "[local_usage.codex] provider home source degraded for global scan: " + text);
    // The whole scan is kept while no folder it read changed: a later page
    // takes it from memory without a look at any rollout.
    auto job = [roots = std::move(roots.roots)]() {
      return local_codex::scan_codex_session_files_shared(std::nullopt, roots);
    };
    try {
      auto scanned = co_await with_timeout(run_blocking(std::move(job)), std::chrono::seconds(60));
      if (!scanned) co_return err(std::string("global codex session scan timed out"));
      out.codex = std::move(*scanned);
    } catch (const std::exception& e) {
      co_return err(std::string("global codex session scan failed: ") + e.what());
    }
    {
      auto map = co_await state.workspaces.lock();
      out.codex_map = *map;
    }
    out.codex_metadata = co_await load_all(out.codex_map);
  }

  if (!engine || *engine == "claude") {
    const auto claude_config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
    std::optional<std::string_view> configured;
    if (claude_config && claude_config->home_dir) configured = *claude_config->home_dir;
    auto home = ch::resolve_claude_home(configured);
    std::optional<fs::path> cache_dir;
    if (state.workspaces_path.has_parent_path())
      cache_dir = state.workspaces_path.parent_path() / "session-management" / "source-fact-cache" / "claude";
    for (const auto& [id, w] : out.map) {
      Result<SharedClaudeScan> scan = err(std::string("Cannot determine Claude home directory"));
      if (home) {
        ClaudeScanArgs args;
        args.projects = *home / "projects";
        args.scope = ch::match_transcript_to_workspace(w);
        args.workspace = fs::path(w.path);
        args.cache_dir = cache_dir;
        args.limit = sc_claude_scan_limit(std::nullopt);
        scan = co_await sc_shared_claude_scan(std::move(args));
      }
      if (!scan) {
        if (log::enabled(log::Level::Warn))
          log::warn(log::kTargetSessionManagement,
                    "[session_management.list_global_codex_sessions] claude history unavailable for workspace " + id +
                        ": " + scan.error());
        out.partial.emplace_back("claude-history-unavailable");
        out.keepable = false;
        continue;
      }
      out.claude.emplace_back(id, std::move(*scan));
    }
  }
  if (!engine || *engine == "gemini") {
    for (const auto& [id, w] : out.map) {
      auto listed = co_await sc_gemini_summaries(state, w, std::nullopt);
      if (!listed) {
        if (log::enabled(log::Level::Warn))
          log::warn(log::kTargetSessionManagement,
                    "[session_management.list_global_codex_sessions] gemini history unavailable for workspace " + id +
                        ": " + listed.error());
        out.partial.emplace_back("gemini-history-unavailable");
        out.keepable = false;
        continue;
      }
      out.gemini.emplace_back(id, std::move(*listed));
    }
  }
  co_return out;
}

const catalog::WorkspaceSessionCatalogMetadata& sc_metadata_of(const GlobalSources& s, const std::string& id) {
  static const catalog::WorkspaceSessionCatalogMetadata empty_md;
  auto mit = s.metadata.find(id);
  return mit == s.metadata.end() ? empty_md : mit->second;
}

// The entries of one segment of the global listing: 0 the Codex scan (when
// listed), then each workspace's Claude scan, then each workspace's Gemini
// listing, in the order of the sources' answers.
size_t sc_segment_count(const GlobalSources& s) { return 1 + s.claude.size() + s.gemini.size(); }

std::vector<WorkspaceSessionCatalogEntry> sc_segment_entries(const GlobalSources& s, size_t segment) {
  std::vector<WorkspaceSessionCatalogEntry> out;
  if (segment == 0) {
    if (!s.codex) return out;
    out.reserve(s.codex->size());
    for (const auto& r : *s.codex) out.push_back(build_unassigned_codex_entry(r, s.codex_map, s.codex_metadata));
    return out;
  }
  if (segment <= s.claude.size()) {
    const auto& [id, scan] = s.claude[segment - 1];
    const auto& w = s.map.at(id);
    ch::ClaudeListingContext ctx;
    ctx.workspace_id = id;
    ctx.workspace_label = w.name;
    ctx.metadata = &sc_metadata_of(s, id);
    out.reserve(scan->facts.size());
    for (const auto& fact : scan->facts) {
      auto e = ch::claude_fact_base_entry(ctx, fact);
      e = local_codex::attribute_claude_project_entry(std::move(e), s.map, s.metadata);
      e = local_codex::apply_catalog_metadata_to_entry(std::move(e), s.metadata);
      if (e.updated_at <= 0 && fact.file_mtime_ms) e.updated_at = *fact.file_mtime_ms;
      out.push_back(std::move(e));
    }
    return out;
  }
  const auto& [id, listed] = s.gemini[segment - 1 - s.claude.size()];
  return sc_gemini_catalog_entries(s.map.at(id), *listed, sc_metadata_of(s, id), s.metadata);
}

// The global listing built from its sources' answers, with what its merge decided.
awaitable<GlobalSessionListing> sc_build_global_listing(const GlobalSources& s, bool& keepable, GlobalMerge& merge) {
  std::vector<WorkspaceSessionCatalogEntry> entries;
  size_t more = s.codex ? s.codex->size() : 0;
  for (const auto& [id, scan] : s.claude) more += scan->facts.size();
  for (const auto& [id, listed] : s.gemini) more += listed->size();
  entries.reserve(more);
  merge.at.reserve(more);
  for (size_t segment = 0; segment < sc_segment_count(s); ++segment) {
    auto built = sc_segment_entries(s, segment);
    for (size_t i = 0; i < built.size(); ++i) merge.insert(entries, std::move(built[i]), sc_place(segment, i));
  }
  GlobalSessionListing out;
  out.entries = std::move(entries);
  if (!s.unreadable.empty()) {
    std::erase_if(out.entries, [&](const WorkspaceSessionCatalogEntry& e) { return s.unreadable.count(e.workspace_id) > 0; });
    merge.usable = false;
  }
  g_global_entries_built += out.entries.size();
  // A time taken from a file's state here is not one the sources vouch for.
  for (const auto& e : out.entries)
    if (e.updated_at <= 0 && e.physical_path) keepable = false;
  co_await sc_fill_missing_times_blocking(out.entries);
  std::vector<std::string> partial = s.partial;
  if (!s.unreadable.empty()) partial.emplace_back(kCatalogMetadataUnavailable);
  for (auto& p : partial)
    if (std::find(out.partial_sources.begin(), out.partial_sources.end(), p) == out.partial_sources.end())
      out.partial_sources.push_back(p);
  co_return out;
}

// Updates `entries` (a listing built from `merge`) for the segments marked in
// `changed`, whose entries are now `fresh` (by segment): only the keys those
// segments had or have are decided again, and the entries keep the order a
// whole build gives them (by where each key was first met).
void sc_update_global_entries(std::vector<WorkspaceSessionCatalogEntry>& entries, GlobalMerge& merge,
                              const std::vector<char>& changed,
                              std::vector<std::pair<size_t, std::vector<WorkspaceSessionCatalogEntry>>> fresh) {
  struct Candidate {
    uint64_t met = 0;
    WorkspaceSessionCatalogEntry entry;
  };
  struct Decision {
    std::optional<size_t> position;
    std::vector<Candidate> candidates;
  };
  auto is_changed = [&](uint64_t place) { return changed[sc_segment_of(place)] != 0; };
  std::unordered_map<std::string, Decision> keys;
  // What the changed segments had.
  for (size_t p = 0; p < entries.size(); ++p)
    if (is_changed(merge.met[p])) keys[sc_global_key(entries[p])].position = p;
  for (const auto& l : merge.losers)
    if (is_changed(l.met)) keys.try_emplace(l.key);
  // What they have now.
  for (auto& [segment, built] : fresh)
    for (size_t i = 0; i < built.size(); ++i) {
      std::string key = sc_global_key(built[i]);
      auto& d = keys[key];
      if (!d.position)
        if (auto it = merge.at.find(key); it != merge.at.end()) d.position = it->second;
      d.candidates.push_back(Candidate{sc_place(segment, i), std::move(built[i])});
    }
  // The other segments' entries of those keys stay candidates.
  for (auto& [key, d] : keys)
    if (d.position && !is_changed(merge.met[*d.position]))
      d.candidates.push_back(Candidate{merge.met[*d.position], std::move(entries[*d.position])});
  std::vector<GlobalMerge::Loser> losers;
  for (auto& l : merge.losers) {
    if (is_changed(l.met)) continue;
    if (auto it = keys.find(l.key); it != keys.end())
      it->second.candidates.push_back(Candidate{l.met, std::move(l.entry)});
    else
      losers.push_back(std::move(l));
  }
  bool reorder = false;
  std::vector<char> gone(entries.size(), 0);
  for (auto& [key, d] : keys) {
    if (d.candidates.empty()) {
      if (d.position) gone[*d.position] = 1;
      reorder = reorder || d.position.has_value();
      continue;
    }
    size_t best = 0;
    uint64_t first = d.candidates[0].met;
    for (size_t i = 1; i < d.candidates.size(); ++i) {
      first = std::min(first, d.candidates[i].met);
      if (sc_wins(d.candidates[i].entry, d.candidates[i].met, d.candidates[best].entry, d.candidates[best].met))
        best = i;
    }
    for (size_t i = 0; i < d.candidates.size(); ++i)
      if (i != best) losers.push_back(GlobalMerge::Loser{key, d.candidates[i].met, std::move(d.candidates[i].entry)});
    if (d.position) {
      const size_t p = *d.position;
      entries[p] = std::move(d.candidates[best].entry);
      merge.met[p] = d.candidates[best].met;
      if (merge.first[p] != first) reorder = true;
      merge.first[p] = first;
    } else {
      merge.at.emplace(key, entries.size());
      entries.push_back(std::move(d.candidates[best].entry));
      merge.met.push_back(d.candidates[best].met);
      merge.first.push_back(first);
      gone.push_back(0);
      reorder = true;
    }
  }
  merge.losers = std::move(losers);
  if (!reorder) return;
  // Keys came or went, or a key is now first met elsewhere: the entries are
  // put back in the order of where their keys were first met.
  std::vector<size_t> order;
  order.reserve(entries.size());
  for (size_t p = 0; p < entries.size(); ++p)
    if (!gone[p]) order.push_back(p);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return merge.first[a] < merge.first[b]; });
  std::vector<WorkspaceSessionCatalogEntry> sorted;
  std::vector<uint64_t> met, first;
  sorted.reserve(order.size());
  met.reserve(order.size());
  first.reserve(order.size());
  merge.at.clear();
  for (size_t p : order) {
    merge.at.emplace(sc_global_key(entries[p]), sorted.size());
    sorted.push_back(std::move(entries[p]));
    met.push_back(merge.met[p]);
    first.push_back(merge.first[p]);
  }
  entries = std::move(sorted);
  merge.met = std::move(met);
  merge.first = std::move(first);
}

// Updates the kept listing `k` for sources that answer as before but in some
// segments: only those segments' entries are built. False when that cannot
// give what a whole build gives (the workspaces, their metadata or the
// listing's partial sources changed, a workspace's metadata could not be
// read, or an entry takes its time from its file): then the listing is built whole.
bool sc_update_kept_global(ScKeptGlobal& k, const GlobalSources& s) {
  if (!s.keepable || !k.merge.usable || !s.unreadable.empty() || !k.unreadable.empty() ||
      k.had_codex != bool(s.codex) || k.partial != s.partial || k.claude.size() != s.claude.size() ||
      k.gemini.size() != s.gemini.size())
    return false;
  for (size_t i = 0; i < k.claude.size(); ++i)
    if (k.claude[i].first != s.claude[i].first) return false;
  for (size_t i = 0; i < k.gemini.size(); ++i)
    if (k.gemini[i].first != s.gemini[i].first) return false;
  if (k.map != s.map || k.metadata != s.metadata || k.codex_map != s.codex_map || k.codex_metadata != s.codex_metadata)
    return false;
  std::vector<char> changed(sc_segment_count(s), 0);
  changed[0] = s.codex && !sc_same_answer(k.codex, s.codex);
  for (size_t i = 0; i < s.claude.size(); ++i) changed[1 + i] = !sc_same_answer(k.claude[i].second, s.claude[i].second);
  for (size_t i = 0; i < s.gemini.size(); ++i)
    changed[1 + s.claude.size() + i] = !sc_same_answer(k.gemini[i].second, s.gemini[i].second);
  // The entries are taken from the kept listing when nothing else holds it
  // (no copy), else copied: a listing handed out stays as it was.
  std::vector<WorkspaceSessionCatalogEntry> entries;
  if (k.listing.use_count() == 1)
    entries = std::move(k.listing->entries);
  else
    entries = k.listing->entries;
  // One changed segment at a time: only its new entries are held beside the
  // listing (after a change that gave every workspace's scan a new answer,
  // not the entries of all of them at once). Each key is decided again from
  // every entry of it, so the order of the segments makes no difference.
  std::vector<char> one(changed.size(), 0);
  for (size_t segment = 0; segment < changed.size(); ++segment) {
    if (!changed[segment]) continue;
    auto built = sc_segment_entries(s, segment);
    // A time taken from a file's state is not one the sources vouch for:
    // built whole (the caller lets this listing go).
    for (const auto& e : built)
      if (e.updated_at <= 0 && e.physical_path) return false;
    g_global_entries_built += built.size();
    std::vector<std::pair<size_t, std::vector<WorkspaceSessionCatalogEntry>>> fresh;
    fresh.emplace_back(segment, std::move(built));
    one[segment] = 1;
    sc_update_global_entries(entries, k.merge, one, std::move(fresh));
    one[segment] = 0;
  }
  auto listing = std::make_shared<GlobalSessionListing>();
  listing->entries = std::move(entries);
  listing->partial_sources = k.listing->partial_sources;
  k.listing = std::move(listing);
  k.codex = s.codex;
  for (size_t i = 0; i < s.claude.size(); ++i) k.claude[i].second = s.claude[i].second;
  for (size_t i = 0; i < s.gemini.size(); ++i) k.gemini[i].second = s.gemini[i].second;
  return true;
}

}  // namespace

awaitable<Result<SharedGlobalListing>> list_global_sessions_shared(DaemonState& state,
                                                                   std::optional<std::string> engine) {
  auto sources = co_await sc_global_sources(state, engine);
  if (!sources) co_return std::move(sources).take_error();
  // One daemon has one data folder; the folder tells apart the states of a
  // process that has several (benchmarks, tests).
  const std::string key = state.workspaces_path.native() + "\n" + (engine ? "=" + *engine : std::string("*"));
  auto& kept = sc_kept_globals();
  if (auto it = kept.find(key); it != kept.end()) {
    if (sc_kept_global_serves(it->second, *sources)) co_return it->second.listing;
    // What changed in one segment (a transcript, a chat, the rollouts)
    // updates the kept listing in place of a whole build.
    if (sc_update_kept_global(it->second, *sources)) {
      auto held = std::make_shared<GlobalSources>(std::move(*sources));
      post_blocking([held = std::move(held)]() mutable { held.reset(); });
      co_return it->second.listing;
    }
    // The listing this one replaces goes before the new one is built: the
    // two are never held at once.
    kept.erase(it);
  }
  bool keepable = sources->keepable;
  GlobalMerge merge;
  auto listing = std::make_shared<GlobalSessionListing>(co_await sc_build_global_listing(*sources, keepable, merge));
  note_memory_to_return();
  if (keepable) {
    // Bounded: one listing per data folder and engine selection; the few a
    // daemon makes (all engines, and one engine for related sessions).
    if (kept.size() >= 8) kept.erase(kept.begin());
    ScKeptGlobal k;
    auto& s = *sources;
    k.map = std::move(s.map);
    k.codex_map = std::move(s.codex_map);
    k.metadata = std::move(s.metadata);
    k.codex_metadata = std::move(s.codex_metadata);
    k.unreadable = std::move(s.unreadable);
    k.partial = std::move(s.partial);
    k.had_codex = bool(s.codex);
    k.codex = s.codex;
    for (const auto& [id, scan] : s.claude) k.claude.emplace_back(id, scan);
    for (const auto& [id, listed] : s.gemini) k.gemini.emplace_back(id, listed);
    k.listing = listing;
    k.merge = std::move(merge);
    kept.emplace(key, std::move(k));
  }
  // This listing's hold on the sources' answers ends on the blocking pool.
  auto held = std::make_shared<GlobalSources>(std::move(*sources));
  post_blocking([held = std::move(held)]() mutable { held.reset(); });
  co_return listing;
}

awaitable<Result<GlobalSessionListing>> list_global_codex_sessions(DaemonState& state,
                                                                  std::optional<std::string> engine) {
  auto shared = co_await list_global_sessions_shared(state, std::move(engine));
  if (!shared) co_return std::move(shared).take_error();
  co_return GlobalSessionListing(**shared);
}

uint64_t global_catalog_entries_built() { return g_global_entries_built.load(); }

void forget_kept_global_listings() { sc_kept_globals().clear(); }

namespace {

// The orders of the latest queries paged through the kept global listings:
// the pages of a walk are cut from one order (runtime thread only).
struct ScGlobalOrder {
  std::weak_ptr<const GlobalSessionListing> listing;
  std::string query;  // its fingerprint
  std::shared_ptr<const catalog::CatalogOrder> order;
};

std::vector<ScGlobalOrder>& sc_global_orders() {
  static std::vector<ScGlobalOrder> orders;
  return orders;
}

// The order of `query` over `listing`, made once while the listing is kept.
std::shared_ptr<const catalog::CatalogOrder> sc_global_order(const SharedGlobalListing& listing,
                                                            const catalog::WorkspaceSessionCatalogQuery& query) {
  auto& orders = sc_global_orders();
  // An order of a listing no longer handed out is of no use.
  std::erase_if(orders, [](const ScGlobalOrder& o) { return o.listing.expired(); });
  const std::string fingerprint = catalog::catalog_query_fingerprint(query);
  for (auto it = orders.begin(); it != orders.end(); ++it)
    if (it->listing.lock() == listing && it->query == fingerprint) {
      ScGlobalOrder found = std::move(*it);
      orders.erase(it);
      orders.push_back(std::move(found));
      return orders.back().order;
    }
  auto order = std::make_shared<const catalog::CatalogOrder>(catalog::order_catalog_entries(listing->entries, query));
  // Bounded: the order used longest ago makes room.
  if (orders.size() >= 8) orders.erase(orders.begin());
  orders.push_back({listing, fingerprint, order});
  return order;
}

}  // namespace

awaitable<Result<catalog::WorkspaceSessionCatalogPage>> list_global_sessions_page(
    DaemonState& state, const catalog::WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor,
    std::optional<uint32_t> limit) {
  auto listing = co_await list_global_sessions_shared(state, std::nullopt);
  if (!listing) co_return std::move(listing).take_error();
  const auto order = sc_global_order(*listing, query);
  co_return catalog::assemble_ordered_session_catalog(*order, query, cursor, limit,
                                                      catalog::join_partial_sources((*listing)->partial_sources), {});
}

// ---------------------------------------------------------------- related sessions

namespace {

std::optional<ch::SessionAttribution> related_session_filter(const WorkspaceSessionCatalogEntry& e,
                                                             const workspaces::WorkspaceMap& map,
                                                             const workspaces::WorkspaceEntry& project) {
  auto relation = [&](ch::SessionAttributionConfidence c, ch::SessionAttributionReason r) {
    ch::SessionAttribution a;
    a.matched_workspace_id = project.id;
    a.matched_workspace_label = project.name;
    a.status = ch::SessionAttributionStatus::InferredRelated;
    a.confidence = c;
    a.reason = r;
    return a;
  };
  if (auto w = map.find(e.workspace_id); w != map.end() && ch::same_worktree_family(w->second, project))
    return relation(ch::SessionAttributionConfidence::High, ch::SessionAttributionReason::SharedWorktreeFamily);
  if (!e.cwd) return std::nullopt;
  if (project.kind == workspaces::WorkspaceKind::Worktree && project.parent_id) {
    if (auto p = map.find(*project.parent_id); p != map.end() && path_is_same_or_under(*e.cwd, p->second.path)) {
      size_t children = 0;
      for (const auto& [_, w] : map)
        if (w.parent_id && *w.parent_id == p->second.id) ++children;
      if (children <= 1)
        return relation(ch::SessionAttributionConfidence::Medium, ch::SessionAttributionReason::ParentScope);
    }
  }
  if (project.settings.git_root && path_is_same_or_under(*e.cwd, *project.settings.git_root)) {
    auto family = [](const workspaces::WorkspaceEntry& w) {
      return w.kind == workspaces::WorkspaceKind::Worktree && w.parent_id ? *w.parent_id : w.id;
    };
    std::set<std::string> families;
    for (const auto& [_, w] : map)
      if (w.settings.git_root && path_is_same_or_under(*e.cwd, *w.settings.git_root)) families.insert(family(w));
    if (families.size() == 1 && *families.begin() == family(project))
      return relation(ch::SessionAttributionConfidence::Medium, ch::SessionAttributionReason::SharedGitRoot);
  }
  return std::nullopt;
}

}  // namespace

awaitable<Result<catalog::WorkspaceSessionCatalogPage>> list_project_related_sessions_core(
    DaemonState& state, std::string workspace_id, catalog::WorkspaceSessionCatalogQuery query,
    std::optional<std::string> cursor, std::optional<uint32_t> limit) {
  auto id = catalog::require_workspace_id(workspace_id);
  if (!id) co_return std::move(id).take_error();
  workspaces::WorkspaceMap map_copy;
  {
    auto map = co_await state.workspaces.lock();
    map_copy = *map;
  }
  auto pit = map_copy.find(*id);
  if (pit == map_copy.end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
  const auto project = pit->second;
  auto scope = co_await resolve_workspace_scope(state, *id);
  if (!scope) co_return std::move(scope).take_error();
  std::set<std::string> scope_ids;
  for (const auto& w : *scope) scope_ids.insert(w.id);
  std::optional<std::string> engine;
  if (query.engine) {
    std::string t = ascii_lower(trim_white_space(*query.engine));
    if (!t.empty()) engine = t;
  }
  auto global = co_await list_global_sessions_shared(state, engine);
  if (!global) co_return std::move(global).take_error();
  // The filter walks every session of the global list: on the blocking pool,
  // where only this request waits for it.
  auto page = [listing = std::move(*global), scope_ids = std::move(scope_ids), map_copy = std::move(map_copy),
               project, query = std::move(query), cursor = std::move(cursor), limit] {
    std::vector<WorkspaceSessionCatalogEntry> related;
    for (const auto& e : listing->entries) {
      if (scope_ids.count(e.workspace_id)) continue;
      auto relation = related_session_filter(e, map_copy, project);
      if (!relation) continue;
      related.push_back(ch::apply_claude_attribution(e, *relation));
    }
    return catalog::assemble_session_catalog(related, query, cursor, limit,
                                             catalog::join_partial_sources(listing->partial_sources), {});
  };
  co_return co_await run_blocking(std::move(page));
}

// ---------------------------------------------------------------- deletion

awaitable<Result<std::vector<catalog::WorkspaceSessionMutationResult>>> delete_workspace_sessions_core(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids) {
  using catalog::WorkspaceSessionMutationResult;
  auto id = catalog::require_workspace_id(workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto keys = catalog::validate_session_ids(session_ids);
  if (!keys) co_return std::move(keys).take_error();
  // An empty list still lists the catalog: an unknown workspace is its error.
  auto projection =
      co_await list_workspace_sessions_catalog(state, std::nullopt, *id, catalog::WorkspaceSessionAttributionMode::Related);
  if (!projection) co_return std::move(projection).take_error();
  workspaces::WorkspaceMap map_copy;
  {
    auto map = co_await state.workspaces.lock();
    map_copy = *map;
  }
  std::map<std::string, WorkspaceSessionMutationResult> results;
  std::map<std::string, std::vector<catalog::SessionOwnerResolution>> codex_groups;
  std::vector<catalog::SessionOwnerResolution> others;
  std::vector<catalog::SessionOwnerResolution> cleanup;

  for (const auto& key : *keys) {
    if (catalog::parse_session_key_engine(key).first == catalog::SessionKeyEngine::Shared) {
      results[key] = catalog::failed_session_result(
          key, "UNSUPPORTED", "Shared sessions are not supported in phase-one delete management");
      continue;
    }
    auto owner = catalog::resolve_session_owner_workspace(projection->entries, map_copy, key);
    if (!owner) {
      // A source that could not list says why its session was not found.
      std::string message = catalog::session_ownership_error_message(key, projection->entries);
      std::string engine(catalog::session_key_engine_name(catalog::parse_session_key_engine(key).first));
      if (auto failed = projection->source_errors.find(engine); failed != projection->source_errors.end())
        message = failed->second;
      results[key] = catalog::failed_session_result(key, "OWNER_WORKSPACE_UNRESOLVED", std::move(message));
      continue;
    }
    if (!owner->exists_on_disk || owner->delete_mode == std::string("metadata-cleanup")) {
      results[key] = catalog::already_missing_cleaned(*owner);
      cleanup.push_back(*owner);
      continue;
    }
    if (ascii_lower(owner->engine) == "codex") codex_groups[owner->owner_workspace_id].push_back(*owner);
    else others.push_back(*owner);
  }

  auto judge = [&](const catalog::SessionOwnerResolution& target, const Status& outcome) {
    if (outcome) {
      results[target.session_id] = catalog::deleted_session_result(target);
      cleanup.push_back(target);
    } else if (catalog::is_session_missing_error(outcome.error())) {
      results[target.session_id] = catalog::already_missing_cleaned(target);
      cleanup.push_back(target);
    } else {
      results[target.session_id] = catalog::failed_session_result(target.session_id, "DELETE_FAILED", outcome.error());
    }
  };

  for (const auto& [owner_id, group] : codex_groups) {
    std::vector<std::string> engine_ids;
    for (const auto& t : group) engine_ids.push_back(t.engine_session_id);
    auto deleted = co_await delete_local_codex_session_files(state, owner_id, engine_ids);
    if (!deleted) {
      // This owner's sessions fail; the other groups still run, and what was
      // deleted elsewhere still gets its metadata cleaned.
      for (const auto& t : group)
        results[t.session_id] = catalog::failed_session_result(t.session_id, "DELETE_FAILED", deleted.error());
      continue;
    }
    for (const auto& t : group) {
      const local_codex::CodexSessionDeleteResult* found = nullptr;
      for (const auto& r : *deleted)
        if (r.session_id == t.engine_session_id) {
          found = &r;
          break;
        }
      if (!found) {
        results[t.session_id] =
            catalog::failed_session_result(t.session_id, "DELETE_FAILED", "Missing Codex delete result");
      } else if (found->deleted) {
        judge(t, Status{});
      } else if (found->error && catalog::is_session_missing_error(*found->error)) {
        judge(t, err(*found->error));
      } else {
        results[t.session_id] = catalog::failed_session_result(
            t.session_id, "DELETE_FAILED", found->error.value_or("Failed to delete Codex session"));
      }
    }
  }

  const auto claude_config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  for (const auto& t : others) {
    if (t.engine == "claude") {
      std::optional<std::string_view> configured;
      if (claude_config && claude_config->home_dir) configured = *claude_config->home_dir;
      auto home = ch::resolve_claude_home(configured);
      auto job = [path = t.owner_workspace_path, sid = t.engine_session_id, home] {
        return ch::delete_claude_session_files(path, sid, home);
      };
      Status outcome;
      try {
        outcome = co_await run_blocking(std::move(job));
      } catch (const std::exception&) {
        outcome = err(std::string("Async delete task join error"));
      }
      judge(t, outcome);
    } else if (t.engine == "gemini") {
      const auto config = co_await state.engine_manager->get_engine_config(EngineType::Gemini);
      std::optional<std::string> home;
      if (config && config->home_dir) home = *config->home_dir;
      auto deadline = std::chrono::steady_clock::now() + gemini::gemini_scan_limit();
      auto job = [path = fs::path(t.owner_workspace_path), sid = t.engine_session_id, home, deadline] {
        return gemini::delete_gemini_session_file(path, sid, home, deadline);
      };
      Status outcome;
      try {
        outcome = co_await run_blocking(std::move(job));
      } catch (const std::exception&) {
        outcome = err(std::string("Async delete task join error"));
      }
      judge(t, outcome);
    } else if (t.engine == "opencode") {
      judge(t, co_await delete_opencode_session(state, t.owner_workspace_id, t.engine_session_id));
    } else {
      results[t.session_id] =
          catalog::failed_session_result(t.session_id, "UNSUPPORTED", "Session engine is not supported by delete management");
    }
  }

  for (const auto& t : cleanup)
    if (ascii_lower(t.engine) == "claude")
      co_await state.engine_manager->claude_manager->discard_prewarm_for_session(t.engine_session_id);

  std::map<std::string, std::vector<catalog::SessionOwnerResolution>> cleanup_groups;
  for (const auto& t : cleanup) cleanup_groups[t.owner_workspace_id].push_back(t);
  for (const auto& [owner_id, group] : cleanup_groups) {
    auto job = [path = state.workspaces_path, owner_id, group] {
      return catalog::forget_deleted_sessions_in_store(path, owner_id, group);
    };
    Status st = co_await run_blocking(std::move(job));
    if (!st)
      for (const auto& t : group)
        results[t.session_id] = catalog::session_mutation_failure(t, "DELETE_METADATA_CLEANUP_FAILED",
                                                                  "failed to clean session metadata: " + st.error());
  }

  std::vector<WorkspaceSessionMutationResult> out;
  for (const auto& key : *keys) out.push_back(results[key]);
  co_return out;
}

}  // namespace velto::daemon
