// The session catalog's store methods end to end over a data directory:
// folders, batch assignment, archive and unarchive of Claude sessions found
// on disk, thread titles (set, renamed, generated through the scripted fake
// Codex app-server), automatic-session marks recorded by a turn, and twenty
// clients changing one workspace's folders and titles at once.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Goes into settings.json as `claudeBin`, so the Claude turns of these tests run this script from
// the source tree instead of an installed command line.
const std::string kCatFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

// Gives the name of the folder below ".claude/projects" that holds the transcripts of `path`.
// Every byte that is no ASCII letter or digit becomes one dash: "/tmp/my_ws" turns into
// "-tmp-my-ws", and a character of two UTF-8 bytes into two dashes.
std::string cat_encode(const std::string& path) {
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values; the 0x80
  // test keeps the result ASCII in every locale.
  for (unsigned char c : path) out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  return out;
}

// A Claude transcript with one user message, recorded in `cwd`.
std::string cat_transcript(const std::string& id, const std::string& cwd, const std::string& text) {
  Json line = {{"type", "user"},
               {"uuid", id + "-u1"},
               {"timestamp", "2024-05-01T10:00:00Z"},
               {"cwd", cwd},
               {"sessionId", id},
               {"message", {{"role", "user"}, {"content", text}}}};
  return line.dump() + "\n";
}

// One daemon with workspace "w1" (a folder with two Claude sessions on disk).
struct CatalogRig {
  // Member order matters. `ws` is initialised from `dir`, so `dir` must come first, and since
  // members are destroyed in reverse, the client goes before the daemon and the daemon before the
  // folder it works in.
  TempDir dir{"velto-catalog"};
  fs::path ws = dir.path() / "ws";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  // `env` and `path_prefix` reach the daemon unchanged; the Codex test uses them to put its
  // scripted programs in place. Workspace "w1" and the Claude path are in the data directory
  // before the start, the two transcripts are written after it.
  explicit CatalogRig(std::map<std::string, std::string> env = {}, std::vector<fs::path> path_prefix = {}) {
    fs::create_directories(ws);
    // fs::canonical fails on a path that does not exist, so the folder is created first. With
    // symbolic links resolved here, the workspace file, the encoded project folder and the
    // transcripts' `cwd` all carry the same string.
    ws = fs::canonical(ws);
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"claudeBin", kCatFakeClaude}}.dump();
    cfg.env = std::move(env);
    cfg.path_prefix = std::move(path_prefix);
    daemon = Daemon::start(cfg);
    // The home is asked of the running daemon, so the transcripts can only be written once it has
    // started. They must be there before the first request that names a session.
    const fs::path project = daemon->home() / ".claude" / "projects" / cat_encode(ws.string());
    write_file(project / "s1.jsonl", cat_transcript("s1", ws.string(), "first session"));
    write_file(project / "s2.jsonl", cat_transcript("s2", ws.string(), "second session"));
    client = daemon->connect_control();
  }
  // The body runs before the members are destroyed, so the daemon can still be asked for its
  // output. Nothing is printed for a test that passed.
  ~CatalogRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }
  // Each workspace has a metadata file of its own, named by its id. The thread titles, in
  // contrast, are one file for all workspaces.
  fs::path metadata_path(const std::string& id = "w1") const {
    return daemon->data_dir() / "session-management" / "workspaces" / (id + ".json");
  }
  // Reads the file anew on each call, so a test sees what is on disk at that moment and not what a
  // reply claimed.
  Json metadata(const std::string& id = "w1") const { return Json::parse(read_file(metadata_path(id))); }
  fs::path titles_path() const { return daemon->home() / ".velto" / "client" / "thread_titles.json"; }
  Json folders() { return client->call_result("list_workspace_session_folders", {{"workspaceId", "w1"}})["folders"]; }
  // Returns the new folder's id. Only a null `parent` leaves `parentId` out of the request; any
  // other value is sent as it is, so that a test can pass a number or an empty string.
  std::string create(const std::string& name, const Json& parent = nullptr) {
    Json p = {{"workspaceId", "w1"}, {"name", name}};
    if (!parent.is_null()) p["parentId"] = parent;
    return client->call_result("create_workspace_session_folder", p)["folder"]["id"].get<std::string>();
  }
};

