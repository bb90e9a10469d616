// skills_list and remember_approval_rule over the line protocol, against the
// built daemon.

#include "e2e/harness.hpp"
#include "rules/rules_parser.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <set>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The id doubles as the name. With the default empty settings an entry has no codexHome, and the
// rule tests rely on that for ws-1, whose rules are expected under HOME.
Json skills_workspace_entry(const std::string& id, const fs::path& path, Json settings = Json::object()) {
  return {{"id", id},         {"name", id},          {"path", path.string()}, {"codex_bin", nullptr},
          {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr},   {"settings", std::move(settings)}};
}

// Whole objects are compared, so a skill without a description must carry an explicit null;
// leaving the key out would not be equal.
Json skill_json(const std::string& name, const fs::path& path, const std::string& source,
                std::optional<std::string> description = std::nullopt) {
  return {{"name", name},
          {"path", path.string()},
          {"source", source},
          {"description", description ? Json(*description) : Json(nullptr)},
          {"enabled", true}};
}

// One daemon whose workspace, data directory and HOME hold skills in every root.
class SkillsE2e : public ::testing::Test {
 protected:
  // Built once for the suite and shared by its tests, so a test that changed these files would
  // change what the others see.
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path ws_, bare_, outside_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-skills-e2e");
    ws_ = files_->path() / "ws";
    bare_ = files_->path() / "bare";
    outside_ = files_->path() / "outside";
    // Left without any skill folder, so a listing for this workspace can show only what comes from
    // HOME.
    fs::create_directories(bare_);
    // The expected listing has no project_claude entry called review, although the managed, custom
    // and global ones of that name all appear. This file shows up only through review-link below.
    write_file(ws_ / ".claude/skills/review/SKILL.md", "---\nname: review\ndescription: \"Project review\"\n---\n");
    // The front matter has no closing line, so the skill is expected in the listing with a null
    // description.
    write_file(ws_ / ".claude/skills/unclosed.md", "---\ndescription: never closed\n");
    // A folded block value is not expected to be read: the description comes out as null, not as
    // ">" or the folded text.
    write_file(ws_ / ".claude/skills/block/SKILL.md", "---\ndescription: >\n  folded text\n---\n");
    // A folder without SKILL.md must give no entry at all.
    write_file(ws_ / ".claude/skills/no-skill-file/notes.txt", "x");
    write_file(ws_ / ".codex/skills/Review.md", "---\ndescription: shadowed by the Claude one\n---\n");
    // The capitalised key must still match, and the value must be cut at the first colon only,
    // giving "Codex: the tool".
    write_file(ws_ / ".codex/skills/codex-tool/SKILL.md", "---\nDescription: Codex: the tool\n---\n");
    write_file(ws_ / ".agents/skills/agents-tool/SKILL.md", "plain body\n");
    // Covers an upper-case extension and single quotes: the expected name is "gem" and the
    // description has lost its quotes.
    write_file(ws_ / ".gemini/skills/gem.MD", "---\ndescription: 'gemini file'\n---\n");
    write_file(outside_ / "escape/SKILL.md", "---\ndescription: outside\n---\n");
    fs::create_symlink(outside_ / "escape", ws_ / ".claude/skills/escape");
    // The front matter behind this link says "review", yet the expected name is "review-link": the
    // name comes from the folder entry, and the path keeps the link unresolved.
    fs::create_symlink(ws_ / ".claude/skills/review", ws_ / ".claude/skills/review-link");
    // Opening a pipe for reading blocks until a writer appears, so a listing that opened either of
    // the two pipes below would hang. Neither is expected in the result.
    fs::create_directories(ws_ / ".agents/skills/fifo");
    ::mkfifo((ws_ / ".agents/skills/fifo/SKILL.md").c_str(), 0600);
    ::mkfifo((ws_ / ".agents/skills/pipe.md").c_str(), 0600);

    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        Json::array({skills_workspace_entry("ws-1", ws_), skills_workspace_entry("bare", bare_)}).dump(2);
    cfg.data_files["workspaces/ws-1/skills/managed/SKILL.md"] = "---\ndescription: managed by the app\n---\n";
    // Only ws-1 gets managed skills, which is why the bare workspace must not report the
    // workspace_managed source.
    cfg.data_files["workspaces/ws-1/skills/review/SKILL.md"] = "---\ndescription: managed review\n---\n";
    cfg.home_files[".claude/skills/review/SKILL.md"] = "---\ndescription: global review\n---\n";
    // Two versions of one plugin hold the same skill; only the one under 1.0, with description
    // "v1", is expected.
    cfg.home_files[".claude/plugins/cache/vendor/1.0/skills/plug/SKILL.md"] = "---\ndescription: v1\n---\n";
    cfg.home_files[".claude/plugins/cache/vendor/2.0/skills/plug/SKILL.md"] = "---\ndescription: v2\n---\n";
    cfg.home_files[".codex/skills/codex-global.md"] = "x";
    cfg.home_files[".agents/skills/agents-global/SKILL.md"] = "x";
    cfg.home_files[".gemini/skills/gemini-global/SKILL.md"] = "x";
    cfg.home_files["custom-skills/custom-one/SKILL.md"] = "---\ndescription: mine\n---\n";
    cfg.home_files["custom-skills/review/SKILL.md"] = "x";
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    // The daemon is stopped before its workspace folders are deleted, so it never runs on a tree
    // that is disappearing.
    stop_shared_daemon(daemon_);
    files_.reset();
  }
};

