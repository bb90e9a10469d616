// The permission bridge's text checks, one table each.
#include "claude/approval.hpp"
#include "claude/approval_decision.hpp"
#include "claude_history/entry_class.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velto::claude {
namespace {

// The rows pair hits with near misses. Case and outer spaces do not matter, but "blocked, for
// security" without "reasons" is no refusal, and neither is a blank text or an ordinary file
// error.
TEST(ClaudeApprovalTest, PermissionRefusalTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  Permission DENIED for Bash  ", true}, {"", false},
      {"   ", false},
      {"Blocked. For security reasons", true},
      {"blocked, for security", false},
      {"You haven't granted it yet", true},
      {"Claude requested permissions to write to /x, but you have not granted it yet.", true},
      {"file not found", false},
      // What claude 2.1.346 answers a refused shell call in the default mode.
      {"rm in '/w/README.md' needs approval. The path is inside the working directories for this session ('/w'), "
       "and Claude Code asks before a shell command creates, changes or removes files there.",
       true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_permission_denied_text(text), want) << text;
}

TEST(ClaudeApprovalTest, DecisionsAndTheRulesThatAllowExactlyTheCall) {
  using D = ClaudeApprovalDecision;
  // A decision may come as an object with a "decision" key or as a bare string. "cancel" counts as
  // a decline, while an unknown word such as "yes", an empty object and null give no decision at
  // all rather than a default.
  const std::vector<std::pair<nlohmann::json, std::optional<D>>> decisions = {
      {{{"decision", "accept"}}, D::Accept},
      {"approved", D::Accept},
      {{{"decision", "acceptForSession"}}, D::AcceptForSession},
      {{{"decision", "decline"}}, D::Decline},
      {{{"decision", "cancel"}}, D::Decline},
      {"denied", D::Decline},
      {{{"decision", "yes"}}, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [result, want] : decisions) EXPECT_EQ(read_claude_approval_decision(result), want) << result;

  // In this table a rule comes out just for Bash with a command. The command keeps its own quotes,
  // and its parentheses are escaped because the rule itself is wrapped in a pair: touch 'a(b).txt'
  // becomes Bash(touch 'a\(b\).txt').
  const std::vector<std::tuple<std::string, nlohmann::json, std::optional<std::string>>> rules = {
      {"Bash", {{"command", "rm README.md"}}, "Bash(rm README.md)"},
      {"Bash", {{"command", "touch 'a(b).txt'"}}, "Bash(touch 'a\\(b\\).txt')"},
      {"Bash", nlohmann::json::object(), std::nullopt},
      {"Write", {{"file_path", "/w/a.txt"}}, std::nullopt},
      {"Read", nlohmann::json::object(), std::nullopt},
  };
  for (const auto& [tool, input, want] : rules) EXPECT_EQ(exact_tool_rule(tool, input), want) << tool << input;

  // A file tool's path as `claude` matches it: folded, from the workspace
  // when relative, its wildcard characters taken literally (but "?"), and
  // through links its real path as well.
  velto::testing::TempDir dir("velto-file-rules");
  // The temporary folder may itself be reached through a link. The expected rules are built from
  // its real path, so that the row through "link" yields a second rule for that link alone.
  const auto base = std::filesystem::canonical(dir.path());
  const auto ws = base / "ws";
  std::filesystem::create_directories(ws / "sub");
  std::filesystem::create_directories(base / "out");
  std::filesystem::create_directory_symlink(base / "out", ws / "link");
  const std::string w = ws.string(), o = (base / "out").string();
  // The paths in w and o already begin with "/", so the rule text starts with two: a workspace
  // /t/ws gives Edit(//t/ws/a.txt). Parentheses take one backslash, "[", "]" and "*" take two, and
  // "{a,b}" and "?" stay as they are. The row through "link" expects the path as named first and
  // the real path second. An empty or absent path gives no rule.
  const std::vector<std::pair<nlohmann::json, std::vector<std::string>>> paths = {
      {{{"file_path", ws.string() + "/a.txt"}}, {"Edit(/" + w + "/a.txt)"}},
      {{{"file_path", ws.string() + "/b (1).txt"}}, {"Edit(/" + w + "/b \\(1\\).txt)"}},
      {{{"notebook_path", ws.string() + "/n.ipynb"}}, {"Edit(/" + w + "/n.ipynb)"}},
      {{{"file_path", ws.string() + "/app/[id]/*{a,b}?.tsx"}}, {"Edit(/" + w + "/app/\\\\[id\\\\]/\\\\*{a,b}?.tsx)"}},
      {{{"file_path", ws.string() + "/sub/../c.txt"}}, {"Edit(/" + w + "/c.txt)"}},
      {{{"file_path", "sub/d.txt"}}, {"Edit(/" + w + "/sub/d.txt)"}},
      {{{"file_path", ws.string() + "/link/e.txt"}}, std::vector<std::string>{"Edit(/" + w + "/link/e.txt)", "Edit(/" + o + "/e.txt)"}},
      {{{"file_path", ""}}, {}},
      {nlohmann::json::object(), {}},
  };
  for (const auto& [input, want] : paths) EXPECT_EQ(file_tool_rules(input, ws), want) << input;
  // "~/" is the user's home, as `claude` reads it, never a folder "~".
  if (auto home = platform::home_dir()) {
    // The path is joined to the home folder and not to ws, although it does not begin with "/". On
    // a machine where no home folder is found this check is skipped.
    const auto rules = file_tool_rules({{"file_path", "~/notes/x.txt"}}, ws);
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.front(), "Edit(/" + (*home / "notes/x.txt").lexically_normal().string() + ")");
  }
  // A remembered prefix's words stay one word each.
  const std::vector<std::pair<std::vector<std::string>, std::string>> prefixes = {
      {{"git", "status"}, "Bash(git status:*)"},
      {{"touch", "a b.txt"}, "Bash(touch 'a b.txt':*)"},
      {{"echo", "it's"}, "Bash(echo 'it'\"'\"'s':*)"},
      {{"ls", "(x)"}, "Bash(ls '\\(x\\)':*)"},
  };
  // Words are quoted for the shell first and escaped for the rule after that. The word it's closes
  // its quote, adds a double-quoted apostrophe and opens the quote again; (x) becomes '\(x\)'.
  // Plain words such as git and status stay bare, and ":*" ends the rule as a prefix.
  for (const auto& [words, want] : prefixes) EXPECT_EQ(command_prefix_rule(words), want) << want;
}

TEST(ClaudeApprovalTest, ToolClassesAndRefusedToolCalls) {
  using C = ApprovalToolClass;
  // Case, "_", "-" and spaces do not change the class, as "Ask-User Question" and "Multi_Edit"
  // show. "bashedit" counts as a command although it also holds "edit". Looser matches are
  // refused: "runner" is not "RUN", and "editfile" is not "Edit".
  const std::vector<std::pair<std::string, std::optional<C>>> names = {
      {"AskUserQuestion", C::UserInput},   {"ask_user_question", C::UserInput}, {"Ask-User Question", C::UserInput},
      {"Bash", C::CommandExecution},       {"mcp__shell__run", C::CommandExecution},
      {"ExecuteCommand", C::CommandExecution}, {"RUN", C::CommandExecution},   {"bashedit", C::CommandExecution},
      {"Edit", C::FileChange},             {"Multi_Edit", C::FileChange},       {"NotebookEdit", C::FileChange},
      {"create_directory", C::FileChange}, {"Write", C::FileChange},            {"Read", std::nullopt},
      {"Glob", std::nullopt},              {"runner", std::nullopt},            {"editfile", std::nullopt},
      {"", std::nullopt},                  {"   ", std::nullopt},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(classify_approval_tool(name), want) << name;

  // The class of a refused call, from its tool name, input and error text.
  using R = RefusedToolClass;
  const std::string denied = "Permission denied";
  // An input of nullopt stands for a call whose input is not known, which is different from an
  // empty object.
  struct Case {
    const char* tool;
    std::optional<nlohmann::json> input;
    std::string error;
    R want;
  };
  // The class depends on the three values together. A Bash call that changes a single path, like
  // rm -rf build, is a file change, while rm a && rm b stays a command. The same tool with "no
  // such file" is neither, since that error is no refusal.
  const std::vector<Case> refused = {
      {" EDIT ", nlohmann::json{{"file_path", "a"}}, denied, R::FileChange},
      {"ApplyPatch", std::nullopt, denied, R::FileChange},
      {"Bash", nlohmann::json{{"command", "rm -rf build"}}, denied, R::FileChange},
      {"Bash", nlohmann::json{{"command", "rm a && rm b"}}, denied, R::CommandExecution},
      {"my_bash_tool", std::nullopt, denied, R::CommandExecution},
      {"Bash", nlohmann::json{{"command", "rm x"}}, "no such file", R::Neither},
      {"EditFile", std::nullopt, denied, R::Neither},
      {"AskUserQuestion", std::nullopt, denied, R::Neither},
      {"Read", std::nullopt, denied, R::Neither},
  };
  // The arguments go input, tool, error, which is not the order of the fields in Case. Despite its
  // name the function returns one of three classes, not a bool.
  for (const auto& c : refused) EXPECT_EQ(is_command_execution_tool(c.input, c.tool, c.error), c.want) << c.tool;
}

TEST(ClaudeApprovalTest, SinglePathFileCommands) {
  // The accepted form is one known command, flags it allows and exactly one path. "-rf" passes but
  // "-rfv" does not, "-p" is fine for mkdir and not for rmdir, and "--" lets "-weird" be a path.
  // Separators, redirections, "$(", "${" and backticks are refused, while a plain $X passes as a
  // word. An empty path or an open quote fails as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rm -rf build", true},       {"rm -r -f build", true},     {"rm -rfv build", false},
      {"rm -- -weird", true},       {"rm a b", false},            {"rm", false},
      {"mkdir -p src/a", true},     {"rmdir -p x", false},        {"touch my\\ file", true},
      {"touch 'my file'", true},    {"rm \"\"", false},           {"cp a b", false},
      {"rm x; ls", false},          {"rm $(ls)", false},          {"rm ${X}", false},
      {"rm $X", true},              {"/usr/bin/unlink f", true},  {"RM F", true},
      {"rm 'open", false},          {"rm \"a\"b'c'", true},       {"echo x > f", false},
      {"rm `ls`", false},           {"touch a\tb", false},        {"rm \"a\\\"b\"", true},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(is_single_path_file_command(command), want) << command;
  auto words = split_shell_words("\"a\"b'c' x\\ y  'p\\q'");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"abc", "x y", "p\\q"}));
}

}  // namespace
}  // namespace velto::claude

