// The workspace session catalog over the line protocol, against the built
// daemon and generated Codex and Claude homes: listing with each filter,
// paging through a stable cursor while sessions are added, the summary, the
// archive evidence, missing-session placeholders and deletion across engines.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

std::string cle_encode(const std::string& path) {
  std::string out;
  for (unsigned char c : path) out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  return out;
}

std::string cle_ts(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-05-01T%02d:%02d:00Z", 8 + minute / 60, minute % 60);
  return buf;
}

// A Codex session of `cwd` whose times grow with `minute`.
void cle_codex(const fs::path& codex_home, const std::string& id, const std::string& cwd, int minute,
               const std::string& text) {
  Json meta{{"timestamp", cle_ts(minute)},
            {"type", "session_meta"},
            {"payload", {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"model_provider", "openai"}}}};
  Json user{{"timestamp", cle_ts(minute)}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", text}}}};
  write_file(codex_home / "sessions/2025/05/01" / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl"),
             meta.dump() + "\n" + user.dump() + "\n");
}

void cle_claude(const fs::path& projects, const std::string& id, const std::string& cwd, int minute,
                const std::string& text) {
  Json user{{"type", "user"},
            {"uuid", id + "-u"},
            {"timestamp", cle_ts(minute)},
            {"cwd", cwd},
            {"sessionId", id},
            {"message", {{"role", "user"}, {"content", text}}}};
  Json reply{{"type", "assistant"},
             {"uuid", id + "-a"},
             {"timestamp", cle_ts(minute)},
             {"sessionId", id},
             {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}};
  write_file(projects / cle_encode(cwd) / (id + ".jsonl"), user.dump() + "\n" + reply.dump() + "\n");
}

class CatalogListE2e : public ::testing::Test {
 protected:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
  fs::path ws_, wt_, codex_, projects_, gemini_;

  void SetUp() override {
    dir_ = std::make_unique<TempDir>("velto-catalog");
    ws_ = dir_->path() / "ws";
    wt_ = dir_->path() / "wt";
    codex_ = dir_->path() / "codex";
    projects_ = dir_->path() / "claude" / "projects";
    fs::create_directories(ws_);
    fs::create_directories(wt_);
    fs::create_directories(codex_ / "sessions");
    fs::create_directories(projects_);
    Json list = Json::array();
    list.push_back({{"id", "w1"}, {"name", "main"}, {"path", ws_.string()}, {"settings", Json::object()}});
    list.push_back({{"id", "t1"},
                    {"name", "tree"},
                    {"path", wt_.string()},
                    {"kind", "worktree"},
                    {"parentId", "w1"},
                    {"worktree", {{"branch", "feature"}}},
                    {"settings", Json::object()}});
    DaemonConfig config;
    config.data_files["workspaces.json"] = list.dump();
    config.env["CODEX_HOME"] = codex_.string();
    config.env["CLAUDE_HOME"] = (dir_->path() / "claude").string();
    gemini_ = dir_->path() / "gh" / ".gemini";
    config.env["GEMINI_CLI_HOME"] = gemini_.string();
    daemon_ = Daemon::start(config);
    client_ = daemon_->connect_control();
  }

  Json list(Json params) { return client_->call_result("list_workspace_sessions", std::move(params)); }

  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["data"]) out.push_back(e["sessionId"].get<std::string>());
    return out;
  }

  void write_metadata(const std::string& workspace, const Json& metadata) {
    write_file(daemon_->data_dir() / "session-management/workspaces" / (workspace + ".json"), metadata.dump());
  }
};

