// The skills and rules methods: the skills of a workspace, found by scanning
// its skill roots on the blocking pool, and remembering an approved command
// as an allow rule in the workspace's Codex rules file.
//
// Work handed to the pool is always a named callable moved in (see
// run_blocking): a capturing lambda written inline in the call would have its
// captures destroyed twice by GCC 12.

#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "engine/engine_manager.hpp"
#include "appserver/messages.hpp"
#include "appserver/session.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "files/absolute_files.hpp"
#include "platform/paths.hpp"
#include "rules/prefix_rules.hpp"
#include "skills/skill_discovery.hpp"
#include "workspaces/lookups.hpp"

#include <exception>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillsWorkspaceNotConnected = "workspace not connected";
constexpr std::string_view kRememberEmptyCommand = "empty command";
constexpr std::string_view kRulesPathNotUtf8 = "path contains invalid UTF-8 characters";

// When the local scan cannot finish, the workspace's connected Codex
// app-server is asked for its "skills/list" (cwd, forceReload true and the
// request's customSkillRoots as sent). Nothing is started for it.
awaitable<MethodResult> skills_list_from_app_server(DaemonState& state, const std::string& workspace_id,
                                                    const Json& custom_roots_param) {
  std::shared_ptr<AppServerSession> session;
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(workspace_id);
    if (it == sessions->end()) co_return err(std::string(kSkillsWorkspaceNotConnected));
    session = it->second;
  }
  Json request = Json::object();
  request["cwd"] = session->workspace.path;
  request["forceReload"] = true;
  request["customSkillRoots"] = custom_roots_param;
  RuntimeCall ask = [request = std::move(request)](std::shared_ptr<AppServerSession> s) {
    return s->send_request("skills/list", request);
  };
  auto reply = co_await call_restarting_silent_runtime(state, workspace_id, std::move(session), std::move(ask), true);
  if (!reply) co_return err(reply.error());
  if (auto failure = appserver::reply_error_message(*reply)) co_return err(*failure);
  if (reply->is_object() && reply->contains("result")) co_return (*reply)["result"];
  co_return Json(nullptr);
}

awaitable<MethodResult> skills_list(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  std::vector<std::string> custom_texts = optional_array_param(params, "customSkillRoots").value_or(
      std::vector<std::string>{});
  std::vector<fs::path> custom = files::resolve_custom_skill_roots(custom_texts, platform::home_dir());

  // The entry and its parent, copied under the map's lock; the roots are
  // built and scanned on the pool without it.
  workspaces::WorkspaceMap scope;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(*id);
    if (it == map->end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
    scope.emplace(it->first, it->second);
    if (const auto& parent_id = it->second.parent_id) {
      if (auto p = map->find(*parent_id); p != map->end()) scope.emplace(p->first, p->second);
    }
  }

  auto job = [settings_path = state.settings_path, scope = std::move(scope), id = *id,
              custom = std::move(custom)]() mutable {
    auto roots = skills::collect_skill_roots(settings_path, scope, scope.at(id), std::move(custom));
    return skills::skills_to_json(skills::discover_skills(std::move(roots)));
  };
  bool scanned = false;
  Json found;
  try {
    found = co_await run_blocking(std::move(job));
    scanned = true;
  } catch (const std::exception&) {
    // The scan task did not complete ("skill scan task join failed"): ask the app-server.
  }
  if (scanned) co_return found;
  const Json custom_param =
      params.is_object() && params.contains("customSkillRoots") && params["customSkillRoots"].is_array()
          ? Json(custom_texts)
          : Json(nullptr);
  co_return co_await skills_list_from_app_server(state, *id, custom_param);
}

awaitable<MethodResult> remember_approval_rule(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto words = required_array_param(params, "command");
  if (!words) co_return err(words.error());
  std::vector<std::string> tokens;
  for (const std::string& word : *words) {
    std::string_view t = trim_white_space(word);
    if (!t.empty()) tokens.emplace_back(t);
  }
  if (tokens.empty()) co_return err(std::string(kRememberEmptyCommand));

  auto home = co_await codex::resolve_workspace_codex_home(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                           *id);
  if (!home) co_return err(home.error());
  // Codex reads this file, and so does each Claude turn of the workspaces
  // that share the Codex home, at its start.
  fs::path rules_file = rules::codex_rules_file(*home);
  // Checked before the write, so a path that cannot be reported is never written.
  if (!is_valid_utf8(rules_file.native())) co_return err(std::string(kRulesPathNotUtf8));

  // The lock wait sleeps up to 2 s: on the pool, never on the runtime thread.
  auto job = [rules_file, tokens = std::move(tokens)] { return rules::append_prefix_rule(rules_file, tokens); };
  Status appended = co_await run_blocking(std::move(job));
  if (!appended) co_return err(appended.error());
  co_return Json{{"ok", true}, {"rulesPath", rules_file.native()}};
}

}  // namespace

void register_skills_methods(MethodTable& table) {
  table.add("skills_list", skills_list);
  table.add("remember_approval_rule", remember_approval_rule);
}

}  // namespace velto::daemon
