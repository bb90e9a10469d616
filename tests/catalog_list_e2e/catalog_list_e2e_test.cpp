// The workspace session catalog over the line protocol, against the built
// daemon and generated Codex and Claude homes: listing with each filter,
// paging through a stable cursor while sessions are added, the summary, the
// archive evidence, missing-session placeholders and deletion across engines.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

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

void cle_append(const fs::path& file, const std::string& line) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << "\n";
  ASSERT_TRUE(out.good()) << file;
}

// One more line of a Codex session, at `minute`.
void cle_codex_line(const fs::path& codex_home, const std::string& id, int minute) {
  cle_append(codex_home / "sessions/2025/05/01" / ("rollout-2025-05-01T10-00-00-" + id + ".jsonl"),
             Json{{"timestamp", cle_ts(minute)},
                  {"type", "event_msg"},
                  {"payload", {{"type", "user_message"}, {"message", "more at " + std::to_string(minute)}}}}
                 .dump());
}

// One more line of a Claude transcript (a session's or a subagent's), at `minute`.
void cle_claude_line(const fs::path& file, const std::string& session, const std::string& cwd, int minute) {
  cle_append(file, Json{{"type", "user"},
                        {"uuid", session + "-" + std::to_string(minute) + "-" + file.stem().string()},
                        {"timestamp", cle_ts(minute)},
                        {"cwd", cwd},
                        {"sessionId", session},
                        {"message", {{"role", "user"}, {"content", "more at " + std::to_string(minute)}}}}
                       .dump());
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
    configure(config);
    daemon_ = Daemon::start(config);
    client_ = daemon_->connect_control();
  }

  virtual void configure(DaemonConfig&) {}

  Json list(Json params) { return client_->call_result("list_workspace_sessions", std::move(params)); }

  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["data"]) out.push_back(e["sessionId"].get<std::string>());
    return out;
  }

  // Every page of a listing, following `nextCursor` to the end; `between`
  // runs after page n (1-based) when another follows.
  std::vector<std::string> follow_pages(const std::string& method, const Json& params,
                                        const std::function<void(int)>& between = nullptr) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    for (int page = 1; page < 30; ++page) {
      Json call = params;
      if (cursor) call["cursor"] = *cursor;
      Json got = client_->call_result(method, call);
      for (auto& id : ids(got)) seen.push_back(id);
      if (!got.contains("nextCursor")) return seen;
      cursor = got["nextCursor"].get<std::string>();
      if (between) between(page);
    }
    ADD_FAILURE() << "no last page";
    return seen;
  }

  void write_metadata(const std::string& workspace, const Json& metadata) {
    write_file(daemon_->data_dir() / "session-management/workspaces" / (workspace + ".json"), metadata.dump());
  }

  // Sessions of the main workspace, by the minute of their last activity.
  void codex(const std::string& id, int minute) {
    cle_codex(codex_, id, ws_.string(), minute, "task " + id + " at " + std::to_string(minute));
  }
  void claude(const std::string& id, int minute) { cle_claude(projects_, id, ws_.string(), minute, "question " + id); }
  fs::path subagent_file(const std::string& parent, const std::string& agent) const {
    return projects_ / cle_encode(ws_.string()) / parent / "subagents" / ("agent-" + agent + ".jsonl");
  }
  void subagent(const std::string& parent, const std::string& agent, int minute) {
    cle_claude_line(subagent_file(parent, agent), parent, ws_.string(), minute);
  }
  // A Claude session gains activity: one line at `minute`.
  void claude_line(const std::string& id, int minute) {
    cle_claude_line(projects_ / cle_encode(ws_.string()) / (id + ".jsonl"), id, ws_.string(), minute);
  }
  void gemini(const std::string& id, int minute) {
    write_file(gemini_ / "projects.json", Json{{"projects", {{ws_.string(), "proj"}}}}.dump());
    write_file(gemini_ / "tmp/proj/chats" / ("session-" + id + ".json"),
               Json{{"sessionId", id},
                    {"startTime", cle_ts(minute)},
                    {"lastUpdated", cle_ts(minute)},
                    {"messages", Json::array({Json{{"id", "u"}, {"type", "user"}, {"content", "chat " + id}}})}}
                   .dump());
  }
  void clear_sessions() {
    for (const auto& d : {codex_ / "sessions", projects_, gemini_ / "tmp"}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
  }

  // What a writer did between two pages: the sessions it moved ahead of the
  // cursor (they may be missed) and those it added behind it (they must be
  // delivered).
  struct Moves {
    std::set<std::string> ahead;
    std::set<std::string> behind;
  };
  // Runs after page n (1-based) when another follows; `passed` holds the
  // sessions delivered or moved ahead so far.
  using Between = std::function<Moves(int, const std::set<std::string>&)>;

  // Follows the pages of a listing at `limit` to the end, with `between`
  // after each one, and checks what a user sees: every session of a fresh
  // listing taken before the first page (it shows `total`) is delivered
  // exactly once, but those moved ahead of the cursor, which may be missed;
  // those added behind the cursor are delivered; nothing comes twice.
  void expect_pages_lose_nothing(const std::string& method, const Json& params, int limit, const Between& between,
                                 size_t total) {
    Json whole = params;
    whole["limit"] = 9999;
    const auto fresh = ids(client_->call_result(method, whole));
    const std::set<std::string> before(fresh.begin(), fresh.end());
    ASSERT_EQ(before.size(), total) << Json(fresh).dump();
    std::multiset<std::string> seen;
    std::set<std::string> passed, ahead, behind;
    std::optional<std::string> cursor;
    for (int page = 1;; ++page) {
      ASSERT_LT(page, 200) << "no last page";
      Json call = params;
      call["limit"] = limit;
      if (cursor) call["cursor"] = *cursor;
      Json got = client_->call_result(method, call);
      for (auto& id : ids(got)) {
        seen.insert(id);
        passed.insert(id);
      }
      if (!got.contains("nextCursor")) break;
      cursor = got["nextCursor"].get<std::string>();
      if (!between) continue;
      Moves moved = between(page, passed);
      for (const auto& id : moved.ahead) {
        ahead.insert(id);
        passed.insert(id);
      }
      behind.insert(moved.behind.begin(), moved.behind.end());
    }
    for (const auto& id : before)
      if (!ahead.count(id)) {
        EXPECT_EQ(seen.count(id), 1u) << id << " existed throughout";
      }
    for (const auto& id : behind) EXPECT_EQ(seen.count(id), 1u) << id << " arrived behind the cursor";
    for (const auto& id : std::set<std::string>(seen.begin(), seen.end()))
      EXPECT_EQ(seen.count(id), 1u) << id << " delivered twice";
  }

  struct PagingCase {
    const char* name;
    std::function<void()> store;  // the sessions before the first page
    size_t sessions;              // of them, listed as active
    std::vector<std::string> archived;
    Between between;
  };
  struct PagingListing {
    const char* method;
    Json params;
    size_t further;  // sessions it lists besides the case's own
  };
  // Every case in every listing at page sizes 1, 3 and 10, from a new store.
  void expect_cases_lose_nothing(const std::vector<PagingCase>& cases, const std::vector<PagingListing>& listings) {
    for (const auto& c : cases)
      for (const auto& l : listings)
        for (int limit : {1, 3, 10}) {
          SCOPED_TRACE(std::string(c.name) + ", " + l.method + " " + l.params.dump() + ", limit " +
                       std::to_string(limit));
          clear_sessions();
          c.store();
          Json archive = Json::object();
          for (const auto& id : c.archived) archive[id] = 1700000000000;
          write_metadata("w1", {{"archivedAtBySessionId", archive}});
          expect_pages_lose_nothing(l.method, l.params, limit, c.between, c.sessions + l.further);
        }
  }

  // The oldest `count` of the Claude sessions `candidates` (newest first)
  // that have not passed yet gain activity after every other session.
  Moves bump_oldest_claude(const std::vector<std::string>& candidates, const std::set<std::string>& passed,
                           size_t count, int minute) {
    Moves m;
    for (auto it = candidates.rbegin(); it != candidates.rend() && m.ahead.size() < count; ++it) {
      if (passed.count("claude:" + *it)) continue;
      claude_line(*it, minute++);
      m.ahead.insert("claude:" + *it);
    }
    return m;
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

// Pages followed to the end deliver every session that existed throughout
// exactly once, whatever arrives or moves between the calls, at every page
// size, in the workspace listing (both attribution modes) and the global one,
// with Claude subagents far older or newer than their neighbours and with
// Gemini chats. A session that gains activity between pages may move ahead
// of the cursor and is then not repeated.
TEST_F(CatalogListE2e, PagesFollowedToTheEndLoseNothing) {
  std::vector<std::string> spread;  // the main sessions of the spread case, newest first
  for (int i = 15; i >= 1; --i) spread.push_back("s" + std::to_string(i));
  std::vector<std::string> twelve;  // c01 (newest) ... c12
  for (int i = 1; i <= 12; ++i) twelve.push_back("c" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  auto five_and_two = [&] {
    for (int i = 1; i <= 5; ++i) codex("c" + std::to_string(i), i);
    claude("k1", 6);
    claude("k2", 7);
  };
  auto five = [&] {
    for (int i = 1; i <= 5; ++i) codex("c" + std::to_string(i), i);
  };
  // Three sessions newer than all others arrive after the first page.
  auto three_new_after_first = [](std::function<void(const std::string&, int)> write) -> Between {
    return [write](int n, const std::set<std::string>&) {
      if (n == 1)
        for (int k = 1; k <= 3; ++k) write("new" + std::to_string(k), 200 + k);
      return Moves{};
    };
  };
  const std::vector<PagingCase> cases = {
      {"nothing moves", five_and_two, 7, {}, nullptr},
      {"newer sessions arrive between pages", five_and_two, 7, {},
       [&](int n, const std::set<std::string>&) {
         for (int k = 0; k < 3; ++k) codex("n" + std::to_string(n) + "-" + std::to_string(k), 100 + 3 * n + k);
         return Moves{};
       }},
      {"an older session arrives between pages", five_and_two, 7, {},
       [&](int n, const std::set<std::string>&) {
         if (n != 1) return Moves{};
         codex("old", 0);
         return Moves{{}, {"old"}};
       }},
      {"the oldest session gains activity", five, 5, {},
       [&](int n, const std::set<std::string>&) {
         if (n != 1) return Moves{};
         cle_codex_line(codex_, "c1", 200);
         return Moves{{"c1"}, {}};
       }},
      {"the newest session is archived", five, 4, {"c5"}, nullptr},
      {"the newest sessions of both engines are archived", five_and_two, 5, {"c5", "claude:k2"}, nullptr},
      // The newest session's subagents are older than every other session;
      // two sessions not yet shown gain activity after pages 1 and 2.
      {"a session's subagents are older than all others",
       [&] {
         claude("p", 100);
         for (int a = 1; a <= 3; ++a) subagent("p", "a" + std::to_string(a), a);
         for (size_t i = 0; i < twelve.size(); ++i) claude(twelve[i], 90 - 5 * static_cast<int>(i));
       },
       16, {},
       [&](int n, const std::set<std::string>& passed) {
         return n <= 2 ? bump_oldest_claude(twelve, passed, 2, 300 + 10 * n) : Moves{};
       }},
      // Every third session has one to four subagents, some older and some
      // newer than the sessions around it; between pages a new Codex session
      // arrives and the oldest Claude session not yet shown gains activity.
      {"every third session has subagents",
       [&] {
         for (int i = 1; i <= 15; ++i) {
           const int minute = 15 + 5 * i;
           claude("s" + std::to_string(i), minute);
           if (i % 3 == 0)
             for (int a = 1; a <= 1 + (i / 3) % 4; ++a)
               subagent("s" + std::to_string(i), "b" + std::to_string(a), a == 1 ? minute + 2 : minute - 11 * a);
         }
         for (int i = 1; i <= 5; ++i) codex("x" + std::to_string(i), 7 + 15 * i);
       },
       32, {},
       [&](int n, const std::set<std::string>& passed) {
         codex("late" + std::to_string(n), 400 + n);
         return bump_oldest_claude(spread, passed, 1, 500 + n);
       }},
      {"three new chats after the first page",
       [&] {
         for (int i = 1; i <= 6; ++i) gemini("g" + std::to_string(i), 50 + i);
         for (int i = 1; i <= 4; ++i) codex("c" + std::to_string(i), i);
       },
       10, {}, three_new_after_first([&](const std::string& id, int minute) { gemini(id, minute); })},
      {"three new Claude sessions beside few chats",
       [&] {
         gemini("g1", 30);
         gemini("g2", 31);
         for (int i = 1; i <= 4; ++i) claude("k" + std::to_string(i), 10 + i);
         claude("p", 40);
         for (int a = 1; a <= 2; ++a) subagent("p", "a" + std::to_string(a), a);
         for (int i = 1; i <= 3; ++i) codex("c" + std::to_string(i), i);
       },
       12, {}, three_new_after_first([&](const std::string& id, int minute) { claude(id, minute); })},
  };
  expect_cases_lose_nothing(
      cases, {{"list_workspace_sessions", {{"workspaceId", "w1"}}, 0},
              {"list_workspace_sessions",
               {{"workspaceId", "w1"}, {"query", {{"sessionAttributionMode", "workspace-only"}}}}, 0},
              {"list_global_codex_sessions", Json::object(), 0}});
}

// A filter that reads the sources without a window (a keyword) finds every
// Claude session, not only the newest two hundred, and the Claude source does
// not count as cut.
TEST_F(CatalogListE2e, AKeywordFindsEveryClaudeSession) {
  std::set<std::string> all;
  for (int i = 0; i < 230; ++i) {
    claude("k" + std::to_string(i), i);
    all.insert("claude:k" + std::to_string(i));
  }
  for (const std::string method : {"list_workspace_sessions", "list_global_codex_sessions"}) {
    SCOPED_TRACE(method);
    Json params{{"query", {{"keyword", "question"}}}, {"limit", 100}};
    if (method == "list_workspace_sessions") params["workspaceId"] = "w1";
    auto seen = follow_pages(method, params);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_EQ(seen.size(), all.size());
  }
  Json page = list({{"workspaceId", "w1"}, {"query", {{"keyword", "question"}}}, {"limit", 1}});
  const Json* claude_status = nullptr;
  for (const auto& s : page["sourceStatuses"])
    if (s["engine"] == "claude") claude_status = &s;
  ASSERT_NE(claude_status, nullptr) << page.dump();
  EXPECT_NE(claude_status->value("reason", ""), "claude-scan-cap-reached") << claude_status->dump();
}

// A session that only the metadata still names (archived, then gone from
// disk) is listed in its place by its archive time, on whichever page that
// falls, however few sessions a page's window reads.
TEST_F(CatalogListE2e, AMissingSessionIsPagedInItsPlace) {
  // Many older Codex sessions, a few newer Claude ones; the missing session
  // was archived at 08:50, between two of the Claude sessions.
  for (int i = 1; i <= 30; ++i) codex("c" + std::to_string(i), i);
  for (int minute : {40, 60, 100}) claude("k" + std::to_string(minute), minute);
  write_metadata("w1", {{"archivedAtBySessionId", {{"gone", 1746086400000 + 50 * 60000}, {"c2", 1}}}});
  for (int limit : {1, 3, 10}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    expect_pages_lose_nothing("list_workspace_sessions", {{"workspaceId", "w1"}, {"query", {{"status", "all"}}}},
                              limit, nullptr, 34);
  }
}

// The related sessions are few among all sessions: paging them to the end
// delivers each one whatever the page size.
TEST_F(CatalogListE2e, RelatedSessionsPagedToTheEnd) {
  fs::path elsewhere = dir_->path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::set<std::string> related;
  for (int i = 0; i < 10; ++i) {
    cle_codex(codex_, "rel" + std::to_string(i), ws_.string(), 2 * i, "main work");
    cle_codex(codex_, "far" + std::to_string(i), elsewhere.string(), 40 + i, "unrelated");
    cle_codex(codex_, "own" + std::to_string(i), wt_.string(), 60 + i, "worktree's own");
    related.insert("rel" + std::to_string(i));
  }
  for (int limit : {1, 2, 3, 5}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto seen = follow_pages("list_project_related_sessions", {{"workspaceId", "t1"}, {"limit", limit}});
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), related);
    EXPECT_EQ(seen.size(), related.size());
  }

  // The global listing, with newer sessions arriving between its pages.
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i)
    for (const char* kind : {"rel", "far", "own"}) all.insert(kind + std::to_string(i));
  int arrivals = 0;
  auto arrive = [&](int) {
    for (int k = 0; k < 3; ++k, ++arrivals)
      cle_codex(codex_, "new" + std::to_string(arrivals), elsewhere.string(), 100 + arrivals, "late");
  };
  auto seen = follow_pages("list_global_codex_sessions", {{"limit", 2}}, arrive);
  std::multiset<std::string> counted(seen.begin(), seen.end());
  for (const auto& id : all) EXPECT_EQ(counted.count(id), 1u) << id;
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

  // One workspace whose metadata cannot be read is left out; the others are listed.
  fs::create_directories(daemon_->data_dir() / "session-management/workspaces/w1.json");
  Json degraded = client_->call_result("list_global_codex_sessions", {{"query", {{"status", "all"}}}});
  std::set<std::string> listed;
  for (const auto& id : ids(degraded)) listed.insert(id);
  EXPECT_EQ(listed, (std::set<std::string>{"t1s", "lost"})) << degraded.dump();
  EXPECT_EQ(degraded["partialSource"], "archive-metadata-unavailable") << degraded.dump();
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

// The "@path" references of a turn's images, which the daemon appends to the
// user's text, are no part of the title: the catalog and the Gemini listing
// show the message as loading does, for both chat forms.
TEST_F(CatalogListE2e, GeminiTitlesLeaveOutTheImageReferences) {
  write_file(gemini_ / "projects.json", Json{{"projects", {{ws_.string(), "proj"}}}}.dump());
  // What today's command line wrote for "Look at these" with two images.
  const std::string captured =
      read_file(fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/gemini/images.session-2026-12-15T22-30-035a4b58.jsonl");
  const fs::path chats = gemini_ / "tmp" / "proj" / "chats";
  write_file(chats / "session-2026-12-15T22-30-035a4b58.jsonl", captured);
  // The same chat as one JSON document, the older form.
  Json whole{{"sessionId", "json-form"}, {"lastUpdated", "2026-12-15T22:30:00.000Z"}, {"messages", Json::array()}};
  size_t at = 0;
  while (at < captured.size()) {
    size_t end = captured.find('\n', at);
    Json line = Json::parse(captured.substr(at, end - at));
    at = end == std::string::npos ? captured.size() : end + 1;
    if (line.contains("$set") && line["$set"].contains("messages")) whole["messages"] = line["$set"]["messages"];
    if (line.contains("type")) whole["messages"].push_back(line);
  }
  write_file(chats / "session-whole.json", whole.dump());

  std::map<std::string, std::string> titles, listed;
  const Json page = list({{"workspaceId", "w1"}, {"query", {{"engine", "gemini"}}}});
  for (const auto& e : page["data"]) titles[e["canonicalSessionId"]] = e["title"];
  for (const auto& s : client_->call_result("list_gemini_sessions", {{"workspacePath", ws_.string()}}))
    listed[s["sessionId"]] = s["firstMessage"];
  for (const char* id : {"035a4b58-52f6-410e-aa4a-d4fa179ce185", "json-form"}) {
    SCOPED_TRACE(id);
    Json loaded = client_->call_result("load_gemini_session", {{"workspacePath", ws_.string()}, {"sessionId", id}});
    ASSERT_FALSE(loaded["messages"].empty()) << loaded.dump();
    EXPECT_EQ(loaded["messages"][0]["text"], "Look at these");
    EXPECT_EQ(loaded["messages"][0]["images"].size(), 2u);
    EXPECT_EQ(titles[id], "Look at these") << page.dump();
    EXPECT_EQ(listed[id], "Look at these");
  }
}

}  // namespace

// OpenCode sessions come from the fake `opencode session list` of each scope
// workspace's folder and are deleted with `opencode session delete`.
class CatalogOpenCodeE2e : public CatalogListE2e {
 protected:
  fs::path script_, record_;

  virtual std::string cli_limit_ms() const { return "30000"; }

  void configure(DaemonConfig& config) override {
    script_ = dir_->path() / "opencode.json";
    record_ = dir_->path() / "opencode-record.jsonl";
    config.path_prefix = {velto::e2e::fakes_dir()};
    config.data_files["settings.json"] = R"({"opencodeEnabled": true})";
    config.env["FAKE_OPENCODE_SCRIPT"] = script_.string();
    config.env["VELTO_OPENCODE_CLI_TIMEOUT_MS"] = cli_limit_ms();
  }

  void script(Json table) {
    table["record"] = record_.string();
    write_file(script_, table.dump());
  }

  static const Json* status_of(const Json& page, const std::string& engine) {
    for (const auto& s : page["sourceStatuses"])
      if (s["engine"] == engine) return &s;
    return nullptr;
  }

  // The argument lists of the recorded `session <verb>` runs, with their folders.
  std::vector<std::pair<std::vector<std::string>, std::string>> deletes(const std::string& verb = "delete") const {
    std::vector<std::pair<std::vector<std::string>, std::string>> out;
    if (!fs::exists(record_)) return out;
    std::string text = read_file(record_);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      Json line = Json::parse(text.substr(at, end - at));
      at = end + 1;
      if (!line.contains("argv")) continue;
      auto argv = line["argv"].get<std::vector<std::string>>();
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "session" && argv[i + 1] == verb)
          out.emplace_back(std::vector<std::string>(argv.begin() + static_cast<long>(i), argv.end()),
                           line["cwd"].get<std::string>());
    }
    return out;
  }
};

