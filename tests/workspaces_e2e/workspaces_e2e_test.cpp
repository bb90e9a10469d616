// The workspace list, the folder commands and the agent file commands, end to end.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Joins raw text without escaping, so ids, names and paths must not contain quotes or backslashes.
// Settings must be a complete JSON value, and extra must begin with its own comma, because it goes
// straight before the closing brace.
std::string entry_json(const std::string& id, const std::string& name, const std::string& path,
                       const std::string& settings = "{}", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + path + R"(","settings":)" + settings +
         extra + "}";
}

// Keeps reply order. A missing or non-string id throws, which fails the test instead of being
// skipped.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.at("id").get<std::string>());
  return out;
}

// Entries with a sortOrder come first, by that number; the rest follow. The two named "beta" are
// stored as b2, b1 but listed as b1, b2, so the id breaks the tie between equal names.
TEST(WorkspacesE2e, ListWorkspacesOrderConnectionAndNames) {
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      "[" + entry_json("b2", "beta", "/w/b2") + "," + entry_json("b1", "beta", "/w/b1") + "," +
      entry_json("s2", "zed", "/w/s2", R"({"sortOrder":2})") + "," +
      entry_json("s1", "yak", "/w/s1", R"({"sortOrder":1,"engineType":"CODEX"})") + "," +
      entry_json("cl", "claude one", "/w/cl", R"({"sortOrder":3,"engineType":"claude"})") + "," +
      entry_json("pv", "PRAVELIN", "/w/pv", R"({"sortOrder":4})") + "]";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // The method takes no parameters, and a stray string in their place must not cause an error.
  auto list = c->call_result("list_workspaces", "ignored params");
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"s1", "s2", "cl", "pv", "b1", "b2"}));
  // The stored engineType is "CODEX" in capitals, so this also shows that letter case does not
  // matter for the engine.
  EXPECT_FALSE(list[0].at("connected").get<bool>());  // Codex workspace, no session
  EXPECT_TRUE(list[1].at("connected").get<bool>());   // no engine: counts as connected
  EXPECT_TRUE(list[2].at("connected").get<bool>());   // other engine
  // This is the entry stored as "PRAVELIN": the listing shows another display name, while the file
  // keeps the old one, as checked at the end.
  EXPECT_EQ(list[3].at("name"), "velto");
  EXPECT_EQ(list[1].at("settings").at("sortOrder"), 2);

  // The reply's objects carry their keys in byte order, every key present.
  auto raw = c->call_raw("list_workspaces", nullptr).value_or("");
  // Checked on the raw reply because the order of the keys is part of what is tested: "parentId"
  // comes before "path", as "r" sorts before "t".
  auto first = raw.find(R"({"codex_bin":null,"connected":false,"id":"s1","kind":"main","name":"yak","parentId":null,"path":"/w/s1","settings":{"codexArgs":null,)");
  EXPECT_NE(first, std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("worktreeSetupScript":null},"worktree":null})"), std::string::npos) << raw;

  // The stored names keep their case.
  EXPECT_NE(read_file(d->data_dir() / "workspaces.json").find("PRAVELIN"), std::string::npos);
}

TEST(WorkspacesE2e, EmptyAndDuplicateLists) {
  {
    auto d = Daemon::start();
    auto c = d->connect_control();
    // Without a stored list the answer is an empty array, not null or an error.
    EXPECT_EQ(c->call_result("list_workspaces"), Json::array());
  }
  DaemonConfig cfg;
  // m1 and m2 are one folder once the trailing slash is dropped, w hangs on m2, and d1 and d0 are
  // default workspaces of which d0 ranks better. Both clean-up rules thus have work to do in a
  // single start.
  cfg.data_files["workspaces.json"] =
      "[" + entry_json("m1", "one", "/proj/") + "," + entry_json("m2", "two", "/proj") + "," +
      entry_json("w", "tree", "/wt", "{}", R"(,"kind":"worktree","parentId":"m2","worktree":{"branch":"b"})") + "," +
      entry_json("d1", "d1", "/h/.pravelin/workspace") + "," + entry_json("d0", "d0", "/h/.velto/workspace") + "]";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  auto list = c->call_result("list_workspaces");
  auto ids = ids_of(list);
  // Sorted because this test is about which entries survive, not about their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d0", "m1", "w"}));
  for (const auto& w : list) {
    if (w.at("id") == "w") {
      // w was stored with the parent m2, which was folded into m1.
      EXPECT_EQ(w.at("parentId"), "m1");
    }
  }
  // The clean-up was stored: pretty form, every key, no final line feed.
  auto stored = read_file(d->data_dir() / "workspaces.json");
  EXPECT_TRUE(stored.starts_with("[\n  {\n    \"id\": \"m1\",\n    \"name\": \"one\",\n")) << stored;
  EXPECT_EQ(stored.back(), ']');
  // The quoted id must be gone altogether, both as an entry and as the parent of w.
  EXPECT_EQ(stored.find("\"m2\""), std::string::npos);
}

