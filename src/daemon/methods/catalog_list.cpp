// The session catalog's listings: the workspace catalog page, its summary,
// the stored archive marks, and the deletion of catalog sessions across
// engines.

#include "catalog/catalog_query.hpp"
#include "catalog/session_keys.hpp"
#include "catalog/session_store.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/commands/opencode_catalog.hpp"
#include "daemon/commands/session_catalog.hpp"
#include "daemon/commands/session_catalog_store.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/hook_slot.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/methods/catalog_list.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "json/writer.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::daemon {

namespace {

using catalog::WorkspaceSessionCatalogQuery;

constexpr std::string_view kArchiveEvidenceTarget =
    "velto_daemon::session_management::session_management_archive_evidence";

std::atomic<uint64_t> g_diagnostics_texts_written{0};

HookSlot& cl_reply_hook() {
  static HookSlot slot;
  return slot;
}
void cl_run_reply_hook() { cl_reply_hook().run(); }

// The diagnostics of a listing as text, written once for every page that
// shows them: a workspace's Claude scan notes each transcript outside its
// scope, thousands of them, the same on every page (whatever its window)
// until the history changes. Kept for the lists written lately, up to a byte
// budget (the latest always), and dropped once nothing else holds their list.
class ClDiagnosticsTexts {
 public:
  using Deferred = catalog::DeferredSourceDiagnostics;
  // The compact text of each of `d`'s shared findings, joined by commas.
  std::shared_ptr<const std::string> shared_text_of(const Deferred& d) {
    auto key = d.shared_key();
    if (!key) return write(d);
    {
      std::lock_guard lk(mu_);
      if (auto found = find_locked(key)) return found;
    }
    auto written = write(d);
    std::lock_guard lk(mu_);
    // Another page of the same listing may have written it meanwhile.
    if (auto found = find_locked(key)) return found;
    slots_.push_front(Slot{std::move(key), written});
    bytes_ += written->size();
    trim_locked();
    return written;
  }

 private:
  struct Slot {
    // Held, so that its list is not changed in place while the text is kept.
    std::shared_ptr<const void> key;
    std::shared_ptr<const std::string> text;
  };
  static constexpr size_t kBudgetBytes = 16u << 20;

  static std::shared_ptr<const std::string> write(const Deferred& d) {
    auto text = std::make_shared<std::string>();
    d.each_shared([&text](const catalog::WorkspaceSessionSourceDiagnostic& one) {
      if (!text->empty()) *text += ',';
      json::dump_compact_to(*text, json::to_value(one));
    });
    // Kept: no room past its end (the text grew by doubling).
    text->shrink_to_fit();
    ++g_diagnostics_texts_written;
    return text;
  }
  std::shared_ptr<const std::string> find_locked(const std::shared_ptr<const void>& key) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->key != key) continue;
      slots_.splice(slots_.begin(), slots_, it);
      return it->text;
    }
    return nullptr;
  }
  void drop_locked(std::list<Slot>::iterator it) {
    bytes_ -= it->text->size();
    slots_.erase(it);
  }
  // The texts of lists no listing holds any more, then the ones used longest
  // ago past the budget; the latest stays whatever its size.
  void trim_locked() {
    for (auto it = std::next(slots_.begin()); it != slots_.end();) {
      auto next = std::next(it);
      if (it->key.use_count() == 1) drop_locked(it);
      it = next;
    }
    while (slots_.size() > 1 && bytes_ > kBudgetBytes) drop_locked(std::prev(slots_.end()));
  }

  std::mutex mu_;
  std::list<Slot> slots_;  // the latest first
  size_t bytes_ = 0;
};

ClDiagnosticsTexts& cl_diagnostics_texts() {
  static ClDiagnosticsTexts texts;
  return texts;
}

