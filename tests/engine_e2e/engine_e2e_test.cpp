// Engine detection, status, models and selection through the daemon, against
// small version-printing command lines placed first on its PATH: present,
// missing, not executable, hanging past the probe's limit, and printing
// unusual version text.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// A fake command line: answers --version with `version_script` and --help
// with `help_script` (shell lines), anything else with exit code 2.
std::string fake_cli(const std::string& version_script, const std::string& help_script = "exit 0",
                     const std::string& other = "exit 2") {
  return "#!/bin/sh\ncase \"$1\" in\n  --version) " + version_script + " ;;\n  --help) " + help_script +
         " ;;\n  *) " + other + " ;;\nesac\n";
}

// A fake that records its pid in `pid_file` and then hangs.
std::string hanging_step(const fs::path& pid_file) {
  return "echo $$ > '" + pid_file.string() + "'; exec sleep 60";
}

struct EngineFakes {
  TempDir dir{"velto-engine-fakes"};
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path add(const std::string& name, const std::string& script, bool executable = true) const {
    return dir.write("bin/" + name, script, executable);
  }
};

Json engine_entry(const Json& statuses, const std::string& engine) {
  for (const auto& s : statuses)
    if (s["engineType"] == engine) return s;
  return nullptr;
}

TEST(EngineE2e, DetectEnginesReportsPresentMissingAndUnusualVersions) {
  EngineFakes fakes;
  // Blank lines around, two lines, an invalid byte: trimmed, kept whole, replaced.
  fakes.add("claude", fake_cli("printf '\\n  Claude Code 2.1.0\\nbuild \\377\\n\\n'; exit 0"));
  // Refuses --version, answers --help: installed with version "unknown".
  fakes.add("codex", fake_cli("echo 'bad flag' >&2; exit 1"));
  // Prints nothing and succeeds: installed with an empty version.
  fakes.add("opencode", fake_cli("exit 0", "exit 9"));
  // No gemini at all.
  DaemonConfig cfg;
  cfg.path_prefix = {fakes.bin()};
  cfg.env["ANTHROPIC_MODEL"] = " sonnet-x ";
  cfg.env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "opus-y";
  cfg.data_files["settings.json"] = R"({"opencodeEnabled": true})";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  auto line = c->call_raw("detect_engines", Json::object(), 30s);
  ASSERT_TRUE(line);
  auto statuses = Json::parse(*line)["result"];
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0]["engineType"], "claude");
  EXPECT_EQ(statuses[1]["engineType"], "codex");
  EXPECT_EQ(statuses[2]["engineType"], "gemini");
  EXPECT_EQ(statuses[3]["engineType"], "opencode");

  auto claude = statuses[0];
  EXPECT_EQ(claude["installed"], true);
  EXPECT_EQ(claude["version"], "Claude Code 2.1.0\nbuild \xEF\xBF\xBD");
  EXPECT_EQ(claude["binPath"], (fakes.bin() / "claude").string());
  EXPECT_EQ(claude["homeDir"], (d->home() / ".claude").string());
  EXPECT_EQ(claude["defaultModel"], "settings-main");
  ASSERT_EQ(claude["models"].size(), 2u);
  EXPECT_EQ(claude["models"][0]["model"], "sonnet-x");
  EXPECT_EQ(claude["models"][1]["id"], "settings-opus");
  EXPECT_EQ(claude["features"]["collaborationMode"], false);
  EXPECT_TRUE(claude["error"].is_null());

  auto codex = statuses[1];
  EXPECT_EQ(codex["installed"], true);
  EXPECT_EQ(codex["version"], "unknown");
  EXPECT_EQ(codex["defaultModel"], "gpt-5.3-codex");
  EXPECT_EQ(codex["models"].size(), 5u);
  EXPECT_EQ(codex["homeDir"], (d->home() / ".codex").string());

  auto gemini = statuses[2];
  EXPECT_EQ(gemini["installed"], false);
  EXPECT_EQ(gemini["error"], "Failed to execute gemini: program not found: gemini");
  for (auto key : {"version", "binPath", "homeDir", "defaultModel"}) EXPECT_TRUE(gemini[key].is_null()) << key;
  EXPECT_EQ(gemini["models"], Json::array());
  EXPECT_EQ(gemini["features"]["streaming"], false);

  auto opencode = statuses[3];
  EXPECT_EQ(opencode["installed"], true);
  EXPECT_EQ(opencode["version"], "");
  EXPECT_EQ(opencode["models"], Json::array());
  EXPECT_TRUE(opencode["defaultModel"].is_null());

  // Every object of the reply has its keys in byte order.
  auto at = line->find("{\"binPath\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(line->find(R"("error":null,"features":{"collaborationMode":false,"imageInput":true,"mcp":true,)"
                       R"("reasoningEffort":true,"sessionResume":true,"streaming":true,"toolsControl":true},)"
                       R"("homeDir":)"),
            std::string::npos);
}