TEST_F(CatalogListE2e, FiltersScopeAndStatuses) {
  for (int i = 0; i < 6; ++i) cle_codex(codex_, "c" + std::to_string(i), ws_.string(), i, "codex task " + std::to_string(i));
  cle_codex(codex_, "tree1", wt_.string(), 30, "worktree work");
  cle_claude(projects_, "a1", ws_.string(), 40, "Claude Alpha question");
  cle_claude(projects_, "a2", ws_.string(), 41, "Claude beta question");
  write_metadata("w1", {{"archivedAtBySessionId", {{"c0", 1700000000000}, {"gone", 1700000000001}}},
                        {"folders", Json::array({{{"id", "f1"}, {"workspaceId", "w1"}, {"name", "F"},
                                                  {"createdAt", 1}, {"updatedAt", 1}}})},
                        {"folderIdBySessionId", {{"c1", "f1"}, {"claude:a1", "f1"}}}});

  // Main workspace: its own and its worktree's sessions, newest first.
  Json page = list({{"workspaceId", " w1 "}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"claude:a2", "claude:a1", "tree1", "c5", "c4", "c3", "c2", "c1"}));
  EXPECT_EQ(page["effectiveLimit"], 50);
  EXPECT_FALSE(page.contains("nextCursor"));
  EXPECT_FALSE(page.contains("requestedLimit"));
  for (const auto& e : page["data"]) {
    EXPECT_TRUE(e.contains("stableSessionKey")) << e.dump();
    EXPECT_EQ(e["workspaceId"], e["sessionId"] == "tree1" ? "t1" : "w1");
  }
  std::set<std::string> engines;
  for (const auto& s : page["sourceStatuses"]) engines.insert(s["engine"].get<std::string>());
  EXPECT_TRUE(engines.count("codex") && engines.count("claude")) << page["sourceStatuses"].dump();

  // A worktree lists only itself.
  EXPECT_EQ(ids(list({{"workspaceId", "t1"}})), (std::vector<std::string>{"tree1"}));

  struct Case {
    Json query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"engine", " Claude "}}, {"claude:a2", "claude:a1"}},
      {{{"keyword", "ALPHA"}}, {"claude:a1"}},
      {{{"keyword", "task 3"}}, {"c3"}},
      {{{"status", " ARCHIVED "}}, {"c0", "gone"}},
      {{{"folderId", "f1"}}, {"claude:a1", "c1"}},
      {{{"folderId", "__root__"}, {"engine", "codex"}}, {"tree1", "c5", "c4", "c3", "c2"}},
      {{{"folderId", "__all__"}, {"engine", "codex"}}, {"tree1", "c5", "c4", "c3", "c2", "c1"}},
      {Json::array({nullptr, "claude"}), {"claude:a2", "claude:a1"}},
  };
  for (const auto& c : cases) {
    Json got = list({{"workspaceId", "w1"}, {"query", c.query}});
    EXPECT_EQ(ids(got), c.expected) << c.query.dump();
  }

  // The archived session that is gone from disk shows as a placeholder.
  Json all = list({{"workspaceId", "w1"}, {"query", {{"status", "all"}}}});
  bool placeholder = false;
  for (const auto& e : all["data"])
    if (e["sessionId"] == "gone") {
      placeholder = true;
      EXPECT_EQ(e["title"], "Missing session");
      EXPECT_EQ(e["existsOnDisk"], false);
      EXPECT_EQ(e["deleteMode"], "metadata-cleanup");
    }
  EXPECT_TRUE(placeholder) << all.dump();

  Json summary = client_->call_result("get_workspace_session_projection_summary", {{"workspaceId", "w1"}});
  EXPECT_EQ(summary["scopeKind"], "project");
  EXPECT_EQ(summary["ownerWorkspaceIds"], Json::array({"w1", "t1"}));
  EXPECT_EQ(summary["activeTotal"], 8);
  EXPECT_EQ(summary["archivedTotal"], 2);
  EXPECT_EQ(summary["filteredTotal"], 8);
  EXPECT_EQ(summary["folderCountsById"]["f1"], 2);

  Json evidence = client_->call_result("list_workspace_session_archive_evidence", {{"workspaceId", "w1"}});
  EXPECT_EQ(evidence["archivedAtBySessionId"]["c0"], 1700000000000);
  EXPECT_FALSE(evidence.contains("partialSource"));

  EXPECT_EQ(client_->call_error("list_workspace_sessions", {{"workspaceId", "  "}}), "workspace_id is required");
  EXPECT_EQ(client_->call_error("list_workspace_sessions", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(client_->call_error("list_workspace_sessions", {{"workspaceId", "w1"}, {"query", 5}}).rfind("invalid `query`: ", 0),
            0u);
  write_file(daemon_->data_dir() / "session-management/workspaces/t1.json", "{not json");
  EXPECT_NE(client_->call_error("list_workspace_sessions", {{"workspaceId", "w1"}}).find("failed to parse"),
            std::string::npos);
}

TEST_F(CatalogListE2e, StableCursorSurvivesSessionsAddedBetweenPages) {
  for (int i = 0; i < 25; ++i) cle_codex(codex_, "s" + std::to_string(100 + i), ws_.string(), i, "task");
  for (int i = 0; i < 5; ++i) cle_claude(projects_, "k" + std::to_string(i), ws_.string(), 100 + i, "claude task");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  for (;;) {
    Json params{{"workspaceId", "w1"}, {"limit", 7}};
    if (cursor) params["cursor"] = *cursor;
    Json page = list(params);
    EXPECT_EQ(page["requestedLimit"], 7);
    for (auto& id : ids(page)) seen.push_back(id);
    ++pages;
    // Between pages: a newer session and one older than everything listed so far.
    cle_codex(codex_, "new" + std::to_string(pages), ws_.string(), 200 + pages, "late arrival");
    if (!page.contains("nextCursor")) break;
    cursor = page["nextCursor"].get<std::string>();
    EXPECT_EQ(cursor->rfind("stable:", 0), 0u);
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 5);
  ASSERT_EQ(seen.size(), 30u);
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 30u);
  for (const auto& id : seen) EXPECT_EQ(id.rfind("new", 0), std::string::npos) << id;

  // A cursor of another query starts that query's first page.
  Json other = list({{"workspaceId", "w1"}, {"cursor", *cursor}, {"query", {{"engine", "claude"}}}});
  EXPECT_EQ(ids(other).front(), "claude:k4");
  // Offsets.
  EXPECT_EQ(ids(list({{"workspaceId", "w1"}, {"cursor", "offset:2"}, {"limit", 1}})).size(), 1u);
  EXPECT_EQ(list({{"workspaceId", "w1"}, {"limit", 20000}})["limitCapped"], true);
  EXPECT_EQ(list({{"workspaceId", "w1"}, {"limit", 0}})["effectiveLimit"], 1);
}