TEST(WorkspacesE2e, UndecodableFileStartsEmptyAndIsKept) {
  DaemonConfig cfg;
  // Valid JSON, but the entry lacks its path, so the list cannot be decoded.
  const std::string broken = R"([{"id":"a","name":"n"}])";
  cfg.data_files["workspaces.json"] = broken;
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  // The daemon still starts and serves an empty list, so a bad file does not block the client.
  EXPECT_EQ(c->call_result("list_workspaces"), Json::array());
  EXPECT_EQ(read_file(d->data_dir() / "workspaces.json"), broken);
  bool kept = false;
  // The copy's name has an ending that is not known here, so it is found by its prefix; its bytes
  // must equal the original.
  for (const auto& e : fs::directory_iterator(d->data_dir()))
    if (e.path().filename().string().starts_with("workspaces.json.unreadable-")) kept = read_file(e.path()) == broken;
  EXPECT_TRUE(kept);
}

TEST(WorkspacesE2e, PathCommands) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  auto root = d->root();
  // An existing path that is not a folder, for both commands below.
  write_file(root / "a-file", "x");

  EXPECT_EQ(c->call_result("is_workspace_path_dir", {{"path", root.string()}}), true);
  // A plain file and a missing path are ordinary "no" answers, not errors.
  EXPECT_EQ(c->call_result("is_workspace_path_dir", {{"path", (root / "a-file").string()}}), false);
  EXPECT_EQ(c->call_result("is_workspace_path_dir", {{"path", (root / "missing").string()}}), false);
  // The wording depends on the shape of the parameters: an object without a usable path says
  // "missing or invalid", while an empty array or null says just "missing".
  EXPECT_EQ(c->call_error("is_workspace_path_dir", Json::object()), "missing or invalid `path`");
  EXPECT_EQ(c->call_error("is_workspace_path_dir", {{"path", 5}}), "missing or invalid `path`");
  EXPECT_EQ(c->call_error("is_workspace_path_dir", Json::array()), "missing `path`");

  auto nested = root / "new/deeper/folder";
  // Creates all the missing parents too: none of "new", "deeper" and "folder" exists before.
  EXPECT_EQ(c->call_result("ensure_workspace_path_dir", {{"path", nested.string()}}), Json({{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(nested));
  // Repeating the call on an existing folder succeeds, so a client need not check first.
  EXPECT_EQ(c->call_result("ensure_workspace_path_dir", {{"path", nested.string()}}), Json({{"ok", true}}));
  EXPECT_EQ(c->call_error("ensure_workspace_path_dir", {{"path", (root / "a-file").string()}}),
            "Workspace path exists but is not a folder.");
  EXPECT_EQ(c->call_error("ensure_workspace_path_dir", nullptr), "missing `path`");
}

TEST(WorkspacesE2e, AgentFiles) {
  DaemonConfig cfg;
  // Declared before the daemon, so it is destroyed after it: the folder is still there while the
  // daemon runs.
  TempDir ws("velto-e2e-ws");
  // Only the path is made up here. The folder must stay missing, because the global checks below
  // depend on that.
  auto codex_home = ws.path() / "codex-home";
  cfg.env["CODEX_HOME"] = codex_home.string();
  cfg.data_files["workspaces.json"] = "[" + entry_json("w1", "proj", ws.path().string()) + "]";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // Workspace scope.
  EXPECT_EQ(c->call_result("file_read", {{"scope", "workspace"}, {"kind", "agents"}, {"workspaceId", "w1"}}),
            Json({{"exists", false}, {"content", ""}, {"truncated", false}}));
  EXPECT_EQ(c->call_result("file_write",
                           {{"scope", "workspace"}, {"kind", "agents"}, {"workspaceId", "w1"}, {"content", "# Hi\n"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(read_file(ws.path() / "AGENTS.md"), "# Hi\n");
  // Parameters may also be an array, read by position as scope, kind and workspace id.
  auto raw = c->call_raw("file_read", Json::array({"workspace", "agents", "w1"})).value_or("");
  EXPECT_TRUE(raw.ends_with(R"("result":{"content":"# Hi\n","exists":true,"truncated":false}})")) << raw;

  // There is no CLAUDE.md in the workspace's top folder, and the one inside .claude is found
  // instead.
  write_file(ws.path() / ".claude/CLAUDE.md", "nested");
  EXPECT_EQ(c->call_result("file_read", {{"scope", "workspace"}, {"kind", "claude"}, {"workspaceId", "w1"}})
                .at("content"),
            "nested");

  EXPECT_EQ(c->call_error("file_read", {{"scope", "workspace"}, {"kind", "config"}, {"workspaceId", "w1"}}),
            "config.toml is only supported for global scope");
  // The kind is unsupported here as well, yet the missing id is reported: that check comes first.
  EXPECT_EQ(c->call_error("file_read", {{"scope", "workspace"}, {"kind", "config"}}), "workspaceId is required");
  // Ids are matched with their letter case, so "W1" does not find "w1".
  EXPECT_EQ(c->call_error("file_read", {{"scope", "workspace"}, {"kind", "agents"}, {"workspaceId", "W1"}}),
            "workspace not found");
  EXPECT_EQ(c->call_error("file_read", nullptr), "invalid type: null, expected struct FileReadRequest");
  EXPECT_EQ(c->call_error("file_read", {{"scope", "Global"}, {"kind", "auth"}}),
            "unknown variant `Global`, expected `workspace` or `global`");
  EXPECT_EQ(c->call_error("file_write", {{"scope", "global"}, {"kind", "auth"}}), "missing field `content`");

  // Global scope: the Codex home does not exist yet.
  EXPECT_EQ(c->call_result("file_read", {{"scope", "global"}, {"kind", "auth"}, {"workspaceId", "nope"}}),
            Json({{"exists", false}, {"content", ""}, {"truncated", false}}));
  // Writing the auth file does not create a missing Codex home; it fails and leaves no folder
  // behind.
  auto auth_error = c->call_error("file_write", {{"scope", "global"}, {"kind", "auth"}, {"content", "{}"}});
  EXPECT_EQ(auth_error, "Failed to resolve CODEX_HOME: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(codex_home));
  // Writing the config file does create the home. The order matters: the auth write further down
  // succeeds because the folder exists by then.
  EXPECT_EQ(c->call_result("file_write", {{"scope", "global"}, {"kind", "config"}, {"content", "model = \"m\"\n"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(read_file(codex_home / "config.toml"), "model = \"m\"\n");

  // A value that is easy to search for, so that the daemon's output can be checked for it at the
  // end.
  const std::string secret = "sk-secret-value-1234567890";
  EXPECT_EQ(c->call_result("file_write",
                           {{"scope", "global"}, {"kind", "auth"}, {"content", "{\"OPENAI_API_KEY\":\"" + secret + "\"}"}}),
            Json({{"ok", true}}));
  struct stat st {};
  ASSERT_EQ(::stat((codex_home / "auth.json").c_str(), &st), 0);
  // The auth file holds a key, so just its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c->call_result("file_read", {{"scope", "global"}, {"kind", "auth"}}).at("content"),
            "{\"OPENAI_API_KEY\":\"" + secret + "\"}");
  // Searched after both the write and the read, so neither direction may have put the key in the
  // output.
  EXPECT_EQ(d->stderr_text().find(secret), std::string::npos);
  EXPECT_EQ(d->stdout_text().find(secret), std::string::npos);
}

// With no CODEX_HOME set, the global files live in .codex under the user's home folder.
TEST(WorkspacesE2e, GlobalFilesUseHomeWhenCodexHomeIsUnset) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("file_write", {{"scope", "global"}, {"kind", "agents"}, {"content", "global agents"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(read_file(d->home() / ".codex/AGENTS.md"), "global agents");
}

TEST(WorkspacesE2e, WorktreeSetupStatusAndMarker) {
  DaemonConfig cfg;
  const std::string worktree = R"(,"kind":"worktree","parentId":"m1","worktree":{"branch":"b"})";
  // Three cases: m1 has a script but is a main workspace, wt1 is a worktree with a padded script,
  // and wt2 is a worktree whose script is just white space.
  cfg.data_files["workspaces.json"] =
      "[" + entry_json("m1", "main", "/w/m1", R"({"worktreeSetupScript":"make"})") + "," +
      entry_json("wt1", "tree", "/w/wt1", R"({"worktreeSetupScript":"  npm i  "})", worktree) + "," +
      entry_json("wt2", "blank", "/w/wt2", R"({"worktreeSetupScript":" \t "})", worktree) + "]";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // The script comes back with its outer spaces, as stored; trimming serves only to tell a blank
  // script from a real one.
  auto raw = c->call_raw("worktree_setup_status", {{"workspaceId", "wt1"}}).value_or("");
  EXPECT_TRUE(raw.ends_with(R"("result":{"script":"  npm i  ","shouldRun":true}})")) << raw;
  // A main workspace reports its script, but setup is meant for worktrees, so it should not run.
  EXPECT_EQ(c->call_result("worktree_setup_status", {{"workspaceId", "m1"}}),
            Json({{"script", "make"}, {"shouldRun", false}}));
  // A blank script is reported as null, the same as having none.
  EXPECT_EQ(c->call_result("worktree_setup_status", {{"workspaceId", "wt2"}}),
            Json({{"script", nullptr}, {"shouldRun", false}}));

  EXPECT_EQ(c->call_error("worktree_setup_mark_ran", {{"workspaceId", "m1"}}), "Not a worktree workspace.");
  // The refused call must not even have created the marker folder.
  EXPECT_FALSE(fs::exists(d->data_dir() / "worktree-setup"));
  EXPECT_EQ(c->call_result("worktree_setup_mark_ran", {{"workspaceId", "wt1"}}), Json({{"ok", true}}));
  auto marker = read_file(d->data_dir() / "worktree-setup/wt1.ran");
  // "ran_at=" and the line feed make 8 characters, so a size above 8 means that some value stands
  // between them.
  EXPECT_TRUE(marker.starts_with("ran_at=") && marker.ends_with("\n") && marker.size() > 8) << marker;
  // The marker turns off shouldRun but does not hide the script.
  EXPECT_EQ(c->call_result("worktree_setup_status", {{"workspaceId", "wt1"}}),
            Json({{"script", "  npm i  "}, {"shouldRun", false}}));
  // Marking again rewrites the marker; a blank script is no obstacle.
  EXPECT_EQ(c->call_result("worktree_setup_mark_ran", {{"workspaceId", "wt2"}}), Json({{"ok", true}}));

  // Both commands share the same checks: exact letter case for ids, and separate messages for null
  // parameters and for an object without the key.
  for (const char* method : {"worktree_setup_status", "worktree_setup_mark_ran"}) {
    EXPECT_EQ(c->call_error(method, {{"workspaceId", "WT1"}}), "workspace not found") << method;
    EXPECT_EQ(c->call_error(method, nullptr), "missing `workspaceId`") << method;
    EXPECT_EQ(c->call_error(method, {{"id", "wt1"}}), "missing or invalid `workspaceId`") << method;
  }
}

TEST(WorkspacesE2e, UpdateWorkspaceCodexBin) {
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      "[" + entry_json("w1", "PRAVELIN", "/w/one", R"({"engineType":"codex"})", R"(,"codex_bin":"/old/codex")") +
      "]";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  // Reads the file anew at each call, so every check sees what the last command stored.
  const auto stored = [&] { return read_file(d->data_dir() / "workspaces.json"); };

  auto info = c->call_result("update_workspace_codex_bin", {{"id", "w1"}, {"codex_bin", "/opt/codex --x"}});
  EXPECT_EQ(info.at("codex_bin"), "/opt/codex --x");
  EXPECT_EQ(info.at("name"), "PRAVELIN");  // the stored name, not the display name
  EXPECT_EQ(info.at("connected"), false);  // no session under the id
  EXPECT_EQ(info.at("settings").at("engineType"), "codex");
  // The nine keys are codex_bin, connected, id, kind, name, parentId, path, settings and worktree,
  // the same set as in the listing.
  EXPECT_EQ(info.size(), 9u);
  EXPECT_NE(stored().find(R"("codex_bin": "/opt/codex --x")"), std::string::npos) << stored();

  // An empty string is a value of its own and is stored as such; it does not clear the setting.
  EXPECT_EQ(c->call_result("update_workspace_codex_bin", {{"id", "w1"}, {"codex_bin", ""}}).at("codex_bin"), "");
  EXPECT_NE(stored().find(R"("codex_bin": "",)"), std::string::npos) << stored();
  // A missing key, a value that is not a string and an explicit null all clear the setting,
  // without an error.
  for (const Json& cleared : {Json{{"id", "w1"}}, Json{{"id", "w1"}, {"codex_bin", 5}},
                              Json{{"id", "w1"}, {"codex_bin", nullptr}}}) {
    // Sets a value before each round; otherwise the null left by the round before would let a
    // clear that does nothing pass.
    c->call_result("update_workspace_codex_bin", {{"id", "w1"}, {"codex_bin", "x"}});
    EXPECT_EQ(c->call_result("update_workspace_codex_bin", cleared).at("codex_bin"), nullptr) << cleared;
    EXPECT_NE(stored().find(R"("codex_bin": null,)"), std::string::npos) << stored();
  }
  // The list shows the change without a restart.
  EXPECT_EQ(c->call_result("list_workspaces")[0].at("codex_bin"), nullptr);

  // Taken before the failing calls, so the last check proves that none of them changed the file,
  // not even the one with a valid codex_bin and an unknown id.
  const std::string before = stored();
  EXPECT_EQ(c->call_error("update_workspace_codex_bin", {{"id", "w2"}, {"codex_bin", "x"}}), "workspace not found");
  EXPECT_EQ(c->call_error("update_workspace_codex_bin", nullptr), "missing `id`");
  EXPECT_EQ(c->call_error("update_workspace_codex_bin", {{"codex_bin", "x"}}), "missing or invalid `id`");
  EXPECT_EQ(stored(), before);
}

}  // namespace
