// The doctor reports of the `codex` and `claude` command lines, and the
// command-line installer: its plan, and its run of `npm install -g` with every
// output line streamed as a "cli-installer-event" to the control connections.
// Every outside program runs with a time limit and with its arguments as a
// list (never through a shell).

#include "daemon/commands/codex_cli_tools.hpp"

#include "appserver/cli.hpp"
#include "claude/command.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/params.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
using appserver::ResolvedCliBinary;

constexpr std::chrono::seconds kNodeCheckLimit{5};
constexpr std::chrono::seconds kInstallerProbeLimit{8};
constexpr std::chrono::seconds kInstallerRunLimit{180};

// Gives either none or a text with at least one visible character, so callers test only for
// presence: "  " and an absent value both become none, and " codex " becomes "codex".
std::optional<std::string> doctor_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json doctor_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Runs f on the blocking pool and returns its result. f takes no arguments and must return a
// value, since the result is carried in an optional; the job always fills that optional, which is
// why it is dereferenced without a test.
template <class F>
awaitable<std::invoke_result_t<F>> doctor_blocking(F f) {
  auto job = [f = std::move(f)]() mutable { return std::optional<std::invoke_result_t<F>>(f()); };
  auto out = co_await run_blocking(std::move(job));
  co_return std::move(*out);
}

// ------------------------------------------------------------------ doctor helpers

struct NodeCheckResult {
  // True only when node exited with 0 and printed something. An exit with 0 and no output leaves
  // all three fields at their defaults.
  bool node_ok = false;
  std::optional<std::string> node_version;
  std::optional<std::string> node_details;
};

// Runs "node --version" with the search path the caller found, or with PATH left alone when there
// is none. Failures never leave as errors: they become node_details, so the doctor report is still
// built.
awaitable<NodeCheckResult> check_node(std::optional<std::string> path_env) {
  platform::Command cmd;
  cmd.program = "node";
  if (path_env) cmd.set_env("PATH", *path_env);
  cmd.arg("--version");
  NodeCheckResult r;
  auto out = co_await platform::run_capture(cmd, kNodeCheckLimit);
  if (!out) {
    // A start error that begins with the not-found prefix gets a plain message; other start errors
    // are shown as they came.
    r.node_details = out.error().rfind(platform::kProgramNotFoundPrefix, 0) == 0 ? "Node not found on PATH."
                                                                                : out.error();
    co_return r;
  }
  if (out->timed_out) {
    r.node_details = "Timed out while checking Node.";
    co_return r;
  }
  // The output may hold any bytes, so it is made valid UTF-8 before it enters the JSON report.
  std::string so(trim_white_space(lossy_utf8(out->out)));
  std::string se(trim_white_space(lossy_utf8(out->err)));
  if (out->exit_code && *out->exit_code == 0) {
    if (!so.empty()) {
      r.node_ok = true;
      r.node_version = so;
    }
    co_return r;
  }
  // Prefers stderr, then stdout, then a fixed text, so a failed run always has a reason to show.
  r.node_details = !se.empty() ? se : !so.empty() ? so : "Node failed to start.";
  co_return r;
}

// Treats a missing key, a value that is not a string and a blank string alike, as none.
std::optional<std::string> report_text(const Json& report, const std::string& key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return doctor_trimmed(it->get<std::string>());
}

}  // namespace

