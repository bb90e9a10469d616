// The doctor reports over stand-in `codex`, `claude` and `node` command lines
// (present, missing, hanging past the probe's limit), and the command-line
// installer's plan and run against the fake `npm` of tests/fakes, with its
// progress streamed to a second control connection.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

class CodexCliE2e : public ::testing::Test {
 protected:
  TempDir files_{"velto-codex-cli"};
  // Must be declared after files_: members are initialized in order of declaration, and this one
  // needs the folder's path.
  fs::path bin_ = files_.path() / "bin";

  void SetUp() override {
    fs::create_directories(bin_);
    files_.write("bin/node", "#!/bin/sh\necho v20.11.1\n", true);
    fs::create_symlink(fs::path(VELTO_SOURCE_DIR) / "tests/fakes/npm", bin_ / "npm");
  }

  DaemonConfig config() {
    DaemonConfig cfg;
    cfg.path_prefix = {bin_};
    // Even a real npm found by mistake could not reach a registry.
    cfg.env["npm_config_registry"] = "http://127.0.0.1:9/";
    cfg.env["NPM_CONFIG_PREFIX"] = (files_.path() / "prefix").string();
    cfg.env["FAKE_NPM_LOG"] = (files_.path() / "npm.log").string();
    return cfg;
  }
};