#include "claude/stream_convert.hpp"

namespace velto::claude {
namespace {

TEST(ClaudeApprovalTest, AskUserQuestionParsing) {
  auto session = engine::new_claude_session("w1", "/ws", {});
  // Three questions, each more broken than the last: one with mixed options, one whose text is a
  // number, and one that is no object. None is dropped, because the ids count positions and the
  // answers have to line up with them.
  auto input = nlohmann::json::parse(R"({"questions": [
    {"question": "Which?", "header": "Pick", "multiSelect": "yes", "multi_select": true,
     "options": [{"label": "A", "description": "first"}, {"label": ""}, {"description": "no label"}, {"label": "B", "description": 3}]},
    {"question": 5, "multi_select": true},
    7]})");
  auto event = parse_ask_user_question(*session, "toolu_9", input, "turn-1");
  ASSERT_TRUE(event.has_value());
  auto* request = std::get_if<engine::UserInputRequest>(&*event);
  ASSERT_NE(request, nullptr);
  // For q-0 the "multiSelect" key is present with a string, so the result is false even though
  // "multi_select" is true; q-1 has just the second key, and it counts. Options with an empty or
  // absent label are left out, a description that is no string becomes "", and a question without
  // options gets null instead of an empty list.
  EXPECT_EQ(request->questions, nlohmann::json::parse(R"([
    {"id": "q-0", "header": "Pick", "question": "Which?", "isOther": true, "isSecret": false, "multiSelect": false,
     "options": [{"label": "A", "description": "first"}, {"label": "B", "description": ""}]},
    {"id": "q-1", "header": "", "question": "", "isOther": true, "isSecret": false, "multiSelect": true, "options": null},
    {"id": "q-2", "header": "", "question": "", "isOther": true, "isSecret": false, "multiSelect": false, "options": null}])"));
  std::string id = request->request_id.get<std::string>();
  // The id follows from the tool call's id alone, so it can be worked out again later without the
  // session; another call gets another id.
  EXPECT_EQ(id, ask_user_question_request_id("toolu_9"));
  EXPECT_NE(id, ask_user_question_request_id("toolu_8"));
  // "ask-" is 4 characters and 16 lowercase hex digits follow, which makes 20. The search below
  // starts at index 4 to skip the prefix, whose "s" and "k" are no hex digits.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.rfind("ask-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // Parsing also records which turn waits on the question, keyed by the request id, so it changes
  // the session besides returning an event.
  EXPECT_EQ(session->tables.pending_questions.at(id), "turn-1");
  // No list, an empty list and a value that is no list are alike: there is nothing to ask, hence
  // no event.
  for (const char* none : {R"({})", R"({"questions": []})", R"({"questions": "x"})"})
    EXPECT_FALSE(parse_ask_user_question(*session, "t", nlohmann::json::parse(none), "turn-1")) << none;
}