// Compares two lookups recorded in the report: for "codex" the keys are "codexFound" and
// "codexStandardWhich". Only their presence and equality decide the category, apart from a missing
// configured path, which is tested first and hides the rest.
Json diagnose_binary_resolution(const std::string& name, const std::optional<std::string>& configured,
                                const Json& report) {
  auto fallback = report_text(report, name + "Found");
  auto gui = report_text(report, name + "StandardWhich");
  auto resolved = report_text(report, "resolvedBinaryPath");
  std::optional<std::string> configured_path;
  bool missing = false;
  // Only a value with a slash or backslash counts as a path. A bare "codex" is a name to search
  // for, so it is never reported as missing and configuredPath stays null.
  if (auto c = doctor_trimmed(configured); c && c->find_first_of("/\\") != std::string::npos) {
    configured_path = c;
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as missing too, as does a
    // path that cannot be examined.
    missing = ::stat(c->c_str(), &st) != 0;
  }
  std::string category;
  if (missing)
    category = "configuredPathMissing";
  else if (fallback && !gui)
    category = "environmentDrift";
  else if (!fallback && !gui)
    category = "notFound";
  else if (fallback && gui && *fallback != *gui)
    category = "pathPrecedenceDiffers";
  else
    category = "resolved";
  // Every category assigned above needs an entry here, because at() throws for an unknown key.
  static const std::map<std::string, std::string> messages{
      {"resolved", "Executable is visible to the runtime resolver."},
      {"notFound", "Executable was not found by the runtime resolver."},
      {"environmentDrift", "Executable was found by platform fallback but not by the GUI process PATH."},
      {"pathPrecedenceDiffers", "Extended resolver and GUI process PATH resolve different executables."},
      {"configuredPathMissing", "Configured executable path does not exist."},
  };
  return Json{{"category", category},
              {"configuredPath", doctor_opt(configured_path)},
              {"configuredPathMissing", missing},
              {"fallbackBinary", doctor_opt(fallback)},
              {"guiPathBinary", doctor_opt(gui)},
              {"message", messages.at(category)},
              {"missedByGuiPath", fallback.has_value() && !gui.has_value()},
              {"resolvedBinaryPath", doctor_opt(resolved)}};
}

std::string classify_network_error(const std::optional<std::string>& text) {
  if (!text) return "unknown";
  std::string t = ascii_lower(*text);
  auto has = [&t](const char* s) { return t.find(s) != std::string::npos; };
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("dns") || has("could not resolve")) return "dnsFailure";
  if (has("tls") || has("certificate") || has("ssl")) return "tlsFailure";
  if (has("proxy") || has("407")) return "proxyUnreachable";
  if (has("status") || has("http")) return "httpStatus";
  return "unknown";
}

namespace {

struct DoctorLookups {
  // The search path that the Node check, and for Claude the version probe, run with.
  std::optional<std::string> path;
  Json debug;
  ResolvedCliBinary resolved;
};

// Gathers the three lookups in one job on the blocking pool. The job owns a copy of the
// executable, and both doctors start from its result.
awaitable<DoctorLookups> doctor_lookups(std::optional<std::string> executable) {
  auto job = [executable] {
    DoctorLookups l;
    l.path = appserver::extended_path_string(executable);
    l.debug = appserver::build_cli_environment_report(executable);
    l.resolved = appserver::resolve_codex_binary(executable);
    return l;
  };
  co_return co_await doctor_blocking(std::move(job));
}

// The part of the report that both doctors share; each adds its own keys afterwards. The proxy
// values are copied up from the debug report, and are null when it lacks them.
Json doctor_report_base(const DoctorLookups& l, const NodeCheckResult& node) {
  Json report = Json::object();
  report["debug"] = l.debug;
  report["path"] = doctor_opt(l.path);
  report["pathEnvUsed"] = doctor_opt(l.resolved.path_env);
  report["resolvedBinaryPath"] = l.resolved.path;
  report["wrapperKind"] = l.resolved.kind;
  report["nodeOk"] = node.node_ok;
  report["nodeVersion"] = doctor_opt(node.node_version);
  report["nodeDetails"] = doctor_opt(node.node_details);
  // Must be set here, because the callers read this key again for networkDiagnosis.
  report["proxyDiagnosis"] = l.debug.value("proxyDiagnosis", Json(nullptr));
  report["proxyEnvSnapshot"] = l.debug.value("proxyEnvSnapshot", Json(nullptr));
  return report;
}

}  // namespace

