// Engine selection and status: detect_engines, get_engine_status,
// get_engine_models and switch_engine (get_active_engine is a core method).

#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "appserver/cli.hpp"
#include "engine/detection.hpp"
#include "engine/engine_manager.hpp"
#include "engine/model_catalog.hpp"
#include "listing/listing_records.hpp"

namespace velto::daemon {

namespace {

// Reports which engines are present and what models they offer, and changes the active one. The
// status queries share refresh_all_engines, which prepares the manager, reads the two switches
// from the settings and refreshes every engine's status. The model query tries OpenCode's own
// listing first and falls back on the status. Switching performs the same preparation itself,
// because it also needs the switches for its refusals, and then records the choice both in the
// daemon state and in the manager.
struct EngineSwitches {
  bool gemini_enabled = true;
  bool opencode_enabled = false;
};

awaitable<EngineSwitches> engine_switches(DaemonState& state) {
  auto settings = co_await state.app_settings.snapshot();
  // Filled by position, so the order of the values must follow the order of the struct's fields.
  co_return EngineSwitches{settings.gemini_enabled, settings.opencode_enabled};
}

bool engine_switched_off(EngineType e, const EngineSwitches& sw) {
  // Only Gemini and OpenCode have a switch; for any other engine, such as Claude, this is false.
  return (e == EngineType::Gemini && !sw.gemini_enabled) || (e == EngineType::OpenCode && !sw.opencode_enabled);
}

awaitable<engine::EngineStatuses> refresh_all_engines(DaemonState& state) {
  // Has to come before the manager is dereferenced below.
  co_await prepare_engine_manager(state);
  auto sw = co_await engine_switches(state);
  co_return co_await engine::refresh_engine_statuses(*state.engine_manager, sw.gemini_enabled, sw.opencode_enabled);
}

// Refreshes all engines even to answer for one. An engine missing from the result gives nullopt,
// which get_engine_status turns into a JSON null and get_engine_models into an empty list, not an
// error.
awaitable<std::optional<engine::EngineStatus>> engine_status_body(DaemonState& state, EngineType e) {
  auto statuses = co_await refresh_all_engines(state);
  for (auto& s : statuses)
    if (s.engine_type == e) co_return std::move(s);
  co_return std::nullopt;
}

Json engine_models_json(const std::vector<engine::EngineModelInfo>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(json::to_value(m));
  return list;
}

awaitable<MethodResult> detect_engines(DaemonState& state, const Json&) {
  auto statuses = co_await refresh_all_engines(state);
  Json list = Json::array();
  for (const auto& s : statuses) list.push_back(json::to_value(s));
  co_return list;
}

awaitable<MethodResult> get_engine_status(DaemonState& state, const Json& params) {
  auto e = required_engine_type_param(params, "engineType");
  if (!e) co_return err(e.error());
  auto status = co_await engine_status_body(state, *e);
  if (!status) co_return Json(nullptr);
  co_return record_result(*status);
}

// OpenCode's models as `opencode models` lists them; empty when the command
// cannot be resolved or the listing fails.
awaitable<std::vector<engine::EngineModelInfo>> list_configured_opencode_models(DaemonState& state) {
  auto config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
  std::optional<std::string> configured = config ? config->executable_path : std::nullopt;
  auto resolved = appserver::resolve_opencode_binary(configured);
  if (!resolved) co_return std::vector<engine::EngineModelInfo>{};
  std::string bin = listing::lossy_utf8(resolved->string());
  auto search_path = appserver::quick_extended_path_string(configured);
  auto listed = co_await engine::list_opencode_models(std::move(bin), std::move(search_path));
  if (!listed) co_return std::vector<engine::EngineModelInfo>{};
  co_return std::move(*listed);
}

awaitable<MethodResult> get_engine_models(DaemonState& state, const Json& params) {
  auto e = required_engine_type_param(params, "engineType");
  if (!e) co_return err(e.error());
  auto sw = co_await engine_switches(state);
  // A switched-off engine answers with an empty list before any command is run or status
  // refreshed.
  if (engine_switched_off(*e, sw)) co_return Json::array();
  if (*e == EngineType::OpenCode) {
    auto listed = co_await list_configured_opencode_models(state);
    // An empty listing is not taken as the answer, since it may stand for a failed command; the
    // models in the refreshed status are used instead.
    if (!listed.empty()) co_return engine_models_json(listed);
  }
  auto status = co_await engine_status_body(state, *e);
  if (!status) co_return Json::array();
  co_return engine_models_json(status->models);
}

awaitable<MethodResult> switch_engine(DaemonState& state, const Json& params) {
  auto e = required_engine_type_param(params, "engineType");
  if (!e) co_return err(e.error());
  co_await prepare_engine_manager(state);
  auto sw = co_await engine_switches(state);
  // Tested one by one rather than through engine_switched_off, because each engine has its own
  // refusal text. Both tests come before the refresh, so a refused switch probes nothing.
  if (*e == EngineType::Gemini && !sw.gemini_enabled) co_return err(std::string(engine::kGeminiDisabledText));
  if (*e == EngineType::OpenCode && !sw.opencode_enabled) co_return err(std::string(engine::kOpenCodeDisabledText));

  auto& manager = *state.engine_manager;
  auto statuses = co_await engine::refresh_engine_statuses(manager, sw.gemini_enabled, sw.opencode_enabled);
  // Stays false when the refreshed statuses do not contain the engine, so an unlisted engine is
  // refused like one that is not installed.
  bool installed = false;
  for (const auto& s : statuses)
    if (s.engine_type == *e) installed = s.installed;
  if (!installed) co_return err(std::string(engine_display_name(*e)) + " is not installed");

  {
    // The inner block drops this lock before status_lock is awaited, so the two are never held
    // together here.
    auto active = co_await state.active_engine.lock();
    *active = *e;
  }

  const std::string refusal = std::string(engine::engine_product_name(*e)) + " is not installed. Please install it first.";
  // The read lock covers the lookup and every use of the iterator, which a change to the cache
  // could invalidate.
  auto status_guard = co_await manager.status_lock.read();
  auto it = manager.status_cache.find(*e);
  if (it == manager.status_cache.end()) {
    // Released so that the probe does not run under the read lock. The iterator is not used again
    // on this path.
    status_guard.release();
    auto probed = co_await engine::detect_engine_status(manager, *e, true, true);
    if (!probed.installed) co_return err(refusal);
  } else if (!it->second.installed) {
    co_return err(refusal);
  }
  // The manager keeps an active engine of its own, which engine_send_message uses when a request
  // names none, so setting state.active_engine alone would not redirect those messages. For a
  // cached engine the read lock is still held here, so its installed status cannot change in
  // between.
  co_await manager.set_active_engine(*e);
  status_guard.release();
  co_return ok_result();
}

}  // namespace

void register_engine_methods(MethodTable& table) {
  table.add("detect_engines", detect_engines);
  table.add("get_engine_status", get_engine_status);
  table.add("get_engine_models", get_engine_models);
  table.add("switch_engine", switch_engine);
}

}  // namespace velto::daemon
