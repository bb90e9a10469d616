/*
 * Builds the claude command for a turn and decides whether an already started child can serve that
 * turn instead. Mode, effort, extra directory and standing grants go through the same helpers for
 * the command and for the pre-warm key, so that a key match means the child was started with
 * equivalent options. The grants come from the session's tables, whose file rules are replaced by
 * a refresh that reads the disk on the pool. Taking a warm child works under the slot's mutex,
 * while ending a rejected one happens after the mutex is released.
 */
#include "claude/command.hpp"

#include "claude/approval_decision.hpp"
#include "claude/grant_limits.hpp"
#include "claude/permission_hook.hpp"
#include "rules/prefix_rules.hpp"

#include "appserver/cli.hpp"
#include "common/memory_return.hpp"
#include "common/text.hpp"
#include "engine/engine_manager.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace velto::claude {

namespace fs = std::filesystem;

namespace {

bool cmd_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Paths compared component by component (a trailing separator or "." does not count).
bool cmd_same_path(const fs::path& a, const fs::path& b) {
  // Iterating "/a/b/" yields an empty last component, which is dropped so that it equals "/a/b".
  // The comparison is purely textual: links and ".." are not resolved.
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      std::string s = c.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

// A turn with neither text nor a usable image gives false, and build_claude_command then passes
// its text as an argument.
bool uses_stream_json_input(const SendMessageParams& params) {
  if (params.images)
    for (const auto& img : *params.images)
      if (!cmd_blank(img)) return true;
  return !cmd_blank(params.text);
}

Result<std::optional<std::string>> validate_fork_session_id(const SendMessageParams& params) {
  if (!params.fork_session_id) return std::optional<std::string>();
  std::string id(trim_white_space(*params.fork_session_id));
  if (id.empty()) return err(std::string(kForkIdRequired));
  // A leading hyphen is refused because the id follows --resume on the command line, where it
  // could be read as an option.
  bool bad = id == "-" || id == "." || id.front() == '-' || id.find("..") != std::string::npos;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) bad = true;
  }
  if (bad) return err(std::string(kForkIdInvalid));
  return std::optional<std::string>(std::move(id));
}

std::string resolve_claude_program(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bundled copies are skipped and the search path decides.
  // Otherwise "cli/claude" beside the executable is tried before "../Resources/cli/claude".
  if (!ec) {
    for (const char* sub : {"cli", "../Resources/cli"}) {
      fs::path candidate = self.parent_path() / sub / "claude";
      if (platform::is_executable_file(candidate)) return candidate.string();
    }
  }
  if (auto found = appserver::resolve_cli_launch_command("claude", std::nullopt)) return found->string();
  return "claude";
}

awaitable<std::string> resolve_claude_cli(const ClaudeSession& session) {
  const auto& configured = session.config.executable_path;
  // A configured program needs no search, so this path answers without a trip to the pool.
  if (configured && !configured->empty()) co_return *configured;
  auto job = []() -> std::string { return resolve_claude_program(std::nullopt); };
  co_return co_await run_blocking(std::move(job));
}

// An unset or unknown mode falls through to "accept-edits". The cases must stay in step with the
// mode arguments in build_claude_command, since the pre-warm key compares this class in place of
// the arguments.
std::string permission_class(const std::optional<std::string>& access_mode) {
  if (access_mode == "read-only") return "plan";
  if (access_mode == "full-access") return "bypass-permissions";
  if (access_mode == "default") return "default";
  return "accept-edits";
}

// An unknown level counts as no level. Command and key both call this, so a turn with an unknown
// effort can still match a child started without one.
std::optional<std::string> known_effort(const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  std::string e(trim_white_space(*effort));
  if (e == "low" || e == "medium" || e == "high" || e == "xhigh" || e == "max") return e;
  return std::nullopt;
}

std::optional<std::string> additional_directory(const ClaudeSession& session, const SendMessageParams& params) {
  if (!params.custom_spec_root) return std::nullopt;
  std::string root(trim_white_space(*params.custom_spec_root));
  // A relative root is ignored rather than resolved against some folder.
  if (root.empty() || root.front() != '/') return std::nullopt;
  if (cmd_same_path(fs::path(root), session.workspace_path)) return std::nullopt;
  return root;
}