TEST(EngineE2e, NotExecutableAndHangingCommandLines) {
  EngineFakes fakes;
  const fs::path gemini_pid = fakes.dir.path() / "gemini.pid";
  const fs::path codex_pid = fakes.dir.path() / "codex.pid";
  // Gemini has no --help fallback: a hang is a time-out; Codex falls back to --help.
  fakes.add("gemini", fake_cli(hanging_step(gemini_pid)));
  fakes.add("codex", fake_cli(hanging_step(codex_pid)));
  // A configured Claude that is not executable, and an opencode without the bit on PATH.
  auto plain = fakes.dir.write("plain/claude", fake_cli("echo 1.0; exit 0"), false);
  fakes.add("opencode", fake_cli("echo 1.0; exit 0"), false);
  DaemonConfig cfg;
  cfg.path_prefix = {fakes.bin()};
  // The hung probes meet a short limit; the fakes are shell scripts that answer at once.
  cfg.env["VELTO_ENGINE_PROBE_TIMEOUT_MS"] = "2500";
  cfg.data_files["settings.json"] = Json{{"claudeBin", plain.string()}, {"opencodeEnabled", true}}.dump();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  auto statuses = c->call_result("detect_engines", nullptr, 60s);
  auto claude = engine_entry(statuses, "claude");
  EXPECT_EQ(claude["installed"], false);
  EXPECT_EQ(claude["error"].get<std::string>().rfind("Failed to execute claude: ", 0), 0u) << claude.dump();
  auto opencode = engine_entry(statuses, "opencode");
  EXPECT_EQ(opencode["installed"], false);
  EXPECT_EQ(opencode["error"], "Failed to execute opencode: program not found: opencode");
  auto gemini = engine_entry(statuses, "gemini");
  EXPECT_EQ(gemini["installed"], false);
  EXPECT_EQ(gemini["error"], "Timeout detecting gemini CLI");
  auto codex = engine_entry(statuses, "codex");
  EXPECT_EQ(codex["installed"], true);
  EXPECT_EQ(codex["version"], "unknown");
  // The hung probes do not outlive their time limit.
  EXPECT_TRUE(wait_pid_gone(wait_pid_file(gemini_pid)));
  EXPECT_TRUE(wait_pid_gone(wait_pid_file(codex_pid)));
}

TEST(EngineE2e, StatusAndModelsOfOneEngine) {
  EngineFakes fakes;
  fakes.add("gemini", fake_cli("echo 0.9.1; exit 0", "exit 1"));
  fakes.add("codex", fake_cli("echo codex-cli 0.50.0; exit 0"));
  // `opencode models` lists coloured lines; a second fake lists nothing.
  fakes.add("opencode", fake_cli("echo 0.3.0; exit 0", "exit 0",
                                 "[ \"$1\" = models ] && printf 'anthropic/claude-x\\n\\033[32mopenai/gpt-5.4\\033[0m\\n' "
                                 "&& exit 0; exit 2"));
  DaemonConfig cfg;
  cfg.path_prefix = {fakes.bin()};
  cfg.env["GEMINI_MODEL"] = " gemini-2.5-flash ";
  cfg.env["GEMINI_CLI_HOME"] = "~/gem";
  cfg.data_files["settings.json"] = R"({"opencodeEnabled": true})";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  auto gemini = c->call_result("get_engine_status", {{"engineType", " Gemini "}}, 30s);
  EXPECT_EQ(gemini["installed"], true);
  EXPECT_EQ(gemini["version"], "0.9.1");
  EXPECT_EQ(gemini["homeDir"], (d->home() / "gem").string());
  EXPECT_EQ(gemini["defaultModel"], "gemini-2.5-flash");

  auto gemini_models = c->call_result("get_engine_models", {{"engineType", "gemini"}}, 30s);
  ASSERT_EQ(gemini_models.size(), 2u);
  EXPECT_EQ(gemini_models[0]["id"], "gemini-2.5-flash");
  EXPECT_EQ(gemini_models[0]["isDefault"], true);
  EXPECT_FALSE(gemini_models[0].contains("provider"));

  auto codex_models = c->call_result("get_engine_models", {{"engineType", "CODEX"}}, 30s);
  ASSERT_EQ(codex_models.size(), 5u);
  EXPECT_EQ(codex_models[0].dump(),
            R"({"description":"","displayName":"GPT-5.3 Codex","id":"gpt-5.3-codex","isDefault":true,"model":"gpt-5.3-codex","source":"unknown"})");

  auto opencode_models = c->call_result("get_engine_models", {{"engineType", "opencode"}}, 30s);
  ASSERT_EQ(opencode_models.size(), 2u);
  EXPECT_EQ(opencode_models[1]["id"], "openai/gpt-5.4");
  EXPECT_EQ(opencode_models[1]["displayName"], "OpenAI/Gpt-5.4");
  EXPECT_EQ(opencode_models[1]["isDefault"], true);

  // A listing that fails falls back to the probed status's models: none.
  fakes.add("opencode", fake_cli("echo 0.3.0; exit 0", "exit 0", "echo broken >&2; exit 3"));
  EXPECT_EQ(c->call_result("get_engine_models", {{"engineType", "opencode"}}, 30s), Json::array());

  EXPECT_EQ(c->call_error("get_engine_status", {{"engineType", "open code"}}), "invalid `engineType`");
  EXPECT_EQ(c->call_error("get_engine_models", {{"engineType", 3}}), "missing or invalid `engineType`");
  EXPECT_EQ(c->call_error("get_engine_status", nullptr), "missing `engineType`");
}