TEST(ClaudeApprovalTest, DefaultModeGate) {
  auto session = engine::new_claude_session("w1", "/ws", {});
  // A reference into the session, so the calls pushed in the loop are what the gate looks through.
  auto& calls = session->tables.tool_calls;
  const std::string refusal = "Permission denied: requires approval";
  EXPECT_FALSE(gate_ask_user_question(*session, "turn-1", refusal));  // no call recorded
  struct Case {
    const char* tool;
    std::optional<nlohmann::json> input;
    std::string error;
    const char* want;  // "notice:<blocked method>", "approval", or "" for nothing
  };
  // The refused tool decides the outcome: a question or a compound command gives a notice naming
  // the blocked method, a file change asks for approval, and a read gives nothing. The last row
  // shows that a question without a refusal text gives nothing either.
  const std::vector<Case> cases = {
      {"AskUserQuestion", std::nullopt, refusal, "notice:item/tool/requestUserInput"},
      {"Bash", nlohmann::json{{"command", "ls | wc"}}, refusal, "notice:item/commandExecution/requestApproval"},
      {"Bash", nlohmann::json{{"command", "mkdir -p out"}}, refusal, "approval"},
      {"Write", nlohmann::json{{"file_path", "a"}}, refusal, "approval"},
      {"Read", std::nullopt, refusal, ""},
      {"AskUserQuestion", std::nullopt, "network error", ""},
  };
  int n = 0;
  // The session is shared by the rows, so calls pile up. When the "Read" row runs, the "Write" of
  // the row before is still listed under turn-1, yet no event is expected: the gate has to judge
  // the newest call of the turn and not search back for one that fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + std::string(" ") + c.want);
    std::string id = "toolu_" + std::to_string(n++);
    calls.push_back({"turn-1", id, c.tool, std::nullopt});
    calls.push_back({"turn-2", "other", "Write", std::nullopt});  // another turn's newer call is not taken
    // Inputs are kept apart from the calls, under the tool call's id. Rows without an input leave
    // no entry there.
    if (c.input) session->tables.tool_inputs[id] = *c.input;
    auto event = gate_ask_user_question(*session, "turn-1", c.error);
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_FALSE(event.has_value());
    } else if (want == "approval") {
      ASSERT_TRUE(event.has_value());
      auto* a = std::get_if<engine::ApprovalRequest>(&*event);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->request_id, id);
      // The request id of an approval is the tool call's own id, and the same id leads back to the
      // turn in the pending table.
      EXPECT_EQ(session->tables.pending_file_approvals.at(id), "turn-1");
    } else {
      ASSERT_TRUE(event.has_value());
      auto* raw = std::get_if<engine::RawEngineEvent>(&*event);
      ASSERT_NE(raw, nullptr);
      // "notice:" is 7 characters, so substr(7) leaves the method name.
      EXPECT_EQ(raw->params["blockedMethod"], want.substr(7));
      EXPECT_EQ(raw->params["requestId"], id);
      EXPECT_EQ(raw->params["raw_error"], c.error);
      EXPECT_FALSE(raw->params.contains("turnId"));
    }
  }
}