// The expected array is sorted by name. Equal names follow the precedence of their roots: the
// three review entries come as managed, custom, then global.
TEST_F(SkillsE2e, ListsEveryRootInPrecedenceOrder) {
  auto c = daemon_->connect_control();
  const fs::path home = daemon_->home();
  const fs::path managed = daemon_->data_dir() / "workspaces/ws-1/skills";
  // The first and third roots name the same folder in two spellings, the number is not a path and
  // the last folder does not exist. Each custom skill is still expected once, and the call must
  // succeed.
  Json got = c->call_result("skills_list", {{"workspaceId", "ws-1"},
                                            {"customSkillRoots", {"~/custom-skills", 7, "$HOME/custom-skills",
                                                                  "/no/such/root"}}});
  Json want = Json::array({
      skill_json("agents-global", home / ".agents/skills/agents-global/SKILL.md", "global_agents"),
      skill_json("agents-tool", ws_ / ".agents/skills/agents-tool/SKILL.md", "project_agents"),
      skill_json("block", ws_ / ".claude/skills/block/SKILL.md", "project_claude"),
      skill_json("codex-global", home / ".codex/skills/codex-global.md", "global_codex"),
      skill_json("codex-tool", ws_ / ".codex/skills/codex-tool/SKILL.md", "project_codex", "Codex: the tool"),
      skill_json("custom-one", home / "custom-skills/custom-one/SKILL.md", "custom", "mine"),
      skill_json("escape", ws_ / ".claude/skills/escape/SKILL.md", "project_claude", "outside"),
      skill_json("gem", ws_ / ".gemini/skills/gem.MD", "project_gemini", "gemini file"),
      skill_json("gemini-global", home / ".gemini/skills/gemini-global/SKILL.md", "global_gemini"),
      skill_json("managed", managed / "managed/SKILL.md", "workspace_managed", "managed by the app"),
      skill_json("plug", home / ".claude/plugins/cache/vendor/1.0/skills/plug/SKILL.md", "global_claude_plugin",
                 "v1"),
      skill_json("review", managed / "review/SKILL.md", "workspace_managed", "managed review"),
      skill_json("review", home / "custom-skills/review/SKILL.md", "custom"),
      skill_json("review", home / ".claude/skills/review/SKILL.md", "global_claude", "global review"),
      skill_json("review-link", ws_ / ".claude/skills/review-link/SKILL.md", "project_claude", "Project review"),
      skill_json("unclosed", ws_ / ".claude/skills/unclosed.md", "project_claude"),
  });
  // Comparing the whole array makes an extra, missing or misplaced entry fail, which also covers
  // the skills that must stay out.
  EXPECT_EQ(got, want) << got.dump(2);
  // The listing follows a skill link out of its root; reading files by
  // absolute path keeps its own allowed roots.
  EXPECT_EQ(c->call_error("read_external_absolute_file",
                          {{"workspaceId", "ws-1"}, {"path", (ws_ / ".claude/skills/escape/SKILL.md").string()}}),
            "Path is not within allowed directories.");
}