TEST_F(CatalogOpenCodeE2e, SessionsOfEachScopeWorkspaceAreListed) {
  script({{"sessions",
           {{{"id", "ses_main1"},
             {"title", "Fix the parser"},
             {"updated", "10:02 AM"},
             {"updated_ms", 1797302536496},
             {"directory", ws_.string()}},
            {{"id", "ses_main2"}, {"title", "Write docs"}, {"updated", "9:15 AM"}, {"directory", ws_.string()}},
            {{"id", "ses_tree1"}, {"title", "Feature work"}, {"updated", "8:00 AM"}, {"directory", wt_.string()}},
            {{"id", "ses_other"}, {"title", "Elsewhere"}, {"updated", "7:00 AM"},
             {"directory", (dir_->path() / "elsewhere").string()}}}}});
  write_metadata("w1", {{"archivedAtBySessionId", {{"opencode:ses_main2", 77}}}});

  Json page = list({{"workspaceId", "w1"}, {"query", {{"engine", "opencode"}, {"status", "all"}}}});
  std::set<std::string> got;
  std::map<std::string, Json> by_id;
  for (const auto& e : page["data"]) {
    got.insert(e["sessionId"].get<std::string>());
    by_id[e["sessionId"].get<std::string>()] = e;
  }
  EXPECT_EQ(got, (std::set<std::string>{"opencode:ses_main1", "opencode:ses_main2", "opencode:ses_tree1"}))
      << page.dump();
  ASSERT_EQ(by_id.count("opencode:ses_main1"), 1u);
  const Json& first = by_id["opencode:ses_main1"];
  EXPECT_EQ(first["title"], "Fix the parser");
  EXPECT_EQ(first["engine"], "opencode");
  EXPECT_EQ(first["canonicalSessionId"], "ses_main1");
  EXPECT_EQ(first["workspaceId"], "w1");
  EXPECT_EQ(first["updatedAt"], 1797302536496);
  EXPECT_EQ(by_id["opencode:ses_tree1"]["workspaceId"], "t1");
  EXPECT_EQ(by_id["opencode:ses_main2"]["archivedAt"], 77);

  // Archived sessions are left out of the default (active) listing.
  Json active = list({{"workspaceId", "w1"}, {"query", {{"engine", "opencode"}}}});
  std::set<std::string> active_ids;
  for (const auto& e : active["data"]) active_ids.insert(e["sessionId"].get<std::string>());
  EXPECT_EQ(active_ids, (std::set<std::string>{"opencode:ses_main1", "opencode:ses_tree1"})) << active.dump();

  const Json* status = status_of(page, "opencode");
  ASSERT_NE(status, nullptr) << page["sourceStatuses"].dump();
  EXPECT_EQ((*status)["completeness"], "complete") << status->dump();
}