TEST(CatalogStoreE2e, FoldersCreateRenameMoveAndDeleteWithHeir) {
  CatalogRig rig;
  auto& c = *rig.client;
  // The id is sent with blanks around it and comes back trimmed.
  EXPECT_EQ(c.call_result("list_workspace_session_folders", {{"workspaceId", " w1 "}}),
            (Json{{"folders", Json::array()}, {"workspaceId", "w1"}}));
  EXPECT_FALSE(fs::exists(rig.metadata_path())) << "listing writes nothing";

  struct ErrorCase {
    const char* method;
    Json params;
    const char* error;
  };
  // Neighbouring rows differ in one respect: an absent `workspaceId` fails before a blank one is
  // looked at, and "W1" is not "w1" because ids are case-sensitive. The reserved ids
  // "__system_auto__" and "__root__" are refused as invalid, whereas an unknown id is merely not
  // found.
  const ErrorCase errors[] = {
      {"list_workspace_session_folders", Json::object(), "missing or invalid `workspaceId`"},
      {"list_workspace_session_folders", {{"workspaceId", "  "}}, "workspace_id is required"},
      {"list_workspace_session_folders", {{"workspaceId", "W1"}}, "workspace not found"},
      {"create_workspace_session_folder", {{"workspaceId", "w1"}, {"name", "  "}}, "folder name is required"},
      {"create_workspace_session_folder", {{"workspaceId", "w1"}, {"name", std::string(121, 'n')}},
       "folder name is too long"},
      {"create_workspace_session_folder", {{"workspaceId", "w1"}, {"name", "x"}, {"parentId", "nope"}},
       "target folder not found"},
      {"rename_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", "__system_auto__"}, {"name", "x"}},
       "invalid folder_id"},
      {"delete_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", "__root__"}}, "invalid folder_id"},
      {"delete_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", "nope"}}, "folder not found"},
      {"move_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", "nope"}}, "folder not found"},
  };
  for (const auto& e : errors) EXPECT_EQ(c.call_error(e.method, e.params), e.error) << e.method << e.params.dump();

  const std::string b = rig.create("b");
  const std::string a_upper = rig.create("A", 5);  // a parent of another kind counts as absent
  const std::string a_lower = rig.create("a", "");
  // The length limit counts the trimmed name: 124 characters are sent, 120 remain and are
  // accepted, while the 121 of the error table are not.
  EXPECT_EQ(std::string(c.call_result("create_workspace_session_folder",
                                      {{"workspaceId", "w1"}, {"name", "  " + std::string(120, 'z') + "  "}})
                            ["folder"]["name"]),
            std::string(120, 'z'));
  auto listed = rig.folders();
  // Exactly the four folders made by successful calls; the refused creations above left nothing
  // behind.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["id"], a_upper);
  EXPECT_EQ(listed[1]["id"], a_lower);
  // `b` was created first but is listed after both spellings of "a", so the list is not in
  // creation order.
  EXPECT_EQ(listed[2]["id"], b);
  EXPECT_FALSE(listed[0].contains("parentId"));

  auto renamed = c.call_result("rename_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", b}, {"name", " c "}});
  EXPECT_EQ(renamed["folder"]["name"], "c");
  // Greater or equal, because a rename can fall into the same clock tick as the creation.
  EXPECT_GE(renamed["folder"]["updatedAt"].get<int64_t>(), renamed["folder"]["createdAt"].get<int64_t>());

  // a_lower > child > grand; a move of a_lower below grand is a cycle and changes nothing.
  const std::string child = rig.create("child", a_lower);
  const std::string grand = rig.create("grand", child);
  // The raw bytes are kept rather than the parsed JSON, so that even a rewrite with other contents
  // of equal meaning would be noticed after the two refused moves.
  const std::string before = read_file(rig.metadata_path());
  EXPECT_EQ(c.call_error("move_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", a_lower}, {"parentId", grand}}),
            "folder tree cannot contain cycles");
  EXPECT_EQ(c.call_error("move_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", a_lower}, {"parentId", a_lower}}),
            "folder tree cannot contain cycles");
  EXPECT_EQ(read_file(rig.metadata_path()), before);
  // The same folder may move to a parent outside its own subtree, which shows that the refusals
  // above depended on the target.
  auto moved = c.call_result("move_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", a_lower}, {"parentId", b}});
  EXPECT_EQ(moved["folder"]["parentId"], b);

  // Sessions in the doomed subtree go to the deleted folder's parent (b).
  c.call_result("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "claude:s1"}, {"folderId", grand}});
  // One session sits two levels below the folder to be deleted and the other directly in it, so
  // the check covers the whole subtree.
  c.call_result("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "claude:s2"}, {"folderId", a_lower}});
  EXPECT_EQ(c.call_result("delete_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", a_lower}}), (Json{{"ok", true}}));
  auto m = rig.metadata();
  // Requests name a session "claude:s1", but the file keys it by engine, workspace and session,
  // "claude:w1:s1". Both entries now point to `b`, the parent of the deleted folder.
  EXPECT_EQ(m["folderIdBySessionId"], (Json{{"claude:w1:s1", b}, {"claude:w1:s2", b}}));
  // Four folders plus `child` and `grand` make six; deleting `a_lower` takes its two descendants
  // along and leaves three.
  EXPECT_EQ(rig.folders().size(), 3u);
  // The top-level folder b has no heir: its sessions return to the root.
  c.call_result("delete_workspace_session_folder", {{"workspaceId", "w1"}, {"folderId", b}});
  // The root is expressed by having no entry, so the map becomes empty instead of holding a root
  // id.
  EXPECT_EQ(rig.metadata()["folderIdBySessionId"], Json::object());
  EXPECT_FALSE(fs::exists(rig.metadata_path().string() + ".lock"));
}

