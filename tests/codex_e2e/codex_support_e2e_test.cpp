// The Codex support commands that need no connected app-server, through the
// daemon: config.toml's unified exec switch, the configured model, codex login
// and its cancel from a second connection, the account read and the launch
// profile preview.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Each test starts its own daemon, seeds it through DaemonConfig or the files it names, sends
// control requests and compares the JSON replies, the error texts and often the files left on
// disk. Rows for workspaces.json come from one builder, and the account test encodes its login
// token by hand. The login tests share a fixture whose shell script stands in for codex and
// records its arguments and CODEX_HOME, so a test can read back what the daemon ran. Files given
// in DaemonConfig must be set before the start; files written later show that a command reads them
// afresh.
Json codex_ws_entry(const std::string& id, const fs::path& path, Json codex_bin = nullptr,
                    Json settings = Json::object(), const std::string& kind = "main", Json parent = nullptr) {
  return {{"id", id},     {"name", id},         {"path", path.string()}, {"codex_bin", std::move(codex_bin)},
          {"kind", kind}, {"parentId", parent}, {"worktree", nullptr},   {"settings", std::move(settings)}};
}

// Base64 with the URL alphabet and no padding. `bits` is the number of unread bits minus six, so
// it starts at -6. The single byte "M" (77) gives 77 >> 2 = 19, "T", and the two bits left over
// give "Q": "TQ".
std::string b64url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    // From zero upwards there are at least six unread bits. Over three bytes `bits` goes 2, -4, 4,
    // -2, 6, 0, -6: one, one and two characters, four in all, with nothing left over.
    while (bits >= 0) {
      out.push_back(tbl[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Two or four bits remain when the length is no multiple of three; they are shifted up to fill a
  // last character with zeros on the right. At -6 nothing remains and no character may be added.
  if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// The steps build on one another in a single config.toml: no file, a file the override creates, a
// file with a layout of its own, the restore, then two refusals.
TEST(CodexConfigE2e, UnifiedExecOverrideAndRestoreKeepLayout) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  fs::path config = d->home() / ".codex" / "config.toml";
  EXPECT_EQ(c->call_result("get_codex_config_path"), config.string());

  auto status = c->call_result("get_codex_unified_exec_external_status");
  // With no file yet, "not set" shows as a null value beside a false flag, which keeps it apart
  // from an explicit false.
  EXPECT_EQ(status, (Json{{"configPath", config.string()},
                          {"explicitUnifiedExecValue", nullptr},
                          {"hasExplicitUnifiedExec", false},
                          {"officialDefaultEnabled", false}}));
  // A missing file and home are created.
  status = c->call_result("set_codex_unified_exec_official_override", {{"enabled", true}});
  EXPECT_EQ(read_file(config), "[features]\nunified_exec = true\n");
  EXPECT_EQ(status["hasExplicitUnifiedExec"], true);
  EXPECT_EQ(status["explicitUnifiedExecValue"], true);

  // A file with its own layout, comments and CRLF ends.
  const std::string layout =
      "# mine\r\nmodel = \"gpt-x\" # pinned\r\n\r\n[features] # switches\r\nweb = true\r\n\r\n[tools]\r\n"
      "x = { unified_exec = true }\r\n";
  // The layout holds what a careless edit would trip over: a header with a trailing comment, CRLF
  // ends, and a `unified_exec` inside an inline table of [tools], which is not the switch.
  write_file(config, layout);
  status = c->call_result("set_codex_unified_exec_official_override", {{"enabled", false}});
  // The new line closes the [features] section: it comes after the section's blank line, right
  // before [tools], and takes the file's CRLF end. The inline table keeps its own true.
  EXPECT_EQ(read_file(config),
            "# mine\r\nmodel = \"gpt-x\" # pinned\r\n\r\n[features] # switches\r\nweb = true\r\n\r\n"
            "unified_exec = false\r\n[tools]\r\nx = { unified_exec = true }\r\n");
  EXPECT_EQ(status["explicitUnifiedExecValue"], false);
  // Read after the rewrite, so it is the mode of the file the override left: the group may neither
  // read, write nor run it.
  auto mode = fs::status(config).permissions();
  EXPECT_EQ(mode & fs::perms::group_all, fs::perms::none);

  status = c->call_result("restore_codex_unified_exec_official_default");
  // Only the override's line goes, which gives back the very bytes of `layout`; the [features]
  // header stays although the command could have emptied more.
  EXPECT_EQ(read_file(config),
            "# mine\r\nmodel = \"gpt-x\" # pinned\r\n\r\n[features] # switches\r\nweb = true\r\n\r\n[tools]\r\n"
            "x = { unified_exec = true }\r\n");
  EXPECT_EQ(status["hasExplicitUnifiedExec"], false);
  EXPECT_EQ(status["explicitUnifiedExecValue"], nullptr);

  // A bad parameter leaves the file alone.
  EXPECT_EQ(c->call_error("set_codex_unified_exec_official_override", {{"enabled", "yes"}}),
            "missing or invalid `enabled`");
  // A binary file is reported, not edited.
  write_file(config, std::string("a\0b", 3));
  EXPECT_EQ(c->call_error("set_codex_unified_exec_official_override", {{"enabled", true}}),
            "config.toml appears to be binary");
  // The explicit length 3 matters: built from the literal alone, the string would end at the zero
  // byte and compare just "a".
  EXPECT_EQ(read_file(config), std::string("a\0b", 3));
}

// The model is the top-level key, trimmed; a `model` under a profile does not count as the
// configured one.
TEST(CodexConfigE2e, ConfiguredModelOfAWorkspaceHome) {
  TempDir files("velto-codex-model");
  fs::path ws = files.path() / "ws";
  fs::create_directories(ws / ".pravelin");
  write_file(ws / ".pravelin" / "config.toml", "model = \"  gpt-local  \"\n[profiles.a]\nmodel = \"other\"\n");
  DaemonConfig cfg;
  // "plain" is the folder above "ws", so its null answer also shows that a config in a subfolder
  // is not picked up.
  cfg.data_files["workspaces.json"] =
      Json::array({codex_ws_entry("ws-1", ws), codex_ws_entry("plain", files.path())}).dump();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("get_config_model", {{"workspaceId", "ws-1"}}), (Json{{"model", "gpt-local"}}));
  EXPECT_EQ(c->call_result("get_config_model", {{"workspaceId", "plain"}}), (Json{{"model", nullptr}}));
  // Now a file in the daemon's home names a model, but under a profile alone, so the answer stays
  // null.
  write_file(d->home() / ".codex" / "config.toml", "[profiles.a]\nmodel = \"p\"\n");
  EXPECT_EQ(c->call_result("get_config_model", {{"workspaceId", "plain"}}), (Json{{"model", nullptr}}));
  EXPECT_EQ(c->call_error("get_config_model", {{"workspaceId", "nope"}}), "workspace not found");
}

class CodexLoginE2e : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order they are declared.
  TempDir files_{"velto-codex-login"};
  fs::path ws_ = files_.path() / "ws";
  fs::path args_file_ = files_.path() / "argv.txt";

  // A stand-in `codex` whose `login` runs the given shell body.
  fs::path fake_codex(const std::string& name, const std::string& login_body) {
    // The first printf truncates the record and writes one argument per line, the second appends
    // CODEX_HOME, so the record tells of the latest run alone. The path stands in single quotes
    // and must not contain one.
    return files_.write(name,
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > '" + args_file_.string() + "'\n"
                        "printf 'CODEX_HOME=%s\\n' \"$CODEX_HOME\" >> '" + args_file_.string() + "'\n" +
                            login_body + "\n",
                        true);
  }

  // Seeds two workspaces on one folder: "ws-1" with the given codex and settings, and its worktree
  // "wt" with a blank codex and no settings, which has to get both from elsewhere. An empty
  // `app_settings` writes no settings.json.
  std::unique_ptr<Daemon> start(const fs::path& codex, Json settings = Json::object(),
                                const std::string& app_settings = "") {
    fs::create_directories(ws_);
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        Json::array({codex_ws_entry("ws-1", ws_, codex.string(), std::move(settings)),
                     codex_ws_entry("wt", ws_, "  ", Json::object(), "worktree", "ws-1")})
            .dump();
    if (!app_settings.empty()) cfg.data_files["settings.json"] = app_settings;
    return Daemon::start(cfg);
  }
};