// The command line lists a whole OpenCode project (every folder outside git
// is one): each workspace lists, archives and deletes only the sessions that
// ran in its folder or in a subfolder no nearer workspace holds, and
// `opencode_session_list` answers the same set.
TEST_F(CatalogOpenCodeE2e, EachWorkspaceHasOnlyTheSessionsOfItsFolder) {
  const fs::path sub = ws_ / "sub";
  fs::create_directories(sub);
  script({{"sessions",
           {{{"id", "ses_main"}, {"title", "main"}, {"updated", "1:04 PM"}, {"updated_ms", 1746086640000},
             {"directory", ws_.string()}},
            {{"id", "ses_sub"}, {"title", "below"}, {"updated", "1:03 PM"}, {"updated_ms", 1746086580000},
             {"directory", sub.string()}},
            {{"id", "ses_tree"}, {"title", "tree"}, {"updated", "1:02 PM"}, {"updated_ms", 1746086520000},
             {"directory", wt_.string()}},
            {{"id", "ses_else"}, {"title", "elsewhere"}, {"updated", "1:01 PM"}, {"updated_ms", 1746086460000},
             {"directory", (dir_->path() / "elsewhere").string()}}}}});
  auto owners = [&](const char* workspace) {
    std::map<std::string, std::string> out;
    Json page = list({{"workspaceId", workspace}, {"query", {{"engine", "opencode"}, {"status", "all"}}}});
    for (const auto& e : page["data"]) out[e["sessionId"]] = e["workspaceId"];
    return out;
  };
  EXPECT_EQ(owners("t1"), (std::map<std::string, std::string>{{"opencode:ses_tree", "t1"}}));
  EXPECT_EQ(owners("w1"), (std::map<std::string, std::string>{
                              {"opencode:ses_main", "w1"}, {"opencode:ses_sub", "w1"}, {"opencode:ses_tree", "t1"}}));

  // The table of the worktree's folder, in its own form.
  Json rows = client_->call_result("opencode_session_list", {{"workspaceId", "t1"}});
  EXPECT_EQ(rows, (Json::array({{{"sessionId", "ses_tree"}, {"title", "tree"}, {"updatedLabel", "1:02 PM"}}})));
  rows = client_->call_result("opencode_session_list", {{"workspaceId", "w1"}});
  std::vector<std::string> main_rows;
  for (const auto& r : rows) main_rows.push_back(r["sessionId"]);
  EXPECT_EQ(main_rows, (std::vector<std::string>{"ses_main", "ses_sub"})) << rows.dump();

  // Another folder's session is not the worktree's to archive or delete.
  Json archived = client_->call_result("archive_workspace_sessions",
                                       {{"workspaceId", "t1"}, {"sessionIds", {"opencode:ses_main", "opencode:ses_tree"}}});
  EXPECT_EQ(archived["results"][0]["ok"], false) << archived.dump();
  EXPECT_EQ(archived["results"][1]["ok"], true) << archived.dump();
  Json deleted = client_->call_result("delete_workspace_sessions",
                                      {{"workspaceId", "t1"}, {"sessionIds", {"opencode:ses_else", "opencode:ses_tree"}}});
  EXPECT_EQ(deleted["results"][0]["code"], "OWNER_WORKSPACE_UNRESOLVED") << deleted.dump();
  EXPECT_EQ(deleted["results"][1]["code"], "DELETED") << deleted.dump();
  std::vector<std::string> removed;
  for (const auto& [argv, cwd] : deletes()) removed.push_back(argv[2]);
  EXPECT_EQ(removed, std::vector<std::string>{"ses_tree"});
}