engine::ClaudeGrants standing_grants(const ClaudeSession& session, const SendMessageParams& params) {
  engine::ClaudeGrants g;
  g.rules = session.tables.file_tool_rules;
  // Approvals of a session count only when the turn continues that very session by id. A new
  // session, a fork, or a continue without an id gets the file's rules alone.
  if (params.continue_session && params.session_id && !params.fork_session_id)
    if (auto it = session.tables.session_grants.find(*params.session_id); it != session.tables.session_grants.end())
      g.add(it->second);
  return g;
}

namespace {
// A rules file this large leaves freed memory behind once read.
constexpr uintmax_t kLargeRulesFileBytes = 256u << 10;

// What the pool job hands back to the coroutine, so that the job itself never touches the session.
struct FileToolRules {
  std::vector<std::string> rules;
  std::vector<std::string> warnings;
  bool large = false;
};
}  // namespace

awaitable<void> refresh_file_tool_rules(ClaudeSession& session) {
  // Without a rules file, rules from an earlier read must not linger.
  if (!session.rules_file) {
    session.tables.file_tool_rules.clear();
    co_return;
  }
  // The path is copied into the job, which then needs nothing from the session while it runs on
  // another thread.
  auto job = [path = *session.rules_file] {
    FileToolRules out;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A failed size query counts as not large; it only affects the memory return at the end, not
    // the reading of the rules.
    out.large = !ec && size >= kLargeRulesFileBytes;
    auto prefixes = rules::load_allow_prefix_rules(path);
    if (prefixes)
      for (const auto& words : *prefixes) out.rules.push_back(command_prefix_rule(words));
    // A rule the command line cannot carry is left out, not the turn.
    out.warnings = keep_rules_within(out.rules, command_line_room());
    return out;
  };
  FileToolRules read = co_await run_blocking(std::move(job));
  for (const auto& line : read.warnings) std::fprintf(stderr, "%s\n", line.c_str());
  // The list is replaced as a whole, so a rule deleted from the file stops applying with the next
  // command or key built.
  session.tables.file_tool_rules = std::move(read.rules);
  if (read.large) return_free_memory_once_quiet(co_await asio::this_coro::executor);
}

namespace {
// This daemon's executable, which serves as the children's permission hook.
std::string cmd_hook_helper() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}
}  // namespace

