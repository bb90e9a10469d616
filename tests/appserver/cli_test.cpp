// The command-line checks and probes against the fake `codex`, and the launch
// of a workspace's runtime through them.

#include "appserver/cli.hpp"
#include "fake_rig.hpp"

#include <map>

namespace velto::appserver::testing {
namespace {

// The fake is a Python program that starts slowly on a loaded machine. The
// search-path lookups ask `npm config get prefix`: the scripted `npm` of
// tests/fakes answers, alone first on PATH, instead of the machine's own (a
// Node.js start of seconds per lookup).
class CodexCliLimit : public ::testing::Environment {
 public:
  void SetUp() override {
    set_cli_probe_time_limit(std::chrono::minutes(2));
    std::error_code ec;
    fs::create_symlink(std::string(VELTO_SOURCE_DIR) + "/tests/fakes/npm", npm_dir_ / "npm", ec);
    saved_path_ = platform::env_get("PATH");
    platform::env_set("PATH", npm_dir_.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
  }
  void TearDown() override {
    if (saved_path_) platform::env_set("PATH", *saved_path_);
  }

 private:
  velto::testing::TempDir npm_dir_{"velto-appserver-npm"};
  std::optional<std::string> saved_path_;
};
const auto* const kCodexCliLimit = ::testing::AddGlobalTestEnvironment(new CodexCliLimit);

TEST(CodexCli, VersionTokens) {
  struct Case {
    const char* text;
    std::optional<std::string> token;
  } cases[] = {{"codex-cli 0.137.0", "0.137.0"}, {"codex v0.140.1", "0.140.1"}, {"codex 1.0 (2.0)", "1.0"},
               {"1.0 2.0", "2.0"},                {"vvv", std::nullopt},          {"no digits here", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(extract_version_token(c.text), c.token) << c.text;
  EXPECT_EQ(cli_launch_kind(" C:/x/Codex.CMD "), "cmd-wrapper");
  EXPECT_EQ(cli_launch_kind("/usr/bin/codex"), "direct");
}

TEST(CodexCli, EnvironmentReportRedactsProxyCredentials) {
  EXPECT_EQ(redact_url_credentials("HTTPS_PROXY", " http://u:p@h:8080 "), "http://[redacted]@h:8080");
  EXPECT_EQ(redact_url_credentials("NO_PROXY", "a@b"), "a@b");
  EXPECT_EQ(redact_url_credentials("ALL_PROXY", "u@h://x"), "u@h://x");
  EXPECT_EQ(redact_url_credentials("http_proxy", "u:p@h"), "[redacted]@h");
  platform::env_set("NO_PROXY", "localhost");
  platform::env_set("https_proxy", "   ");
  platform::env_set("HTTP_PROXY", "http://user:pw@proxy:3128");
  Json report = build_cli_environment_report(std::string("/opt/x/codex.cmd"));
  platform::env_unset("NO_PROXY");
  platform::env_unset("https_proxy");
  platform::env_unset("HTTP_PROXY");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["customBin"], "/opt/x/codex.cmd");
  EXPECT_EQ(report["wrapperKind"], "cmd-wrapper");
  EXPECT_EQ(report["proxyEnvSnapshot"]["HTTP_PROXY"], "http://[redacted]@proxy:3128");
  EXPECT_EQ(report["proxyEnvSnapshot"]["https_proxy"], "   ");
  EXPECT_EQ(report["proxyDiagnosis"]["configuredKeys"], Json::parse(R"(["HTTP_PROXY","NO_PROXY"])"));
  EXPECT_EQ(report["proxyDiagnosis"]["category"], "proxyConfigured");
  for (const auto& dir : report["extraSearchPaths"]) {
    EXPECT_TRUE(dir.contains("exists") && dir.contains("isDir") && dir.contains("hasCodexCmd"));
  }
}

TEST(CodexCli, ChecksProbesAndWorkspaceLaunch) {
  FakeRig rig;
  rig.table["version"] = "codex-cli 0.140.1";
  const std::string fake = fake_codex_path();
  VersionResult ok_check, missing_check;
  std::string detected;
  AppServerProbeOutcome probe_ok;
  Result<std::shared_ptr<AppServerSession>> launched = err("not run");
  rig.run([&]() -> awaitable<void> {
    (void)rig.launch();  // writes the table
    ok_check = co_await check_codex_cli(fake);
    missing_check = co_await check_codex_cli(std::string("/nonexistent/codex"));
    ResolvedCliBinary resolved{fake, std::nullopt, "direct"};
    detected = co_await detect_codex_cli_version(resolved);
    probe_ok = co_await probe_app_server_with_wrapper(fake, std::nullopt);
    WorkspaceLaunchInputs inputs;
    inputs.entry.id = "ws-1";
    inputs.entry.path = rig.dir.path().string();
    inputs.entry.codex_bin = "   ";
    inputs.default_codex_bin = fake;
    launched = co_await spawn_workspace_session(std::move(inputs), rig.sink());
    if (launched) co_await (*launched)->stop(ShutdownSource::app_exit, false);
  });
  EXPECT_TRUE(ok_check.ok);
  EXPECT_EQ(ok_check.version, "codex-cli 0.140.1");
  EXPECT_FALSE(missing_check.ok);
  EXPECT_EQ(missing_check.failure,
            "Codex CLI not found at '/nonexistent/codex'. Please check the Codex binary path is correct.");
  EXPECT_EQ(detected, "0.140.1");
  EXPECT_EQ(probe_ok.status, "ok");
  ASSERT_TRUE(launched.ok()) << launched.error();
  auto lines = rig.received();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("version":"0.140.1")"), std::string::npos) << lines[0];
}

TEST(CodexCli, FailedChecksStopTheLaunch) {
  FakeRig rig;
  rig.table["version_exit_code"] = 1;
  rig.table["help_exit_code"] = 1;
  rig.table["app_server_help_exit_code"] = 2;
  const std::string fake = fake_codex_path();
  VersionResult failed_check;
  AppServerProbeOutcome probe;
  Result<std::shared_ptr<AppServerSession>> launched = err("not run");
  rig.run([&]() -> awaitable<void> {
    (void)rig.launch();
    failed_check = co_await check_codex_cli(fake);
    probe = co_await probe_app_server_with_wrapper(fake, std::nullopt);
    rig.table["version_exit_code"] = 0;
    rig.table["help_exit_code"] = 0;
    (void)rig.launch();
    WorkspaceLaunchInputs inputs;
    inputs.entry.id = "ws-1";
    inputs.entry.path = rig.dir.path().string();
    inputs.entry.codex_bin = fake;
    launched = co_await spawn_workspace_session(std::move(inputs), rig.sink());
  });
  EXPECT_EQ(failed_check.failure,
            "Codex CLI at '" + fake + "' failed to start. Try running `codex --version` in Terminal.");
  EXPECT_EQ(probe.status, "failed");
  EXPECT_EQ(probe.details, "`codex app-server --help` exited with a non-zero status.");
  EXPECT_EQ(launched.error(),
            "Codex CLI is not app-server capable. Check that the configured binary is a real Codex CLI and that "
            "`codex app-server --help` works in Terminal. Details: `codex app-server --help` exited with a non-zero "
            "status.");
}

// Sets variables for one test and puts them back afterwards.
class ScopedVariables {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = platform::env_get(name);
    if (value) {
      platform::env_set(name, *value);
    } else {
      platform::env_unset(name);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        platform::env_set(name, *value);
      } else {
        platform::env_unset(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How often the fake npm was asked for its prefix, by its log.
int prefix_runs(const fs::path& log) {
  int n = 0;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) n += line == "config get prefix";
  return n;
}

// npm's prefix is asked once while nothing it depends on changes; a changed
// user npmrc, global npmrc (under the prefix), npm program, HOME or prefix
// variable asks again, and a failed answer is asked again every time.
TEST(NpmPrefix, AskedAgainOnlyWhenWhatDecidesItChanges) {
  velto::testing::TempDir dir{"velto-npm-prefix"};
  const fs::path bin = dir / "bin", prefix = dir / "prefix", home = dir / "home", log = dir / "npm.log";
  fs::create_directories(bin);
  fs::create_directories(prefix / "bin");
  fs::create_directories(home);
  const std::string fake = read_text(std::string(VELTO_SOURCE_DIR) + "/tests/fakes/npm");
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  write(bin / "npm", fake);
  fs::permissions(bin / "npm", fs::perms::owner_all);

  ScopedVariables vars;
  vars.set("PATH", bin.string() + ":" + platform::env_get("PATH").value_or("/usr/bin:/bin"));
  vars.set("HOME", home.string());
  vars.set("NPM_CONFIG_PREFIX", std::nullopt);
  vars.set("npm_config_prefix", std::nullopt);
  vars.set("NPM_CONFIG_USERCONFIG", std::nullopt);
  vars.set("npm_config_userconfig", std::nullopt);
  vars.set("NPM_CONFIG_GLOBALCONFIG", std::nullopt);
  vars.set("npm_config_globalconfig", std::nullopt);
  vars.set("FAKE_NPM_LOG", log.string());
  vars.set("FAKE_NPM_PREFIX", prefix.string());
  vars.set("FAKE_NPM_PREFIX_EXIT", std::nullopt);
  vars.set("FAKE_NPM_PREFIX_HOLD", std::nullopt);

  auto has_prefix_bin = [&] {
    auto list = collect_extra_search_paths();
    return std::find(list.begin(), list.end(), prefix / "bin") != list.end();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int new_runs;
    bool found = true;
  };
  const Step steps[] = {
      {"first ask", [] {}, 1},
      {"nothing changed", [] {}, 0},
      {"a lookup and an extended search path", [] {
         (void)resolve_cli_launch_command("codex", std::nullopt);
         (void)extended_path_string(std::nullopt);
       }, 0},
      {"user npmrc written", [&] { write(home / ".npmrc", "fund=false\n"); }, 1},
      {"global npmrc written", [&] { write(prefix / "etc" / "npmrc", "fund=false\n"); }, 1},
      {"global npmrc unchanged", [] {}, 0},
      {"npm program replaced", [&] { write(bin / "npm", fake + "# another version\n"); }, 1},
      {"lower-case prefix variable", [&] { vars.set("npm_config_prefix", prefix.string()); }, 1},
      {"HOME moved", [&] { vars.set("HOME", (dir / "home2").string()); }, 1},
      {"failing npm", [&] {
         vars.set("FAKE_NPM_PREFIX_EXIT", "1");
         write(dir / "home2" / ".npmrc", "fund=true\n");
       }, 1, false},
      {"a failure is not remembered", [] {}, 1, false},
      {"npm answers again", [&] { vars.set("FAKE_NPM_PREFIX_EXIT", std::nullopt); }, 1},
      {"the answer is remembered again", [] {}, 0},
      {"the upper-case prefix variable answers without npm", [&] { vars.set("NPM_CONFIG_PREFIX", prefix.string()); }, 0},
      // A value that names no folder leaves the answer to npm, which reads the
      // variable itself: a change of it is not answered from memory.
      {"NPM_CONFIG_PREFIX changed to one npm must read asks npm again",
       [&] { vars.set("NPM_CONFIG_PREFIX", "undefined"); }, 1},
      {"NPM_CONFIG_PREFIX unchanged is remembered", [] {}, 0},
      {"NPM_CONFIG_PREFIX changed again asks npm again", [&] { vars.set("NPM_CONFIG_PREFIX", " "); }, 1},
  };
  int runs = prefix_runs(log);
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(has_prefix_bin(), step.found) << step.what;
    const int now = prefix_runs(log);
    EXPECT_EQ(now - runs, step.new_runs) << step.what;
    runs = now;
  }
}

// The scripted npm on PATH answers the prefix `prefix` once the file `hold`
// exists (made at the latest when this goes); `log` counts its runs.
struct HeldNpm {
  velto::testing::TempDir dir{"velto-npm-prefix"};
  const fs::path log = dir / "npm.log", hold = dir / "hold", prefix = dir / "prefix";
  ScopedVariables vars;
  HeldNpm() {
    fs::create_directories(prefix / "bin");
    vars.set("HOME", (dir / "home").string());
    vars.set("NPM_CONFIG_PREFIX", std::nullopt);
    vars.set("npm_config_prefix", std::nullopt);
    vars.set("FAKE_NPM_LOG", log.string());
    vars.set("FAKE_NPM_PREFIX", prefix.string());
    vars.set("FAKE_NPM_PREFIX_EXIT", std::nullopt);
    vars.set("FAKE_NPM_PREFIX_HOLD", hold.string());
  }
  ~HeldNpm() { release(); }
  void release() const { std::ofstream(hold) << ""; }
};

// Askers that come while npm runs wait for that run instead of starting
// their own.
TEST(NpmPrefix, ConcurrentAskersShareOneRun) {
  HeldNpm npm;

  constexpr int kAskers = 6;
  std::vector<std::optional<fs::path>> answers(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i)
    askers.emplace_back([&, i] { answers[i] = npm_global_prefix(platform::env_get("PATH").value_or("")); });
  // The first run has started (and waits); the others have had their chance to start one.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (prefix_runs(npm.log) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  npm.release();
  for (auto& t : askers) t.join();
  EXPECT_EQ(prefix_runs(npm.log), 1);
  for (const auto& a : answers) EXPECT_EQ(a, npm.prefix);
}

// A run slower than the asker's limit (npm on a loaded machine) is not ended
// there: the askers meanwhile go on without a prefix and start no run of
// their own, and the run's answer, once it comes, serves the askers after it.
TEST(NpmPrefix, ARunPastTheAskersLimitStillAnswersTheAskersAfterIt) {
  struct RestoreLimit {
    std::chrono::milliseconds limit = cli_probe_time_limit();
    ~RestoreLimit() { set_cli_probe_time_limit(limit); }
  } restore;
  HeldNpm npm;
  set_cli_probe_time_limit(200ms);

  const std::string path = platform::env_get("PATH").value_or("");
  // npm waits for the hold: each asker gives up at its limit.
  EXPECT_EQ(npm_global_prefix(path), std::nullopt);
  EXPECT_EQ(npm_global_prefix(path), std::nullopt);
  npm.release();
  std::optional<fs::path> answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!answer && std::chrono::steady_clock::now() < deadline) answer = npm_global_prefix(path);
  EXPECT_EQ(answer, npm.prefix);
  EXPECT_EQ(prefix_runs(npm.log), 1);
}

// Each folder once, in first-seen order, however long the search path: a
// PATH of many thousand entries merges in linear time (a merge that compares
// each entry with all before it takes minutes here).
TEST(SearchPath, AVeryLongPathMergesOnceEach) {
  constexpr int kEntries = 200000;
  std::string path;
  std::string expected;
  for (int i = 0; i < kEntries; ++i) {
    const std::string entry = "/nonexistent/p" + std::to_string(i % (kEntries / 2));
    path += (i ? ":" : "") + entry;
    if (i < kEntries / 2) expected += (i ? ":" : "") + entry;
  }
  ScopedVariables vars;
  vars.set("PATH", path);
  vars.set("HOME", "/nonexistent/home");
  vars.set("NPM_CONFIG_PREFIX", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  const auto quick = quick_extended_path_string(std::nullopt);
  const auto merged = merge_search_paths(std::nullopt, {});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(quick, expected);
  ASSERT_EQ(merged.size(), static_cast<size_t>(kEntries / 2));
  EXPECT_EQ(merged.back(), fs::path("/nonexistent/p" + std::to_string(kEntries / 2 - 1)));
  // Generous: the linear merge takes well under a second.
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace velto::appserver::testing
