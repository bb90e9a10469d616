// Engine histories and files outside the data directory, over the line
// protocol: session ids that could be read as options or paths, history reads
// that meet links out of the engine's folders, config.toml edits that must not
// break the file, and temporary files that killed rewrites left behind.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

Json reads_workspace_entry(const std::string& id, const fs::path& path) {
  return {{"id", id},         {"name", id},          {"path", path.string()}, {"codex_bin", nullptr},
          {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr},   {"settings", Json::object()}};
}

// The name of a workspace's folder below the Claude projects folder.
std::string reads_project_dir_name(const std::string& path) {
  std::string out;
  for (unsigned char c : path) out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  return out;
}

std::string reads_user_line(const std::string& text) {
  return Json{{"type", "user"},
              {"uuid", "u-" + text},
              {"timestamp", "2024-05-01T10:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

const std::string kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class HistoryReadsE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path ws_, outside_, own_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-reads-e2e");
    const fs::path base = fs::canonical(files_->path());
    ws_ = base / "ws";
    outside_ = base / "outside";
    fs::create_directories(ws_);
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] = Json::array({reads_workspace_entry("ws-1", ws_)}).dump(2);
    daemon_ = Daemon::start(cfg);
    own_ = daemon_->home() / ".claude/projects" / reads_project_dir_name(ws_.string());
    write_file(own_ / "real.jsonl", reads_user_line("real"));
  }
  static void TearDownTestSuite() {
    stop_shared_daemon(daemon_);
    files_.reset();
  }
};

// An id that begins with "-", or holds a path, is refused by every method that
// takes an engine session id before anything is looked up, in the method's
// own error style.
TEST_F(HistoryReadsE2e, UnsafeSessionIdsAreRefusedBeforeAnyLookup) {
  // Files that such ids would name, had they been looked up.
  write_file(own_ / "-x.jsonl", reads_user_line("dash"));
  write_file(daemon_->home() / ".codex/sessions/2025/05/01/rollout-2025-05-01T10-00-00--x.jsonl", "{}\n");
  const std::string claude = "[SESSION_NOT_FOUND] Invalid Claude session id";
  const std::string ws = ws_.string();
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"delete_codex_session", {{"workspaceId", "ws-1"}, {"sessionId", "-x"}}, "invalid session_id"},
      {"delete_codex_session", {{"workspaceId", "ws-1"}, {"sessionId", " --help "}}, "invalid session_id"},
      {"delete_codex_session", {{"workspaceId", "ws-1"}, {"sessionId", "a/b"}}, "invalid session_id"},
      {"delete_codex_session", {{"workspaceId", "ws-1"}, {"sessionId", "a..b"}}, "invalid session_id"},
      {"delete_codex_sessions", {{"workspaceId", "ws-1"}, {"sessionIds", {"fine", "-x"}}}, "invalid session_id"},
      {"rewind_codex_thread", {{"workspaceId", "ws-1"}, {"threadId", "-x"}, {"targetUserTurnIndex", 1}},
       "invalid thread_id"},
      {"rewind_codex_thread", {{"workspaceId", "ws-1"}, {"threadId", "../x"}, {"targetUserTurnIndex", 1}},
       "invalid thread_id"},
      {"load_claude_session", {{"workspacePath", ws}, {"sessionId", "-x"}}, claude},
      {"fork_claude_session", {{"workspacePath", ws}, {"sessionId", "-x"}}, claude},
      {"fork_claude_session_from_message", {{"workspacePath", ws}, {"sessionId", "-x"}, {"messageId", "u-dash"}}, claude},
      {"delete_claude_session", {{"workspacePath", ws}, {"sessionId", "-x"}}, claude},
      {"delete_claude_session", {{"workspacePath", ws}, {"sessionId", "subagent:-x:a"}}, claude},
  };
  auto c = daemon_->connect_control();
  for (const auto& k : cases) EXPECT_EQ(c->call_error(k.method, k.params), k.error) << k.method << " " << k.params.dump();
  EXPECT_TRUE(fs::exists(own_ / "-x.jsonl"));
}

