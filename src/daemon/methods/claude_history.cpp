// The Claude session history methods: list, load, fork (whole or up to a
// message), delete, and fetch one image left out of a loaded session. The
// Claude home comes from the Claude engine's configuration; every file scan,
// read and write runs on the blocking pool.
//
// Work handed to the pool is always a named callable moved in (see
// run_blocking).

#include "claude_history/claude_home.hpp"
#include "claude_history/session_files.hpp"
#include "claude_history/session_listing.hpp"
#include "claude_history/session_load.hpp"
#include "claude_history/workspace_folders.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "engine/engine_manager.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <exception>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
namespace ch = claude_history;

// Every handler here answers this same text when `workspacePath` fails its check, before anything
// else is read.
constexpr std::string_view kClaudeHistoryInvalidPath = "invalid `workspacePath`";

// The configured home wins. With no Claude configuration, or one without a `home_dir`, the default
// lookup decides. An empty result means no home was found: the callers answer `kNoClaudeHome`,
// except the delete, which hands the empty value on.
awaitable<std::optional<fs::path>> claude_history_home(DaemonState& state) {
  auto config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  std::optional<std::string> configured = config ? config->home_dir : std::nullopt;
  if (configured) co_return ch::resolve_claude_home(std::string_view(*configured));
  co_return ch::resolve_claude_home();
}

// Lists the sessions of one workspace under every folder that counts as its own. The scope starts
// with the requested path and grows by the other session folders of each registered workspace that
// owns this path; the scan then gets the whole scope.
awaitable<MethodResult> list_claude_sessions(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  std::optional<uint32_t> limit = optional_u32_param(params, "limit");
  auto home = co_await claude_history_home(state);
  if (!home) co_return err(std::string(ch::kNoClaudeHome));
  ch::AttributionScope scope{{fs::path(*workspace), std::string(ch::kScopeLabelTranscriptCwd)}};
  {
    // The folder of a workspace: the sessions recorded where its path leads
    // are its sessions too.
    auto map = co_await state.workspaces.lock();
    // Brings the path to the form it is compared in, by text alone and without touching the disk.
    // "/a/b/../c/" becomes "/a/c/", and the loop below then cuts it to "/a/c". The size test keeps
    // "/" from becoming empty.
    std::string given = fs::path(*workspace).lexically_normal().string();
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    // The loop does not stop at the first match, so two workspaces that share the folder both add
    // theirs. The map stays locked only for this block and is released before the slow scan.
    for (const auto& [id, w] : *map) {
      auto folders = ch::workspace_session_folders(w);
      if (std::find(folders.begin(), folders.end(), given) == folders.end()) continue;
      // The requested path is already the first entry of the scope, so it is skipped here.
      for (auto& f : folders)
        if (f != given) scope.push_back({fs::path(std::move(f)), std::string(ch::kScopeLabelTranscriptCwd)});
    }
  }
  auto scanned =
      co_await ch::scan_claude_sessions_with_timeout(*home / "projects", fs::path(*workspace), std::move(scope), limit);
  if (!scanned) co_return err(scanned.error());
  // Built as an array from the start, so a workspace without sessions answers [] and not null.
  Json out = Json::array();
  for (const auto& s : *scanned) out.push_back(ch::serialize_claude_session_summary(s));
  co_return out;
}

// The id is parsed before the home is tested, so a request with a bad id gets the id's error even
// where no Claude home exists.
awaitable<MethodResult> load_claude_session(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  auto session = required_string_param(params, "sessionId");
  if (!session) co_return err(session.error());
  auto config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  auto id = ch::parse_claude_session_id(*session);
  if (!id) co_return err(id.error());
  std::optional<fs::path> home =
      config && config->home_dir ? ch::resolve_claude_home(std::string_view(*config->home_dir)) : ch::resolve_claude_home();
  if (!home) co_return err(std::string(ch::kNoClaudeHome));
  // The job owns copies of all it needs, because it runs on another thread and must not reach into
  // this coroutine's locals or the params.
  auto job = [projects = *home / "projects", workspace = fs::path(*workspace), id = *id]() -> Result<Json> {
    auto text = ch::load_claude_session_text(projects, workspace, id);
    if (!text) return err(text.error());
    // The loader returns the session as text; it is moved, not copied, into the reply value, as a
    // session can be long.
    return json::written_value(std::move(*text));
  };
  co_return co_await run_blocking(std::move(job));
}