// A reply that holds source statuses. A status's diagnostics are written as
// text (the deferred ones first, from the kept text of their listing), not
// built into the reply's value tree with the rest: the same bytes, without
// about a kilobyte of tree per diagnostic. Runs on the blocking pool.
template <class R>
MethodResult cl_statuses_result(R record) {
  struct Taken {
    std::vector<std::shared_ptr<const catalog::DeferredSourceDiagnostics>> deferred;
    std::vector<catalog::WorkspaceSessionSourceDiagnostic> written;
  };
  std::vector<Taken> taken;
  taken.reserve(record.source_statuses.size());
  for (auto& s : record.source_statuses)
    taken.push_back({std::exchange(s.deferred_diagnostics, {}), std::exchange(s.diagnostics, {})});
  auto value = record_result(record);
  if (!value) return value;
  auto statuses = value->find("sourceStatuses");
  if (statuses == value->end()) return value;
  try {
    for (size_t i = 0; i < taken.size(); ++i) {
      std::vector<std::shared_ptr<const std::string>> shared;
      size_t size = 2;
      for (const auto& d : taken[i].deferred) {
        shared.push_back(cl_diagnostics_texts().shared_text_of(*d));
        size += shared.back()->size() + 1;
      }
      std::string text;
      text.reserve(size);
      text += '[';
      auto write = [&text](const catalog::WorkspaceSessionSourceDiagnostic& d) {
        if (text.size() > 1) text += ',';
        json::dump_compact_to(text, json::to_value(d));
      };
      for (size_t k = 0; k < taken[i].deferred.size(); ++k) {
        if (!shared[k]->empty()) {
          if (text.size() > 1) text += ',';
          text += *shared[k];
        }
        taken[i].deferred[k]->each_own(write);
      }
      for (auto& d : taken[i].written) {
        write(d);
        d = {};
      }
      if (text.size() == 1) continue;
      text += ']';
      (*statuses)[i]["diagnostics"] = json::written_value(std::move(text));
    }
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return value;
}

// Assembles a catalog reply on the blocking pool: the filtering, ordering and
// text of a page grow with the whole history, and only the connection that
// asked waits for them. `assemble` returns the reply.
template <class F>
awaitable<MethodResult> cl_reply_on_pool(F assemble) {
  auto job = [assemble = std::move(assemble)]() mutable -> MethodResult {
    cl_run_reply_hook();
    return assemble();
  };
  co_return co_await run_blocking(std::move(job));
}

Result<WorkspaceSessionCatalogQuery> cl_query_param(const Json& params) {
  auto value = optional_value_param(params, "query");
  if (!value || value->is_null()) return WorkspaceSessionCatalogQuery{};
  auto q = catalog::decode_catalog_query(*value);
  if (!q) return err("invalid `query`: " + q.error());
  return q;
}

awaitable<Result<std::string>> cl_workspace_id(const Json& params) {
  auto raw = required_string_param(params, "workspaceId");
  if (!raw) co_return std::move(raw).take_error();
  co_return catalog::require_workspace_id(*raw);
}

// `workspaceId` and `query`, read in that order before the id is checked.
struct ClScope {
  std::string workspace_id;
  WorkspaceSessionCatalogQuery query;
};
Result<ClScope> cl_scope_params(const Json& params) {
  auto raw = required_string_param(params, "workspaceId");
  if (!raw) return std::move(raw).take_error();
  auto query = cl_query_param(params);
  if (!query) return std::move(query).take_error();
  return ClScope{std::move(*raw), std::move(*query)};
}

catalog::WorkspaceSessionAttributionMode cl_mode(const WorkspaceSessionCatalogQuery& q) {
  return q.session_attribution_mode.value_or(catalog::WorkspaceSessionAttributionMode::Related);
}

awaitable<MethodResult> list_workspace_sessions_method(DaemonState& state, const Json& params) {
  auto scope = cl_scope_params(params);
  if (!scope) co_return std::move(scope).take_error();
  auto* query = &scope->query;
  auto cursor = optional_string_param(params, "cursor");
  auto limit = optional_u32_param(params, "limit");
  auto id = catalog::require_workspace_id(scope->workspace_id);
  if (!id) co_return std::move(id).take_error();
  // Sources are read up to the window the page needs; when one of them was
  // cut short of it (sessions moved ahead of the cursor, or hidden by the
  // filter), the listing is read again with a wider window.
  auto window = catalog::catalog_fetch_window(*query, cursor, limit);
  for (;;) {
    auto shared = co_await list_workspace_sessions_catalog_shared(state, window, *id, cl_mode(*query));
    if (!shared) co_return std::move(shared).take_error();
    // None when the window falls short of the page.
    auto page = [projection = std::move(*shared), query = *query, cursor, limit,
                 check = window.has_value()]() -> std::optional<MethodResult> {
      if (check && !catalog::catalog_window_covers_page(projection->entries, query, cursor, limit,
                                                        projection->cut_times))
        return std::nullopt;
      cl_run_reply_hook();
      return cl_statuses_result(
          catalog::assemble_session_catalog(projection->entries, query, cursor, limit,
                                            catalog::join_partial_sources(projection->partial_sources),
                                            projection->source_statuses, false));
    };
    auto answer = co_await run_blocking(std::move(page));
    if (answer) co_return std::move(*answer);
    window = catalog::widen_catalog_window(window);
  }
}

awaitable<MethodResult> get_workspace_session_projection_summary_method(DaemonState& state, const Json& params) {
  auto scope = cl_scope_params(params);
  if (!scope) co_return std::move(scope).take_error();
  auto id = catalog::require_workspace_id(scope->workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto window = catalog::catalog_fetch_window(scope->query, std::nullopt, 9999u);
  auto shared = co_await list_workspace_sessions_catalog_shared(state, window, *id, cl_mode(scope->query));
  if (!shared) co_return std::move(shared).take_error();
  auto summarize = [projection = std::move(*shared), query = std::move(scope->query)]() -> MethodResult {
    auto lowered = [](const std::optional<std::string>& t) -> std::optional<std::string> {
      if (!t) return std::nullopt;
      std::string_view v = trim_white_space(*t);
      if (v.empty()) return std::nullopt;
      return catalog::catalog_unicode_lower(v);
    };
    const auto engine = lowered(query.engine);
    const auto keyword = lowered(query.keyword);
    const auto status = catalog::parse_catalog_status(query.status);
    auto passes_status = [status](const catalog::WorkspaceSessionCatalogEntry& e) {
      switch (status) {
        case catalog::WorkspaceSessionCatalogStatus::Archived: return e.archived_at.has_value();
        case catalog::WorkspaceSessionCatalogStatus::All: return true;
        default: return !e.archived_at && e.exists_on_disk;
      }
    };
    catalog::WorkspaceSessionProjectionSummary summary;
    summary.scope_kind = projection->scope_kind == workspaces::WorkspaceKind::Worktree
                             ? catalog::WorkspaceSessionProjectionScopeKind::Worktree
                             : catalog::WorkspaceSessionProjectionScopeKind::Project;
    summary.owner_workspace_ids = projection->owner_workspace_ids;
    std::vector<catalog::WorkspaceSessionCatalogEntry> for_folders;
    for (const auto& e : projection->entries) {
      if (!catalog::entry_matches_engine_and_keyword(e, engine, keyword)) continue;
      if (passes_status(e)) for_folders.push_back(e);
      if (e.auto_session && e.auto_session->visibility == catalog::AutoSessionVisibility::Hidden) continue;
      ++summary.all_total;
      if (e.archived_at) ++summary.archived_total;
      else ++summary.active_total;
      if (passes_status(e)) ++summary.filtered_total;
    }
    auto folders = catalog::effective_folder_summary(for_folders);
    if (!folders.counts_by_folder_id.empty()) summary.folder_counts_by_id = std::move(folders.counts_by_folder_id);
    summary.unassigned_folder_count = folders.unassigned;
    summary.partial_sources = projection->partial_sources;
    summary.source_statuses = projection->source_statuses;
    return cl_statuses_result(std::move(summary));
  };
  co_return co_await cl_reply_on_pool(std::move(summarize));
}

awaitable<MethodResult> list_workspace_session_archive_evidence_method(DaemonState& state, const Json& params) {
  auto id = co_await cl_workspace_id(params);
  if (!id) co_return std::move(id).take_error();
  auto scope = co_await resolve_workspace_scope(state, *id);
  if (!scope) co_return std::move(scope).take_error();
  std::vector<std::string> ids;
  for (const auto& w : *scope) ids.push_back(w.id);
  auto job = [path = state.workspaces_path, ids] {
    std::vector<Result<catalog::WorkspaceSessionCatalogMetadata>> out;
    for (const auto& i : ids) out.push_back(catalog::load_catalog_metadata_for_workspace(path, i));
    return out;
  };
  auto loaded = co_await run_blocking(std::move(job));
  catalog::WorkspaceSessionArchiveEvidence evidence;
  std::vector<std::string> partial;
  std::vector<catalog::WorkspaceSessionSourceStatus> statuses;
  uint64_t count = 0;
  for (size_t i = 0; i < loaded.size(); ++i) {
    auto& md = loaded[i];
    if (!md) {
      if (log::enabled(log::Level::Warn))
        log::warn(kArchiveEvidenceTarget, "[session_management.archive_evidence] archive metadata unavailable for "
                                          "workspace " + ids[i] + ": " + md.error());
      partial.emplace_back("archive-metadata-unavailable");
      statuses.push_back(catalog::degraded_source_status("archive-metadata", "archive-metadata-unavailable"));
      continue;
    }
    count += md->archived_at_by_session_id.size();
    // Sorted keys, so the equivalent forms of two stored keys resolve the same way every time.
    std::map<std::string, int64_t> sorted(md->archived_at_by_session_id.begin(), md->archived_at_by_session_id.end());
    for (const auto& [key, at] : sorted) {
      if (at < 1) continue;
      for (const auto& alias : catalog::session_key_aliases(key)) evidence.archived_at_by_session_id[alias] = at;
    }
  }
  if (statuses.empty()) {
    catalog::WorkspaceSessionSourceStatus s;
    s.engine = "archive-metadata";
    s.completeness = catalog::WorkspaceSessionSourceCompleteness::Complete;
    s.scanned_candidates = count;
    s.scan_cap_reached = false;
    statuses.push_back(std::move(s));
  }
  evidence.partial_source = catalog::join_partial_sources(partial);
  evidence.source_statuses = catalog::merge_source_statuses(std::move(statuses));
  co_return record_result(evidence);
}

awaitable<MethodResult> delete_workspace_sessions_method(DaemonState& state, const Json& params) {
  auto raw = required_string_param(params, "workspaceId");
  if (!raw) co_return std::move(raw).take_error();
  auto ids = required_array_param(params, "sessionIds");
  if (!ids) co_return std::move(ids).take_error();
  auto results = co_await delete_workspace_sessions_core(state, *raw, std::move(*ids));
  if (!results) co_return std::move(results).take_error();
  co_return catalog::mutation_results_value(*results);
}

awaitable<MethodResult> list_global_codex_sessions_method(DaemonState& state, const Json& params) {
  auto query = cl_query_param(params);
  if (!query) co_return std::move(query).take_error();
  auto cursor = optional_string_param(params, "cursor");
  auto limit = optional_u32_param(params, "limit");
  auto page = co_await list_global_sessions_page(state, *query, cursor, limit);
  if (!page) co_return std::move(page).take_error();
  auto written = [page = std::move(*page)]() mutable { return cl_statuses_result(std::move(page)); };
  co_return co_await cl_reply_on_pool(std::move(written));
}

awaitable<MethodResult> related_sessions(DaemonState& state, const Json& params, bool codex_only) {
  auto scope = cl_scope_params(params);
  if (!scope) co_return std::move(scope).take_error();
  if (codex_only) scope->query.engine = "codex";
  auto cursor = optional_string_param(params, "cursor");
  auto limit = optional_u32_param(params, "limit");
  auto page = co_await list_project_related_sessions_core(state, std::move(scope->workspace_id),
                                                          std::move(scope->query), cursor, limit);
  if (!page) co_return std::move(page).take_error();
  auto written = [page = std::move(*page)]() mutable { return cl_statuses_result(std::move(page)); };
  co_return co_await cl_reply_on_pool(std::move(written));
}

awaitable<MethodResult> list_project_related_sessions_method(DaemonState& state, const Json& params) {
  co_return co_await related_sessions(state, params, false);
}

awaitable<MethodResult> list_project_related_codex_sessions_method(DaemonState& state, const Json& params) {
  co_return co_await related_sessions(state, params, true);
}

}  // namespace

uint64_t catalog_diagnostics_texts_written() { return g_diagnostics_texts_written.load(); }

std::function<void()> set_catalog_reply_hook(std::function<void()> hook) {
  return cl_reply_hook().exchange(std::move(hook));
}

void register_catalog_list_methods(MethodTable& table) {
  // Gemini is read in the catalog itself; OpenCode comes through its command line.
  register_catalog_engine_source(opencode_catalog_source());
  // The session commands look a session's owner up in the full catalog of the
  // workspace's scope.
  set_owner_catalog_lister([](DaemonState& state, const std::string& workspace_id)
                               -> awaitable<Result<std::vector<catalog::WorkspaceSessionCatalogEntry>>> {
    auto projection = co_await list_workspace_sessions_catalog(state, std::nullopt, workspace_id,
                                                               catalog::WorkspaceSessionAttributionMode::Related);
    if (!projection) co_return std::move(projection).take_error();
    co_return std::move(projection->entries);
  });
  table.add("list_workspace_sessions", list_workspace_sessions_method);
  table.add("get_workspace_session_projection_summary", get_workspace_session_projection_summary_method);
  table.add("list_workspace_session_archive_evidence", list_workspace_session_archive_evidence_method);
  table.add("delete_workspace_sessions", delete_workspace_sessions_method);
  table.add("list_global_codex_sessions", list_global_codex_sessions_method);
  table.add("list_project_related_sessions", list_project_related_sessions_method);
  table.add("list_project_related_codex_sessions", list_project_related_codex_sessions_method);
}

}  // namespace velto::daemon