// History reads do not follow a link that leaves the engine's session roots.
TEST_F(HistoryReadsE2e, ClaudeHistoryReadsDoNotFollowLinksOutOfTheProjectsFolder) {
  write_file(outside_ / "secret.jsonl", reads_user_line("secret"));
  fs::create_symlink(outside_ / "secret.jsonl", own_ / "lnk.jsonl");
  auto c = daemon_->connect_control();
  Json listed = c->call_result("list_claude_sessions", {{"workspacePath", ws_.string()}});
  std::vector<std::string> ids;
  for (const auto& s : listed) ids.push_back(s["sessionId"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "real"), 1) << listed.dump();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "lnk"), 0) << listed.dump();
  EXPECT_EQ(c->call_error("load_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "lnk"}}),
            "Session file not found: lnk");
  EXPECT_EQ(c->call_error("fork_claude_session", {{"workspacePath", ws_.string()}, {"sessionId", "lnk"}}),
            "Session file not found: lnk");
}

// A config.toml that does not parse is never edited, nor is one the edit
// would break; a features table written with dotted keys or a quoted header
// is edited where it stands. Each edit first clears what killed edits left.
TEST_F(HistoryReadsE2e, ConfigTomlEditsNeverBreakTheFile) {
  const fs::path config = daemon_->home() / ".codex/config.toml";
  struct Case {
    std::string before;
    std::string error_start;  // empty: the edit succeeds
    std::string after;
  } cases[] = {
      {"model = [unclosed\n", "Failed to parse config.toml: ", ""},
      {"features.web_search_request = true\n[features]\nx = 1\n", "Failed to parse config.toml: ", ""},
      {"features = { web_search_request = true }\n", "Refusing to edit config.toml: ", ""},
      {"model = \"m\"\nfeatures.web_search_request = true\n", "",
       "model = \"m\"\nfeatures.web_search_request = true\nfeatures.unified_exec = true\n"},
      {"[\"features\"]\nweb_search_request = true\n", "",
       "[\"features\"]\nweb_search_request = true\nunified_exec = true\n"},
  };
  auto c = daemon_->connect_control();
  for (const auto& k : cases) {
    write_file(config, k.before);
    const fs::path left = config.parent_path() / (".config.toml." + kUuidA + ".tmp");
    write_file(left, "partial");
    if (k.error_start.empty()) {
      Json status = c->call_result("set_codex_unified_exec_official_override", {{"enabled", true}});
      EXPECT_EQ(status["explicitUnifiedExecValue"], true) << k.before;
      EXPECT_EQ(read_file(config), k.after);
      EXPECT_FALSE(fs::exists(left)) << k.before;
    } else {
      std::string error = c->call_error("set_codex_unified_exec_official_override", {{"enabled", true}});
      EXPECT_EQ(error.rfind(k.error_start, 0), 0u) << k.before << " -> " << error;
      EXPECT_EQ(read_file(config), k.before);
      if (k.before.starts_with("model = [")) {
        // The restore refuses the same way when it would write.
        write_file(config, k.before + "[features]\nunified_exec = true\n");
        EXPECT_EQ(c->call_error("restore_codex_unified_exec_official_default").rfind(k.error_start, 0), 0u);
        EXPECT_EQ(read_file(config), k.before + "[features]\nunified_exec = true\n");
      }
    }
    fs::remove(left);
  }
}

// Start-up clears, off the runtime thread, the temporary files that killed
// forks, rewinds and config.toml edits left in the engines' folders; other
// files of the same look stay.
TEST(HistoryReadsStartE2e, StartUpClearsWhatKilledRewritesLeft) {
  const std::string claude_left = ".claude/projects/p/." + kUuidA + ".jsonl." + kUuidB + ".tmp";
  const std::string rewind_left = ".codex/sessions/2025/05/01/.rewind-child.jsonl." + kUuidA + ".tmp";
  const std::string archived_left = ".codex/archived_sessions/.rewind-c2.jsonl." + kUuidB + ".tmp";
  const std::string config_left = ".codex/.config.toml." + kUuidA + ".tmp";
  const std::vector<std::string> kept = {
      ".claude/projects/p/.notes.md." + kUuidA + ".tmp",
      ".codex/sessions/2025/05/01/rollout-2025-05-01T10-00-00-s1.jsonl",
      ".codex/.auth.json." + kUuidA + ".tmp",
      ".codex/config.toml",
  };
  DaemonConfig cfg;
  for (const auto& f : {claude_left, rewind_left, archived_left, config_left}) cfg.home_files[f] = "partial";
  for (const auto& f : kept) cfg.home_files[f] = "user data";
  auto d = Daemon::start(cfg);
  const fs::path home = d->home();
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(home / claude_left) && !fs::exists(home / rewind_left) && !fs::exists(home / archived_left) &&
           !fs::exists(home / config_left);
  }));
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(home / f)) << f;
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("ping"), Json::parse(R"({"ok":true})"));
}

}  // namespace