awaitable<Json> run_codex_doctor(std::optional<std::string> bin_param, bool bin_given,
                                 std::optional<std::string> args_param, bool args_given,
                                 settings::AppSettings settings) {
  // A given value replaces the setting even when it is blank: "  " with bin_given true ends as
  // none, so the configured program is not used. The setting counts only when the parameter was
  // not given.
  auto executable = bin_given ? doctor_trimmed(bin_param) : doctor_trimmed(settings.codex_bin);
  auto args = args_given ? doctor_trimmed(args_param) : doctor_trimmed(settings.codex_args);
  auto lookups = co_await doctor_lookups(executable);
  auto check = co_await appserver::check_codex_cli(executable);
  std::optional<std::string> version;
  std::optional<std::string> details;
  // A check that succeeds with a blank version leaves both version and details empty, and the
  // report is then not ok.
  if (check.ok)
    version = check.version ? doctor_trimmed(*check.version) : std::nullopt;
  else
    details = check.failure;
  bool app_server_ok = false, fallback_retried = false;
  Json probe_status = nullptr;
  // The app server is probed only once the program has told its version. Otherwise probe status
  // stays null, and details keep the failure of the version check.
  if (version) {
    auto probe = co_await appserver::probe_app_server_with_wrapper(executable, args);
    app_server_ok = probe.ok;
    probe_status = probe.status;
    fallback_retried = probe.fallback_retried;
    if (!probe.ok) details = probe.details;
  }
  auto node = co_await check_node(lookups.path);
  Json report = doctor_report_base(lookups, node);
  report["appServerOk"] = app_server_ok;
  report["appServerProbeStatus"] = probe_status;
  report["codexBin"] = doctor_opt(executable);
  report["details"] = doctor_opt(details);
  report["environmentDiagnosis"] = diagnose_binary_resolution("codex", executable, lookups.debug);
  report["fallbackRetried"] = fallback_retried;
  // Filled whenever the app server is not ok, even if the cause lies elsewhere; without details
  // the category is "unknown".
  report["networkDiagnosis"] =
      app_server_ok ? Json(nullptr)
                    : Json{{"category", classify_network_error(details)}, {"proxy", report["proxyDiagnosis"]}};
  report["ok"] = version.has_value() && app_server_ok;
  report["version"] = doctor_opt(version);
  co_return report;
}

// Reports on the Claude program with the same keys as the Codex doctor. A blank parameter falls
// back to the setting here, unlike in run_codex_doctor, where a given blank value hides it.
awaitable<Json> run_claude_doctor(std::optional<std::string> bin_param, settings::AppSettings settings) {
  std::optional<std::string> configured =
      bin_param && !trim_white_space(*bin_param).empty() ? bin_param : settings.claude_bin;
  // The lookups always get a name: without a usable setting it is "claude", which has no slash and
  // so leaves configuredPath null in the diagnosis.
  std::string runs = configured && !trim_white_space(*configured).empty() ? *configured : "claude";
  auto lookups = co_await doctor_lookups(runs);
  // The version is that of the program the turns launch (a configured one as
  // given, else the same search the turns make).
  std::optional<std::string> turn_configured;
  if (configured && !trim_white_space(*configured).empty()) turn_configured = configured;
  auto program_job = [turn_configured] { return claude::resolve_claude_program(turn_configured); };
  std::string program = co_await doctor_blocking(std::move(program_job));
  auto probe = co_await appserver::probe_cli_version_with_fallback(lookups.path, program);
  std::optional<std::string> version, details;
  bool fallback_retried = false;
  // A probe that succeeds without a readable version still counts as installed: the version
  // becomes "unknown", fallbackRetried is set and "ok" is true.
  if (probe.ok) {
    version = probe.version ? doctor_trimmed(*probe.version) : std::nullopt;
    if (!version) {
      version = "unknown";
      fallback_retried = true;
    }
  } else {
    details = probe.failure;
  }
  auto node = co_await check_node(lookups.path);
  Json report = doctor_report_base(lookups, node);
  // No app server is probed for this engine, so these two keys are constant and "ok" rests on the
  // version alone.
  report["appServerOk"] = false;
  report["appServerProbeStatus"] = nullptr;
  report["codexBin"] = doctor_opt(configured);
  report["details"] = doctor_opt(details);
  report["environmentDiagnosis"] = diagnose_binary_resolution("claude", runs, lookups.debug);
  report["fallbackRetried"] = fallback_retried;
  report["networkDiagnosis"] =
      version ? Json(nullptr)
              : Json{{"category", classify_network_error(details)}, {"proxy", report["proxyDiagnosis"]}};
  report["ok"] = version.has_value();
  report["version"] = doctor_opt(version);
  co_return report;
}

