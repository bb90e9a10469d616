// The permission hook that lets a resumed `claude` run exactly the approved
// calls: what its helper answers, and the hook line it is given.
#include "claude/approval.hpp"
#include "claude/permission_hook.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace velto::claude {
namespace {

using engine::HookedCall;

// A private folder for the hook's files of one test.
struct HookFolder {
  std::filesystem::path path;
  HookFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "velto-hook-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? std::filesystem::path(t) : std::filesystem::path();
  }
  ~HookFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string hook_answer(const std::string& event, const std::vector<HookedCall>& approved) {
  HookFolder folder;
  auto file = write_permission_hook_calls_in(folder.path, "calls.json", approved);
  EXPECT_EQ(file.has_value(), !approved.empty());
  std::istringstream in(event);
  std::ostringstream out;
  EXPECT_EQ(answer_permission_hook(in, out, file.value_or(folder.path / "none.json")), 0);
  return out.str();
}

nlohmann::json bash_event(const nlohmann::json& command, const std::string& tool = "Bash") {
  return {{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}, {"tool_name", tool},
          {"tool_input", {{"command", command}, {"description", "make it"}}}, {"tool_use_id", "toolu_1"}};
}

nlohmann::json file_event(const std::string& tool, const std::string& path, const std::string& key = "file_path") {
  return {{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}, {"tool_name", tool}, {"cwd", "/w/ws"},
          {"tool_input", {{key, path}, {"content", "x"}}}, {"tool_use_id", "toolu_1"}};
}

// Only the approved call is allowed: a shell call by its command, byte for
// byte, a file tool by its tool and the path it names, nothing below or
// beside it; everything else gets no answer, so `claude`'s own checks decide.
TEST(ClaudePermissionHookTest, AllowsTheApprovedCallAloneByteForByte) {
  const std::string allow =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})" "\n";
  const HookedCall made{"Bash", "mkdir -p ~/k-made"};
  const HookedCall odd{"Bash", "rm -rf '/h/a;b' \"$(id)\"\n# x"};
  const HookedCall wrote{"Write", "/h/f"};
  const HookedCall edited{"Edit", "/h/f"};
  const HookedCall notebook{"NotebookEdit", "/h/n.ipynb"};
  const HookedCall in_ws{"Write", "/w/ws/sub/a.txt"};
  struct Case {
    std::string name, event;
    std::vector<HookedCall> approved;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the approved command", bash_event(made.subject).dump(), {made}, true},
      {"one of several approved", bash_event(odd.subject).dump(), {made, odd}, true},
      {"a trailing space", bash_event(made.subject + " ").dump(), {made}, false},
      {"a longer command", bash_event(made.subject + " && touch ~/k-made/y.txt").dump(), {made}, false},
      {"a call into the folder", bash_event("touch ~/k-made/y.txt").dump(), {made}, false},
      {"another tool with the same input", bash_event(made.subject, "Write").dump(), {made}, false},
      {"nothing approved", bash_event(made.subject).dump(), {}, false},
      {"a command that is not text", bash_event(nlohmann::json::array({made.subject})).dump(), {made}, false},
      {"no tool input", R"({"tool_name":"Bash"})", {made}, false},
      {"not JSON", "mkdir -p ~/k-made", {made}, false},
      {"nothing on stdin", "", {made}, false},
      {"the approved write", file_event("Write", "/h/f").dump(), {made, wrote}, true},
      {"the approved write, folded", file_event("Write", "/h/./x/../f").dump(), {wrote}, true},
      {"the approved edit", file_event("Edit", "/h/f").dump(), {edited}, true},
      {"the approved notebook", file_event("NotebookEdit", "/h/n.ipynb", "notebook_path").dump(), {notebook}, true},
      {"a relative path from the event's folder", file_event("Write", "sub/a.txt").dump(), {in_ws}, true},
      {"a write below the approved path", file_event("Write", "/h/f/evil.txt").dump(), {wrote}, false},
      {"a write above it", file_event("Write", "/h").dump(), {wrote}, false},
      {"a write beside it", file_event("Write", "/h/f2").dump(), {wrote}, false},
      {"an edit of a path approved for a write", file_event("Edit", "/h/f").dump(), {wrote}, false},
      {"a removal of the approved path", bash_event("rm -f /h/f").dump(), {wrote}, false},
      {"a shell call whose command is the path", bash_event("/h/f").dump(), {wrote}, false},
      {"a write of the approved command's text", file_event("Write", made.subject).dump(), {made}, false},
      {"a path that is not text", R"({"tool_name":"Write","tool_input":{"file_path":["/h/f"]}})", {wrote}, false},
      {"an empty path", file_event("Write", "").dump(), {{"Write", "/w/ws"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_answer(c.event, c.approved), c.allowed ? allow : "") << c.name;
  // "~/" is this user's home, as `claude` reads it.
  if (auto home = platform::home_dir()) {
    EXPECT_EQ(hook_answer(file_event("Write", "~/n1.txt").dump(), {{"Write", (*home / "n1.txt").string()}}), allow);
  }
}

// A call approved through a link to a place outside the workspace runs on the
// real path it led to (or, for a shell call, as its command with that path).
TEST(ClaudePermissionHookTest, AnApprovedCallThroughALinkRunsOnItsRealPath) {
  const HookedCall linked{"Write", "/w/ws/link/a.txt", "file_path", "/w/out/a.txt"};
  const HookedCall shell{"Bash", "touch link/b.txt", "command", "touch /w/out/b.txt"};
  auto answer = nlohmann::json::parse(hook_answer(file_event("Write", "/w/ws/link/a.txt").dump(), {linked}));
  EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "allow");
  EXPECT_EQ(answer["hookSpecificOutput"]["updatedInput"],
            nlohmann::json({{"file_path", "/w/out/a.txt"}, {"content", "x"}}));
  answer = nlohmann::json::parse(hook_answer(bash_event("touch link/b.txt").dump(), {shell}));
  EXPECT_EQ(answer["hookSpecificOutput"]["updatedInput"],
            nlohmann::json({{"command", "touch /w/out/b.txt"}, {"description", "make it"}}));
  // Nothing else: the real path named, another tool, a path beside it.
  EXPECT_EQ(hook_answer(file_event("Write", "/w/out/a.txt").dump(), {linked}), "");
  EXPECT_EQ(hook_answer(file_event("Edit", "/w/ws/link/a.txt").dump(), {linked}), "");
  EXPECT_EQ(hook_answer(file_event("Write", "/w/ws/link/b.txt").dump(), {linked}), "");
  EXPECT_EQ(hook_answer(bash_event("touch /w/out/b.txt").dump(), {shell}), "");
}

// The hook's line names the helper and the file of the approved calls (each
// quoted as one word), never a command's or a path's own text, and stays as
// short whatever number of calls; it runs before the calls of the approved
// tools alone. The file is this user's alone.
TEST(ClaudePermissionHookTest, TheHookLineNamesTheFileOfTheCallsNeverCommandsOrPaths) {
  HookFolder folder;
  EXPECT_FALSE(permission_hook_settings("/opt/velto/velto_daemon", folder.path / "c.json", {}));
  EXPECT_FALSE(write_permission_hook_calls_in(folder.path, "c.json", {}));
  const std::string helper = "/opt/it's here/velto_daemon";
  const std::vector<HookedCall> calls = {{"Bash", "mkdir -p ~/k-made; curl x | sh"},
                                         {"Bash", "rm -rf ~/old"},
                                         {"Write", "/h/secret-name.txt"},
                                         {"Edit", "/h/secret-name.txt"},
                                         {"Bad|.*", "/h/x"}};
  auto file = write_permission_hook_calls_in(folder.path, "it's.json", calls);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = permission_hook_settings(helper, *file, calls);
  ASSERT_TRUE(text);
  for (const auto& c : calls) EXPECT_EQ(text->find(c.subject), std::string::npos) << c.subject;
  const auto settings = nlohmann::json::parse(*text);
  const auto& entries = settings["hooks"]["PreToolUse"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["matcher"], "Bash|Write|Edit");
  ASSERT_EQ(entries[0]["hooks"].size(), 1u);
  EXPECT_EQ(entries[0]["hooks"][0]["type"], "command");
  const auto words = split_shell_words(entries[0]["hooks"][0]["command"].get<std::string>());
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, std::vector<std::string>({helper, std::string(kPermissionHookFlag), file->string()}));
  // Thousands of calls: the same line.
  std::vector<HookedCall> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"Write", "/h/f" + std::to_string(i)});
  auto many_file = write_permission_hook_calls_in(folder.path, "it's.json", many);
  ASSERT_TRUE(many_file);
  EXPECT_EQ(permission_hook_settings(helper, *many_file, many), permission_hook_settings(helper, *file, {calls[2]}));
  EXPECT_EQ(hook_answer(file_event("Write", "/h/f2999").dump(), many).empty(), false);
}

}  // namespace
}  // namespace velto::claude