TEST(CatalogStoreE2e, AssignmentsSingleAndBatch) {
  CatalogRig rig;
  auto& c = *rig.client;
  const std::string f = rig.create("f");
  // The reply carries the trimmed session id, and a folder id only when one was assigned.
  EXPECT_EQ(c.call_result("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", " claude:s1 "}, {"folderId", f}}),
            (Json{{"folderId", f}, {"sessionId", "claude:s1"}}));
  // Leaving `folderId` out takes the session out of its folder, and the reply then has no
  // `folderId` either.
  EXPECT_EQ(c.call_result("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "claude:s1"}}),
            (Json{{"sessionId", "claude:s1"}}));
  EXPECT_EQ(c.call_error("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "claude:nope"}}),
            "session does not belong to target workspace");
  EXPECT_EQ(c.call_error("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "claude:s1"}, {"folderId", "gone"}}),
            "target folder not found");
  EXPECT_EQ(c.call_error("assign_workspace_session_folder", {{"workspaceId", "w1"}, {"sessionId", "../x"}}), "invalid session_id");

  // An empty list is a valid request with nothing to do, but a value that is no array is refused
  // as if it were absent.
  EXPECT_EQ(c.call_result("assign_workspace_session_folders", {{"workspaceId", "w1"}, {"sessionIds", Json::array()}}),
            (Json{{"results", Json::array()}}));
  EXPECT_EQ(c.call_error("assign_workspace_session_folders", {{"workspaceId", "w1"}, {"sessionIds", "a"}}), "missing `sessionIds`");
  // Five entries give three results. The number 7 is dropped without a result, the second
  // "claude:s1" is a duplicate, and " claude:s2" is trimmed. Results keep the order in which the
  // ids first appear.
  auto batch = c.call_result("assign_workspace_session_folders",
                             {{"workspaceId", "w1"}, {"sessionIds", {"claude:s1", 7, "claude:nope", " claude:s2", "claude:s1"}}, {"folderId", f}});
  ASSERT_EQ(batch["results"].size(), 3u);
  EXPECT_EQ(batch["results"][0], (Json{{"code", "FOLDER_ASSIGNED"}, {"metadataCleaned", true}, {"ok", true},
                                       {"ownerWorkspaceId", "w1"}, {"sessionId", "claude:s1"}, {"stableSessionKey", "claude:w1:s1"}}));
  // An unknown session fails by itself: the call still succeeds and the session after it is
  // assigned. The single-session method answers the same text as a call error.
  EXPECT_EQ(batch["results"][1], (Json{{"code", "SESSION_NOT_IN_WORKSPACE_SCOPE"}, {"error", "session does not belong to target workspace"},
                                       {"ok", false}, {"sessionId", "claude:nope"}}));
  EXPECT_EQ(batch["results"][2]["code"], "FOLDER_ASSIGNED");
  EXPECT_EQ(rig.metadata()["folderIdBySessionId"], (Json{{"claude:w1:s1", f}, {"claude:w1:s2", f}}));

  // A folder the owner lacks blocks its sessions; nothing is written.
  const std::string before = read_file(rig.metadata_path());
  // Unlike the single assignment, where an unknown folder fails the call, the batch reports it for
  // each session.
  auto missing = c.call_result("assign_workspace_session_folders", {{"workspaceId", "w1"}, {"sessionIds", {"claude:s1"}}, {"folderId", "gone"}});
  EXPECT_EQ(missing["results"][0]["code"], "FOLDER_METADATA_UNAVAILABLE");
  EXPECT_EQ(missing["results"][0]["error"], "target folder not found");
  EXPECT_EQ(read_file(rig.metadata_path()), before);
  // "__root__" is accepted as a target here and removes the entries, although it is refused as a
  // folder to rename or delete.
  auto cleared = c.call_result("assign_workspace_session_folders", {{"workspaceId", "w1"}, {"sessionIds", {"claude:s1", "claude:s2"}}, {"folderId", "__root__"}});
  EXPECT_EQ(cleared["results"][1]["code"], "FOLDER_ASSIGNED");
  EXPECT_EQ(rig.metadata()["folderIdBySessionId"], Json::object());
}

TEST(CatalogStoreE2e, ArchiveAndUnarchiveARefusedUnarchiveChangesNothing) {
  CatalogRig rig;
  auto& c = *rig.client;
  const std::string f = rig.create("f");
  c.call_result("assign_workspace_session_folders", {{"workspaceId", "w1"}, {"sessionIds", {"claude:s1", "claude:s2"}}, {"folderId", f}});

  EXPECT_EQ(c.call_error("archive_workspace_sessions", {{"workspaceId", "nope"}, {"sessionIds", {"claude:s1"}}}), "workspace not found");
  // One blank id rejects the whole archive request, so "a" beside it gets no result of its own.
  EXPECT_EQ(c.call_error("archive_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"a", " "}}}),
            "session_ids must not contain empty values");
  EXPECT_EQ(c.call_result("archive_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", Json::array()}}),
            (Json{{"results", Json::array()}}));

  // Three outcomes in one call: a session of the workspace, a shared one that cannot be archived,
  // and one with no owner. The two failures do not stop the first from being recorded.
  auto archived = c.call_result("archive_workspace_sessions",
                                {{"workspaceId", "w1"}, {"sessionIds", {"claude:s1", "shared:x", "claude:nope"}}});
  const auto& r = archived["results"];
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0]["ok"]);
  EXPECT_EQ(r[0]["stableSessionKey"], "claude:w1:s1");
  // The daemon picks the time, so the test takes it from the reply and then requires the same
  // number in the file.
  const int64_t at = r[0]["archivedAt"].get<int64_t>();
  EXPECT_GT(at, 0);
  EXPECT_EQ(r[1]["code"], "UNSUPPORTED_SHARED_SESSION");
  EXPECT_EQ(r[2]["code"], "OWNER_WORKSPACE_UNRESOLVED");
  EXPECT_EQ(r[2]["error"], "session does not belong to target workspace");
  EXPECT_EQ(rig.metadata()["archivedAtBySessionId"], (Json{{"claude:w1:s1", at}}));

  // s2 was never archived: refused, and its folder and the file stay as they were.
  const std::string before = read_file(rig.metadata_path());
  auto refused = c.call_result("unarchive_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"claude:s2"}}});
  EXPECT_EQ(refused["results"][0], (Json{{"code", "NOT_ARCHIVED"}, {"error", "Session is not archived"}, {"ok", false},
                                          {"ownerWorkspaceId", "w1"}, {"sessionId", "claude:s2"},
                                          {"stableSessionKey", "claude:w1:s2"}}));
  EXPECT_EQ(read_file(rig.metadata_path()), before);

  // A shared session is reported as unresolved here, not as unsupported as in archiving. It comes
  // first to show that a failure does not hold up the session after it.
  auto done = c.call_result("unarchive_workspace_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"shared:x", "claude:s1"}}});
  ASSERT_EQ(done["results"].size(), 2u);
  EXPECT_EQ(done["results"][0]["code"], "OWNER_WORKSPACE_UNRESOLVED");
  EXPECT_EQ(done["results"][1], (Json{{"ok", true}, {"ownerWorkspaceId", "w1"}, {"sessionId", "claude:s1"},
                                      {"stableSessionKey", "claude:w1:s1"}}));
  auto m = rig.metadata();
  EXPECT_EQ(m["archivedAtBySessionId"], Json::object());
  EXPECT_EQ(m["folderIdBySessionId"], (Json{{"claude:w1:s2", f}})) << "unarchived s1 is back at the root";
}

TEST(CatalogStoreE2e, ThreadTitlesSetListAndRename) {
  CatalogRig rig;
  auto& c = *rig.client;
  // No workspace "any" exists: the id must be present, but it does not select anything. Titles set
  // under "x" and "y" below are therefore both listed under "z".
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", "any"}}), Json::object());
  EXPECT_EQ(c.call_error("list_thread_titles", Json::object()), "missing or invalid `workspaceId`");
  // Runs of blanks, tabs and line breaks inside the title shrink to one space and the ends are
  // trimmed; the thread id is trimmed too, so it is stored as "t1".
  EXPECT_EQ(c.call_result("set_thread_title", {{"workspaceId", "x"}, {"threadId", " t1 "}, {"title", "  Fix\tthe   build \n"}}),
            "Fix the build");
  EXPECT_EQ(c.call_error("set_thread_title", {{"workspaceId", "x"}, {"threadId", "t1"}, {"title", "   "}}), "title is required");
  // Both values are blank, and the answer shows that the thread id is checked before the title.
  EXPECT_EQ(c.call_error("set_thread_title", {{"workspaceId", "x"}, {"threadId", " "}, {"title", " "}}), "threadId is required");
  c.call_result("set_thread_title", {{"workspaceId", "y"}, {"threadId", "t2"}, {"title", "Two"}});
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", "z"}}), (Json{{"t1", "Fix the build"}, {"t2", "Two"}}));
  EXPECT_EQ(Json::parse(read_file(rig.titles_path()))["version"], 1);

  EXPECT_EQ(c.call_result("rename_thread_title_key", {{"workspaceId", "x"}, {"oldThreadId", "t1"}, {"newThreadId", "t1"}}),
            (Json{{"ok", true}}));
  c.call_result("rename_thread_title_key", {{"workspaceId", "x"}, {"oldThreadId", " t1 "}, {"newThreadId", " t3 "}});
  // The target already has a title. It keeps "Two", and the title of the old key is dropped, so
  // one entry remains.
  c.call_result("rename_thread_title_key", {{"workspaceId", "x"}, {"oldThreadId", "t3"}, {"newThreadId", "t2"}});
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", "x"}}), (Json{{"t2", "Two"}}));

  // A file that does not decode is never replaced: every call answers the
  // error, the file stays as it was and nothing is put beside it.
  write_file(rig.titles_path(), R"({"version":300})");
  // The second round would succeed if the first had reset the file or moved it aside.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(c.call_error("list_thread_titles", {{"workspaceId", "x"}}), "Failed to parse thread title mappings file");
    EXPECT_EQ(c.call_error("set_thread_title", {{"workspaceId", "x"}, {"threadId", "t4"}, {"title", "Four"}}),
              "Failed to parse thread title mappings file");
    EXPECT_EQ(c.call_error("rename_thread_title_key", {{"workspaceId", "x"}, {"oldThreadId", "t2"}, {"newThreadId", "t5"}}),
              "Failed to parse thread title mappings file");
  }
  EXPECT_EQ(read_file(rig.titles_path()), R"({"version":300})");
  size_t files = 0;
  // Counts every entry of the folder, so a backup, a lock or a temporary file left beside the
  // titles would raise the number above one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(rig.titles_path().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  // The titles file still does not decode at this point, so this answer also shows that the id's
  // length is checked before the file is read.
  EXPECT_EQ(c.call_error("set_thread_title", {{"workspaceId", "x"}, {"threadId", std::string(1025, 'i')}, {"title", "T"}}),
            "threadId is too long");
}

