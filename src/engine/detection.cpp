/*
 * Finds out which engine command lines work and turns each answer into an EngineStatus.
 * probe_engine carries the work: it picks a program, runs it with a search path built for that
 * engine, and reads home folder and models on the blocking pool only after a probe has succeeded.
 * refresh_engine_statuses runs four such probes together and detect_engine_status at most one;
 * both take executable paths from the manager under configs_lock and store the outcome under
 * status_lock, from where get_cached_engine_status reads it.
 */
#include "engine/detection.hpp"

#include "common/text.hpp"
#include "appserver/cli.hpp"
#include "engine/engine_manager.hpp"
#include "engine/model_catalog.hpp"
#include "listing/listing_records.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <system_error>

namespace velto::engine {

namespace fs = std::filesystem;

namespace {

std::string detect_path_text(const fs::path& p) { return listing::lossy_utf8(p.string()); }

}  // namespace

namespace detect_detail {

// The home folder and the model catalogue of an installed engine, read off
// the runtime thread (small file reads).
struct DetectExtras {
  std::optional<std::string> home_dir;
  std::vector<EngineModelInfo> models;
};

DetectExtras detect_read_extras(EngineType e) {
  // An unknown home folder leaves `home_dir` empty but does not hold back the models; OpenCode
  // gets no models here.
  DetectExtras x;
  auto home = platform::home_dir();
  switch (e) {
    case EngineType::Claude:
      if (home) x.home_dir = detect_path_text(*home / ".claude");
      x.models = claude_model_catalog(read_claude_model_overrides(home));
      break;
    case EngineType::Codex:
      if (home) x.home_dir = detect_path_text(*home / ".codex");
      x.models = codex_model_catalog();
      break;
    case EngineType::Gemini:
      if (auto g = resolve_gemini_home(home)) x.home_dir = detect_path_text(*g);
      x.models = gemini_model_catalog();
      break;
    case EngineType::OpenCode:
      if (home) x.home_dir = detect_path_text(*home / ".opencode");
      break;
  }
  return x;
}

// The blocking-pool job of probe_engine (a named type: coroutine frames
// should not hold types without linkage).
struct DetectReadJob {
  EngineType engine;
  DetectExtras operator()() const { return detect_read_extras(engine); }
};

}  // namespace detect_detail

std::chrono::milliseconds engine_probe_limit() {
  // Read once, at the first call; a later change of the variable has no effect in this process.
  static const std::chrono::milliseconds limit =
      platform::env_duration_ms("VELTO_ENGINE_PROBE_TIMEOUT_MS", std::chrono::seconds(10));
  return limit;
}

std::string_view engine_command_name(EngineType e) { return engine_type_name(e); }

std::optional<fs::path> resolve_engine_binary(std::string_view command, const std::optional<std::string>& configured) {
  if (configured && !trim_white_space(*configured).empty()) {
    // With the error_code form a path that cannot be examined counts as missing instead of
    // throwing, and the lookup below takes over.
    std::error_code ec;
    if (fs::exists(fs::path(*configured), ec)) return fs::path(*configured);
  }
  return appserver::quick_resolve_cli_launch_command(command, std::nullopt);
}

awaitable<Result<std::string>> probe_cli_version(std::string bin, std::string command,
                                                 std::optional<std::string> search_path) {
  auto cmd = cli_probe_command(bin);
  cmd.arg("--version");
  if (search_path) cmd.set_env("PATH", *search_path);
  auto out = co_await platform::run_capture(cmd, engine_probe_limit());
  if (!out) co_return err("Failed to execute " + command + ": " + out.error());
  // Tested before the exit status, so that a child ended at the limit is reported as a timeout and
  // not as a failed command.
  if (out->timed_out) co_return err("Timeout detecting " + command + " CLI");
  if (!out->success())
    co_return err(command + " --version failed: " + std::string(trim_white_space(listing::lossy_utf8(out->err))));
  co_return std::string(trim_white_space(listing::lossy_utf8(out->out)));
}

awaitable<bool> probe_cli_help(std::string bin, std::optional<std::string> search_path) {
  auto cmd = cli_probe_command(bin);
  cmd.arg("--help");
  // Only the exit status counts here, so the help text is discarded.
  cmd.stdout_mode = platform::Stdio::null;
  cmd.stderr_mode = platform::Stdio::null;
  if (search_path) cmd.set_env("PATH", *search_path);
  auto out = co_await platform::run_capture(cmd, engine_probe_limit());
  co_return out && out->success();
}

std::optional<fs::path> resolve_gemini_home(const std::optional<fs::path>& home) {
  if (auto v = platform::env_get_non_empty("GEMINI_CLI_HOME")) {
    const std::string& s = *v;
    if (s == "~") return home;
    if (s.size() > 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\')) {
      if (!home) return std::nullopt;
      // Cuts the tilde and its separator: "~/cfg" gives "cfg" under the home folder. With the
      // slash kept, "/cfg" would be absolute and the path operator would drop the home folder.
      return *home / s.substr(2);
    }
    // Other text, such as "~x/y", is taken as it stands, and no ".gemini" is appended.
    return fs::path(s);
  }
  if (!home) return std::nullopt;
  return *home / ".gemini";
}

awaitable<EngineStatus> probe_engine(EngineType e, std::optional<std::string> configured) {
  std::string command(engine_command_name(e));
  std::string bin;
  if (e == EngineType::OpenCode) {
    auto resolved = appserver::resolve_opencode_binary(configured);
    if (resolved) {
      bin = detect_path_text(*resolved);
    } else if (resolved.error() == appserver::kOpenCodeNotFound) {
      // Not found is not final: the bare name is still tried with the search path. A refused
      // binary ends the probe below without being run.
      bin = command;
    } else {
      co_return not_installed_status(e, resolved.error());
    }
  } else {
    auto resolved = resolve_engine_binary(command, configured);
    bin = resolved ? detect_path_text(*resolved) : command;
  }
  auto search_path = appserver::quick_extended_path_string(configured);

  // Two probes may run one after the other, so with the default limit a hanging command costs
  // about 10 + 10 = 20 s; Gemini stops after the first. When both fail, the error of the version
  // probe is the one reported.
  auto version = co_await probe_cli_version(bin, command, search_path);
  std::string version_text;
  if (version) {
    version_text = std::move(*version);
  } else if (e != EngineType::Gemini && co_await probe_cli_help(bin, search_path)) {
    version_text = "unknown";
  } else {
    co_return not_installed_status(e, version.error());
  }

  detect_detail::DetectReadJob read_job{e};
  detect_detail::DetectExtras extras = co_await run_blocking(std::move(read_job));
  EngineStatus s;
  s.engine_type = e;
  s.installed = true;
  s.version = std::move(version_text);
  s.bin_path = std::move(bin);
  s.home_dir = std::move(extras.home_dir);
  s.models = std::move(extras.models);
  // Reads s.models, since extras.models has been moved from above.
  s.default_model = first_default_model_id(s.models);
  s.features = engine_features(e);
  co_return s;
}

awaitable<EngineStatuses> detect_all_engines(EnginePaths paths) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator waits for all four, so the slowest probe sets the duration. Results come by
  // position, so the indexes into `paths` and the order of the probes must follow EngineType
  // order, which refresh_engine_statuses uses for indexing.
  auto [claude, codex, gemini, opencode] =
      co_await (probe_engine(EngineType::Claude, std::move(paths[0])) &&
                probe_engine(EngineType::Codex, std::move(paths[1])) &&
                probe_engine(EngineType::Gemini, std::move(paths[2])) &&
                probe_engine(EngineType::OpenCode, std::move(paths[3])));
  co_return EngineStatuses{std::move(claude), std::move(codex), std::move(gemini), std::move(opencode)};
}