TEST_F(CodexLoginE2e, AnswersOutputAndFailures) {
  auto codex = fake_codex("codex", "echo '  signed in  '; echo 'note' >&2; exit 0");
  auto d = start(codex, {{"codexArgs", "--profile 'my p'"}});
  auto c = d->connect_control();
  // Both streams are trimmed and joined by a line end, standard output first.
  EXPECT_EQ(c->call_result("codex_login", {{"workspaceId", "ws-1"}}), (Json{{"output", "signed in\nnote"}}));
  // The quoted text arrives as one argument without its quotes, and the configured arguments come
  // before `login`.
  EXPECT_EQ(read_file(args_file_),
            "--profile\nmy p\nlogin\nCODEX_HOME=" + (d->home() / ".codex").string() + "\n");

  // Rewriting the script at the same path changes the next login without a restart, since the
  // workspace row holds just the path. On failure the message takes the error stream and leaves
  // out "out".
  fake_codex("codex", "echo out; echo '  bad token  ' >&2; exit 1");
  EXPECT_EQ(c->call_error("codex_login", {{"workspaceId", "ws-1"}}), "Codex login failed: bad token");
  fake_codex("codex", "exit 3");
  EXPECT_EQ(c->call_error("codex_login", {{"workspaceId", "ws-1"}}), "Codex login failed.");
  fake_codex("codex", "head -c 5000 /dev/zero | tr '\\0' 'x'; exit 0");
  auto long_out = c->call_result("codex_login", {{"workspaceId", "ws-1"}});
  // Of the 5000 characters printed, 4000 are kept.
  EXPECT_EQ(long_out["output"].get<std::string>().size(), 4000u);
  EXPECT_EQ(c->call_error("codex_login", {{"workspaceId", "nope"}}), "workspace not found");
}