TEST_F(CodexCliE2e, CodexDoctorPresentMissingAndHanging) {
  // Prints a version for --version and exits with 0 for other arguments, which is enough for the
  // app server probe to report "ok".
  fs::path codex = files_.write("tools/codex",
                                "#!/bin/sh\n"
                                "case \"$*\" in *--version*) echo 'codex-cli 0.50.0';; esac\n"
                                "exit 0\n",
                                true);
  // exec replaces the shell with sleep, so ending the probed process ends the sleep as well.
  // Without it the sleep would be a child that could outlive its shell.
  fs::path hanging = files_.write("tools/slow/codex", "#!/bin/sh\nexec sleep 300\n", true);
  // The hung probes meet a short limit; the other stand-ins are shell scripts that answer at once.
  auto cfg = config();
  cfg.env["VELTO_CLI_PROBE_TIMEOUT_MS"] = "2500";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // The blanks around the path test trimming: the reply must name the bare path.
  auto ok = c->call_result("codex_doctor", {{"codexBin", "  " + codex.string() + "  "}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["version"], "codex-cli 0.50.0");
  EXPECT_EQ(ok["codexBin"], codex.string());
  EXPECT_EQ(ok["appServerOk"], true);
  EXPECT_EQ(ok["appServerProbeStatus"], "ok");
  EXPECT_EQ(ok["networkDiagnosis"], nullptr);
  EXPECT_EQ(ok["details"], nullptr);
  EXPECT_EQ(ok["nodeOk"], true);
  EXPECT_EQ(ok["nodeVersion"], "v20.11.1");
  EXPECT_EQ(ok["resolvedBinaryPath"], codex.string());
  EXPECT_EQ(ok["environmentDiagnosis"]["configuredPath"], codex.string());
  EXPECT_EQ(ok["environmentDiagnosis"]["configuredPathMissing"], false);
  // Only the presence of these keys is checked, because values such as the search path depend on
  // the machine.
  for (const char* key : {"debug", "path", "pathEnvUsed", "proxyDiagnosis", "proxyEnvSnapshot", "wrapperKind",
                          "fallbackRetried", "nodeDetails"})
    EXPECT_TRUE(ok.contains(key)) << key;

  // A configured path that does not exist is reported as such, and the doctor does not fall back
  // to a search. The reply is still a normal result with ok false, not a call error.
  auto missing = c->call_result("codex_doctor", {{"codexBin", "/nowhere/codex"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["version"], nullptr);
  EXPECT_EQ(missing["appServerProbeStatus"], nullptr);
  EXPECT_EQ(missing["details"], "Codex CLI not found at '/nowhere/codex'. Please check the Codex binary path is correct.");
  EXPECT_EQ(missing["environmentDiagnosis"]["category"], "configuredPathMissing");
  EXPECT_EQ(missing["environmentDiagnosis"]["message"], "Configured executable path does not exist.");
  EXPECT_EQ(missing["networkDiagnosis"]["category"], "unknown");

  // The client waits up to 120 s, far beyond the 2.5 s probe limit and below the script's 300 s
  // sleep, so only the daemon's own limit can produce this reply.
  auto slow = c->call_result("codex_doctor", {{"codexBin", hanging.string()}}, 120s);
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["details"], "Timed out while checking Codex CLI at '" + hanging.string() +
                                 "'. Make sure `codex --version` runs in Terminal.");
  EXPECT_EQ(slow["networkDiagnosis"]["category"], "timeout");

  // Found on the search path (none configured) and hanging: a time-out still,
  // never a missing command line.
  cfg.path_prefix = {bin_, hanging.parent_path()};
  auto unconfigured = Daemon::start(cfg);
  auto c2 = unconfigured->connect_control();
  // With no codexBin the doctor has to search. bin_ holds no `codex`, so the hanging one in the
  // second folder is found, and the message must name it.
  auto slow_found = c2->call_result("codex_doctor", Json::object(), 120s);
  EXPECT_EQ(slow_found["ok"], false);
  EXPECT_EQ(slow_found["details"], "Timed out while checking Codex CLI at '" + hanging.string() +
                                       "'. Make sure `codex --version` runs in Terminal.");
}

// The doctors build many search paths, each of which needs npm's prefix: npm
// runs once for all of them, and again only once the user's npmrc changes.
TEST_F(CodexCliE2e, DoctorsAskNpmForItsPrefixOnce) {
  fs::path codex = files_.write("tools/codex", "#!/bin/sh\necho 'codex-cli 0.50.0'\n", true);
  fs::path claude = files_.write("tools/claude", "#!/bin/sh\necho '2.0.1 (Claude Code)'\n", true);
  fs::create_directories(files_.path() / "prefix" / "bin");
  auto cfg = config();
  // With this variable gone the prefix has to come from npm itself, which is the run counted
  // below.
  cfg.env.erase("NPM_CONFIG_PREFIX");
  cfg.env["FAKE_NPM_PREFIX"] = (files_.path() / "prefix").string();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  // Reads the log afresh at each call and counts exact matches; the comparison adds 0 or 1. Other
  // npm commands in the log do not count.
  auto prefix_runs = [&] {
    std::ifstream in(files_.path() / "npm.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "config get prefix";
    return n;
  };
  // Two rounds of both doctors make four calls. One npm run in total shows that the answer is kept
  // between calls and shared by the two doctors.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c->call_result("codex_doctor", {{"codexBin", codex.string()}})["ok"], true);
    EXPECT_EQ(c->call_result("claude_doctor", {{"claudeBin", claude.string()}})["ok"], true);
  }
  EXPECT_EQ(prefix_runs(), 1);
  // The file appears while the daemon runs, so the kept answer has to be checked against it at the
  // next call, without a restart.
  write_file(d->home() / ".npmrc", "fund=false\n");
  EXPECT_EQ(c->call_result("codex_doctor", {{"codexBin", codex.string()}})["ok"], true);
  EXPECT_EQ(prefix_runs(), 2);
}

TEST_F(CodexCliE2e, ClaudeDoctorReports) {
  // Succeeds without printing anything. The doctor then retries, sets fallbackRetried and still
  // reports ok, with "unknown" as the version.
  fs::path quiet = files_.write("tools/claude", "#!/bin/sh\nexit 0\n", true);
  fs::path versioned = files_.write("tools/v/claude", "#!/bin/sh\necho '2.0.1 (Claude Code)'\n", true);
  auto d = Daemon::start(config());
  auto c = d->connect_control();

  auto silent = c->call_result("claude_doctor", {{"claudeBin", quiet.string()}});
  EXPECT_EQ(silent["ok"], true);
  EXPECT_EQ(silent["version"], "unknown");
  EXPECT_EQ(silent["fallbackRetried"], true);
  // False even in a good Claude report, and the null probe status tells that apart from a failed
  // probe. Clients should judge a Claude report by ok.
  EXPECT_EQ(silent["appServerOk"], false);
  EXPECT_EQ(silent["appServerProbeStatus"], nullptr);
  EXPECT_EQ(silent["networkDiagnosis"], nullptr);
  // The Claude report keeps the wire's key name for its executable.
  EXPECT_EQ(silent["codexBin"], quiet.string());

  auto with_version = c->call_result("claude_doctor", {{"claudeBin", versioned.string()}});
  EXPECT_EQ(with_version["version"], "2.0.1 (Claude Code)");
  EXPECT_EQ(with_version["fallbackRetried"], false);

  auto missing = c->call_result("claude_doctor", {{"claudeBin", "/nowhere/claude"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["version"], nullptr);
  // The Claude doctor gives a short code here, where the Codex doctor gives a full sentence.
  EXPECT_EQ(missing["details"], "not_found");
  EXPECT_EQ(missing["networkDiagnosis"]["category"], "unknown");
  EXPECT_EQ(missing["environmentDiagnosis"]["category"], "configuredPathMissing");
}

// With one `claude` on PATH and another in a tool folder (npm's prefix), the
// turns run the tool folder's; the doctor reports that program's version.
TEST_F(CodexCliE2e, ClaudeDoctorReportsTheProgramTheTurnsRun) {
  files_.write("bin/claude", "#!/bin/sh\necho '1.0.0 (Claude Code)'\n", true);
  files_.write("prefix/bin/claude", "#!/bin/sh\necho '2.0.0 (Claude Code)'\n", true);
  auto d = Daemon::start(config());
  auto c = d->connect_control();
  // No claudeBin is passed, so the doctor chooses the program. The two scripts differ only in
  // version, and 2.0.0 can come only from the one under the npm prefix.
  auto report = c->call_result("claude_doctor");
  EXPECT_EQ(report["version"], "2.0.0 (Claude Code)");
  EXPECT_EQ(report["ok"], true);
}

TEST_F(CodexCliE2e, InstallerPlan) {
  auto d = Daemon::start(config());
  auto c = d->connect_control();
  // A missing or unknown engine and an unknown action fail the call itself. A known strategy that
  // cannot run, as further down, gives a normal plan with canRun false and its reason in blockers.
  EXPECT_TRUE(c->call_error("cli_install_plan").starts_with("invalid cli installer engine: "));
  EXPECT_TRUE(c->call_error("cli_install_plan", {{"engine", "gemini"}}).starts_with("invalid cli installer engine: "));
  EXPECT_TRUE(c->call_error("cli_install_plan", {{"engine", "codex"}, {"action", "x"}})
                  .starts_with("invalid cli installer action: "));

  auto plan = c->call_result("cli_install_plan",
                             {{"engine", "claude"}, {"action", "updateLatest"}, {"strategy", "npmGlobal"}});
  EXPECT_EQ(plan["canRun"], true);
  EXPECT_EQ(plan["blockers"], Json::array());
  EXPECT_EQ(plan["commandPreview"], Json::array({"npm", "install", "-g", "@anthropic-ai/claude-code@latest"}));
  EXPECT_EQ(plan["manualFallback"], "npm install -g @anthropic-ai/claude-code@latest");
  EXPECT_EQ(plan["platform"], "linux");
  EXPECT_EQ(plan["backend"], "remote");
  // A warning does not block: canRun is true in this same plan.
  EXPECT_EQ(plan["warnings"], Json::array({"claude is not currently detected; npmGlobal will still install @latest."}));

  auto self = c->call_result("cli_install_plan",
                             {{"engine", "codex"}, {"action", "installLatest"}, {"strategy", "cliSelfUpdate"}});
  EXPECT_EQ(self["canRun"], false);
  EXPECT_EQ(self["blockers"],
            Json::array({"cliSelfUpdate is reserved for a future release; Phase 1 only supports npmGlobal."}));
  // Running a blocked plan returns a result, not a call error. exitCode is null because no process
  // was started, and details repeats the blocker.
  auto refused = c->call_result("cli_install_run",
                                {{"engine", "codex"}, {"action", "installLatest"}, {"strategy", "cliSelfUpdate"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["exitCode"], nullptr);
  EXPECT_EQ(refused["details"], "cliSelfUpdate is reserved for a future release; Phase 1 only supports npmGlobal.");
  // No run started: npm was never asked to install.
  EXPECT_EQ(read_file(files_.path() / "npm.log").find("install"), std::string::npos);
}

TEST_F(CodexCliE2e, InstallerRunStreamsAndFailsHalfWay) {
  auto cfg = config();
  cfg.env["FAKE_NPM_FAIL"] = "1";
  // The fake npm prints its first lines, then waits until this file exists, which gives the test
  // control over when the run goes on.
  cfg.env["FAKE_NPM_HOLD"] = (files_.path() / "go").string();
  auto d = Daemon::start(cfg);
  auto runner = d->connect_control();
  auto watcher = d->connect_control();
  // Sent without waiting for the reply, since that comes only after npm ends and npm is still
  // held. The blanks around the run id must be gone in the events.
  ASSERT_TRUE(runner->send_request(5, "cli_install_run",
                                   {{"engine", "codex"}, {"action", "updateLatest"}, {"strategy", "npmGlobal"},
                                    {"runId", "  run-1  "}}));
  // The first lines arrive while npm still runs (it waits for the go file).
  auto started = watcher->wait_notification("cli-installer-event");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("params")["phase"], "started");
  EXPECT_EQ(started->at("params")["runId"], "run-1");
  EXPECT_EQ(started->at("params")["message"], "npm install -g @openai/codex@latest");
  EXPECT_EQ(started->at("params")["durationMs"], 0);
  std::vector<Json> lines;
  // Two output lines must arrive before the go file is written. Were the output held back until
  // npm exits, npm would wait for the file and the test for the lines, and the wait would fail.
  while (lines.size() < 2) {
    auto e = watcher->wait_notification("cli-installer-event");
    ASSERT_TRUE(e);
    lines.push_back(e->at("params"));
  }
  write_file(files_.path() / "go", "");
  // The "error" event closes a failed run, so the loop ends there. If no event comes, ASSERT_TRUE
  // returns from the test and the loop cannot run on.
  for (;;) {
    auto e = watcher->wait_notification("cli-installer-event");
    ASSERT_TRUE(e);
    lines.push_back(e->at("params"));
    if (lines.back()["phase"] == "error") break;
  }
  // Kept apart because the two streams may interleave in either order; only the order within one
  // stream is checked.
  std::vector<std::string> stdout_msgs, stderr_msgs;
  for (const auto& e : lines) {
    EXPECT_EQ(e["runId"], "run-1");
    EXPECT_EQ(e["backend"], "remote");
    if (e["phase"] == "stdout") stdout_msgs.push_back(e["message"]);
    if (e["phase"] == "stderr") stderr_msgs.push_back(e["message"]);
    if (e["phase"] == "stdout" || e["phase"] == "stderr") {
      EXPECT_EQ(e["stream"], e["phase"]);
    }
  }
  // Part of the auth line is masked before the event is sent, so watchers on other connections do
  // not see it either.
  EXPECT_EQ(stdout_msgs, (std::vector<std::string>{"npm http fetch GET 200 @openai/codex@latest 12ms",
                                                   "auth [REDACTED] ok", "line with a carriage return"}));
  EXPECT_EQ(stderr_msgs, (std::vector<std::string>{"npm warn deprecated inflight@1.0.6", "npm error code E404",
                                                   "npm error 404 Not Found - GET @openai/codex@latest"}));
  EXPECT_EQ(lines.back()["message"], "CLI installer exited with a non-zero status.");
  EXPECT_EQ(lines.back()["exitCode"], 1);

  // The runner sees the events too; its reply follows them.
  Json reply;
  // Notifications carry no id, so the first line that has one is the reply.
  do {
    auto line = runner->read_line();
    ASSERT_TRUE(line);
    reply = Json::parse(*line);
  } while (!reply.contains("id"));
  EXPECT_EQ(reply["id"], 5);
  auto result = reply["result"];
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["exitCode"], 1);
  EXPECT_EQ(result["details"], "CLI installer exited with a non-zero status.");
  // Null after a failed install; a successful run carries a report here.
  EXPECT_EQ(result["doctorResult"], nullptr);
  // The summary joins the stdout lines with single blanks, already masked, and leaves stderr out.
  EXPECT_EQ(result["stdoutSummary"],
            "npm http fetch GET 200 @openai/codex@latest 12ms auth [REDACTED] ok line with a carriage return");
  // The reply and the final event must give the same duration, so it has to be measured once and
  // used for both.
  EXPECT_EQ(result["durationMs"], lines.back()["durationMs"]);
  EXPECT_NE(read_file(files_.path() / "npm.log").find("install -g @openai/codex@latest"), std::string::npos);
  EXPECT_EQ(d->stderr_text().find("abc123"), std::string::npos);
}

TEST_F(CodexCliE2e, InstallerRunFailsOnOutputThatIsNotText) {
  auto cfg = config();
  cfg.env["FAKE_NPM_BAD_UTF8"] = "1";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  // Output that cannot be decoded fails the whole call, unlike a non-zero exit of npm, which gives
  // a result with ok false.
  auto error = c->call_error("cli_install_run", {{"engine", "codex"}, {"action", "updateLatest"},
                                                 {"strategy", "npmGlobal"}}, 120s);
  EXPECT_TRUE(error.starts_with("failed to read CLI installer Stdout: ")) << error;
  // npm ran to its end (its output was drained), and no final event was sent.
  auto started = c->wait_notification("cli-installer-event");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("params")["phase"], "started");
  // Gathers what is left until 200 ms pass without a notification. The call has returned by now,
  // so a final event would have been sent already.
  std::vector<std::string> phases;
  while (auto e = c->next_notification(200ms)) phases.push_back(e->at("params")["phase"]);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "finished"), 0);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "error"), 0);
}