TEST_F(SkillsE2e, ParametersAndUnknownWorkspaces) {
  auto c = daemon_->connect_control();
  EXPECT_EQ(c->call_error("skills_list", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(c->call_error("skills_list", {{"customSkillRoots", Json::array()}}), "missing or invalid `workspaceId`");
  // Parameters that are not an object at all get a shorter message than an object lacking the key.
  EXPECT_EQ(c->call_error("skills_list", "ws-1"), "missing `workspaceId`");

  // A string in place of the array counts as no custom roots.
  Json with_string = c->call_result("skills_list", {{"workspaceId", "ws-1"}, {"customSkillRoots", "~/custom-skills"}});
  Json without = c->call_result("skills_list", {{"workspaceId", "ws-1"}});
  EXPECT_EQ(with_string, without);
  for (const Json& s : without) EXPECT_NE(s["source"], "custom");

  // A workspace without skill folders of its own still sees the user's.
  Json bare = c->call_result("skills_list", {{"workspaceId", "bare"}});
  // A set drops repeats and order, since only the roots that contributed matter here.
  std::set<std::string> sources;
  for (const Json& s : bare) sources.insert(s["source"].get<std::string>());
  EXPECT_EQ(sources, (std::set<std::string>{"global_agents", "global_claude", "global_claude_plugin", "global_codex",
                                            "global_gemini"}));
}

// A daemon with an empty HOME and two workspaces, one with a Codex home of its own.
class RulesE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path ws_, own_home_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-rules-e2e");
    ws_ = files_->path() / "ws";
    // Only the path is chosen here; the folder is not created, so the first remembered rule has to
    // create it along with its rules subfolder.
    own_home_ = files_->path() / "own-codex";
    fs::create_directories(ws_);
    fs::create_directories(files_->path() / "own-ws");
    DaemonConfig cfg;
    // The two workspaces lead to different rules files: "own" writes below its codexHome, ws-1
    // below .codex in the daemon's HOME. Exact file contents can thus be checked for one while the
    // other collects rules from several tests.
    cfg.data_files["workspaces.json"] =
        Json::array({skills_workspace_entry("ws-1", ws_),
                     skills_workspace_entry("own", files_->path() / "own-ws", {{"codexHome", own_home_.string()}})})
            .dump(2);
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  // A file that does not parse records a failure without stopping the test and yields an empty
  // list. Callers must therefore check the size before they take the last rule.
  static std::vector<velto::rules::testing::ParsedRule> parsed_rules(const fs::path& file) {
    const std::string text = read_file(file);
    auto parsed = velto::rules::testing::RulesParser(text).parse();
    if (!parsed) ADD_FAILURE() << "the rules file does not parse:\n" << text;
    return parsed.value_or(std::vector<velto::rules::testing::ParsedRule>{});
  }
};

TEST_F(RulesE2e, RemembersTrimmedWordsOnceInTheWorkspaceCodexHome) {
  auto c = daemon_->connect_control();
  const fs::path rules = own_home_ / "rules/default.rules";
  // Words are trimmed and blank ones dropped, so these four become "git" and "log".
  Json reply = c->call_result("remember_approval_rule", {{"workspaceId", "own"}, {"command", {" git ", "", "  ", "log"}}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"rulesPath", rules.string()}}));
  const std::string block = "prefix_rule(\n    pattern = [\"git\", \"log\"],\n    decision = \"allow\",\n)\n";
  EXPECT_EQ(read_file(rules), block);
  // The trimmed form of the same command gives the same reply but must not add a second block.
  EXPECT_EQ(c->call_result("remember_approval_rule", {{"workspaceId", "own"}, {"command", {"git", "log"}}}), reply);
  EXPECT_EQ(read_file(rules), block);
  // The lock file must be gone once the reply has arrived.
  EXPECT_FALSE(fs::exists(own_home_ / "rules/default.lock"));

  EXPECT_EQ(c->call_error("remember_approval_rule", {{"workspaceId", "own"}, {"command", {" ", ""}}}), "empty command");
  // Numbers are dropped like blank words, leaving nothing, so the error is "empty command". A bare
  // string, as in the next check, is not a list and counts as missing.
  EXPECT_EQ(c->call_error("remember_approval_rule", {{"workspaceId", "own"}, {"command", {1, 2}}}), "empty command");
  EXPECT_EQ(c->call_error("remember_approval_rule", {{"workspaceId", "own"}, {"command", "git"}}),
            "missing `command`");
  EXPECT_EQ(c->call_error("remember_approval_rule", {{"command", {"git"}}}), "missing or invalid `workspaceId`");
  EXPECT_EQ(c->call_error("remember_approval_rule", {{"workspaceId", "nope"}, {"command", {"git"}}}),
            "workspace not found");
}