TEST_F(CatalogOpenCodeE2e, DeleteRunsTheCommandLineAndReportsEachTarget) {
  cle_codex(codex_, "d1", ws_.string(), 1, "codex one");
  script({{"sessions",
           {{{"id", "ses_a"}, {"title", "one"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}},
            {{"id", "ses_b"}, {"title", "two"}, {"updated", "1:00 PM"}, {"directory", wt_.string()}},
            {{"id", "ses_c"}, {"title", "three"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}},
          {"session_delete",
           {{"ses_c", {{"stderr", "\u001b[91m\u001b[1mError: \u001b[0mdatabase is locked\n"}, {"exit_code", 1}}}}}});
  write_metadata("w1", {{"folderIdBySessionId", {{"opencode:ses_a", "f1"}, {"opencode:ses_c", "f1"}}}});

  Json reply = client_->call_result(
      "delete_workspace_sessions",
      {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_c", "opencode:ses_a", "d1", "opencode:ses_b"}}});
  const Json& r = reply["results"];
  ASSERT_EQ(r.size(), 4u) << reply.dump();
  // The failing target is reported and the others still go on.
  EXPECT_EQ(r[0]["code"], "DELETE_FAILED") << reply.dump();
  EXPECT_EQ(r[0]["ok"], false);
  EXPECT_EQ(r[0]["error"], "opencode session delete failed: Error: database is locked");
  EXPECT_EQ(r[1]["code"], "DELETED") << reply.dump();
  EXPECT_EQ(r[1]["ownerWorkspaceId"], "w1");
  EXPECT_EQ(r[1]["deletedFromDisk"], true);
  EXPECT_EQ(r[2]["code"], "DELETED");
  EXPECT_EQ(r[3]["code"], "DELETED");
  EXPECT_EQ(r[3]["ownerWorkspaceId"], "t1");

  auto runs = deletes();
  std::map<std::string, std::string> folder_of;
  for (const auto& [argv, cwd] : runs) {
    ASSERT_EQ(argv.size(), 3u);
    folder_of[argv[2]] = fs::weakly_canonical(cwd).string();
  }
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(folder_of["ses_a"], fs::weakly_canonical(ws_).string());
  EXPECT_EQ(folder_of["ses_b"], fs::weakly_canonical(wt_).string());
  EXPECT_EQ(folder_of["ses_c"], fs::weakly_canonical(ws_).string());

  // The deleted session's metadata is gone; the failed one keeps its folder.
  std::string md = read_file(daemon_->data_dir() / "session-management/workspaces/w1.json");
  EXPECT_EQ(md.find("ses_a"), std::string::npos) << md;
  EXPECT_NE(md.find("ses_c"), std::string::npos) << md;

  // A session the command line no longer knows counts as already gone.
  script({{"sessions", {{{"id", "ses_gone"}, {"title", "gone"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}},
          {"session_delete",
           {{"ses_gone", {{"stderr", "\u001b[91m\u001b[1mError: \u001b[0mSession not found: ses_gone\n"}, {"exit_code", 1}}}}}});
  Json gone = client_->call_result("delete_workspace_sessions",
                                   {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_gone"}}});
  EXPECT_EQ(gone["results"][0]["code"], "ALREADY_MISSING_CLEANED") << gone.dump();
}

// Today's command line prints only the 100 newest sessions unless told how
// many: every session of the folder is listed and counted, the source is
// complete, and the oldest ones can be archived and deleted.
TEST_F(CatalogOpenCodeE2e, EverySessionIsListedPastTheCommandLinesDefaultCount) {
  Json rows = Json::array();
  for (int i = 0; i < 105; ++i) {
    const std::string n = std::to_string(1000 + i).substr(1);
    rows.push_back({{"id", "ses_" + n}, {"title", "session " + n}, {"updated", "1:00 PM"},
                    {"updated_ms", 1746086400000 + int64_t{i} * 60000}, {"directory", ws_.string()}});
  }
  script({{"sessions", rows}});
  const Json all = {{"engine", "opencode"}, {"status", "all"}};
  Json page = list({{"workspaceId", "w1"}, {"limit", 9999}, {"query", all}});
  EXPECT_EQ(page["data"].size(), 105u);
  const Json* status = status_of(page, "opencode");
  ASSERT_NE(status, nullptr) << page["sourceStatuses"].dump();
  EXPECT_EQ((*status)["completeness"], "complete") << status->dump();
  EXPECT_EQ((*status)["scannedCandidates"], 105) << status->dump();
  EXPECT_EQ(page.value("partialSource", "").find("opencode"), std::string::npos) << page.dump();
  Json summary = client_->call_result("get_workspace_session_projection_summary",
                                      {{"workspaceId", "w1"}, {"query", {{"engine", "opencode"}}}});
  EXPECT_EQ(summary["activeTotal"], 105) << summary.dump();
  for (const auto& [argv, cwd] : deletes("list"))
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
              (std::vector<std::string>{"--max-count", "100000", "--format", "json"}));

  // The oldest sessions belong to the workspace like the others.
  Json archived = client_->call_result("archive_workspace_sessions",
                                       {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_001"}}});
  EXPECT_EQ(archived["results"][0]["ok"], true) << archived.dump();
  page = list({{"workspaceId", "w1"}, {"limit", 9999}, {"query", all}});
  EXPECT_EQ(page["data"].size(), 105u);
  for (const auto& e : page["data"]) {
    EXPECT_NE(e["title"], "Missing session") << e.dump();
    if (e["sessionId"] == "opencode:ses_001") {
      EXPECT_TRUE(e.contains("archivedAt")) << e.dump();
    }
  }
  Json deleted = client_->call_result("delete_workspace_sessions",
                                      {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_000"}}});
  EXPECT_EQ(deleted["results"][0]["code"], "DELETED") << deleted.dump();
}

// A list as long as the count the daemon asked for may have left older
// sessions out: the source is partial then, never complete.
class CatalogOpenCodeCountE2e : public CatalogOpenCodeE2e {
 protected:
  void configure(DaemonConfig& config) override {
    CatalogOpenCodeE2e::configure(config);
    config.env["VELTO_OPENCODE_SESSION_LIST_COUNT"] = "3";
  }
};

TEST_F(CatalogOpenCodeCountE2e, AListAsLongAsTheCountAskedForIsPartial) {
  Json rows = Json::array();
  for (int i = 0; i < 5; ++i)
    rows.push_back({{"id", "ses_m" + std::to_string(i)}, {"title", "main"}, {"updated", "1:00 PM"},
                    {"updated_ms", 1746086400000 + int64_t{i} * 60000}, {"directory", ws_.string()}});
  for (int i = 0; i < 2; ++i)
    rows.push_back({{"id", "ses_t" + std::to_string(i)}, {"title", "tree"}, {"updated", "1:00 PM"},
                    {"updated_ms", 1746086400000 + int64_t{i} * 60000}, {"directory", wt_.string()}});
  script({{"sessions", rows}});
  struct Case {
    const char* workspace;  // the scope: the main folder and its worktree, or the worktree alone
    size_t listed;
    const char* completeness;
  };
  // Both folders are outside git, so both list the one OpenCode project of
  // all seven sessions, cut to its three newest (all of the main folder): the
  // worktree keeps none of them and cannot tell what the cut left out.
  for (const Case& c : {Case{"t1", 0, "partial"}, Case{"w1", 3, "partial"}}) {
    SCOPED_TRACE(c.workspace);
    Json page = list({{"workspaceId", c.workspace}, {"limit", 9999}, {"query", {{"engine", "opencode"}}}});
    EXPECT_EQ(page["data"].size(), c.listed) << page.dump();
    const Json* status = status_of(page, "opencode");
    ASSERT_NE(status, nullptr) << page["sourceStatuses"].dump();
    EXPECT_EQ((*status)["completeness"], c.completeness) << status->dump();
    const bool partial = std::string(c.completeness) == "partial";
    EXPECT_EQ(status->value("reason", ""), partial ? "opencode-session-list-cut" : "") << status->dump();
    EXPECT_EQ(page.value("partialSource", "").find("opencode-session-list-cut") != std::string::npos, partial)
        << page.dump();
  }
}

// OpenCode rows sort by the update time of the command line's JSON list (the
// table shows only a clock label), among the other engines' rows, then by id;
// every row is kept for the page, whatever order the command line printed them in.
TEST_F(CatalogOpenCodeE2e, RowsArePagedInCatalogOrder) {
  cle_codex(codex_, "c-mid", ws_.string(), 30, "codex between");  // 08:30
  script({{"sessions",
           {{{"id", "ses_mmm"}, {"title", "m"}, {"updated", "1:00 PM"}, {"updated_ms", 1746087300000},
             {"directory", ws_.string()}},
            {{"id", "ses_zzz"}, {"title", "z"}, {"updated", "1:00 PM"}, {"updated_ms", 1746089100000},
             {"directory", ws_.string()}},
            {{"id", "ses_bbb"}, {"title", "b"}, {"updated", "1:00 PM"}, {"updated_ms", 1746087300000},
             {"directory", ws_.string()}},
            {{"id", "ses_aaa"}, {"title", "a"}, {"updated", "1:00 PM"}, {"updated_ms", 1746086400000},
             {"directory", ws_.string()}}}}});
  for (int limit : {1, 2}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto seen = follow_pages("list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", limit}});
    EXPECT_EQ(seen, (std::vector<std::string>{"opencode:ses_zzz", "c-mid", "opencode:ses_bbb", "opencode:ses_mmm",
                                              "opencode:ses_aaa"}));
  }
}

// The global listing reads Codex, Claude and Gemini; OpenCode is not asked,
// and an engine filter naming it selects nothing.
TEST_F(CatalogOpenCodeE2e, GlobalAndRelatedListingsLeaveOpenCodeOut) {
  cle_codex(codex_, "m1", ws_.string(), 1, "main codex");
  script({{"sessions", {{{"id", "ses_a"}, {"title", "one"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}}});
  Json global = client_->call_result("list_global_codex_sessions", nullptr);
  EXPECT_EQ(ids(global), (std::vector<std::string>{"m1"})) << global.dump();
  EXPECT_FALSE(global.contains("partialSource")) << global.dump();
  for (const char* engine : {"opencode", "other"}) {
    Json related = client_->call_result("list_project_related_sessions",
                                        {{"workspaceId", "t1"}, {"query", {{"engine", engine}}}});
    EXPECT_TRUE(ids(related).empty()) << related.dump();
    EXPECT_FALSE(related.contains("partialSource")) << related.dump();
  }
  EXPECT_TRUE(deletes("list").empty());
}

// OpenCode's answers are remembered (here for longer than any test runs), so
// a listing's folders are asked at once and its pages share one run per folder;
// a delete or a turn of the daemon's own makes it ask that folder again.
class CatalogOpenCodeMemoryE2e : public CatalogOpenCodeE2e {
 protected:
  void configure(DaemonConfig& config) override {
    CatalogOpenCodeE2e::configure(config);
    config.env["VELTO_OPENCODE_LIST_MEMORY_MS"] = "600000";
    config.env["VELTO_OPENCODE_PREFLIGHT"] = "off";
  }

  std::map<std::string, int> list_runs_by_folder() const {
    std::map<std::string, int> out;
    for (const auto& [argv, cwd] : deletes("list")) ++out[fs::weakly_canonical(cwd).string()];
    return out;
  }
};

TEST_F(CatalogOpenCodeMemoryE2e, FoldersAreAskedAtOnceAndAnswersShared) {
  const fs::path go = dir_->path() / "go";
  script({{"sessions",
           {{{"id", "ses_a"}, {"title", "one"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}},
            {{"id", "ses_t"}, {"title", "tree"}, {"updated", "1:00 PM"}, {"directory", wt_.string()}}}},
          {"session_list", {{"actions", {{{"hold", go.string()}}}}}}});
  // Both folders' runs wait for `go`: they can only both start when they run at once.
  ASSERT_TRUE(client_->send_request(5, "list_workspace_sessions", {{"workspaceId", "w1"}}));
  wait_until([&] { return deletes("list").size() >= 2; });
  ASSERT_EQ(deletes("list").size(), 2u);
  write_file(go, "");
  auto line = client_->read_line();
  ASSERT_TRUE(line);
  Json first = Json::parse(*line);
  ASSERT_EQ(first["id"], 5) << first.dump();
  EXPECT_EQ(first["result"]["data"].size(), 2u) << first.dump();

  const std::string ws = fs::weakly_canonical(ws_).string(), wt = fs::weakly_canonical(wt_).string();
  list({{"workspaceId", "w1"}, {"limit", 1}});
  client_->call_result("get_workspace_session_projection_summary", {{"workspaceId", "w1"}});
  EXPECT_EQ(list_runs_by_folder(), (std::map<std::string, int>{{ws, 1}, {wt, 1}}));

  // A delete in the main folder: that folder is asked again, the worktree's answer stays.
  Json reply = client_->call_result("delete_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_a"}}});
  EXPECT_EQ(reply["results"][0]["code"], "DELETED") << reply.dump();
  list({{"workspaceId", "w1"}});
  EXPECT_EQ(list_runs_by_folder(), (std::map<std::string, int>{{ws, 2}, {wt, 1}}));

  // A turn of the daemon's own in the worktree.
  client_->call_result("engine_send_message_sync", {{"workspaceId", "t1"}, {"engine", "opencode"}, {"text", "hi"}}, 60s);
  list({{"workspaceId", "w1"}});
  EXPECT_EQ(list_runs_by_folder(), (std::map<std::string, int>{{ws, 2}, {wt, 2}}));
}

// OpenCode's rows (printed out of order, the same answer throughout) are
// paged among the other engines' sessions without loss, while those move and
// arrive between the pages.
TEST_F(CatalogOpenCodeMemoryE2e, PagesWithOpenCodeRowsLoseNothing) {
  auto oc_row = [](const std::string& id, int minute, const fs::path& dir) {
    return Json{{"id", id}, {"title", "open " + id}, {"updated", "8:00 AM"},
                {"updated_ms", 1746086400000 + int64_t{minute} * 60000}, {"directory", dir.string()}};
  };
  const Json rows = Json::array({oc_row("ses_o33", 33, ws_), oc_row("ses_o4", 4, ws_), oc_row("ses_o61", 61, wt_),
                                 oc_row("ses_o18", 18, ws_), oc_row("ses_o47", 47, ws_), oc_row("ses_o9", 9, wt_),
                                 oc_row("ses_o72", 72, ws_), oc_row("ses_o95", 95, ws_)});
  script({{"sessions", rows}});
  std::vector<std::string> mains;  // newest first
  for (int i = 10; i >= 1; --i) mains.push_back("k" + std::to_string(i));
  const std::vector<PagingCase> cases = {
      {"Codex and Claude sessions with subagents between the rows",
       [&] {
         for (int i = 1; i <= 10; ++i) {
           claude("k" + std::to_string(i), 8 * i);
           if (i % 3 == 0) subagent("k" + std::to_string(i), "a", 1);
           codex("c" + std::to_string(i), 8 * i + 3);
         }
       },
       23, {},
       [&](int n, const std::set<std::string>& passed) {
         codex("late" + std::to_string(n), 200 + n);
         Moves m = bump_oldest_claude(mains, passed, 1, 400 + n);
         if (n <= 10) {
           cle_codex_line(codex_, "c" + std::to_string(n), 300 + n);
           m.ahead.insert("c" + std::to_string(n));
         }
         return m;
       }},
  };
  expect_cases_lose_nothing(
      cases, {{"list_workspace_sessions", {{"workspaceId", "w1"}}, rows.size()},
              {"list_workspace_sessions",
               {{"workspaceId", "w1"}, {"query", {{"sessionAttributionMode", "workspace-only"}}}}, rows.size()}});
}

// When the command line fails, the session's files are removed directly; a
// fallback that finds nothing leaves the command line's failure as the answer.
TEST_F(CatalogOpenCodeE2e, FailedDeleteFallsBackToTheSessionFiles) {
  const fs::path storage = daemon_->home() / ".local/share/opencode/storage";
  const fs::path older = ws_ / ".opencode/sessions";
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // the session's files before the delete
    Json session_delete;          // the command line's behaviour
    const char* code;
    const char* error;            // nullptr: none
  };
  const std::string locked = "\u001b[91mError: \u001b[0mdatabase is locked\n";
  const std::vector<Case> cases = {
      {"storage files", {storage / "ses_x.json", storage / "ses_x/messages.json"},
       {{"stderr", "Error: database is locked\n"}, {"exit_code", 1}}, "DELETED", nullptr},
      {"older folder", {older / "ses_x/info.json", older / "ses_x.json"},
       {{"stderr", "Error: database is locked\n"}, {"exit_code", 1}}, "DELETED", nullptr},
      {"nothing found", {}, {{"stderr", "Error: database is locked\n"}, {"exit_code", 1}}, "DELETE_FAILED",
       "opencode session delete failed: Error: database is locked"},
      {"killed, nothing found", {}, {{"actions", {{{"kill_self", true}}}}}, "DELETE_FAILED", nullptr},
      {"not found, files found", {storage / "ses_x.json"},
       {{"stderr", "Error: Session not found: ses_x\n"}, {"exit_code", 1}}, "DELETED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) write_file(f, "{}");
    script({{"sessions", {{{"id", "ses_x"}, {"title", "x"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}},
            {"session_delete", {{"ses_x", c.session_delete}}}});
    write_metadata("w1", {{"folderIdBySessionId", {{"opencode:ses_x", "f1"}}}});
    Json reply = client_->call_result("delete_workspace_sessions",
                                      {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_x"}}});
    const Json& r = reply["results"][0];
    EXPECT_EQ(r["code"], c.code) << reply.dump();
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << reply.dump();
    }
    for (const auto& f : c.files) EXPECT_FALSE(fs::exists(f)) << f;
    const bool deleted = std::string(c.code) == "DELETED";
    std::string md = read_file(daemon_->data_dir() / "session-management/workspaces/w1.json");
    EXPECT_EQ(md.find("ses_x") == std::string::npos, deleted) << md;
    if (!deleted) {
      EXPECT_NE(r["error"].get<std::string>().find("opencode session delete"), std::string::npos);
    }
  }
  // The folder named by the id below storage stays (only its messages go).
  EXPECT_TRUE(fs::is_directory(storage / "ses_x"));
}

// A listing that failed explains why a session of that engine has no owner.
TEST_F(CatalogOpenCodeE2e, AFailedListingIsTheReasonASessionIsUnresolved) {
  script({{"sessions", {{{"id", "ses_x"}, {"title", "x"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}},
          {"session_list", {{"stderr", "Error: database is locked\n"}, {"exit_code", 1}, {"raw", ""}}}});
  Json reply = client_->call_result("delete_workspace_sessions",
                                    {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_x", "claude:nope"}}});
  const Json& r = reply["results"];
  ASSERT_EQ(r.size(), 2u) << reply.dump();
  EXPECT_EQ(r[0]["code"], "OWNER_WORKSPACE_UNRESOLVED");
  EXPECT_EQ(r[0]["error"], "opencode session list failed: Error: database is locked") << reply.dump();
  EXPECT_EQ(r[1]["error"], "session does not belong to target workspace");
  EXPECT_TRUE(deletes().empty());
}

// Our own link to the fake, first on PATH, so that it can be swapped for a
// file that cannot run once the listing has started.
class CatalogOpenCodeSwapE2e : public CatalogOpenCodeE2e {
 protected:
  void configure(DaemonConfig& config) override {
    CatalogOpenCodeE2e::configure(config);
    config.path_prefix.insert(config.path_prefix.begin(), dir_->path() / "bin");
  }
};

// A command line that cannot be started at all falls back the same way.
TEST_F(CatalogOpenCodeSwapE2e, UnstartableDeleteFallsBackToTheSessionFiles) {
  const fs::path bin = dir_->path() / "bin";
  // The scope's two folders (the workspace and its worktree) are listed in
  // either order: only the workspace's listing, where the session lives, is
  // held while the command line is swapped; the worktree's goes on at once.
  const fs::path ready = dir_->path() / "listing-ws", go = dir_->path() / "go-ws";
  const fs::path go_other = dir_->path() / "go-wt";
  const fs::path storage = daemon_->home() / ".local/share/opencode/storage";
  struct Case {
    const char* name;
    bool file;
    const char* code;
  };
  for (const Case& c : {Case{"files found", true, "DELETED"}, Case{"nothing found", false, "DELETE_FAILED"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    fs::remove(ready);
    fs::remove(go);
    write_file(go_other, "");
    fs::create_directories(bin);
    fs::create_symlink(fs::path(VELTO_SOURCE_DIR) / "tests/fakes/opencode", bin / "opencode");
    if (c.file) write_file(storage / "ses_y.json", "{}");
    script({{"sessions", {{{"id", "ses_y"}, {"title", "y"}, {"updated", "1:00 PM"}, {"directory", ws_.string()}}}},
            {"session_list",
             {{"actions",
               {{{"touch", (dir_->path() / "listing-$folder").string()}, {"hold", (dir_->path() / "go-$folder").string()}}}}}}});
    std::thread swap([&] {
      wait_until([&] { return fs::exists(ready); });
      write_file(bin / "opencode.next", "#!/nonexistent/interpreter\n", true);
      fs::rename(bin / "opencode.next", bin / "opencode");
      write_file(go, "");
    });
    Json reply = client_->call_result("delete_workspace_sessions",
                                      {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_y"}}});
    swap.join();
    const Json& r = reply["results"][0];
    EXPECT_EQ(r["code"], c.code) << reply.dump();
    EXPECT_FALSE(fs::exists(storage / "ses_y.json"));
    if (!c.file) {
      EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to execute opencode session delete: ", 0), 0u)
          << reply.dump();
    }
  }
}

// A short command-line limit, met only by the runs that hang: the `opencode`
// first on PATH here is a shell script that answers at once (a Python start
// on a busy machine could itself pass the limit) or hangs for good. It records
// its runs as the scripted fake does, prints the file `sessions` (the JSON
// list the catalog asks for) in the main folder only, and reads what to do from marker files: "list-hangs",
// "list-fails", "hang-delete-<id>".
class CatalogOpenCodeHangE2e : public CatalogOpenCodeE2e {
 protected:
  std::string cli_limit_ms() const override { return "1500"; }

  void configure(DaemonConfig& config) override {
    CatalogOpenCodeE2e::configure(config);
    const fs::path bin = dir_->path() / "bin";
    const std::string d = dir_->path().string();
    write_file(bin / "opencode",
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 1.19.5; exit 0; }\n"
               "here=$(pwd -P)\n"
               "args=''; for a in \"$@\"; do args=\"$args${args:+,}\\\"$a\\\"\"; done\n"
               "printf '{\"argv\":[%s],\"cwd\":\"%s\"}\\n' \"$args\" \"$here\" >> '" + record_.string() + "'\n"
               "cd '" + d + "'\n"
               "case \"$1 $2\" in\n"
               "  'session list')\n"
               "    [ -e list-hangs ] && exec sleep 100000\n"
               "    [ -e list-fails ] && { echo 'Error: database is locked' >&2; exit 1; }\n"
               "    [ \"$here\" = '" + fs::canonical(ws_).string() + "' ] && [ -e sessions ] && "
               "cat sessions ;;\n"
               "  'session delete') [ -e \"hang-delete-$3\" ] && exec sleep 100000 ;;\n"
               "esac\n"
               "exit 0\n",
               true);
    config.path_prefix.insert(config.path_prefix.begin(), bin);
  }

  void mark(const std::string& name, const std::string& content = "") const { write_file(dir_->path() / name, content); }
};

TEST_F(CatalogOpenCodeHangE2e, HungOrFailingCommandLineDegradesTheSource) {
  cle_codex(codex_, "d1", ws_.string(), 1, "codex one");
  mark("sessions", R"([{"id": "ses_a", "title": "one", "updated": 1746086400000}])");
  for (const char* how : {"list-hangs", "list-fails"}) {
    SCOPED_TRACE(how);
    fs::remove(record_);
    mark(how);
    Json page = list({{"workspaceId", "w1"}, {"query", {{"status", "all"}}}});
    fs::remove(dir_->path() / how);
    // The other sources are listed as usual.
    EXPECT_EQ(ids(page), (std::vector<std::string>{"d1"})) << page.dump();
    const Json* status = status_of(page, "opencode");
    ASSERT_NE(status, nullptr) << page["sourceStatuses"].dump();
    EXPECT_EQ((*status)["completeness"], "degraded");
    EXPECT_EQ((*status)["reason"], "opencode-history-unavailable");
    // Each workspace of the scope is still asked.
    EXPECT_EQ(deletes("list").size(), 2u);
  }
}

TEST_F(CatalogOpenCodeHangE2e, HungDeleteIsReportedFailedAndKeepsTheSession) {
  mark("sessions", R"([{"id": "ses_a", "title": "one", "updated": 1746086400000},
                     {"id": "ses_b", "title": "two", "updated": 1746086400000}])");
  mark("hang-delete-ses_a");
  write_metadata("w1", {{"folderIdBySessionId", {{"opencode:ses_a", "f1"}}}});
  Json reply = client_->call_result("delete_workspace_sessions",
                                    {{"workspaceId", "w1"}, {"sessionIds", {"opencode:ses_a", "opencode:ses_b"}}});
  const Json& r = reply["results"];
  ASSERT_EQ(r.size(), 2u) << reply.dump();
  EXPECT_EQ(r[0]["code"], "DELETE_FAILED") << reply.dump();
  EXPECT_EQ(r[0]["error"], "Failed to execute opencode session delete: timed out after 1s");
  EXPECT_EQ(r[1]["code"], "DELETED");
  std::string md = read_file(daemon_->data_dir() / "session-management/workspaces/w1.json");
  EXPECT_NE(md.find("ses_a"), std::string::npos) << md;
  // Both deletes ran, each in the session's folder.
  auto runs = deletes();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& [argv, cwd] : runs) EXPECT_EQ(fs::path(cwd), fs::canonical(ws_)) << argv.back();
}

// Leftover temporary files of the catalog's and the titles' writers, and a
// workspace whose id cannot name a file.
class CatalogStoreStartE2e : public CatalogListE2e {
 protected:
  static constexpr const char* kUuid = "0123abcd-0123-4567-89ab-0123456789ab";
  void configure(DaemonConfig& config) override {
    Json list = Json::parse(config.data_files["workspaces.json"]);
    list.push_back({{"id", "../../../escape"}, {"name", "bad"}, {"path", ws_.string()}, {"settings", Json::object()}});
    config.data_files["workspaces.json"] = list.dump();
    config.data_files[std::string("session-management/workspaces/.w1.json.") + kUuid + ".tmp"] = "{\"half";
    config.data_files["session-management/workspaces/notes.tmp"] = "mine";
    config.home_files[std::string(".velto/client/.thread_titles.json.") + kUuid + ".tmp"] = "{\"half";
  }
};

TEST_F(CatalogStoreStartE2e, LeftoversAreSweptAndRequestsAreCheckedInOrder) {
  const fs::path catalog = daemon_->data_dir() / "session-management/workspaces";
  EXPECT_FALSE(fs::exists(catalog / (std::string(".w1.json.") + kUuid + ".tmp")));
  EXPECT_FALSE(fs::exists(daemon_->home() / ".velto/client" / (std::string(".thread_titles.json.") + kUuid + ".tmp")));
  EXPECT_EQ(read_file(catalog / "notes.tmp"), "mine") << "only the writers' own pattern is swept";

  struct Case {
    const char* method;
    Json params;
    std::string error;
  };
  const std::string query = "invalid `query`: ";
  const std::vector<Case> cases = {
      {"list_workspace_sessions", {{"workspaceId", " "}, {"query", "archived"}},
       query + "invalid type: string \"archived\", expected struct WorkspaceSessionCatalogQuery"},
      {"list_workspace_sessions", {{"workspaceId", "nope"}, {"query", {{"keyword", 5}}}},
       query + "invalid type: integer `5`, expected a string"},
      {"get_workspace_session_projection_summary", {{"workspaceId", ""}, {"query", {1, 2, 3, 4, 5, 6}}},
       query + "invalid type: integer `1`, expected a string"},
      {"list_project_related_sessions", {{"workspaceId", ""}, {"query", {"a", "b", "c", "d", "e", "f"}}},
       query + "invalid length 6, expected fewer elements in array"},
      {"list_workspace_sessions", {{"query", "archived"}}, "missing or invalid `workspaceId`"},
      {"list_workspace_sessions", {{"workspaceId", " "}}, "workspace_id is required"},
      {"delete_workspace_sessions", {{"workspaceId", "nope"}, {"sessionIds", Json::array()}}, "workspace not found"},
      {"list_workspace_sessions", {{"workspaceId", "../../../escape"}}, "invalid workspace id"},
      {"create_workspace_session_folder", {{"workspaceId", "../../../escape"}, {"name", "f"}}, "invalid workspace id"},
      {"archive_workspace_sessions", {{"workspaceId", "../../../escape"}, {"sessionIds", {"x"}}},
       "invalid workspace id"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->call_error(c.method, c.params), c.error) << c.method << c.params;
  // The workspace with the bad id wrote nothing anywhere; the others still list.
  EXPECT_FALSE(fs::exists(daemon_->data_dir().parent_path() / "escape.json"));
  EXPECT_TRUE(list({{"workspaceId", "w1"}}).contains("data"));
}

TEST_F(CatalogListE2e, OpenCodeSwitchedOffCountsNoSessions) {
  Json page = list({{"workspaceId", "w1"}, {"query", {{"status", "all"}}}});
  int statuses = 0;
  for (const auto& s : page["sourceStatuses"])
    if (s["engine"] == "opencode") {
      ++statuses;
      EXPECT_EQ(s["completeness"], "authoritative_empty") << s.dump();
      EXPECT_EQ(s["scannedCandidates"], 0) << s.dump();
    }
  EXPECT_EQ(statuses, 1) << page["sourceStatuses"].dump();
  EXPECT_EQ(page.value("partialSource", "").find("opencode"), std::string::npos) << page.dump();
}

// A thread with two rollouts, one in "sessions" and one in "archived_sessions"
// (an older archived copy beside the live one, or an older live copy beside
// the archived one): the global list has the thread once, as the newer one
// is, active or archived.
TEST_F(CatalogListE2e, OfTwoRolloutsOfOneThreadTheGlobalListTakesTheNewer) {
  struct Case {
    std::string id;
    int live_minute, archived_minute;
    bool archived;  // how the thread is listed
  };
  const std::vector<Case> cases = {{"t-live-newer", 40, 10, false}, {"t-archived-newer", 10, 40, true}};
  for (const auto& c : cases) {
    cle_codex(codex_, c.id, ws_.string(), c.live_minute, "live copy");
    const fs::path live = codex_ / "sessions/2025/05/01" / ("rollout-2025-05-01T10-00-00-" + c.id + ".jsonl");
    std::ifstream in(live, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The same thread at another time: the copy's lines are those of its own minute.
    for (size_t at = 0; (at = text.find(cle_ts(c.live_minute), at)) != std::string::npos;)
      text.replace(at, cle_ts(c.live_minute).size(), cle_ts(c.archived_minute));
    write_file(codex_ / "archived_sessions" / live.filename(), text);
  }
  auto listed = [&](const std::string& status) {
    std::map<std::string, int> out;
    for (const auto& id : ids(client_->call_result("list_global_codex_sessions", {{"query", {{"status", status}}}})))
      ++out[id];
    return out;
  };
  const auto active = listed("active"), archived = listed("archived"), all = listed("all");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(all.count(c.id) ? all.at(c.id) : 0, 1);
    EXPECT_EQ(active.count(c.id), c.archived ? 0u : 1u);
    EXPECT_EQ(archived.count(c.id), c.archived ? 1u : 0u);
  }
}

// A listing's Claude diagnostics (each transcript outside the workspace's
// scope gets one) are written into the reply apart from the rest of it: every
// listing and the summary carry them whole, as compact text in key order.
TEST_F(CatalogListE2e, ClaudeDiagnosticsAreWrittenWholeIntoEachReply) {
  claude("mine", 10);
  const std::string elsewhere = (dir_->path() / "elsewhere").string();
  for (int i = 0; i < 3; ++i) cle_claude(projects_, "far" + std::to_string(i), elsewhere, 20 + i, "far question");
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 1}}},
      {"list_workspace_sessions", {{"workspaceId", "w1"}}},
      {"get_workspace_session_projection_summary", {{"workspaceId", "w1"}}},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method + " " + params.dump());
    auto raw = client_->call_raw(method, params);
    ASSERT_TRUE(raw);
    const Json reply = Json::parse(*raw);
    ASSERT_TRUE(reply.contains("result") && reply["result"].contains("sourceStatuses")) << *raw;
    const Json* claude_status = nullptr;
    for (const auto& s : reply["result"]["sourceStatuses"])
      if (s["engine"] == "claude") claude_status = &s;
    ASSERT_NE(claude_status, nullptr) << *raw;
    const Json& diagnostics = (*claude_status)["diagnostics"];
    ASSERT_TRUE(diagnostics.is_array()) << *raw;
    std::set<std::string> far;
    for (const auto& d : diagnostics) {
      EXPECT_EQ(d["engine"], "claude");
      EXPECT_EQ(d["code"], d["reason"]);
      if (d["cwd"] == elsewhere) far.insert(d["sessionId"].get<std::string>());
    }
    EXPECT_EQ(far, (std::set<std::string>{"claude:far0", "claude:far1", "claude:far2"})) << *raw;
    EXPECT_NE(raw->find("\"diagnostics\":" + diagnostics.dump() + ","), std::string::npos) << *raw;
  }
}

// The managed Codex provider homes are an input of a workspace's listing of
// their own: when their folder becomes unreadable, or readable again, while
// no rollout changes, the next listing says so in its source statuses.
TEST_F(CatalogListE2e, AChangeOfTheProviderHomesFolderAloneIsSeenByTheNextListing) {
  codex("c1", 5);
  // No provider home in it: the folder's state is the only change, the
  // session files found are the same.
  const fs::path homes = daemon_->home() / ".velto" / "codex-provider-homes";
  fs::create_directories(homes);
  struct Replacement {
    const char* name;
    std::function<void()> make;  // puts something unreadable as a folder in its place
  };
  const std::vector<Replacement> replacements{
      {"a file", [&] { write_file(homes, "not a folder"); }},
      {"a link to itself", [&] { fs::create_symlink(homes, homes); }},
  };
  // The provider homes' status of each call that reports source statuses.
  const auto statuses = [&] {
    std::vector<Json> out;
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"list_workspace_sessions", {{"workspaceId", "w1"}}},
             {"get_workspace_session_projection_summary", {{"workspaceId", "w1"}}}}) {
      Json reply = client_->call_result(method, params);
      Json found;
      for (const auto& s : reply["sourceStatuses"])
        if (s["engine"] == "codex" && s.value("sourceKind", "") == "provider-home") found = s;
      EXPECT_TRUE(found.is_object()) << method << ": " << reply.dump();
      out.push_back(found);
    }
    return out;
  };
  const auto degraded = [](const Json& s) {
    return s.value("completeness", "") == "degraded" && s.value("reason", "") == "codex-provider-home-source-degraded";
  };
  for (const auto& s : statuses()) EXPECT_FALSE(degraded(s)) << s.dump();
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.name);
    fs::remove_all(homes);
    r.make();
    for (const auto& s : statuses()) EXPECT_TRUE(degraded(s)) << s.dump();
    fs::remove(homes);
    fs::create_directories(homes);
    for (const auto& s : statuses()) EXPECT_FALSE(degraded(s)) << s.dump();
  }
  EXPECT_EQ(ids(list({{"workspaceId", "w1"}})), std::vector<std::string>{"c1"});
}