TEST_F(CodexCliE2e, InstallerRunSucceedsWithDoctorReport) {
  auto d = Daemon::start(config());
  auto c = d->connect_control();
  auto result = c->call_result("cli_install_run",
                               {{"engine", "claude"}, {"action", "installLatest"}, {"strategy", "npmGlobal"}}, 120s);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["exitCode"], 0);
  EXPECT_EQ(result["details"], nullptr);
  EXPECT_TRUE(result["doctorResult"].is_object());
  EXPECT_EQ(result["doctorResult"]["appServerOk"], false);
  std::string summary = result["stdoutSummary"];
  // The long line is cut in its event but at least 1000 of its characters reach the summary.
  EXPECT_NE(summary.find(std::string(1000, 'y')), std::string::npos);
  // Events: the long line is cut to 1000 characters and " ...", then "finished".
  bool saw_long = false;
  for (;;) {
    auto e = c->wait_notification("cli-installer-event");
    ASSERT_TRUE(e);
    const auto& p = e->at("params");
    // The request gave no runId, so the daemon makes one that starts with the engine's name.
    EXPECT_TRUE(p["runId"].get<std::string>().starts_with("claude-"));
    if (p["phase"] == "stdout" && p["message"].get<std::string>().starts_with("yyyy")) {
      EXPECT_EQ(p["message"], std::string(1000, 'y') + " ...");
      // Remembered because the loop ends at "finished" whether or not the long line came; the
      // check after the loop catches its absence.
      saw_long = true;
    }
    if (p["phase"] == "finished") {
      EXPECT_EQ(p["message"], nullptr);
      EXPECT_EQ(p["exitCode"], 0);
      break;
    }
  }
  EXPECT_TRUE(saw_long);
}