// A Codex workspace on the fake app-server: the hidden title thread answers
// with streamed deltas; start_thread records an automatic session.
TEST(CatalogStoreE2e, GeneratedTitleThroughTheAppServerAndStartThreadMark) {
  TempDir dir{"velto-catalog-codex"};
  Json table = Json::object();
  table["log"] = (dir.path() / "received.jsonl").string();
  // One scripted step that streams a piece of the agent's message. The thread id stays a
  // placeholder, so the same step serves whichever hidden thread the turn belongs to.
  auto delta = [](const std::string& text) {
    return Json{{"send", {{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "$threadId"}, {"delta", text}}}}}};
  };
  // Replies to a method are used up in order, so the calls below must keep theirs: a generated
  // title takes "hidden-1", start_thread "t-user", and two more titles "hidden-2" and "hidden-3".
  // Only the titles start turns, hence three turn replies: one completes, one ends in an error,
  // one never ends. The thread id comes in two shapes, as `thread.id` and as `threadId`, and both
  // must be understood.
  table["replies"] = {
      {"thread/start", Json::array({Json{{"result", {{"thread", {{"id", "hidden-1"}}}}}},
                                    Json{{"result", {{"thread", {{"id", "t-user"}}}}}},
                                    Json{{"result", {{"threadId", "hidden-2"}}}},
                                    Json{{"result", {{"threadId", "hidden-3"}}}}})},
      {"turn/start",
       Json::array(
           {Json{{"result", {{"turn", {{"id", "u1"}}}}},
                 {"then", Json::array({delta("\"Fix "), delta("the build\"\nsecond line"),
                                       Json{{"send", {{"method", "turn/completed"}, {"params", {{"threadId", "$threadId"}}}}}}})}},
            Json{{"result", {{"turn", {{"id", "u2"}}}}},
                 {"then", Json::array({delta("partial"),
                                       Json{{"send", {{"method", "turn/error"}, {"params", {{"threadId", "$threadId"}, {"error", "quota"}}}}}}})}},
            Json{{"result", {{"turn", {{"id", "u3"}}}}}, {"then", Json::array({delta("never completed")})}}})},
      {"thread/archive", {{"result", Json::object()}}},
  };
  write_file(dir.path() / "table.json", table.dump());
  // Comes before any installed npm on PATH and answers with a folder that does not exist, so
  // nothing on the machine is found through npm's prefix.
  dir.write("bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
  // The limit for a title is cut to two seconds because the last generation below waits until it
  // runs out.
  CatalogRig rig({{"FAKE_CODEX_SCRIPT", (dir.path() / "table.json").string()},
                  {"VELTO_TITLE_GENERATION_TIMEOUT_MS", "2000"}},
                 {dir.path() / "bin", velto::e2e::fakes_dir()});
  auto& c = *rig.client;
  fs::create_directories(dir.path() / "cws");
  const std::string cws = fs::canonical(dir.path() / "cws").string();
  // Adding the workspace also connects it to the app-server. "w1" was only read from the file,
  // which is why a title for it is refused below.
  const std::string ws = c.call_result("add_workspace", {{"path", cws}}, 60s)["id"].get<std::string>();

  EXPECT_EQ(c.call_error("generate_thread_title", {{"workspaceId", ws}, {"threadId", "t9"}, {"userMessage", "  "}}),
            "Message is required to generate title");
  EXPECT_EQ(c.call_error("generate_thread_title", {{"workspaceId", "w1"}, {"threadId", "t9"}, {"userMessage", "m"}}),
            "workspace not connected");
  // The two deltas join to `"Fix the build"`, a line break and `second line`. Only the first line
  // counts and its quotes are removed, which leaves the title.
  EXPECT_EQ(c.call_result("generate_thread_title",
                          {{"workspaceId", ws}, {"threadId", "t9"}, {"userMessage", "  please fix  "}, {"preferredLanguage", " ZH-Hans "}},
                          60s),
            "Fix the build");
  // The title is stored under the thread it was asked for, not under the hidden thread that
  // produced it.
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", ws}}), (Json{{"t9", "Fix the build"}}));

  std::vector<Json> sent;
  std::ifstream in(dir.path() / "received.jsonl");
  // Parsing without exceptions turns a malformed line into a discarded value, which is no object
  // and is passed over by the search below.
  for (std::string line; std::getline(in, line);) sent.push_back(Json::parse(line, nullptr, false));
  // Returns the first logged request of a method, or null if there is none. Requiring an "id"
  // leaves out notifications, which have none in JSON-RPC.
  auto find = [&](const std::string& method) {
    for (const auto& j : sent)
      if (j.is_object() && j.value("method", "") == method && j.contains("id")) return j;
    return Json();
  };
  EXPECT_EQ(find("thread/start")["params"], (Json{{"approvalPolicy", "never"}, {"cwd", cws}}));
  const Json turn = find("turn/start")["params"];
  EXPECT_EQ(turn["sandboxPolicy"], (Json{{"type", "readOnly"}}));
  const std::string text = turn["input"][0]["text"];
  EXPECT_NE(text.find("Output language: Simplified Chinese.\n\nFirst user message:\nplease fix"), std::string::npos) << text;
  // "please fix" has ten characters, so the prompt must end with the trimmed message and nothing
  // may follow it.
  EXPECT_EQ(text.substr(text.size() - 10), "please fix");
  EXPECT_EQ(find("thread/archive")["params"], (Json{{"threadId", "hidden-1"}}));

  // start_thread: a malformed mark is refused; a valid one is recorded.
  EXPECT_NE(c.call_error("start_thread", {{"workspaceId", ws}, {"autoSession", "x"}}).find("invalid type"), std::string::npos);
  Json mark = {{"sessionPurpose", "title"}, {"visibility", "system-auto"}, {"ownerFeature", "gen"}, {"createdBy", "system"}};
  // "t-user" is the second scripted reply to thread/start. Getting it here shows that the call
  // with the malformed mark never reached the app-server.
  EXPECT_EQ(c.call_result("start_thread", {{"workspaceId", ws}, {"autoSession", mark}})["result"]["thread"]["id"], "t-user");
  auto marks = rig.metadata(ws)["autoSessionBySessionId"];
  // The same mark is stored under several spellings of the session: with the engine, bare, and
  // with engine and workspace.
  EXPECT_EQ(marks["codex:t-user"], mark);
  EXPECT_EQ(marks["t-user"], mark);
  EXPECT_EQ(marks["codex:" + ws + ":codex:t-user"], mark);
  // The workspace has no folder of its own; the recorded mark alone makes the system folder appear
  // in the list.
  auto listed = c.call_result("list_workspace_session_folders", {{"workspaceId", ws}})["folders"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "__system_auto__");

  // A turn error of the hidden thread is the answer; the thread is archived and no title changes.
  EXPECT_EQ(c.call_error("generate_thread_title", {{"workspaceId", ws}, {"threadId", "t9"}, {"userMessage", "again"}}, 60s),
            "quota");
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", ws}}), (Json{{"t9", "Fix the build"}}));
  // Opens the log again on every call, because it has grown since `sent` was filled.
  auto archives_of = [&](const std::string& id) {
    size_t n = 0;
    std::ifstream log(dir.path() / "received.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "thread/archive" && j["params"]["threadId"] == id) ++n;
    }
    return n;
  };
  EXPECT_EQ(archives_of("hidden-2"), 1u);

  // A hidden turn that never completes: the limit ends the wait (set to 2 s here).
  EXPECT_EQ(c.call_error("generate_thread_title", {{"workspaceId", ws}, {"threadId", "t9"}, {"userMessage", "slow"}}, 60s),
            "Timeout waiting for thread title generation");
  EXPECT_EQ(c.call_result("list_thread_titles", {{"workspaceId", ws}}), (Json{{"t9", "Fix the build"}}));
  // The hidden thread is archived after a timeout as well, so no outcome of a generation leaves it
  // open.
  EXPECT_EQ(archives_of("hidden-3"), 1u);
}