TEST_F(CatalogListE2e, DeleteAcrossEngines) {
  cle_codex(codex_, "d1", ws_.string(), 1, "codex one");
  cle_codex(codex_, "d2", wt_.string(), 2, "codex in worktree");
  cle_claude(projects_, "cl1", ws_.string(), 3, "claude one");
  write_metadata("w1", {{"archivedAtBySessionId", {{"ghost", 5}}}, {"folderIdBySessionId", {{"d1", "f9"}}}});

  Json reply = client_->call_result(
      "delete_workspace_sessions",
      {{"workspaceId", "w1"}, {"sessionIds", {"d1", "claude:cl1", "d2", "shared:x", "unknown", "ghost", "d1"}}});
  const Json& r = reply["results"];
  ASSERT_EQ(r.size(), 6u) << reply.dump();
  std::vector<std::string> codes;
  for (const auto& x : r) codes.push_back(x["code"].get<std::string>());
  EXPECT_EQ(codes, (std::vector<std::string>{"DELETED", "DELETED", "DELETED", "UNSUPPORTED",
                                             "OWNER_WORKSPACE_UNRESOLVED", "ALREADY_MISSING_CLEANED"}));
  EXPECT_EQ(r[2]["ownerWorkspaceId"], "t1");
  EXPECT_EQ(r[0]["metadataCleaned"], true);
  EXPECT_FALSE(fs::exists(projects_ / cle_encode(ws_.string()) / "cl1.jsonl"));
  EXPECT_FALSE(fs::exists(codex_ / "sessions/2025/05/01/rollout-2025-05-01T10-00-00-d1.jsonl"));
  std::string md = read_file(daemon_->data_dir() / "session-management/workspaces/w1.json");
  EXPECT_EQ(md.find("ghost"), std::string::npos) << md;
  EXPECT_EQ(md.find("\"d1\""), std::string::npos) << md;
  EXPECT_TRUE(ids(list({{"workspaceId", "w1"}, {"query", {{"status", "all"}}}})).empty());

  // Deleting again finds nothing to delete in the catalog.
  Json again = client_->call_result("delete_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"d1"}}});
  EXPECT_EQ(again["results"][0]["code"], "OWNER_WORKSPACE_UNRESOLVED");
  EXPECT_EQ(client_->call_error("delete_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"../x"}}}),
            "invalid session_id");
  EXPECT_EQ(client_->call_result("delete_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", Json::array()}}),
            Json({{"results", Json::array()}}));
}