// Assembles arguments in a fixed sequence: prompt and formats, permission mode, model, grants,
// session choice, directories, then the configured extra arguments. The child is not started here,
// but the permission hook's file may be written, so a call can have an effect on disk.
platform::Command build_claude_command(const ClaudeSession& session, const SendMessageParams& params,
                                       bool stream_input, bool include_hook_events, const std::string& program,
                                       const engine::ClaudeGrants& granted) {
  platform::Command cmd = appserver::build_cli_command(program);
  cmd.cwd = session.workspace_path;
  cmd.arg("-p");
  if (stream_input) {
    // The prompt argument stays empty because the message follows as stream-json on standard
    // input.
    cmd.arg("");
    cmd.arg("--input-format").arg("stream-json");
  } else {
    cmd.arg(params.text);
  }
  cmd.arg("--output-format").arg("stream-json").arg("--verbose").arg("--include-partial-messages");
  if (include_hook_events) cmd.arg("--include-hook-events");
  if (params.access_mode == "read-only") {
    cmd.arg("--permission-mode").arg("plan");
  } else if (params.access_mode == "full-access") {
    cmd.arg("--dangerously-skip-permissions");
  } else if (params.access_mode == "default") {
    cmd.arg("--permission-mode").arg("default");
  } else {
    cmd.arg("--permission-mode").arg("acceptEdits");
  }
  if (params.model) cmd.arg("--model").arg(*params.model);
  if (auto e = known_effort(params.effort)) cmd.arg("--effort").arg(*e);
  cmd.arg("--disallowedTools").arg(std::string(kDisallowedTools));
  // The remembered approvals: the rules file's, and the calls approved for
  // the rest of this Claude session.
  // Then the calls approved for this child alone: each grant once, and no
  // number of them keeps the child from starting.
  engine::ClaudeGrants grants = standing_grants(session, params);
  grants.add(granted);
  for (const auto& line : keep_grants_within(grants, command_line_room())) std::fprintf(stderr, "%s\n", line.c_str());
  for (const auto& rule : grants.rules) cmd.arg("--allowedTools").arg(rule);
  if (!grants.hooked.empty()) {
    // One file per Claude session (its turns run one at a time), rewritten
    // for each child with what that child is allowed.
    static std::atomic<unsigned long> unnamed{0};
    // A safe session id gives a stable file name. Otherwise a process-wide counter gives
    // "child-1.json", "child-2.json" and so on; it is atomic so that commands built at the same
    // time get different names.
    const std::string name = params.session_id && is_safe_session_id(*params.session_id)
                                 ? *params.session_id + ".json"
                                 : "child-" + std::to_string(++unnamed) + ".json";
    // If the file or the settings cannot be made, --settings is left out and the child still
    // starts, without the hook for these calls.
    if (auto file = write_permission_hook_calls(name, grants.hooked))
      if (auto settings = permission_hook_settings(cmd_hook_helper(), *file, grants.hooked))
        cmd.arg("--settings").arg(std::move(*settings));
  }
  // Three outcomes: a valid fork id resumes that session as a fork, no fork falls to the continue
  // and session id choices, and an invalid id adds no session argument. The error text is dropped
  // here, so a caller that wants to report it must validate first.
  auto fork = validate_fork_session_id(params);
  if (fork && *fork) {
    cmd.arg("--resume").arg(**fork).arg("--fork-session");
  } else if (fork) {
    if (params.continue_session) {
      if (params.session_id)
        cmd.arg("--resume").arg(*params.session_id);
      else
        cmd.arg("--continue");
    } else if (params.session_id) {
      // A new session is started under the id the caller chose, which lets later turns resume it
      // by that id.
      cmd.arg("--session-id").arg(*params.session_id);
    }
  }
  if (auto dir = additional_directory(session, params)) cmd.arg("--add-dir").arg(*dir);
  for (const auto& dir : grants.dirs) cmd.arg("--add-dir").arg(dir);
  // Extra arguments come from one configured string, cut at white space and placed after
  // everything built above.
  if (session.config.extra_args)
    for (auto& piece : split_white_space(*session.config.extra_args)) cmd.arg(std::move(piece));
  cmd.stdin_mode = platform::Stdio::pipe;
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  cmd.set_env("CLAUDE_NON_INTERACTIVE", "1");
  cmd.set_env("ENABLE_TOOL_SEARCH", "1");
  cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  cmd.set_env("DISABLE_TELEMETRY", "1");
  cmd.set_env("DISABLE_ERROR_REPORTING", "1");
  cmd.set_env("DISABLE_AUTOUPDATER", "1");
  if (session.config.home_dir) cmd.set_env("CLAUDE_HOME", *session.config.home_dir);
  if (params.disable_thinking) cmd.set_env("CLAUDE_CODE_DISABLE_THINKING", "1");
  // Listed in the engine process ledger while it runs.
  cmd.record_kind = "claude-turn";
  // What its tools leave running ends with the workspace.
  cmd.record_owner = session.workspace_id;
  return cmd;
}

// Describes the child this turn would need, for comparison with the one in the slot. Only standing
// grants enter the key; grants for a single child are not a parameter here. A fork has no field
// either, as take_prewarmed_claude_child turns forks away before it builds a key.
PrewarmKey build_prewarm_key(const ClaudeSession& session, const SendMessageParams& params, bool include_hook_events) {
  PrewarmKey key;
  key.model = params.model;
  key.effort = known_effort(params.effort);
  key.permission_class = permission_class(params.access_mode);
  key.disable_thinking = params.disable_thinking;
  key.additional_directory = additional_directory(session, params);
  engine::ClaudeGrants standing = standing_grants(session, params);
  key.allowed_tools = std::move(standing.rules);
  // A child started without the hook of a call approved since must not serve.
  for (const auto& c : standing.hooked) key.allowed_tools.push_back("hook:" + approved_call_digest(c));
  key.granted_dirs = std::move(standing.dirs);
  if (params.continue_session) key.resume_session_id = params.session_id;
  key.include_hook_events = include_hook_events;
  return key;
}

