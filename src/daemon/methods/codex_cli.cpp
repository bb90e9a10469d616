// The Codex command line seen from outside a conversation: the launch profile
// preview, the doctor reports and the command-line installer.

#include "appserver/cli.hpp"
#include "appserver/launch_args.hpp"
#include "appserver/unified_exec_args.hpp"
#include "common/text.hpp"
#include "daemon/commands/codex_cli_tools.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"

namespace velto::daemon {

namespace {

// Turns absent, empty and whitespace-only text alike into nullopt, so a blank setting counts as
// unset and the caller moves on to its next source.
std::optional<std::string> preview_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The outcome of the source selection: a label for where each value came from, beside the value
// itself. An empty codex_bin or codex_args means that no source supplied one.
struct LaunchProfileChoice {
  std::string executable_source;
  std::string arguments_source;
  std::optional<std::string> codex_bin;
  std::optional<std::string> codex_args;
};

// Maps the two forcing policies to true and false. Every other policy gives nullopt, which is
// distinct from false: it means no override.
std::optional<bool> unified_exec_override_of(const settings::AppSettings& s) {
  if (s.codex_unified_exec_policy == settings::CodexUnifiedExecPolicy::ForceEnabled) return true;
  if (s.codex_unified_exec_policy == settings::CodexUnifiedExecPolicy::ForceDisabled) return false;
  return std::nullopt;
}

// Resolves the binary and expands the arguments without starting anything. Bad arguments do not
// fail the call: the reply then has "ok" false, the parser's message in "details" and three empty
// argument lists, while the resolved executable is still reported.
Json build_launch_profile_preview(const std::string& scope, const std::optional<std::string>& workspace_id,
                                  const LaunchProfileChoice& c) {
  auto resolved = appserver::resolve_codex_binary(c.codex_bin);
  Json user = Json::array(), injected = Json::array(), launch = Json::array();
  std::optional<std::string> details;
  auto words = appserver::parse_codex_args(c.codex_args);
  auto full = appserver::build_codex_launch_args(c.codex_args, true);
  if (!words) {
    details = words.error();
  } else if (!full) {
    details = full.error();
  } else {
    for (const auto& w : *words) user.push_back(w);
    for (size_t i = 0; i < full->size(); ++i) {
      launch.push_back((*full)[i]);
      // The split is by position and relies on the built list starting with the user's own words.
      // With 2 user words and 5 launch arguments, indexes 2 to 4 are reported as injected.
      if (i >= words->size()) injected.push_back((*full)[i]);
    }
  }
  return Json{{"ok", !details},
              {"scope", scope},
              {"workspaceId", workspace_id ? Json(*workspace_id) : Json(nullptr)},
              {"executableSource", c.executable_source},
              {"argumentsSource", c.arguments_source},
              {"codexBin", c.codex_bin ? Json(*c.codex_bin) : Json(nullptr)},
              {"codexArgs", c.codex_args ? Json(*c.codex_args) : Json(nullptr)},
              {"resolvedExecutable", resolved.path},
              {"wrapperKind", resolved.kind},
              {"userArguments", user},
              {"injectedArguments", injected},
              {"launchArguments", launch},
              {"pathEnvUsed", resolved.path_env && !resolved.path_env->empty() ? Json(*resolved.path_env) : Json(nullptr)},
              {"warnings", Json::array()},
              {"details", details ? Json(*details) : Json(nullptr)},
              {"nextLaunchOnly", true}};
}

awaitable<MethodResult> preview_launch_profile_method(DaemonState& state, const Json& params) {
  // Presence is recorded apart from the value because trimming loses it. In the global scope, a
  // "codexBin" sent as blank still selects "draft" with no binary, whereas leaving the key out
  // falls back to the saved global setting.
  bool bin_given = params.is_object() && params.contains("codexBin");
  bool args_given = params.is_object() && params.contains("codexArgs");
  auto draft_bin = preview_trimmed(optional_string_param(params, "codexBin"));
  auto draft_args = preview_trimmed(optional_string_param(params, "codexArgs"));
  auto workspace_id = preview_trimmed(optional_string_param(params, "workspaceId"));
  bool use_draft = params.is_object() && params.contains("useWorkspaceDraft") && params["useWorkspaceDraft"] == true;
  auto settings = co_await state.app_settings.snapshot();
  auto global_bin = preview_trimmed(settings.codex_bin);
  auto global_args = preview_trimmed(settings.codex_args);

  LaunchProfileChoice c;
  // Without a workspace id the preview covers the global settings. Binary and arguments are chosen
  // independently, so one may come from the draft and the other from the saved settings.
  if (!workspace_id) {
    if (bin_given) {
      c.executable_source = "draft";
      c.codex_bin = draft_bin;
    } else if (global_bin) {
      c.executable_source = "global";
      c.codex_bin = global_bin;
    } else {
      c.executable_source = "path";
    }
    if (args_given) {
      c.arguments_source = "draft";
      c.codex_args = draft_args;
    } else if (global_args) {
      c.arguments_source = "global";
      c.codex_args = global_args;
    } else {
      c.arguments_source = "default";
    }
    // The job captures its own copy of the choice, so it does not refer back to this coroutine's
    // locals while it runs.
    auto job = [c] { return build_launch_profile_preview("global", std::nullopt, c); };
    co_return co_await run_blocking(std::move(job));
  }

  auto map = co_await state.workspaces.snapshot();
  auto it = map.find(*workspace_id);
  if (it == map.end()) co_return err("workspace not found: " + *workspace_id);
  // A copy, so that the draft values below can be laid over it without altering the snapshot's
  // entry.
  workspaces::WorkspaceEntry entry = it->second;
  std::optional<workspaces::WorkspaceEntry> parent;
  if (entry.parent_id) {
    // A parent id that is not in the snapshot leaves parent empty, and the workspace is then
    // treated as having none.
    if (auto p = map.find(*entry.parent_id); p != map.end()) parent = p->second;
  }
  // The draft replaces both saved values, even when a key was left out. A request with only
  // "codexArgs" clears the workspace's binary, and the choice falls through to the global one or
  // the path.
  if (use_draft) {
    entry.codex_bin = draft_bin;
    entry.settings.codex_args = draft_args;
  }
  auto own_bin = preview_trimmed(entry.codex_bin);
  auto own_args = preview_trimmed(entry.settings.codex_args);
  // True only when the parent was found, which is what permits the parent-> accesses below. A
  // worktree takes over its parent's arguments but not its binary, which goes straight from its
  // own to the global one.
  bool worktree = entry.kind == workspaces::WorkspaceKind::Worktree && parent;
  auto parent_args = worktree ? preview_trimmed(parent->settings.codex_args) : std::nullopt;
  if (own_bin) {
    c.executable_source = "workspace";
    c.codex_bin = own_bin;
  } else if (global_bin) {
    c.executable_source = "global";
    c.codex_bin = global_bin;
  } else {
    c.executable_source = "path";
  }
  // The precedence here has to stay in step with the order of the list in the loop below, or the
  // label would name a different source from the one used.
  c.arguments_source = own_args ? "workspace" : parent_args ? "parent-workspace" : global_args ? "global" : "default";
  auto policy = unified_exec_override_of(settings);
  for (const auto& source : {entry.settings.codex_args,
                             worktree ? parent->settings.codex_args : std::optional<std::string>(),
                             settings.codex_args}) {
    if (!source) continue;
    // The first source for which the policy step yields a value wins, and its rewritten text, not
    // the saved one, goes into the preview. If none does, codex_args stays empty.
    if (auto applied = appserver::apply_unified_exec_policy(*source, policy)) {
      c.codex_args = std::move(applied);
      break;
    }
  }
  auto job = [c, id = *workspace_id] { return build_launch_profile_preview("workspace", id, c); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

void register_codex_cli_methods(MethodTable& table) {
  table.add("codex_preview_launch_profile", preview_launch_profile_method);
  register_codex_doctor_methods(table);
}

}  // namespace velto::daemon