TEST_F(CatalogListE2e, GlobalAndRelatedSessions) {
  fs::path elsewhere = dir_->path() / "elsewhere";
  fs::create_directories(elsewhere);
  cle_codex(codex_, "m1", ws_.string(), 1, "main codex");
  cle_codex(codex_, "t1s", wt_.string(), 2, "tree codex");
  cle_codex(codex_, "lost", elsewhere.string(), 3, "no workspace");
  cle_claude(projects_, "mc", ws_.string(), 4, "main claude");

  Json global = client_->call_result("list_global_codex_sessions", {{"query", {{"status", "all"}}}});
  std::map<std::string, std::string> owner;
  for (const auto& e : global["data"]) owner[e["sessionId"]] = e["workspaceId"];
  EXPECT_EQ(owner["m1"], "w1");
  EXPECT_EQ(owner["t1s"], "t1");
  EXPECT_EQ(owner["lost"], "__global_unassigned__");
  EXPECT_EQ(owner["claude:mc"], "w1");
  EXPECT_FALSE(global.contains("sourceStatuses"));

  // The worktree's related sessions are its family's, outside its own scope.
  Json related = client_->call_result("list_project_related_sessions", {{"workspaceId", "t1"}});
  EXPECT_EQ(ids(related), (std::vector<std::string>{"claude:mc", "m1"}));
  for (const auto& e : related["data"]) {
    EXPECT_EQ(e["workspaceId"], "w1");
    EXPECT_EQ(e["matchedWorkspaceId"], "t1");
    EXPECT_EQ(e["attributionReason"], "shared-worktree-family");
    EXPECT_EQ(e["attributionStatus"], "inferred-related");
  }
  Json codex_only = client_->call_result("list_project_related_codex_sessions",
                                         {{"workspaceId", "t1"}, {"query", {{"engine", "claude"}}}});
  EXPECT_EQ(ids(codex_only), (std::vector<std::string>{"m1"}));
  // The main workspace's scope holds its worktree: nothing is related.
  EXPECT_TRUE(ids(client_->call_result("list_project_related_sessions", {{"workspaceId", "w1"}})).empty());
  EXPECT_EQ(client_->call_error("list_project_related_sessions", {{"workspaceId", " "}}), "workspace_id is required");
  EXPECT_EQ(client_->call_error("list_project_related_sessions", {{"workspaceId", "x"}}), "workspace not found");
}

TEST_F(CatalogListE2e, GeminiSessionsAreListedAndDeleted) {
  write_file(gemini_ / "projects.json", Json{{"projects", {{ws_.string(), "proj"}}}}.dump());
  const fs::path chat = gemini_ / "tmp" / "proj" / "chats" / "session-one.json";
  write_file(chat, Json{{"sessionId", "g-1"},
                        {"startTime", "2026-01-01T00:00:00Z"},
                        {"lastUpdated", "2026-01-02T00:00:00Z"},
                        {"messages", Json::array({Json{{"id", "u"}, {"type", "user"}, {"content", "gemini question"}}})}}
                       .dump());
  cle_codex(codex_, "c1", ws_.string(), 1, "codex");
  Json page = list({{"workspaceId", "w1"}, {"query", {{"engine", "gemini"}}}});
  ASSERT_EQ(ids(page), (std::vector<std::string>{"gemini:g-1"})) << page.dump();
  EXPECT_EQ(page["data"][0]["title"], "gemini question");
  EXPECT_EQ(page["data"][0]["canonicalSessionId"], "g-1");
  bool gemini_status = false;
  for (const auto& s : page["sourceStatuses"])
    if (s["engine"] == "gemini") gemini_status = s["completeness"] == "complete";
  EXPECT_TRUE(gemini_status) << page["sourceStatuses"].dump();

  Json reply = client_->call_result("delete_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"gemini:g-1"}}});
  EXPECT_EQ(reply["results"][0]["code"], "DELETED") << reply.dump();
  EXPECT_FALSE(fs::exists(chat));
  EXPECT_TRUE(ids(list({{"workspaceId", "w1"}, {"query", {{"engine", "gemini"}}}})).empty());
}

}  // namespace
