// The command-line checks and probes against the fake `codex`, and the launch
// of a workspace's runtime through them.

#include "appserver/cli.hpp"
#include "fake_rig.hpp"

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

}  // namespace
}  // namespace velto::appserver::testing