TEST(EngineE2e, SwitchedOffEnginesAnswerWithoutProbing) {
  EngineFakes fakes;
  const fs::path ran = fakes.dir.path() / "opencode-ran";
  fakes.add("opencode", fake_cli("touch '" + ran.string() + "'; exit 0", "exit 0", "touch '" + ran.string() + "'"));
  fakes.add("gemini", fake_cli("echo 1; exit 0"));
  DaemonConfig cfg;
  cfg.path_prefix = {fakes.bin()};
  cfg.data_files["settings.json"] = R"({"geminiEnabled": false})";  // OpenCode is off by default
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  EXPECT_EQ(c->call_result("get_engine_models", {{"engineType", "opencode"}}), Json::array());
  EXPECT_EQ(c->call_result("get_engine_models", {{"engineType", "gemini"}}), Json::array());
  EXPECT_FALSE(fs::exists(ran));
  auto gemini = c->call_result("get_engine_status", {{"engineType", "gemini"}}, 30s);
  EXPECT_EQ(gemini["installed"], false);
  EXPECT_EQ(gemini["error"], "Gemini CLI is disabled in CLI validation settings");
  EXPECT_EQ(gemini["features"]["imageInput"], true);
  auto statuses = c->call_result("detect_engines", nullptr, 30s);
  EXPECT_EQ(engine_entry(statuses, "opencode")["error"], "OpenCode CLI is disabled in CLI validation settings");
}

TEST(EngineE2e, SwitchEngineAndActiveEngine) {
  EngineFakes fakes;
  fakes.add("gemini", fake_cli("echo 1.0; exit 0"));
  fakes.add("claude", fake_cli("echo 'nope' >&2; exit 1", "exit 1"));
  DaemonConfig cfg;
  cfg.path_prefix = {fakes.bin()};
  cfg.data_files["settings.json"] = R"({"defaultEngine": " Claude "})";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  EXPECT_EQ(c->call_result("get_active_engine"), "claude");
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", "gpt"}}), "invalid `engineType`");
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", 3}}), "missing or invalid `engineType`");
  EXPECT_EQ(c->call_error("switch_engine", nullptr), "missing `engineType`");
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", "codex"}}, 30s), "Codex is not installed");
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", "claude"}}, 30s), "Claude is not installed");
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", "opencode"}}),
            "OpenCode CLI is disabled in CLI validation settings");
  EXPECT_EQ(c->call_result("get_active_engine"), "claude");

  EXPECT_EQ(c->call_result("switch_engine", {{"engineType", "  GEMINI "}}, 30s), (Json{{"ok", true}}));
  EXPECT_EQ(c->call_result("get_active_engine"), "gemini");

  // Switching Gemini off refuses it before any probe; the active engine stays.
  // (An update that names a default engine would make that one active.)
  auto current = c->call_result("get_app_settings");
  current["defaultEngine"] = nullptr;
  current["geminiEnabled"] = false;
  c->call_result("update_app_settings", {{"settings", current}});
  EXPECT_EQ(c->call_error("switch_engine", {{"engineType", "gemini"}}),
            "Gemini CLI is disabled in CLI validation settings");
  EXPECT_EQ(c->call_result("get_active_engine"), "gemini");

  // A changed claudeBin counts from the next engine command on.
  auto good = fakes.dir.write("other/claude-2", fake_cli("echo 3.0; exit 0"), true);
  current["claudeBin"] = good.string();
  c->call_result("update_app_settings", {{"settings", current}});
  EXPECT_EQ(c->call_result("switch_engine", {{"engineType", "claude"}}, 30s), (Json{{"ok", true}}));
  auto claude = c->call_result("get_engine_status", {{"engineType", "claude"}}, 30s);
  EXPECT_EQ(claude["binPath"], good.string());
  EXPECT_EQ(claude["version"], "3.0");
  EXPECT_EQ(c->call_result("get_active_engine"), "claude");

  // A restart begins again with the engine of the settings, else Codex.
  d.reset();
  DaemonConfig plain;
  plain.path_prefix = {fakes.bin()};
  auto d2 = Daemon::start(plain);
  EXPECT_EQ(d2->connect_control()->call_result("get_active_engine"), "codex");
}

}  // namespace