// Allowed tools and granted directories are not printed, so two keys that compare unequal can give
// the same text.
std::string prewarm_key_debug(const PrewarmKey& k) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : std::string("None"); };
  return "PrewarmKey { model: " + opt(k.model) + ", effort: " + opt(k.effort) + ", permission_class: \"" +
         k.permission_class + "\", disable_thinking: " + (k.disable_thinking.value_or(false) ? "true" : "false") +
         ", add_dir: " + opt(k.additional_directory) + ", resume_session_id: " + opt(k.resume_session_id) +
         ", include_hook_events: " + (k.include_hook_events ? "true" : "false") + " }";
}

// Ownership of the child moves to the caller on a hit. On null the caller has to start a child of
// its own, whatever the reason for the miss.
std::unique_ptr<platform::Child> take_prewarmed_claude_child(ClaudeSession& session, const SendMessageParams& params,
                                                             bool stream_input, bool include_hook_events) {
  // Leaves the slot untouched: a turn without stream input or with a fork can't use a warm child,
  // but a later turn may.
  if (!stream_input || params.fork_session_id) return nullptr;
  PrewarmKey key = build_prewarm_key(session, params, include_hook_events);
  // Key and environment are gathered before the lock is taken, which keeps the locked part short.
  const platform::EnvMap environment = platform::child_environment();
  std::unique_ptr<platform::Child> discard;
  std::unique_ptr<platform::Child> taken;
  {
    std::lock_guard<std::mutex> g(session.prewarm_slot.mutex);
    auto& slot = session.prewarm_slot;
    if (slot.poisoned || !slot.warm) return nullptr;
    auto& warm = *slot.warm;
    // A continuing turn needs the whole key to match and a resume id to be present; without that
    // test, two absent ids would compare equal. A new session only has to name the id the warm
    // child was started with, and its key is checked further down.
    const bool current = warm_child_is_current(session, warm, environment);
    bool identity = params.continue_session ? (warm.key.resume_session_id.has_value() && warm.key == key)
                                            : (params.session_id && *params.session_id == warm.session_id);
    // "[claude] prewarm miss (identity)": the warm child stays for its own
    // session, unless it was started from a former program or environment.
    if (current && !identity) return nullptr;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - warm.created_at);
    // Age is cut to whole seconds, so a child of 1199.9 seconds still serves and one of 1200 is
    // ended.
    if (!current || !(warm.key == key) || age >= kPrewarmMaxAge) {
      // "[claude] prewarm miss (killing warm child)"
      discard = std::move(warm.child);
      slot.warm.reset();
    } else {
      taken = std::move(warm.child);
      slot.warm.reset();
      // A child that ended while it waited is useless. Moving it to discard leaves taken null, so
      // the caller sees a miss.
      if (taken && taken->ended()) {
        discard = std::move(taken);
      }
    }
  }
  // Done outside the lock, so that ending the process does not hold up other users of the slot.
  // The whole group is ended, which reaches processes the child started in it.
  if (discard && !discard->exited()) (void)platform::end_process_group(discard->pid());
  return taken;
}

std::string claude_launch_kind(std::string_view path) { return appserver::cli_launch_kind(path); }

// Unfit names are refused, not repaired. The length is measured after trimming, and a leading
// hyphen is refused because the name follows --model as a separate argument.
std::optional<std::string> valid_claude_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string m(trim_white_space(*model));
  if (m.empty() || m.size() > 128 || m.front() == '-') return std::nullopt;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return std::nullopt;
  }
  return m;
}

}  // namespace velto::claude