// The stored unified exec policy always reads back as "inherit", so the
// arguments pass unchanged (the override itself has its unit test).
TEST_F(CodexLoginE2e, WorktreeTakesParentArguments) {
  auto codex = fake_codex("codex", "exit 0");
  auto d = start(codex, {{"codexArgs", "-c features.unified_exec=true --x"}},
                 R"({"codexBin": ")" + codex.string() + R"(", "codexUnifiedExecPolicy": "forceDisabled"})");
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("codex_login", {{"workspaceId", "wt"}}), (Json{{"output", ""}}));
  auto argv = read_file(args_file_);
  // The cut at CODEX_HOME leaves the arguments alone: the parent's, in their order, then `login`.
  EXPECT_EQ(argv.substr(0, argv.find("CODEX_HOME")), "-c\nfeatures.unified_exec=true\n--x\nlogin\n");
}

TEST_F(CodexLoginE2e, CancelFromASecondConnection) {
  fs::path pid_file = files_.path() / "login.pid";
  // `exec` puts sleep in the shell's place under the same process id, so ending that one process
  // ends the login and leaves no child behind.
  auto codex = fake_codex("codex", "echo $$ > '" + pid_file.string() + "'; exec sleep 300");
  auto d = start(codex);
  auto first = d->connect_control();
  auto second = d->connect_control();
  // With no login under way a cancel is no error; it answers false.
  EXPECT_EQ(second->call_result("codex_login_cancel", {{"workspaceId", "ws-1"}}), (Json{{"canceled", false}}));

  // Sent without waiting for the reply, which comes only when the login ends; the cancel therefore
  // needs the other connection.
  ASSERT_TRUE(first->send_request(7, "codex_login", {{"workspaceId", "ws-1"}}));
  ASSERT_TRUE(wait_file(pid_file));
  // The login registers its cancel right after the start; poll until it is seen.
  Json answer;
  auto end = std::chrono::steady_clock::now() + kDefaultTimeout;
  do {
    answer = second->call_result("codex_login_cancel", {{"workspaceId", "ws-1"}});
  } while (answer["canceled"] == false && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(answer, (Json{{"canceled", true}}));
  auto line = first->read_line();
  ASSERT_TRUE(line);
  auto reply = Json::parse(*line);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["error"]["message"], "Codex login canceled.");
  // The cancelled login is no longer registered, so a further cancel finds nothing.
  EXPECT_EQ(second->call_result("codex_login_cancel", {{"workspaceId", "ws-1"}}), (Json{{"canceled", false}}));
}

TEST_F(CodexLoginE2e, SecondLoginCancelsTheFirst) {
  fs::path pid_file = files_.path() / "login.pid";
  // The pid file picks the branch: the first run finds none, writes it and sleeps; the second
  // finds it, prints "second" and exits.
  auto codex = fake_codex("codex", "if [ -e '" + pid_file.string() + "' ]; then echo second; exit 0; fi; echo $$ > '" +
                                       pid_file.string() + "'; exec sleep 300");
  auto d = start(codex);
  auto first = d->connect_control();
  auto second = d->connect_control();
  ASSERT_TRUE(first->send_request(9, "codex_login", {{"workspaceId", "ws-1"}}));
  // The second login may start only once the file exists, or its script would take the sleeping
  // branch too.
  ASSERT_TRUE(wait_file(pid_file));
  EXPECT_EQ(second->call_result("codex_login", {{"workspaceId", "ws-1"}}), (Json{{"output", "second"}}));
  auto line = first->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["error"]["message"], "Codex login canceled.");
}