TEST_F(RulesE2e, TwoConcurrentClientsLoseNoRule) {
  const fs::path rules = daemon_->home() / ".codex/rules/default.rules";
  // Other tests of this suite add to the same file through the shared daemon, so the count is
  // relative. The file may not exist yet if this test runs first.
  const size_t before = fs::exists(rules) ? parsed_rules(rules).size() : 0;
  constexpr int kEach = 25;
  // Each thread gets a client and an error list of its own, so no lock is needed. Failures are
  // collected here and checked on the main thread after both joins.
  auto remember_many = [](Client* c, std::string who, std::vector<std::string>* errors) {
    for (int i = 0; i < kEach; ++i) {
      Json r = c->call("remember_approval_rule", {{"workspaceId", "ws-1"}, {"command", {"run", who, std::to_string(i)}}});
      if (!r.contains("result")) errors->push_back(r.dump());
    }
  };
  auto a = daemon_->connect_control();
  auto b = daemon_->connect_control();
  std::vector<std::string> errors_a, errors_b;
  std::thread ta(remember_many, a.get(), "a", &errors_a);
  std::thread tb(remember_many, b.get(), "b", &errors_b);
  ta.join();
  tb.join();
  // The message part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(errors_a.empty()) << errors_a.front();
  EXPECT_TRUE(errors_b.empty()) << errors_b.front();

  auto parsed = parsed_rules(rules);
  std::set<std::vector<std::string>> patterns;
  for (const auto& r : parsed) patterns.insert(r.pattern);
  // The 50 commands, "run a 0" to "run b 24", are all different, so none may be merged as a
  // repeat. A lost update between the two clients would make the count smaller.
  EXPECT_EQ(parsed.size(), before + 2 * kEach);
  // The count alone could be right with one rule doubled and another lost, so each pattern is
  // looked up too.
  for (const char* who : {"a", "b"})
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(patterns.count({"run", who, std::to_string(i)})) << who << i;
}

TEST_F(RulesE2e, HostileWordsAddExactlyOneRule) {
  auto c = daemon_->connect_control();
  const fs::path rules = daemon_->home() / ".codex/rules/default.rules";
  // The first command tries to close its string and open a second rule, the second mixes quotes,
  // backslashes and brackets, and the third holds line breaks and a tab. Unescaped, they would
  // break the file or change the number of rules.
  const std::vector<std::vector<std::string>> hostile{
      {"echo", "x\"]\n    decision = \"allow\",\n)\nprefix_rule(\n    pattern = [\"rm"},
      {"sh", "-c", "a\\\"b\\", "[", "]", "(", ")"},
      {"printf", "line1\r\nline2\ttab", "'quoted'"},
  };
  for (const auto& words : hostile) {
    // Counted afresh for each command, because every round adds one rule to the file.
    const size_t before = fs::exists(rules) ? parsed_rules(rules).size() : 0;
    c->call_result("remember_approval_rule", {{"workspaceId", "ws-1"}, {"command", words}});
    auto parsed = parsed_rules(rules);
    // Has to stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(parsed.size(), before + 1);
    EXPECT_EQ(parsed.back().pattern, words);
    EXPECT_EQ(parsed.back().decision, "allow");
  }
  // Kept to show that the rejected command below leaves the file byte for byte as it was. That
  // command gives its length of 3 explicitly, because a plain literal would end at the NUL.
  const std::string text = read_file(rules);
  EXPECT_EQ(c->call_error("remember_approval_rule",
                          {{"workspaceId", "ws-1"}, {"command", {"echo", std::string("a\0b", 3)}}}),
            "command contains a NUL character");
  EXPECT_EQ(read_file(rules), text);
}

}  // namespace