// ------------------------------------------------------------------ installer texts

std::string redact_installer_secrets(std::string_view word) { return redact_secret_word(word); }

namespace {

// Returns the first `limit` code points and sets `cut` when bytes remain. The lead byte gives each
// length, so the text must be valid UTF-8. For "aé€" and limit 2 the index goes 0, 1, 3; 3 is less
// than the 6 bytes there, so the result is "aé" and cut is true.
std::string first_scalars(std::string_view text, size_t limit, bool& cut) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  cut = i < text.size();
  // A text that ends inside a sequence can push the index past the end, so it is capped before
  // use.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

std::string redact_output_lines(std::string_view text) { return redact_secret_words(text); }

// Prepares one output line for an event. Redaction comes before the cut, so a secret is looked for
// in the whole line and not in a shortened piece of it. A blank line gives none, and then no event
// is sent.
std::optional<std::string> sanitize_installer_line(std::string_view line) {
  std::string r = redact_output_lines(trim_white_space(line));
  if (r.empty()) return std::nullopt;
  bool cut = false;
  std::string head = first_scalars(r, 1000, cut);
  return cut ? head + " ..." : head;
}

// The same steps for the whole output of a stream, with a limit of 4000 code points and the cut
// noted on a line of its own. Blank output gives none, which the reply shows as null.
std::optional<std::string> summarize_installer_output(std::string_view text) {
  std::string r = redact_output_lines(trim_white_space(text));
  if (r.empty()) return std::nullopt;
  bool cut = false;
  std::string head = first_scalars(r, 4000, cut);
  return cut ? head + "\n... output truncated ..." : head;
}

// Case and outer white space do not matter: " \\WSL$\Ubuntu\bin\codex" matches the first prefix.
// Each prefix ends in a separator, so a host whose name merely starts with "wsl$" does not match.
bool is_wsl_path(std::string_view path) {
  std::string t = ascii_lower(trim_white_space(path));
  for (const char* p : {"\\\\wsl$\\", "//wsl$/", "\\\\wsl.localhost\\", "//wsl.localhost/"}) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

namespace {

// ------------------------------------------------------------------ installer plan

struct CliInstallRequest {
  std::string engine, action, strategy;
};

// Everything but "codex" gets the Claude package, so the engine must have passed
// read_install_request first.
const char* install_package(const std::string& engine) {
  return engine == "codex" ? "@openai/codex@latest" : "@anthropic-ai/claude-code@latest";
}

std::vector<std::string> npm_package_spec(const std::string& engine) {
  return {"npm", "install", "-g", install_package(engine)};
}

// Joins the same words that the plan lists, giving "npm install -g @openai/codex@latest" for
// "codex". The text is for display and for typing by hand; the run passes its arguments as a list.
std::string install_command_preview(const std::string& engine) {
  std::string out;
  for (const auto& w : npm_package_spec(engine)) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<std::string> installer_configured_bin(const CliInstallRequest& r, const settings::AppSettings& s) {
  return doctor_trimmed(r.engine == "codex" ? s.codex_bin : s.claude_bin);
}

// Runs `program` with the installer's PATH; the found executable is preferred.
platform::Command installer_command(const std::string& program, const std::optional<std::string>& path_env) {
  auto found = appserver::resolve_cli_launch_command(program, std::nullopt);
  platform::Command cmd = appserver::build_cli_command(found ? found->string() : program);
  if (path_env) cmd.set_env("PATH", *path_env);
  return cmd;
}

// Collects what stands in the way of an install without changing anything. Blockers stop the run,
// warnings are only shown. It starts programs and waits for them, so it must run on the blocking
// pool.
Json build_cli_install_plan_blocking(const CliInstallRequest& r, const settings::AppSettings& s) {
  std::vector<std::string> blockers, warnings;
  // The request reader accepts this strategy, so choosing it gives a plan with a blocker and not a
  // parameter error.
  if (r.strategy == "cliSelfUpdate")
    blockers.emplace_back("cliSelfUpdate is reserved for a future release; Phase 1 only supports npmGlobal.");
  auto configured = installer_configured_bin(r, s);
  auto path_env = appserver::extended_path_string(configured);
  if (configured && is_wsl_path(*configured))
    blockers.emplace_back(
        "Configured CLI path points to WSL. Windows desktop installer will not cross-install into WSL; run a remote "
        "daemon inside WSL/Linux or use the manual command there.");
  for (const char* tool : {"node", "npm"}) {
    platform::Command cmd = installer_command(tool, path_env);
    cmd.arg("--version");
    auto out = platform::run_capture_blocking(cmd, kInstallerProbeLimit);
    // A tool that cannot be started and one that runs without success are treated alike.
    if (!out || !out->success())
      blockers.push_back(std::string(tool == std::string("node") ? "Node" : "npm") +
                         " is not available on the installer PATH.");
  }
  // npm's prefix as the search-path builds remember it: no second run of npm.
  if (auto found = appserver::npm_global_prefix(path_env.value_or(platform::env_get("PATH").value_or("")))) {
    const std::string prefix = found->string();
    struct stat st {};
    // Only a prefix that exists but cannot be written blocks the run; one that is not there yet,
    // or is unknown, is let through.
    if (::stat(prefix.c_str(), &st) == 0 && ::access(prefix.c_str(), W_OK) != 0)
      blockers.push_back("npm global prefix appears read-only: " + prefix +
                         ". The installer will not use sudo or admin elevation.");
  }
  std::string name = r.engine;
  platform::Command probe = installer_command(name, path_env);
  probe.program = name;  // the plain name, as a user would type it
  probe.arg("--version");
  auto found = platform::run_capture_blocking(probe, kInstallerProbeLimit);
  // Whether the engine is present changes only the warnings, as the install asks for @latest
  // either way.
  bool detected = found && found->success();
  if (!detected && r.action == "updateLatest")
    warnings.push_back(name + " is not currently detected; npmGlobal will still install @latest.");
  if (detected && r.action == "installLatest")
    warnings.push_back(name + " already appears to be installed; npmGlobal will reinstall @latest.");
  nlohmann::ordered_json plan;
  plan["engine"] = r.engine;
  plan["action"] = r.action;
  plan["strategy"] = r.strategy;
  plan["backend"] = "remote";
  plan["platform"] = "linux";
  plan["commandPreview"] = npm_package_spec(r.engine);
  // cli_install_run decides by this flag alone, so each condition that must stop a run has to add
  // a blocker above.
  plan["canRun"] = blockers.empty();
  plan["blockers"] = blockers;
  plan["warnings"] = warnings;
  plan["manualFallback"] = install_command_preview(r.engine);
  return Json(plan);
}

// Checks engine, action and strategy in that order and returns the first error. Later code
// compares these strings without a fallback for unknown values, so no request should be built from
// client input by another way.
Result<CliInstallRequest> read_install_request(const Json& params) {
  auto read = [&params](const char* key, std::initializer_list<const char*> values,
                        const char* what) -> Result<std::string> {
    // Parameters that are not an object, or lack the key, are read as null and end in the "invalid
    // type" error. An engine of 5 gives "invalid cli installer engine: invalid type: number"
    // followed by the accepted values.
    Json v = params.is_object() && params.contains(key) ? params[key] : Json(nullptr);
    std::string expected;
    for (const char* x : values) expected += (expected.empty() ? "`" : " or `") + std::string(x) + "`";
    if (!v.is_string())
      return err(std::string("invalid cli installer ") + what + ": invalid type: " + std::string(v.type_name()) +
                 ", expected one of " + expected);
    // The match is exact: "Codex" is an unknown variant.
    for (const char* x : values) {
      if (v.get<std::string>() == x) return std::string(x);
    }
    return err(std::string("invalid cli installer ") + what + ": unknown variant `" + v.get<std::string>() +
               "`, expected one of " + expected);
  };
  auto engine = read("engine", {"codex", "claude"}, "engine");
  if (!engine) return std::move(engine).take_error();
  auto action = read("action", {"installLatest", "updateLatest"}, "action");
  if (!action) return std::move(action).take_error();
  auto strategy = read("strategy", {"npmGlobal", "cliSelfUpdate"}, "strategy");
  if (!strategy) return std::move(strategy).take_error();
  return CliInstallRequest{*engine, *action, *strategy};
}

// ------------------------------------------------------------------ installer run

uint64_t installer_now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Shared by the run and both stream readers, so each event bears the same run id and request. The
// id must be set before the first send.
struct InstallerEvents {
  CliInstallerEventEmitter emit;
  std::string run_id;
  CliInstallRequest req;

  // Phase is "started", "stdout", "stderr", "finished" or "error". Output lines name their stream
  // in both phase and stream; other events have a null stream.
  void send(const char* phase, Json stream, Json message, Json exit_code, Json duration) const {
    nlohmann::ordered_json e;
    e["runId"] = run_id;
    e["engine"] = req.engine;
    e["action"] = req.action;
    e["strategy"] = req.strategy;
    e["backend"] = "remote";
    e["phase"] = phase;
    e["stream"] = stream;
    e["message"] = message;
    e["exitCode"] = exit_code;
    e["durationMs"] = duration;
    emit(Json(e));
  }
};

// What one reader hands to the run. The text and the error are complete only once done is true.
struct InstallerStreamState {
  std::string text;
  std::optional<std::string> error;
  bool done = false;
};

// Reads one stream of npm to its end, sends each line as an event and keeps the full text for the
// summary. Without a pipe it finishes at once with empty text.
awaitable<void> forward_installer_output(asio::posix::stream_descriptor* pipe, const char* stream,
                                         std::shared_ptr<InstallerEvents> events,
                                         std::shared_ptr<InstallerStreamState> state) {
  std::string pending;
  bool failed = false;
  // Handles one line without its line feed: "ok\r" is stored as "ok" plus a line feed. The stored
  // text is not redacted; that happens when it is summarized.
  auto flush_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // UTF-8 is checked per whole line, so a character split between two reads does no harm. The
    // first bad line ends collection for this stream.
    if (!is_valid_utf8(line)) {
      failed = true;
      return;
    }
    state->text += line + "\n";
    if (auto msg = sanitize_installer_line(line)) events->send(stream, stream, *msg, nullptr, nullptr);
  };
  if (pipe) {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Bytes are taken in before the error code is looked at, since the end of the stream is
      // reported as an error too.
      pending.append(buf, n);
      size_t nl;
      while (!failed && (nl = pending.find('\n')) != std::string::npos) {
        flush_line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      // After a read failure the stream is still drained, so npm never blocks on a full pipe.
      if (failed) pending.clear();
      if (ec) break;
    }
    // Output that ends without a line feed still counts as a last line.
    if (!failed && !pending.empty()) flush_line(std::move(pending));
  }
  if (failed)
    state->error = std::string("failed to read CLI installer ") + (stream == std::string("stdout") ? "Stdout" : "Stderr") +
                   ": stream did not contain valid UTF-8";
  // Set last, after any error, because the run reads the other fields as soon as it sees this.
  state->done = true;
}

// Waits without blocking the thread. The error code is taken and dropped, so a cancelled timer
// ends the pause early and does not throw.
awaitable<void> installer_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Plans, starts npm, streams its output, waits for its exit and then runs the engine's doctor. A
// blocked plan or a non-zero exit is a normal reply with "ok" false; a failed start, a timeout or
// a stream failure is an error.
awaitable<MethodResult> cli_install_run(DaemonState& state, CliInstallRequest req, std::optional<std::string> run_id) {
  auto settings = co_await state.app_settings.snapshot();
  // Taken before the plan is built, so the reported durations include the checks.
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [started] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  auto plan_job = [req, settings] { return build_cli_install_plan_blocking(req, settings); };
  Json plan = co_await doctor_blocking(std::move(plan_job));
  auto result = [&](bool ok, Json exit_code, Json out, Json errs, Json details, Json doctor) {
    nlohmann::ordered_json r;
    r["ok"] = ok;
    r["engine"] = req.engine;
    r["action"] = req.action;
    r["strategy"] = req.strategy;
    r["backend"] = "remote";
    r["exitCode"] = exit_code;
    r["stdoutSummary"] = out;
    r["stderrSummary"] = errs;
    r["details"] = details;
    r["durationMs"] = elapsed();
    r["doctorResult"] = doctor;
    return Json(r);
  };
  // The plan is built anew for each run and not taken from the client. A blocked run ends before
  // its first event, with the blockers joined by "; " in details.
  if (!plan["canRun"].get<bool>()) {
    std::string joined;
    for (const auto& b : plan["blockers"]) joined += (joined.empty() ? "" : "; ") + b.get<std::string>();
    co_return result(false, nullptr, nullptr, nullptr, joined, nullptr);
  }
  auto events = std::make_shared<InstallerEvents>(
      InstallerEvents{emit_cli_installer_event(state), "", req});
  // A client that sends a runId can match events to its call; the id is trimmed. Otherwise it is
  // made from engine and time, such as "codex-1700000000000".
  if (run_id && !trim_white_space(*run_id).empty())
    events->run_id = std::string(trim_white_space(*run_id));
  else
    events->run_id = req.engine + "-" + std::to_string(installer_now_ms());
  events->send("started", nullptr, install_command_preview(req.engine), nullptr, 0);

  auto configured = installer_configured_bin(req, settings);
  // Finding npm is done on the blocking pool as well, with the same search path rule as the plan's
  // checks.
  auto cmd_job = [configured] {
    auto path_env = appserver::extended_path_string(configured);
    return installer_command("npm", path_env);
  };
  platform::Command cmd = co_await doctor_blocking(std::move(cmd_job));
  cmd.arg("install").arg("-g").arg(install_package(req.engine));
  // npm finds its input at an end at once, so a prompt cannot wait for an answer.
  cmd.stdin_mode = platform::Stdio::null;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = platform::Child::spawn(ex, cmd);
  if (!spawned) {
    std::string text = "failed to start CLI installer: " + spawned.error();
    events->send("error", nullptr, text, nullptr, elapsed());
    co_return err(std::move(text));
  }
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  // Held by shared pointers, so a reader that outlasts this call still has its state to write to.
  auto out_state = std::make_shared<InstallerStreamState>();
  auto err_state = std::make_shared<InstallerStreamState>();
  asio::co_spawn(ex, forward_installer_output(child->stdout_pipe(), "stdout", events, out_state), asio::detached);
  asio::co_spawn(ex, forward_installer_output(child->stderr_pipe(), "stderr", events, err_state), asio::detached);

  // The limit counts from the start of npm, not from the start of the plan. Exit is polled every
  // 25 ms, with the thread free between polls.
  auto deadline = std::chrono::steady_clock::now() + kInstallerRunLimit;
  std::optional<platform::ExitStatus> status;
  while (!(status = child->try_wait())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      std::string text = "CLI installer timed out.";
      events->send("error", nullptr, text, nullptr, elapsed());
      co_return err(std::move(text));
    }
    co_await installer_pause(std::chrono::milliseconds(25));
  }
  // The readers end when npm's streams close (descendants may hold them a little longer).
  auto readers_deadline = std::chrono::steady_clock::now() + kInstallerRunLimit;
  // A second wait of up to the same 180 seconds, because the exit can be seen before the last
  // output has been read. Without it the summaries could lack the final lines.
  while (!(out_state->done && err_state->done) && std::chrono::steady_clock::now() < readers_deadline)
    co_await installer_pause(std::chrono::milliseconds(10));
  if (!out_state->done) co_return err(std::string("failed to join CLI installer stdout reader: still reading"));
  if (out_state->error) co_return err(*out_state->error);
  if (!err_state->done) co_return err(std::string("failed to join CLI installer stderr reader: still reading"));
  if (err_state->error) co_return err(*err_state->error);

  // An exit without a code is reported as -1, so it takes the non-zero branch.
  int code = status->code ? *status->code : -1;
  Json doctor = nullptr;
  Json details = nullptr;
  if (code == 0) {
    if (req.engine == "codex")
      doctor = co_await run_codex_doctor(std::nullopt, false, std::nullopt, false, settings);
    else
      doctor = co_await run_claude_doctor(std::nullopt, settings);
  } else {
    details = "CLI installer exited with a non-zero status.";
  }
  auto so = summarize_installer_output(out_state->text);
  auto se = summarize_installer_output(err_state->text);
  Json r = result(code == 0, code, doctor_opt(so), doctor_opt(se), details, doctor);
  // Reuses the duration of the reply, so event and reply show the same number; calling elapsed()
  // again could differ.
  events->send(code == 0 ? "finished" : "error", nullptr, details, code, r["durationMs"]);
  co_return r;
}

// ------------------------------------------------------------------ methods

awaitable<MethodResult> codex_doctor_method(DaemonState& state, const Json& params) {
  // An empty optional means not given, and has_value() carries that difference into
  // run_codex_doctor.
  auto bin = optional_string_param(params, "codexBin");
  auto args = optional_string_param(params, "codexArgs");
  auto settings = co_await state.app_settings.snapshot();
  co_return co_await run_codex_doctor(bin, bin.has_value(), args, args.has_value(), std::move(settings));
}

awaitable<MethodResult> claude_doctor_method(DaemonState& state, const Json& params) {
  auto bin = optional_string_param(params, "claudeBin");
  auto settings = co_await state.app_settings.snapshot();
  co_return co_await run_claude_doctor(bin, std::move(settings));
}

// Takes the same engine, action and strategy as cli_install_run, so a client can show the plan and
// then send the same values to run it.
awaitable<MethodResult> cli_install_plan_method(DaemonState& state, const Json& params) {
  auto req = read_install_request(params);
  if (!req) co_return std::move(req).take_error();
  auto settings = co_await state.app_settings.snapshot();
  // The job owns copies of request and settings, so it does not depend on this coroutine's locals
  // while it runs on the pool.
  auto job = [r = *req, settings] { return build_cli_install_plan_blocking(r, settings); };
  co_return co_await doctor_blocking(std::move(job));
}

// The request is checked before anything starts, so a bad value gives an error reply and no event.
awaitable<MethodResult> cli_install_run_method(DaemonState& state, const Json& params) {
  auto req = read_install_request(params);
  if (!req) co_return std::move(req).take_error();
  auto run_id = optional_string_param(params, "runId");
  co_return co_await cli_install_run(state, std::move(*req), std::move(run_id));
}

}  // namespace

void register_codex_doctor_methods(MethodTable& table) {
  table.add("codex_doctor", codex_doctor_method);
  table.add("claude_doctor", claude_doctor_method);
  table.add("cli_install_plan", cli_install_plan_method);
  table.add("cli_install_run", cli_install_run_method);
}

}  // namespace velto::daemon