TEST(CodexAccountE2e, ReadsTheLoginFileWithoutASession) {
  // Two plan types compete: "plus" inside the auth claim has to win over the top-level "free". The
  // blanks around the address have to go.
  std::string claims = Json{{"email", "  me@example.com "},
                            {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}},
                            {"chatgpt_plan_type", "free"}}
                           .dump();
  std::string token = b64url("{\"alg\":\"none\"}") + "." + b64url(claims) + ".sig";
  TempDir files("velto-codex-account");
  DaemonConfig cfg;
  cfg.home_files[".codex/auth.json"] = Json{{"tokens", {{"id_token", token}}}}.dump();
  cfg.data_files["workspaces.json"] = Json::array({codex_ws_entry("ws-1", files.path())}).dump();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("account_read", {{"workspaceId", "ws-1"}}),
            (Json{{"account", {{"email", "me@example.com"}, {"planType", "plus"}, {"type", "chatgpt"}}}}));
  EXPECT_EQ(c->call_error("account_read", {{"workspaceId", "nope"}}), "workspace not found");
  // The token never reaches the daemon's diagnostics.
  EXPECT_EQ(d->stderr_text().find(b64url(claims)), std::string::npos);
  // A file that is no JSON reads as no account rather than an error, and the change is seen
  // without a restart.
  write_file(d->home() / ".codex" / "auth.json", "{not json");
  EXPECT_EQ(c->call_result("account_read", {{"workspaceId", "ws-1"}}), (Json{{"account", nullptr}}));
}

TEST(CodexThreadsE2e, WithoutAConnectedAppServer) {
  TempDir files("velto-codex-idle");
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] = Json::array({codex_ws_entry("ws-1", files.path())}).dump();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  const Json degraded{{"data", Json::array()}, {"degraded", true}, {"reason", "workspace not connected"},
                      {"runtimeAvailable", false}};
  EXPECT_EQ(c->call_result("model_list", {{"workspaceId", "ws-1"}}), degraded);
  // An unknown workspace gets the same degraded answer as an idle one, not "workspace not found".
  EXPECT_EQ(c->call_result("collaboration_mode_list", {{"workspaceId", "unknown"}}), degraded);
  EXPECT_EQ(c->call_result("account_rate_limits", {{"workspaceId", "ws-1"}}),
            (Json{{"degraded", true}, {"rateLimits", nullptr}, {"reason", "workspace not connected"},
                  {"runtimeAvailable", false}}));
  EXPECT_EQ(c->call_error("list_mcp_server_status", {{"workspaceId", "ws-1"}}), "workspace not connected");
  EXPECT_EQ(c->call_error("turn_interrupt", {{"workspaceId", "ws-1"}, {"threadId", "t1"}, {"turnId", "u1"}}),
            "workspace not connected");
  // The missing parameter is reported before the missing connection.
  EXPECT_EQ(c->call_error("start_review", {{"workspaceId", "ws-1"}, {"threadId", "t1"}}), "missing `target`");
  EXPECT_EQ(c->call_error("start_thread", {{"workspaceId", "ws-1"}, {"providerProfileId", " team "}}),
            "Codex provider-scoped runtime is unavailable in daemon mode for provider team; use desktop runtime or "
            "select disk .codex provider.");
  EXPECT_EQ(c->call_error("fork_thread", {{"workspaceId", "ws-1"}, {"threadId", "t"}, {"providerProfileId", "x"}}),
            "Codex provider-scoped runtime is unavailable in daemon mode for provider x; use desktop runtime or "
            "select disk .codex provider.");
  auto list = c->call_result("list_threads", {{"workspaceId", "ws-1"}, {"limit", -1}});
  EXPECT_EQ(list["result"]["partialSource"], "live-thread-list-unavailable");
  EXPECT_EQ(list["result"]["nextCursor"], nullptr);
  // A workspace whose settings name no engine is listed as connected: the
  // thread commands start its runtime (here there is no Codex to start).
  for (const char* m : {"resume_thread", "archive_thread", "fork_thread"})
    EXPECT_NE(c->call_error(m, {{"workspaceId", "ws-1"}, {"threadId", "t1"}}).find("CODEX_CLI_NOT_FOUND"),
              std::string::npos)
        << m;
}