TEST(CatalogStoreE2e, AutoSessionRecordedByAClaudeTurnAndRefusedWhenMalformed) {
  CatalogRig rig;
  auto& c = *rig.client;
  Json mark = {{"sessionPurpose", " review "}, {"visibility", "hidden"}, {"ownerFeature", "bot"}, {"autoArchive", false},
               {"createdBy", "user"}};
  Json base = {{"workspaceId", "w1"}, {"text", "hi"}, {"engine", "claude"},
               {"sessionId", "11111111-2222-4333-8444-555555555555"}};
  Json bad = base;
  // `visibility` is left out. A mark of the wrong shape fails the call, whereas a well-formed mark
  // with an unacceptable value, further down, does not.
  bad["autoSession"] = {{"sessionPurpose", "x"}, {"ownerFeature", "y"}, {"createdBy", "system"}};
  EXPECT_EQ(c.call_error("engine_send_message_sync", bad, 120s), "missing field `visibility`");
  // Lacks the text and still has the malformed mark, so the error shows that the text is checked
  // first.
  Json no_text = bad;
  no_text.erase("text");
  EXPECT_EQ(c.call_error("engine_send_message_sync", no_text), "missing or invalid `text`");
  EXPECT_FALSE(fs::exists(rig.metadata_path()));

  Json good = base;
  good["autoSession"] = mark;
  auto reply = c.call_result("engine_send_message_sync", good, 120s);
  EXPECT_EQ(reply["sessionId"], base["sessionId"]);
  auto marks = rig.metadata()["autoSessionBySessionId"];
  // The stored mark equals the one sent except for the trimmed purpose; `autoArchive` is kept
  // although it is false.
  Json stored = mark;
  stored["sessionPurpose"] = "review";
  const std::string id = base["sessionId"];
  EXPECT_EQ(marks["claude:w1:" + id], stored);
  EXPECT_EQ(marks["claude:" + id], stored);
  // Exactly two keys for a Claude session. The bare id is not among them, unlike for the Codex
  // thread above.
  EXPECT_EQ(marks.size(), 2u);

  // An invalid mark never fails the turn; it is just not recorded.
  Json invalid = base;
  // A different session id, so that a mark recorded by mistake would add entries instead of
  // overwriting the existing two.
  invalid["sessionId"] = "21111111-2222-4333-8444-555555555555";
  invalid["autoSession"] = mark;
  invalid["autoSession"]["ownerFeature"] = "a/b";
  EXPECT_EQ(c.call_result("engine_send_message_sync", invalid, 120s)["sessionId"], invalid["sessionId"]);
  EXPECT_EQ(rig.metadata()["autoSessionBySessionId"].size(), 2u);
}