TEST(ClaudeApprovalTest, AShellCallOnAPathOutsideTheWorkspaceIsGrantedThosePathsAlone) {
  velto::testing::TempDir dir{"velto-approval-paths"};
  const auto base = std::filesystem::canonical(dir.path());
  const auto ws = base / "ws";
  // The space in the name makes the commands quote the path, which checks that words are split as
  // a shell does before paths are compared.
  const auto out = base / "out dir";
  std::filesystem::create_directories(ws / "sub");
  std::filesystem::create_directories(out);
  std::filesystem::create_directory_symlink(out, ws / "link");
  const std::string o = out.string();
  // Relative paths are resolved from ws, so ../'out dir'/t.txt lands outside and is returned as an
  // absolute path. A path through "link" counts as outside because of where it leads, but it is
  // returned under its name in the workspace. Commands whose paths stay inside return an empty
  // list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"touch '" + o + "/t.txt'", {o + "/t.txt"}},
      {"rm -f '" + o + "/t.txt' '" + o + "/u.txt'", {o + "/t.txt", o + "/u.txt"}},
      {"touch sub/t.txt", {}},
      {"touch " + (ws / "t.txt").string(), {}},
      {"mkdir -p '" + o + "/new/deeper'", {o + "/new/deeper"}},  // never the folder that exists
      {"touch ../'out dir'/t.txt", {o + "/t.txt"}},
      {"touch link/t.txt", {(ws / "link/t.txt").string()}},  // inside by name, outside in fact
      {"touch /", {}},  // never the root
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(outside_command_paths(command, ws), want) << command;
  if (auto home = platform::home_dir()) {
    EXPECT_EQ(outside_command_paths("touch ~/t.txt", ws), std::vector<std::string>{(*home / "t.txt").string()});
  }
}