TEST(CodexPreviewE2e, GlobalAndWorkspaceScopes) {
  TempDir files("velto-codex-preview");
  fs::path bin = files.write("bin/my-codex", "#!/bin/sh\nexit 0\n", true);
  // Each preview looks up npm's global prefix: the scripted `npm`, alone first
  // on PATH, answers instead of the machine's own.
  fs::create_directories(files.path() / "npm-bin");
  fs::create_symlink(velto::e2e::fakes_dir() / "npm", files.path() / "npm-bin" / "npm");
  DaemonConfig cfg;
  cfg.path_prefix.push_back(files.path() / "npm-bin");
  cfg.data_files["settings.json"] = Json{{"codexArgs", "--global-arg"}}.dump();
  cfg.data_files["workspaces.json"] =
      Json::array({codex_ws_entry("main", files.path(), bin.string(), {{"codexArgs", "--parent 'a b'"}}),
                   codex_ws_entry("wt", files.path(), nullptr, Json::object(), "worktree", "main")})
          .dump();
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // A blank workspace id means the global scope. An empty `codexBin` still counts as a draft, one
  // that names no executable, hence source "draft" with a null value.
  auto global = c->call_result("codex_preview_launch_profile", {{"workspaceId", "   "}, {"codexBin", ""}});
  EXPECT_EQ(global["scope"], "global");
  EXPECT_EQ(global["workspaceId"], nullptr);
  EXPECT_EQ(global["executableSource"], "draft");
  EXPECT_EQ(global["codexBin"], nullptr);
  EXPECT_EQ(global["argumentsSource"], "global");
  EXPECT_EQ(global["userArguments"], Json::array({"--global-arg"}));
  EXPECT_EQ(global["launchArguments"].back(), "app-server");
  EXPECT_EQ(global["launchArguments"][0], "--global-arg");
  // The one user argument makes the difference: the closing "app-server" is counted among the
  // injected ones.
  EXPECT_EQ(global["injectedArguments"].size() + 1, global["launchArguments"].size());
  EXPECT_EQ(global["warnings"], Json::array());
  EXPECT_EQ(global["nextLaunchOnly"], true);
  EXPECT_EQ(global["ok"], true);

  auto wt = c->call_result("codex_preview_launch_profile", {{"workspaceId", " wt "}});
  EXPECT_EQ(wt["workspaceId"], "wt");
  // The worktree takes its parent's arguments but not its parent's executable, which is looked up
  // on PATH.
  EXPECT_EQ(wt["executableSource"], "path");
  EXPECT_EQ(wt["argumentsSource"], "parent-workspace");
  EXPECT_EQ(wt["userArguments"], Json::array({"--parent", "a b"}));

  auto main = c->call_result("codex_preview_launch_profile", {{"workspaceId", "main"}});
  EXPECT_EQ(main["executableSource"], "workspace");
  EXPECT_EQ(main["resolvedExecutable"], bin.string());
  EXPECT_EQ(main["wrapperKind"], "direct");

  // A draft with a broken argument text still resolves the executable.
  auto draft = c->call_result("codex_preview_launch_profile",
                              {{"workspaceId", "main"}, {"useWorkspaceDraft", true}, {"codexArgs", "'open"}});
  EXPECT_EQ(draft["ok"], false);
  // The draft gives no `codexBin`, so the workspace's stored executable is not used and the lookup
  // falls to PATH.
  EXPECT_EQ(draft["executableSource"], "path");
  EXPECT_EQ(draft["argumentsSource"], "workspace");
  EXPECT_EQ(draft["userArguments"], Json::array());
  EXPECT_EQ(draft["launchArguments"], Json::array());
  EXPECT_TRUE(draft["details"].get<std::string>().starts_with("Invalid Codex args: "));
  EXPECT_FALSE(draft["resolvedExecutable"].get<std::string>().empty());
  // "true" as a string is no draft switch.
  auto not_draft = c->call_result("codex_preview_launch_profile",
                                  {{"workspaceId", "main"}, {"useWorkspaceDraft", "true"}, {"codexArgs", "'open"}});
  // The stored arguments are used, so the broken text in `codexArgs` does no harm.
  EXPECT_EQ(not_draft["ok"], true);
  EXPECT_EQ(c->call_error("codex_preview_launch_profile", {{"workspaceId", " nope "}}), "workspace not found: nope");
}

}  // namespace