// Twenty clients at once, each creating a folder, moving one session into
// it... and setting its own title: every change is in the final files.
TEST(CatalogStoreE2e, TwentyClientsChangeOneWorkspaceAtOnce) {
  CatalogRig rig;
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<Client>> clients;
  // A connection for each thread, so that the requests really overlap in the daemon instead of
  // queueing on one client.
  for (int i = 0; i < kClients; ++i) clients.push_back(rig.daemon->connect_control());
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::string> folder_ids(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays valid, since all threads are joined before the function leaves.
    threads.emplace_back([&, i] {
      try {
        auto& c = *clients[i];
        const std::string n = std::to_string(i);
        folder_ids[i] = c.call_result("create_workspace_session_folder", {{"workspaceId", "w1"}, {"name", "folder " + n}}, 120s)
                            ["folder"]["id"].get<std::string>();
        c.call_result("rename_workspace_session_folder",
                      {{"workspaceId", "w1"}, {"folderId", folder_ids[i]}, {"name", "renamed " + n}}, 120s);
        c.call_result("set_thread_title", {{"workspaceId", "w1"}, {"threadId", "thread-" + n}, {"title", "title " + n}}, 120s);
        c.call_result("set_thread_title", {{"workspaceId", "w1"}, {"threadId", "old-" + n}, {"title", "moved " + n}}, 120s);
        c.call_result("rename_thread_title_key",
                      {{"workspaceId", "w1"}, {"oldThreadId", "old-" + n}, {"newThreadId", "new-" + n}}, 120s);
      } catch (const std::exception& e) {
        // An exception that escaped the thread would end the whole test program; kept as text, it
        // is reported after the join with the client's number.
        failures[i] = e.what();
      }
    });
  }
  // The files and both vectors may only be read once every thread has finished.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;

  std::map<std::string, std::string> names;
  const Json metadata = rig.metadata();
  for (const auto& f : metadata["folders"]) names[f["id"].get<std::string>()] = f["name"].get<std::string>();
  // Twenty creations and twenty renames must leave twenty folders. An update lost between reading
  // and writing the file would show as a smaller number or an old name.
  ASSERT_EQ(names.size(), static_cast<size_t>(kClients)) << metadata.dump();
  Json titles = Json::parse(read_file(rig.titles_path()))["titles"];
  // Each client leaves two titles, "thread-N" and "new-N", so forty in all; an "old-N" key that
  // survived its rename would raise the count.
  EXPECT_EQ(titles.size(), static_cast<size_t>(2 * kClients));
  for (int i = 0; i < kClients; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(names[folder_ids[i]], "renamed " + n);
    EXPECT_EQ(titles["thread-" + n], "title " + n);
    EXPECT_EQ(titles["new-" + n], "moved " + n);
  }
  // After the rush only the metadata files themselves may remain; a lock or temporary file would
  // show by its extension.
  for (const auto& e : fs::directory_iterator(rig.metadata_path().parent_path()))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

}  // namespace