// An accepted call on a path outside the workspace never gets a rule of the
// path: `claude` takes a path's rule for everything below it once the path is
// a folder, and in acceptEdits lets a removal of the path through. Whatever
// the path is now (a file, a folder, a link, a path removed, moved or not
// there yet), the call runs through the child's permission hook instead, as
// that call alone: a shell call by its command, a file tool by its tool and
// absolute path. Inside the workspace a file tool's path keeps its rule.
TEST(ClaudeApprovalTest, AnAcceptedCallOutsideTheWorkspaceRunsThroughTheHookAlone) {
  velto::testing::TempDir dir{"velto-approval-folders"};
  const auto base = std::filesystem::canonical(dir.path());
  const auto ws = base / "ws";
  const auto out = base / "out";
  std::filesystem::create_directories(ws);
  // The links cover the ways a name can differ from its target: out/link leads to a folder,
  // out/to-f to a file, and ws/away from inside the workspace to outside. A further file link,
  // ws/f-link, is added below.
  std::filesystem::create_directories(out / "keys");
  std::filesystem::create_directory_symlink(out / "keys", out / "link");
  std::filesystem::create_directory_symlink(out, ws / "away");
  std::ofstream(out / "keys/a.txt") << "a";
  std::ofstream(out / "f.txt") << "f";
  std::ofstream(ws / "w.txt") << "w";
  std::filesystem::create_symlink(out / "f.txt", out / "to-f");
  auto session = engine::new_claude_session("w1", ws, {});
  const std::string o = out.string();
  auto rule = [](const std::string& path) { return "Edit(/" + path + ")"; };
  // An empty hooked means that the call goes by its rules in want and no hook entry is expected.
  // An empty runs_as means that the call runs unchanged.
  struct Case {
    std::string tool;
    nlohmann::json input;
    std::vector<std::string> want;
    std::string hooked;  // what the hook knows the call by, if it runs through it
    std::string runs_as = {};  // the path or command it runs with, when not its own
  };
  // For a shell call sent to the hook, no rule is expected and the key is the command as it was
  // typed, even when runs_as says that it will run on another path.
  auto shell = [&](const std::string& command, const std::string& runs_as = "") {
    return Case{"Bash", {{"command", command}}, {}, command, runs_as};
  };
  std::filesystem::create_symlink(out / "f.txt", ws / "f-link");
  // Two things are told apart here: how the hook recognises the call and what it then runs with.
  // For touch away/b.txt the key stays that text while the command that runs names the real path
  // under out. File tools are known by the folded absolute path, so out/./keys/../f.txt is known
  // as out/f.txt, with links left in the key and resolved just in runs_as.
  const std::vector<Case> cases = {
      // A path the command removes, moves or makes.
      shell("rm -f " + o + "/f.txt"),
      shell("unlink " + o + "/f.txt"),
      shell("mv " + o + "/f.txt " + o + "/g.txt"),
      shell("touch " + o + "/new.txt"),
      shell("touch " + o + "/f.txt " + o + "/new.txt"),
      // A regular file the command keeps one, also through a link (run on
      // the real path: `claude` refuses a path through a link to outside).
      shell("touch " + o + "/f.txt"),
      shell("touch " + o + "/to-f", "touch " + o + "/f.txt"),
      shell("touch " + o + "/keys/a.txt"),
      shell("touch away/b.txt", "touch " + o + "/b.txt"),
      // A folder.
      shell("mkdir -p " + o + "/made"),
      shell("mkdir " + o + "/keys"),
      shell("rm -rf " + o + "/keys"),
      shell("rmdir " + o + "/gone"),
      shell("touch " + o + "/link", "touch " + o + "/keys"),
      // File tools outside: by tool and the folded absolute path.
      {"Write", {{"file_path", o + "/keys/a.txt"}, {"content", "x"}}, {}, o + "/keys/a.txt"},
      {"Write", {{"file_path", o + "/new.txt"}, {"content", "x"}}, {}, o + "/new.txt"},
      {"Edit", {{"file_path", o + "/./keys/../f.txt"}, {"old_string", "f"}, {"new_string", "g"}}, {}, o + "/f.txt"},
      {"MultiEdit", {{"file_path", o + "/to-f"}, {"edits", nlohmann::json::array()}}, {}, o + "/to-f", o + "/f.txt"},
      {"NotebookEdit", {{"notebook_path", o + "/n.ipynb"}, {"new_source", "x"}}, {}, o + "/n.ipynb"},
      {"Write", {{"file_path", o + "/keys"}, {"content", "x"}}, {}, o + "/keys"},
      // Through a folder link or a file link of the workspace to outside.
      {"Write", {{"file_path", "away/x.txt"}, {"content", "x"}}, {}, (ws / "away/x.txt").string(), o + "/x.txt"},
      {"Edit", {{"file_path", "f-link"}, {"old_string", "f"}, {"new_string", "g"}}, {}, (ws / "f-link").string(),
       o + "/f.txt"},
      {"NotebookEdit", {{"notebook_path", "away/n.ipynb"}, {"new_source", "x"}}, {}, (ws / "away/n.ipynb").string(),
       o + "/n.ipynb"},
      // ".." after a link is folded as `claude` folds it: inside.
      {"Write", {{"file_path", "away/../w.txt"}, {"content", "x"}}, {rule((ws / "w.txt").string())}, ""},
      // Names a rule would read as a pattern: the hook, inside too.
      {"Write", {{"file_path", "a?.txt"}, {"content", "x"}}, {}, (ws / "a?.txt").string()},
      {"Write", {{"file_path", "d?"}, {"content", "x"}}, {}, (ws / "d?").string()},
      {"Edit", {{"file_path", "[id].tsx"}, {"old_string", "a"}, {"new_string", "b"}}, {}, (ws / "[id].tsx").string()},
      {"Write", {{"file_path", "x*.txt"}, {"content", "x"}}, {}, (ws / "x*.txt").string()},
      shell("rm q*.txt"),
      shell("touch 'a?.txt'"),
      // Inside the workspace: a file's rule, a folder command's rule alone.
      {"Write", {{"file_path", "w.txt"}, {"content", "x"}}, {rule((ws / "w.txt").string())}, ""},
      {"Bash", {{"command", "mkdir -p sub"}}, {"Bash(mkdir -p sub)"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    const auto grants = grants_for_call(*session, c.tool, c.input);
    EXPECT_EQ(grants.rules, c.want);
    // No row may grant a folder, since that would open more than the single call.
    EXPECT_TRUE(grants.dirs.empty());
    std::vector<engine::HookedCall> hooked;
    if (!c.hooked.empty()) {
      hooked.push_back({c.tool, c.hooked});
      if (!c.runs_as.empty()) {
        // The replaced field is the one the tool reads its target from: "command" for Bash,
        // "notebook_path" when the input has it, else "file_path". It is set just for rows where
        // the call runs with something else than its key.
        hooked.back().update_key = c.tool == "Bash" ? "command" : c.input.contains("notebook_path") ? "notebook_path" : "file_path";
        hooked.back().update_value = c.runs_as;
      }
    }
    // Whole lists are compared, so a surplus hook entry fails the row too, including rows that
    // expect a rule and no hook.
    EXPECT_EQ(grants.hooked, hooked);
  }
  if (auto home = platform::home_dir()) {
    // A shell command keeps "~/" in its key because the text must match as typed, whereas the
    // Write below is known by the path with the home folder filled in.
    auto grants = grants_for_call(*session, "Bash", {{"command", "mkdir -p ~/k-made"}});
    EXPECT_TRUE(grants.rules.empty());
    EXPECT_EQ(grants.hooked, std::vector<engine::HookedCall>({{"Bash", "mkdir -p ~/k-made"}}));
    grants = grants_for_call(*session, "Write", {{"file_path", "~/n1.txt"}, {"content", "n"}});
    EXPECT_TRUE(grants.rules.empty());
    EXPECT_EQ(grants.hooked, std::vector<engine::HookedCall>({{"Write", (*home / "n1.txt").string()}}));
  }
}

TEST(ClaudeApprovalTest, TheResumeMessageIsKnownAsTheDaemonsOwn) {
  using claude_history::approval_resume_text;
  using claude_history::is_approval_resume_text;
  // The writer and the recogniser of the message are checked against each other, for approved and
  // declined calls, and also with an empty call text or one holding spaces and parentheses. A
  // change to the wording on one side alone fails here.
  for (bool approved : {true, false})
    for (const char* tool : {"Bash", "NotebookEdit"})
      for (const char* call : {"touch ap.txt", "/w/a (1).txt", ""})
        EXPECT_TRUE(is_approval_resume_text(approval_resume_text(approved, tool, call))) << call;
  // A notebook read in an earlier run does not count for the resumed one: it
  // is asked to read the notebook first.
  EXPECT_NE(approval_resume_text(true, "NotebookEdit", "/w/n.ipynb").find("Read that notebook first"),
            std::string::npos);
  // Fragments of the message must not count: a similar opening, the closing sentence by itself,
  // and an opening whose ending lacks "it is allowed this time". Otherwise a text the user typed
  // could be taken for the daemon's own.
  for (const char* text : {"The user approved your plan.", "Run exactly that call again now; it is allowed this time.",
                           "The user approved your Bash call (x). Run exactly that call again now.", ""})
    EXPECT_FALSE(is_approval_resume_text(text)) << text;
}

}  // namespace
}  // namespace velto::claude
