// The workspace file methods over the line protocol, against the built daemon.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <iostream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The same text as kJapanese, in Shift_JIS and without any mark that names the encoding, so the
// daemon has to recognise it from the bytes.
const std::string kShiftJis =
    "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\x82\xb1\x82\xea\x82\xcd"
    "\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42";
const std::string kJapanese = "日本語のテキストです。これはテストです。";

// One daemon for the whole suite, with one workspace, a temporary folder of
// its own and a custom skill folder in its HOME.
class FilesE2e : public ::testing::Test {
 protected:
  // Static, so the tests share these folders and see each other's writes. A test that writes
  // should touch paths that no other test reads, since the order of tests can change.
  static inline std::unique_ptr<TempDir> files_;  // workspace, outside, temp, spec roots
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path ws_, outside_, tmp_, spec_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-files-e2e");
    // The temporary folder may itself be reached through a link. Resolving it here makes the
    // expected absolute paths match ones the daemon has resolved.
    const fs::path base = fs::canonical(files_->path());
    ws_ = base / "ws";
    outside_ = base / "outside";
    tmp_ = base / "tmp";
    spec_ = base / "spec";
    fs::create_directories(ws_);
    fs::create_directories(outside_);
    fs::create_directories(tmp_);
    fs::create_directories(spec_);

