#include "daemon/daemon_state.hpp"

#include "appserver/thread_seed.hpp"
#include "claude_history/claude_home.hpp"
#include "claude_history/session_files.hpp"
#include "claude_history/session_summary.hpp"
#include "codex/config_toml.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "daemon/daemon_options.hpp"
#include "engine/engine_manager.hpp"
#include "gemini/session_files.hpp"
#include "local_codex/rewind.hpp"
#include "local_codex/session_roots.hpp"
#include "local_codex/session_scan.hpp"
#include "platform/paths.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"
#include "workspaces/codex_home.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <iostream>

namespace velto::daemon {

namespace {
constexpr const char* kProxyApplyFailed = "[proxy] failed to apply persisted proxy settings: ";
constexpr const char* kDataDirFailed = "[storage] failed to prepare the data directory ";
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    // The scope id in numbers, as the listen address is given (the address's
    // own text would name the interface).
    auto v6 = addr.to_v6();
    const unsigned long scope = v6.scope_id();
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0) text += "%" + std::to_string(scope);
    return text + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Temporary files that killed rewrites (Claude forks, Codex rewinds, config.toml
// edits) left in the engines' folders.
void sweep_engine_rewrite_leftovers(const workspaces::WorkspaceMap& map) {
  // On the blocking pool, once: start-up does not wait for it.
  auto job = [map] {
    try {
      if (auto home = claude_history::resolve_claude_home())
        claude_history::remove_leftover_fork_temporaries(*home / "projects");
      const auto codex_roots = local_codex::collect_codex_session_root_paths(map, std::nullopt);
      local_codex::remove_leftover_rewind_temporaries(codex_roots);
      local_codex::adopt_legacy_rewind_files(codex_roots);
      if (auto home = codex::resolve_default_codex_home())
        storage::remove_leftover_rewrite_temporaries(*home, codex::is_config_toml_name);
    } catch (const std::exception& e) {
      std::cerr << "[storage] sweep of leftover temporary files failed: " << e.what() << std::endl;
    }
  };
  boost::asio::post(blocking_pool(), std::move(job));
}

}  // namespace

std::shared_ptr<DaemonState> load_daemon_state(const DaemonOptions& options, EventSender event_sender,
                                               std::shared_ptr<ClaudePtySubscriberMap> pty_subscribers) {
  auto st = std::make_shared<DaemonState>();
  st->options = std::make_shared<const DaemonOptions>(options);
  st->data_dir = options.data_dir;
  st->workspaces_path = st->data_dir / "workspaces.json";
  st->settings_path = st->data_dir / "settings.json";
  st->event_sender = std::move(event_sender);
  st->pty_subscribers = pty_subscribers ? std::move(pty_subscribers) : std::make_shared<ClaudePtySubscriberMap>();

  // The data directory first: created or tightened to 0700, and cleared of
  // temporary files that a killed writer left behind.
  if (auto made = storage::ensure_data_dir(st->data_dir); !made) {
    std::cerr << kDataDirFailed << lossy_path_text(st->data_dir) << ": " << made.error() << std::endl;
  } else {
    // The instance lock is held: the storage locks found here were left by an
    // earlier instance, whatever process they name now. Gone first, so that
    // neither the first write nor the sweep of temporary files below waits
    // for them. (Stored files outside the data directory, which other programs
    // lock too, are judged by the holder's pid and age as ever.)
    const std::string settings_name = st->settings_path.filename().string();
    const std::string workspaces_name = st->workspaces_path.filename().string();
    storage::remove_left_storage_locks(st->data_dir, [&](std::string_view stored) {
      return stored == settings_name || stored == workspaces_name;
    });
    storage::remove_left_storage_locks(st->data_dir / "session-management" / "workspaces",
                                       [](std::string_view stored) { return stored.ends_with(".json"); });
    storage::remove_leftover_temporary_files(st->data_dir);
    // The catalog metadata and the thread titles are rewritten the same way.
    storage::remove_leftover_temporary_files(st->data_dir / "session-management" / "workspaces");
    // So are the entries of the Claude source-fact cache.
    claude_history::remove_leftover_source_fact_temporaries(st->data_dir / "session-management" /
                                                            "source-fact-cache" / "claude");
    // And the records of the Codex rollouts' and Gemini chats' summaries
    // beside it, which a daemon started again loads.
    const std::filesystem::path summaries = st->data_dir / "session-management" / "source-fact-cache";
    storage::remove_leftover_temporary_files(summaries / "codex");
    storage::remove_leftover_temporary_files(summaries / "gemini");
    local_codex::use_rollout_summary_folder(summaries / "codex");
    gemini::use_gemini_summary_folder(summaries / "gemini");
    // The Codex threads started and never written, which a restart must not lose.
    appserver::use_unwritten_thread_file(st->data_dir / "codex-unwritten-threads.json");
    if (auto home = platform::home_dir())
      storage::remove_leftover_temporary_files(*home / std::string(storage::kAppDataDirName) / "client");
  }

  auto ws = workspaces::read_workspaces(st->workspaces_path);
  if (ws) st->workspaces.unsafe_value() = std::move(*ws);
  sweep_engine_rewrite_leftovers(st->workspaces.unsafe_value());

  auto read = settings::read_settings(st->settings_path);
  settings::AppSettings app = read ? std::move(*read) : settings::default_app_settings();

  EngineType active = EngineType::Codex;
  if (app.default_engine) {
    if (auto e = parse_engine_type(*app.default_engine)) active = *e;
  }
  st->active_engine.unsafe_value() = active;

  auto& web = st->web_service.unsafe_value();
  web.rpc_endpoint = endpoint_text(options.listen);
  web.daemon_token = options.token;
  web.configured_port = app.web_service_port == 0 ? kDefaultWebServicePort : app.web_service_port;

  if (auto applied = settings::apply_proxy_settings(app); !applied) {
    std::cerr << kProxyApplyFailed << applied.error() << std::endl;
  }

  st->runtime_pool = new_runtime_pool(st->data_dir);
  sweep_runtime_orphans_on_launch(*st->runtime_pool, app.runtime_orphan_sweep_on_launch);
  // The manager's own copy of the active engine starts where the daemon's does,
  // so that the two never disagree.
  st->engine_manager = engine::new_engine_manager(active);

  st->app_settings.unsafe_value() = std::move(app);
  return st;
}

awaitable<EngineType> get_active_engine(DaemonState& state) { co_return co_await state.active_engine.snapshot(); }

void emit_app_server_event(DaemonState& state, const std::string& workspace_id, const std::string& method,
                           Json params) {
  Json message = Json::object();
  message["method"] = method;
  message["params"] = std::move(params);
  state.event_sender.send(AppServerEvent{workspace_id, std::move(message)});
}

}  // namespace velto::daemon