void check_engine_enabled(EngineStatuses& statuses, bool gemini_enabled, bool opencode_enabled) {
  for (auto& s : statuses) {
    if ((s.engine_type == EngineType::Gemini && !gemini_enabled) ||
        (s.engine_type == EngineType::OpenCode && !opencode_enabled))
      s = disabled_engine_status(s.engine_type);
  }
}

awaitable<EngineStatuses> refresh_engine_statuses(EngineManager& manager, bool gemini_enabled,
                                                  bool opencode_enabled) {
  EnginePaths paths;
  {
    // The guard ends with this block, so set_engine_config is not held up while the probes run.
    auto g = co_await manager.configs_lock.read();
    for (auto e : {EngineType::Claude, EngineType::Codex, EngineType::Gemini, EngineType::OpenCode}) {
      auto it = manager.engine_configs.find(e);
      if (it != manager.engine_configs.end()) paths[static_cast<size_t>(e)] = it->second.executable_path;
    }
  }
  // A switched-off engine is still probed, only without its configured path; check_engine_enabled
  // then replaces whatever came out.
  if (!gemini_enabled) paths[static_cast<size_t>(EngineType::Gemini)].reset();
  if (!opencode_enabled) paths[static_cast<size_t>(EngineType::OpenCode)].reset();
  auto statuses = co_await detect_all_engines(std::move(paths));
  check_engine_enabled(statuses, gemini_enabled, opencode_enabled);
  {
    auto g = co_await manager.status_lock.write();
    for (const auto& s : statuses) manager.status_cache[s.engine_type] = s;
  }
  co_return statuses;
}

awaitable<EngineStatus> detect_engine_status(EngineManager& manager, EngineType e, bool gemini_enabled,
                                             bool opencode_enabled) {
  // Unlike refresh_engine_statuses, this keeps the config lock during the probe, so the
  // configuration cannot change before the status made from it is in the cache. A writer waits
  // that long.
  auto config_guard = co_await manager.configs_lock.read();
  std::optional<std::string> configured;
  if (auto it = manager.engine_configs.find(e); it != manager.engine_configs.end())
    configured = it->second.executable_path;
  EngineStatus status;
  if ((e == EngineType::Gemini && !gemini_enabled) || (e == EngineType::OpenCode && !opencode_enabled)) {
    status = disabled_engine_status(e);
  } else {
    status = co_await probe_engine(e, std::move(configured));
  }
  {
    auto g = co_await manager.status_lock.write();
    manager.status_cache[e] = status;
  }
  config_guard.release();
  co_return status;
}

}  // namespace velto::engine