// The fork of `id`'s main transcript in the workspace's own project folders.
awaitable<MethodResult> claude_history_fork(fs::path home, std::string workspace, std::string id,
                                            std::optional<std::string> message_id) {
  // The parameters are taken by value and moved on into the job, so neither caller has to keep
  // anything alive. An empty `message_id` asks for the whole transcript.
  auto job = [projects = home / "projects", workspace = std::move(workspace), id = std::move(id),
              message_id = std::move(message_id)]() -> Result<Json> {
    // The file is looked up inside the job, since this step already reads the disk. If it fails,
    // no fork is attempted.
    auto source = ch::resolve_claude_session_file(projects, fs::path(workspace), id);
    if (!source) return err(source.error());
    return ch::fork_claude_transcript(*source, id, message_id);
  };
  co_return co_await run_blocking(std::move(job));
}

// Forks the whole session: the missing message id at the end is what sets it apart from the fork
// up to a message. Both share `claude_history_fork`.
awaitable<MethodResult> fork_claude_session(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  auto session = required_string_param(params, "sessionId");
  if (!session) co_return err(session.error());
  auto config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  auto id = ch::parse_claude_session_id(*session);
  if (!id) co_return err(id.error());
  std::optional<fs::path> home =
      config && config->home_dir ? ch::resolve_claude_home(std::string_view(*config->home_dir)) : ch::resolve_claude_home();
  if (!home) co_return err(std::string(ch::kNoClaudeHome));
  co_return co_await claude_history_fork(std::move(*home), std::move(*workspace), std::move(*id), std::nullopt);
}

// Here the home is tested before the session id, the reverse of `fork_claude_session`, so with
// both wrong the caller reads the missing home's error.
awaitable<MethodResult> fork_claude_session_from_message(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  auto session = required_string_param(params, "sessionId");
  if (!session) co_return err(session.error());
  auto message = required_string_param(params, "messageId");
  if (!message) co_return err(message.error());
  auto home = co_await claude_history_home(state);
  if (!home) co_return err(std::string(ch::kNoClaudeHome));
  auto id = ch::parse_claude_session_id(*session);
  if (!id) co_return err(id.error());
  // Copied out of the trimmed view, which points into `message`. "  m1 " forks up to "m1"; a text
  // of blanks alone becomes empty and is refused below, since it must not turn into a fork of the
  // whole session.
  std::string message_id(trim_white_space(*message));
  if (message_id.empty()) co_return err(std::string("message_id is required"));
  co_return co_await claude_history_fork(std::move(*home), std::move(*workspace), std::move(*id),
                                         std::move(message_id));
}

// The session id and the home are passed to the delete as they are: the id is not parsed here, and
// an empty home does not end the request early as it does in the other methods.
awaitable<MethodResult> delete_claude_session(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  auto session = required_string_param(params, "sessionId");
  if (!session) co_return err(session.error());
  auto home = co_await claude_history_home(state);
  // The session id is copied, not moved, because it is needed again after the job to discard the
  // prewarmed process.
  auto job = [workspace = *workspace, session = *session, home]() -> Status {
    return ch::delete_claude_session_files(workspace, session, home);
  };
  // Kept instead of returned at once, so that the discard below also runs when the delete reports
  // an error. The caller still gets this outcome at the end.
  Status outcome = co_await run_blocking(std::move(job));
  // Whatever the outcome, no warm process prepared for that session survives.
  co_await state.engine_manager->discard_prewarm_for_session(*session);
  co_return from_status(outcome);
}

// Fetches one image by its locator. The locator is checked before the home is looked up, so a
// malformed one costs no file access.
awaitable<MethodResult> hydrate_claude_deferred_image(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kClaudeHistoryInvalidPath);
  if (!workspace) co_return err(workspace.error());
  auto locator = optional_value_param(params, "locator");
  if (!locator) co_return err(missing_param_text("locator"));
  // Only the error of the check is used; the job gets the locator as the client sent it.
  auto checked = ch::check_claude_deferred_image_locator(*locator);
  if (!checked) co_return err(checked.error());
  auto home = co_await claude_history_home(state);
  if (!home) co_return err(std::string(ch::kNoClaudeHome));
  auto job = [projects = *home / "projects", workspace = fs::path(*workspace), locator = std::move(*locator)]() {
    return ch::hydrate_claude_deferred_image_at(projects, workspace, locator);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

// The names are what clients call, so changing one breaks them. Handlers take the state and the
// params by reference and suspend while working, so both must outlive the awaited call.
void register_claude_history_methods(MethodTable& table) {
  table.add("list_claude_sessions", list_claude_sessions);
  table.add("load_claude_session", load_claude_session);
  table.add("fork_claude_session", fork_claude_session);
  table.add("fork_claude_session_from_message", fork_claude_session_from_message);
  table.add("delete_claude_session", delete_claude_session);
  table.add("hydrate_claude_deferred_image", hydrate_claude_deferred_image);
}

}  // namespace velto::daemon