    write_file(ws_ / "utf8.txt", "héllo wörld\n");
    write_file(ws_ / "bom8.txt", "\xEF\xBB\xBFwith bom");
    write_file(ws_ / "utf16le.txt", std::string("\xFF\xFE\xE5\x65\x2C\x67\x9E\x8A"));
    write_file(ws_ / "utf16be.txt", std::string("\xFE\xFF\x65\xE5\x67\x2C\x8A\x9E"));
    write_file(ws_ / "sjis.txt", kShiftJis);
    // The literal is split after \xe9 because a hex escape takes every hex digit that follows it:
    // \xe9e would be read as one number, too large for a char.
    write_file(ws_ / "cp1252.txt", "caf\xe9 cr\xe8me br\xfbl\xe9" "e na\xefve \x93quoted\x94 r\xe9sum\xe9");
    // The length is given because the text holds a zero byte, where a plain literal would end.
    write_file(ws_ / "binary.bin", std::string("PK\0\3", 4));
    // 400,000 bytes is the limit of a normal read. This file meets it exactly and must not be
    // reported as truncated; over.txt has one byte more.
    write_file(ws_ / "exact.txt", std::string(400'000, 'a'));
    write_file(ws_ / "over.txt", std::string(400'000, 'a') + "b");
    // 399,999 + 2 bytes = 400,001, so the limit falls between the two bytes of "é".
    write_file(ws_ / "cut.txt", std::string(399'999, 'a') + "é");
    // The preview limit is 4 x 1,024 x 1,024 = 4,194,304 bytes; the "q" is one byte past it.
    write_file(ws_ / "preview.txt", std::string(4'194'304, 'p') + "q");
    write_file(ws_ / ".git/config", "[core]\n");
    write_file(ws_ / ".github/ci.yml", "on: push\n");
    write_file(ws_ / "src/lib.rs", "pub fn f() {}\n");
    write_file(ws_ / "out.log", std::string(20'000, 'l'));
    write_file(ws_ / ".claude/skills/review/SKILL.md", "# Review\n");
    // Inside the workspace and .claude, but not under the skills folder, so the absolute file
    // methods must refuse it.
    write_file(ws_ / ".claude/commands/x.md", "x");
    write_file(outside_ / "secret.txt", "secret");
    write_file(tmp_ / "task-1.output", "task done\n");
    fs::create_symlink(outside_ / "secret.txt", ws_ / "escape.txt");
    fs::create_symlink(outside_, ws_ / "escape-dir");
    fs::create_symlink(ws_ / "utf8.txt", ws_ / "inside-link.txt");
    // Placed in an allowed skills folder with a target outside, so both reading and listing have
    // to look at where the link leads.
    fs::create_symlink(outside_ / "secret.txt", ws_ / ".claude/skills/escape.md");
    write_file(spec_ / "openspec/specs/auth/spec.md", "# Auth\n");
    write_file(spec_ / "openspec/.git/HEAD", "ref\n");

    DaemonConfig cfg;
    // The tests address this workspace by its id, "ws-1"; the daemon learns its folder from
    // workspaces.json, which is why the entry is part of the start configuration.
    Json entry = {{"id", "ws-1"},       {"name", "ws"},      {"path", ws_.string()}, {"codex_bin", nullptr},
                  {"kind", "main"},     {"parentId", nullptr}, {"worktree", nullptr},  {"settings", Json::object()}};
    cfg.data_files["workspaces.json"] = Json::array({entry}).dump(2);
    // The daemon must expand "~" to its own HOME, where home_files puts the matching skill folder.
    cfg.data_files["settings.json"] = Json{{"customSkillDirectories", Json::array({"~/my-skills"})}}.dump(2);
    cfg.home_files["my-skills/tool/SKILL.md"] = "# Tool\n";
    // Makes tmp_ the daemon's temporary folder, whose files artifact reads accept. outside_ is a
    // sibling of tmp_, not below it, so it stays refused.
    cfg.env["TMPDIR"] = tmp_.string();
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    // The daemon stops first, because its workspace and TMPDIR lie in the folders that files_
    // owns.
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  std::unique_ptr<Client> client() { return daemon_->connect_control(); }
};

TEST_F(FilesE2e, ReadsEachEncoding) {
  auto c = client();
  struct Case {
    const char* path;
    std::string content;
  };
  const Case cases[] = {
      {"utf8.txt", "héllo wörld\n"},
      {"bom8.txt", "\xEF\xBB\xBFwith bom"},
      {"utf16le.txt", "日本語"},
      {"utf16be.txt", "日本語"},
      {"sjis.txt", kJapanese},
      {"cp1252.txt", "café crème brûlée naïve “quoted” résumé"},
      {"\\src\\lib.rs", "pub fn f() {}\n"},
      {".github/ci.yml", "on: push\n"},
      {"inside-link.txt", "héllo wörld\n"},  // a link to a file of the workspace
  };
  // Comparing the whole object also catches extra fields, which a check of each field would miss.
  for (const Case& k : cases) {
    Json r = c->call_result("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", k.path}});
    EXPECT_EQ(r, (Json{{"content", k.content}, {"truncated", false}})) << k.path;
  }
  EXPECT_EQ(c->call_error("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", "binary.bin"}}),
            "File appears to be binary");
}

TEST_F(FilesE2e, ReplyLineHasSortedKeys) {
  auto c = client();
  // Only the raw line can show the order of keys, since comparing parsed objects ignores it.
  auto line = c->call_raw("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", "src/lib.rs"}});
  ASSERT_TRUE(line.has_value());
  // In the raw string \n is a backslash and an n, as JSON writes a line break on the wire.
  EXPECT_NE(line->find(R"("result":{"content":"pub fn f() {}\n","truncated":false})"), std::string::npos) << *line;
}

TEST_F(FilesE2e, CappedReads) {
  auto c = client();
  Json exact = c->call_result("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", "exact.txt"}});
  EXPECT_EQ(exact["content"].get<std::string>().size(), 400'000u);
  EXPECT_EQ(exact["truncated"], false);
  Json over = c->call_result("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", "over.txt"}});
  EXPECT_EQ(over["content"], std::string(400'000, 'a'));
  EXPECT_EQ(over["truncated"], true);
  // The cap falls inside "é": the split character is dropped.
  Json cut = c->call_result("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", "cut.txt"}});
  EXPECT_EQ(cut["content"], std::string(399'999, 'a'));
  EXPECT_EQ(cut["truncated"], true);
  // The same 400,001 bytes fit the larger preview limit, so the character that was split comes
  // back whole.
  Json whole = c->call_result("read_workspace_file_preview", {{"workspaceId", "ws-1"}, {"path", "cut.txt"}});
  EXPECT_EQ(whole["content"], std::string(399'999, 'a') + "é");
  EXPECT_EQ(whole["truncated"], false);
  Json preview = c->call_result("read_workspace_file_preview", {{"workspaceId", "ws-1"}, {"path", "preview.txt"}});
  EXPECT_EQ(preview["content"].get<std::string>().size(), 4'194'304u);
  EXPECT_EQ(preview["truncated"], true);
}

TEST_F(FilesE2e, ParameterAndLookupErrors) {
  auto c = client();
  // With no parameters at all, the missing workspaceId is reported before the missing path.
  EXPECT_EQ(c->call_error("read_workspace_file", nullptr), "missing `workspaceId`");
  EXPECT_EQ(c->call_error("read_workspace_file", {{"workspaceId", "ws-1"}}), "missing or invalid `path`");
  // Ids are matched exactly: case counts here, and the leading blank in the next call is not
  // trimmed.
  EXPECT_EQ(c->call_error("read_workspace_file", {{"workspaceId", "WS-1"}, {"path", "a"}}), "workspace not found");
  EXPECT_EQ(c->call_error("read_workspace_file_preview", {{"workspaceId", " ws-1"}, {"path", "a"}}),
            "workspace not found");
  // content is missing as well, so this also fixes that specRoot is checked first.
  EXPECT_EQ(c->call_error("write_external_spec_file", {{"workspaceId", "ws-1"}, {"path", "openspec/x.md"}}),
            "missing or invalid `specRoot`");
  EXPECT_EQ(c->call_error("write_external_absolute_file", {{"workspaceId", "ws-1"}, {"path", "/x"}}),
            "missing or invalid `content`");
  // These three methods name the id in the error, unlike the workspace file reads above; clients
  // see both wordings.
  EXPECT_EQ(c->call_error("list_external_spec_tree", {{"workspaceId", "nope"}, {"specRoot", spec_.string()}}),
            "Workspace not found: nope");
  EXPECT_EQ(c->call_error("read_external_absolute_file", {{"workspaceId", "nope"}, {"path", "/x"}}),
            "Workspace not found: nope");
  EXPECT_EQ(c->call_error("engine_task_output_read_artifact", {{"workspaceId", "nope"}, {"path", "/x"}}),
            "Workspace not found: nope");
}

TEST_F(FilesE2e, EscapeAttemptsAreRefused) {
  auto c = client();
  struct Case {
    std::string path;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // Similar refusals are told apart by their text. A bad form gives "Invalid file path." with a
  // full stop; a link that leads out gives the same words without it; a path that passes both but
  // names nothing fails on opening. For outside_ + "/secret.txt" the dropped slash leaves a path
  // that is looked up below the workspace, where it does not exist.
  const Case cases[] = {
      {"../outside/secret.txt", "Invalid file path."},
      {"src/../../outside/secret.txt", "Invalid file path."},
      {"..\\outside\\secret.txt", "Invalid file path."},
      {"C:/Windows/win.ini", "Invalid file path."},
      {"c:secret.txt", "Invalid file path."},
      {"./utf8.txt", "Invalid file path."},
      {".git/config", "Cannot access .git directory."},
      {"src/.git", "Cannot access .git directory."},
      {".git  ", "Cannot access .git directory."},
      {".git /config", "Cannot access .git directory."},
      {"escape.txt", "Invalid file path"},
      {"escape-dir/secret.txt", "Invalid file path"},
      {outside_.string() + "/secret.txt", "Failed to open file: "},  // leading "/" dropped: relative
      {"", "File path cannot be empty."},
      {"/", "File path cannot be empty."},
      {"src", "Path is not a file"},
      {"missing.txt", "Failed to open file: No such file or directory (os error 2)"},
  };
  for (const Case& k : cases) {
    std::string e = c->call_error("read_workspace_file", {{"workspaceId", "ws-1"}, {"path", k.path}});
    if (k.error.ends_with(": "))
      EXPECT_TRUE(e.starts_with(k.error)) << k.path << " -> " << e;
    else
      EXPECT_EQ(e, k.error) << k.path;
  }
}

TEST_F(FilesE2e, TaskOutputArtifacts) {
  auto c = client();
  Json r = c->call_result("engine_task_output_read_artifact",
                          {{"workspaceId", "ws-1"}, {"path", (tmp_ / "task-1.output").string()}});
  EXPECT_EQ(r, (Json{{"byteLength", 10}, {"content", "task done\n"}, {"exists", true}, {"truncated", false}}));
  r = c->call_result("engine_task_output_read_artifact", {{"workspaceId", "ws-1"}, {"path", (ws_ / "out.log").string()}});
  // The last 16,000 of 20,000 bytes are returned, while byteLength keeps the full size.
  EXPECT_EQ(r["content"], std::string(16'000, 'l'));
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["byteLength"], 20'000);
  r = c->call_result("engine_task_output_read_artifact", {{"workspaceId", "ws-1"}, {"path", (ws_ / "gone").string()}});
  // A file that is not there is a normal answer here, not an error as in read_workspace_file.
  EXPECT_EQ(r, (Json{{"byteLength", 0}, {"content", ""}, {"exists", false}, {"truncated", false}}));
  EXPECT_EQ(c->call_error("engine_task_output_read_artifact", {{"workspaceId", "ws-1"}, {"path", "out.log"}}),
            "Task output artifact path must be absolute.");
  EXPECT_EQ(c->call_error("engine_task_output_read_artifact",
                          {{"workspaceId", "ws-1"}, {"path", (outside_ / "secret.txt").string()}}),
            "Task output artifact is outside allowed directories.");
  EXPECT_EQ(c->call_error("engine_task_output_read_artifact",
                          {{"workspaceId", "ws-1"}, {"path", (ws_ / "escape.txt").string()}}),
            "Task output artifact is outside allowed directories.");
}

TEST_F(FilesE2e, ExternalSpecFolder) {
  auto c = client();
  // The listing has to come before the write further down, which adds openspec/changes to the same
  // tree.
  Json tree = c->call_result("list_external_spec_tree", {{"workspaceId", "ws-1"}, {"specRoot", spec_.string()}});
  EXPECT_EQ(tree["files"], Json::array({"openspec/specs/auth/spec.md"}));
  EXPECT_EQ(tree["directories"], Json::array({"openspec", "openspec/specs", "openspec/specs/auth"}));
  EXPECT_EQ(tree["scan_state"], "complete");
  EXPECT_EQ(tree["payloadBudget"]["command"], "list_external_spec_tree");

  Json read = c->call_result("read_external_spec_file", {{"workspaceId", "ws-1"},
                                                         {"specRoot", spec_.string()},
                                                         {"path", "openspec\\specs\\auth\\spec.md"}});
  EXPECT_EQ(read, (Json{{"content", "# Auth\n"}, {"exists", true}, {"truncated", false}}));
  read = c->call_result("read_external_spec_file",
                        {{"workspaceId", "ws-1"}, {"specRoot", spec_.string()}, {"path", "openspec/none.md"}});
  EXPECT_EQ(read, (Json{{"content", ""}, {"exists", false}, {"truncated", false}}));

  // Neither changes nor add-x exists yet: the write creates the missing parent folders.
  Json ok = c->call_result("write_external_spec_file", {{"workspaceId", "ws-1"},
                                                        {"specRoot", spec_.string()},
                                                        {"path", "openspec/changes/add-x/proposal.md"},
                                                        {"content", "# Add x\n"}});
  EXPECT_EQ(ok, (Json{{"ok", true}}));
  EXPECT_EQ(read_file(spec_ / "openspec/changes/add-x/proposal.md"), "# Add x\n");

  struct Refusal {
    std::string spec_root, path, content, error;
  };
  // The path is judged by its parts: ".git " with a trailing blank still counts as .git, a ".." is
  // refused even below openspec/, and "openspec/" names the folder itself. Content of 400,001
  // bytes is over the write limit.
  const Refusal refusals[] = {
      {spec_.string(), "openspec/.git/config", "x", "Cannot write to .git directory"},
      {spec_.string(), "openspec/sub/.git ", "x", "Cannot write to .git directory"},
      {spec_.string(), "openspec/", "x", "Cannot write to external spec root directory directly."},
      {spec_.string(), "openspec/../escape.md", "x", "Invalid external spec path."},
      {spec_.string(), "openspec/C:/x", "x", "Invalid external spec path."},
      {spec_.string(), "specs/x.md", "x", "External spec path must be under openspec/."},
      {spec_.string(), "openspec/big.md", std::string(400'001, 'a'), "File content exceeds maximum allowed size"},
      {"relative/root", "openspec/x.md", "x", "Spec root must be an absolute path."},
      {"  ", "openspec/x.md", "x", "Spec root cannot be empty."},
  };
  for (const Refusal& k : refusals) {
    EXPECT_EQ(c->call_error("write_external_spec_file", {{"workspaceId", "ws-1"},
                                                          {"specRoot", k.spec_root},
                                                          {"path", k.path},
                                                          {"content", k.content}}),
              k.error)
        << k.path;
  }
  // The refused write to openspec/sub/.git must leave nothing behind, so the check has to come
  // before parent folders are created.
  EXPECT_FALSE(fs::exists(spec_ / "openspec/sub"));
  EXPECT_FALSE(fs::exists(spec_ / "escape.md"));
}

TEST_F(FilesE2e, ExternalAbsoluteFiles) {
  auto c = client();
  const std::string skill = (ws_ / ".claude/skills/review/SKILL.md").string();
  Json r = c->call_result("read_external_absolute_file", {{"workspaceId", "ws-1"}, {"path", skill}});
  EXPECT_EQ(r, (Json{{"content", "# Review\n"}, {"truncated", false}}));
  // Replaces the content of a file that exists; the new.md case below shows that this method does
  // not create one.
  EXPECT_EQ(c->call_result("write_external_absolute_file",
                           {{"workspaceId", "ws-1"}, {"path", skill}, {"content", "# Review v2\n"}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(read_file(skill), "# Review v2\n");

  // The custom skill folder "~/my-skills" of the settings, in the daemon's HOME.
  const std::string custom = (daemon_->home() / "my-skills/tool/SKILL.md").string();
  r = c->call_result("read_external_absolute_file", {{"workspaceId", "ws-1"}, {"path", custom}});
  EXPECT_EQ(r["content"], "# Tool\n");

  Json listing = c->call_result("list_external_absolute_directory_children",
                                {{"workspaceId", "ws-1"}, {"path", (ws_ / ".claude/skills").string()}});
  // Full paths come back here, where the spec listing gives paths that start with "openspec". Only
  // direct children appear: SKILL.md inside review is not among the files.
  EXPECT_EQ(listing["directories"], Json::array({(ws_ / ".claude/skills/review").string()}));
  EXPECT_EQ(listing["files"], Json::array());  // the link leaving the roots is not listed
  EXPECT_EQ(listing["listingBudget"]["requestedPath"], (ws_ / ".claude/skills").string());

  struct Refusal {
    std::string method, path, error;
  };
  // A ".." is resolved before folders are compared, so skills/../commands/x.md is judged as
  // commands/x.md although its text begins with an allowed folder. "~" is expanded in the settings
  // but not in a request, and "C:/..." is not an absolute path on a POSIX system, so both are
  // refused for their form. review and SKILL.md lie in an allowed folder and fail on type: each is
  // given to the method meant for the other kind.
  const Refusal refusals[] = {
      {"read_external_absolute_file", (ws_ / ".claude/commands/x.md").string(),
       "Path is not within allowed directories."},
      {"read_external_absolute_file", (ws_ / ".claude/skills/escape.md").string(),
       "Path is not within allowed directories."},
      {"read_external_absolute_file", (outside_ / "secret.txt").string(), "Path is not within allowed directories."},
      {"read_external_absolute_file", "~/my-skills/tool/SKILL.md", "Invalid file path"},
      {"read_external_absolute_file", "C:/Users/me/.claude/skills/x/SKILL.md", "Invalid file path"},
      {"read_external_absolute_file", (ws_ / ".claude/skills/../commands/x.md").string(),
       "Path is not within allowed directories."},
      {"read_external_absolute_file", (ws_ / ".claude/skills/../../../outside/secret.txt").string(),
       "Path is not within allowed directories."},
      {"read_external_absolute_file", (ws_ / ".claude/skills/review").string(), "Path is not a file."},
      {"list_external_absolute_directory_children", skill, "Path is not a directory."},
      {"list_external_absolute_directory_children", "relative", "Invalid directory path."},
  };
  for (const Refusal& k : refusals)
    EXPECT_EQ(c->call_error(k.method, {{"workspaceId", "ws-1"}, {"path", k.path}}), k.error) << k.path;

  std::string e = c->call_error("write_external_absolute_file",
                                {{"workspaceId", "ws-1"}, {"path", (ws_ / ".claude/skills/new.md").string()}, {"content", "x"}});
  // new.md would lie in an allowed folder, so the refusal comes from opening a file that does not
  // exist.
  EXPECT_TRUE(e.starts_with("Failed to open file: ")) << e;
  EXPECT_FALSE(fs::exists(ws_ / ".claude/skills/new.md"));
  EXPECT_EQ(c->call_error("write_external_absolute_file",
                          {{"workspaceId", "ws-1"}, {"path", (outside_ / "secret.txt").string()}, {"content", "x"}}),
            "Path is not within allowed directories.");
  // The error alone would not prove that the file was left untouched.
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
}

}  // namespace