// The doctor's report inside an installer's result carries whatever the
// installed program printed; bytes that are not UTF-8 reach the client as
// U+FFFD, in a successful reply with the request's own id.
TEST_F(CodexCliE2e, InstallerResultCarriesADoctorReportThatIsNotText) {
  // The backslashes are doubled so that the octal escapes reach the shell's printf, which turns
  // them into the bytes 0xFF, 0xFE and 0xE9. 0xFF and 0xFE never occur in UTF-8, and 0xE9 opens a
  // sequence that the line feed breaks off.
  files_.write("bin/claude", "#!/bin/sh\nprintf '1.0 \\377\\376 caf\\351\\n'\n", true);
  auto d = Daemon::start(config());
  auto c = d->connect_control();
  auto result = c->call_result("cli_install_run",
                               {{"engine", "claude"}, {"action", "installLatest"}, {"strategy", "npmGlobal"}}, 120s);
  EXPECT_EQ(result["ok"], true) << result.dump();
  ASSERT_TRUE(result["doctorResult"].is_object()) << result.dump();
  // Each bad byte becomes its own U+FFFD, EF BF BD in UTF-8: two for the pair after "1.0 " and one
  // after "caf". The readable text around them stays.
  EXPECT_EQ(result["doctorResult"]["version"], "1.0 \xEF\xBF\xBD\xEF\xBF\xBD caf\xEF\xBF\xBD") << result.dump();
}
}  // namespace
