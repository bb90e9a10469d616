/*
 * Checks how the session catalog keeps folders, folder assignments, archive times and
 * automatic-session marks in a JSON metadata file per workspace. Store tests work in a fresh
 * temporary directory: they seed metadata, run an operation, then load the file again to judge
 * what was written. Refusals are judged on the raw bytes of the file, because an equal decoded
 * value could hide a needless rewrite. Checks on ids, names, owner resolution and effective
 * folders run on values built in memory. The race test adds snapshots, whose moment of
 * construction relative to a delete decides whether a later write is accepted.
 */
#include "catalog/session_keys.hpp"
#include "catalog/session_store.hpp"
#include "storage/file_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::catalog {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so two reads compare byte for byte. A file that cannot
// be opened yields an empty string, not an error.
std::string ss_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A data directory with its workspaces.json path and metadata helpers.
struct StoreDir {
  // Members are initialised in declaration order, so dir has to stay above workspaces, whose path
  // is built from it.
  testing::TempDir dir{"velto-catalog-store"};
  fs::path workspaces = dir.path() / "workspaces.json";
  fs::path file(std::string_view ws = "w1") const { return *catalog_metadata_path(workspaces, ws); }
  // Goes back to the disk, so a test sees what was really written. With no file yet it returns
  // empty metadata.
  WorkspaceSessionCatalogMetadata load(std::string_view ws = "w1") const {
    return *load_catalog_metadata_for_workspace(workspaces, ws);
  }
  // Writes m as the whole metadata, so a test that wants to keep its folders loads first and
  // changes that copy. A failed ASSERT_TRUE leaves this function, not the calling test.
  void save(const WorkspaceSessionCatalogMetadata& m, std::string_view ws = "w1") const {
    ASSERT_TRUE(write_catalog_metadata(file(ws), m));
  }
  WorkspaceSessionFolder create(const std::string& name, std::optional<std::string> parent = std::nullopt) const {
    auto f = create_session_folder_in_store(workspaces, "w1", name, parent);
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f ? *f : WorkspaceSessionFolder{};
  }
};

// key becomes session_id, the id that results report back; stable is the key the store writes
// marks under; keys lists the names under which older entries of the session are looked for.
SessionOwnerResolution ss_owner(const std::string& key, const std::string& stable, std::vector<std::string> keys,
                                std::string engine = "claude") {
  SessionOwnerResolution o;
  o.session_id = key;
  o.stable_session_key = stable;
  o.session_keys = std::move(keys);
  o.owner_workspace_id = "w1";
  o.engine = std::move(engine);
  o.exists_on_disk = true;
  return o;
}

TEST(SessionStoreChecks, FolderIdsNamesAndSessionIds) {
  struct IdCase {
    std::optional<std::string> in;
    std::optional<std::string> folder;  // parse_optional_folder_id's folder
    const char* error;                  // nullptr: accepted
  };
  // Missing, blank and __root__ inputs are accepted and mean no folder. For example " __root__ "
  // is trimmed, matches the root id and gives nullopt, while the reserved __system_auto__ id is
  // refused just like a path.
  const IdCase ids[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {" __root__ ", std::nullopt, nullptr},
      {" f1 ", "f1", nullptr},
      {"__system_auto__", std::nullopt, "invalid folder_id"},
      {".", std::nullopt, "invalid folder_id"},
      {"/", std::nullopt, "invalid folder_id"},
      {"a/b", std::nullopt, "invalid folder_id"},
      {"a\\b", std::nullopt, "invalid folder_id"},
      {"a..b", std::nullopt, "invalid folder_id"},
  };
  for (const auto& c : ids) {
    auto r = parse_optional_folder_id(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in.value_or("<none>");
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in.value_or("<none>");
      EXPECT_EQ(*r, c.folder);
    }
  }
  // The strict form has no notion of the root: the blank and __root__ inputs that
  // parse_optional_folder_id turns into no folder are errors here.
  EXPECT_EQ(validate_folder_id("  ").error(), "folder_id is required");
  EXPECT_EQ(validate_folder_id("__root__").error(), "invalid folder_id");

  EXPECT_EQ(*validate_folder_name("  x  "), "x");
  EXPECT_EQ(validate_folder_name(" \t").error(), "folder name is required");
  EXPECT_TRUE(validate_folder_name(std::string(120, 'a')));
  EXPECT_EQ(validate_folder_name(std::string(121, 'a')).error(), "folder name is too long");
  // The 120 limit counts bytes, not characters. Forty copies of this three-byte character make 40
  // * 3 = 120 and pass; one more makes 123 and is refused at just 41 characters.
  std::string han;
  for (int i = 0; i < 40; ++i) han += "\xE6\xBC\xA2";  // 120 bytes
  EXPECT_TRUE(validate_folder_name(han));
  EXPECT_EQ(validate_folder_name(han + "\xE6\xBC\xA2").error(), "folder name is too long");

  // Duplicates are found after trimming, so " a " and "a" collapse into one entry and first
  // appearance sets the order. One bad id refuses the whole list.
  EXPECT_EQ(*validate_session_ids({" a ", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(validate_session_ids({"a", " "}).error(), "session_ids must not contain empty values");
  EXPECT_EQ(validate_session_ids({"../x"}).error(), "invalid session_id");
  EXPECT_EQ(validate_session_ids({"a\\b"}).error(), "invalid session_id");
  EXPECT_TRUE(validate_session_ids({})->empty());
  EXPECT_EQ(require_workspace_id(" ").error(), "workspace_id is required");

  AutoSessionMetadata m{" review ", AutoSessionVisibility::Hidden, " feat ", std::nullopt, AutoSessionCreatedBy::System};
  auto checked = validate_auto_session_metadata(m);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->session_purpose, "review");
  EXPECT_EQ(checked->owner_feature, "feat");
  m.session_purpose = "..";
  EXPECT_EQ(validate_auto_session_metadata(m).error(), "invalid sessionPurpose");
  m.session_purpose = "x";
  m.owner_feature = " ";
  EXPECT_EQ(validate_auto_session_metadata(m).error(), "ownerFeature is required");
}

TEST(SessionStoreChecks, PrefixedIdsAndFolderFilters) {
  // The prefix counts as present when its colon follows. "claude:abc" is left alone, but
  // "claudeabc" merely starts with the engine name and becomes "claude:claudeabc".
  EXPECT_EQ(engine_prefixed_session_id("claude", "abc"), "claude:abc");
  EXPECT_EQ(engine_prefixed_session_id("claude", "claude:abc"), "claude:abc");
  EXPECT_EQ(engine_prefixed_session_id("claude", "claudeabc"), "claude:claudeabc");
  // nullopt here means no filtering, which is not the same as the root: a __root__ filter selects
  // the sessions that have no effective folder.
  EXPECT_EQ(folder_filter_id(std::string(" __all__ ")), std::nullopt);
  EXPECT_EQ(folder_filter_id(std::string("  ")), std::nullopt);
  EXPECT_EQ(folder_filter_id(std::string(" f ")), "f");
}

TEST(SessionFolders, CreateSortsRenameAndMoveRefusingCycles) {
  StoreDir d;
  EXPECT_TRUE(d.load().folders.empty());
  EXPECT_FALSE(fs::exists(d.file())) << "reading creates nothing";
  auto beta = d.create("Beta");
  auto alpha = d.create("Alpha");
  auto alpha2 = d.create("alpha");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : d.load().folders) out.push_back(f.name);
    return out;
  };
  // Sorting ignores case: plain byte order would give Alpha, Beta, alpha, since capitals come
  // before small letters. The folders were created as Beta, Alpha, alpha, so this is not insertion
  // order either.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha", "Beta"}));
  EXPECT_EQ(create_session_folder_in_store(d.workspaces, "w1", "x", std::string("nope")).error(),
            "target folder not found");

  auto child = d.create("child", alpha.id);
  auto grandchild = d.create("grand", child.id);
  const std::string before = ss_read(d.file());
  // The targets are the folder itself, its child and its grandchild, so the cycle check has to
  // walk up the target's parent chain; comparing just the direct parent would miss the last one.
  for (const auto& target : {alpha.id, child.id, grandchild.id}) {
    auto r = move_session_folder_in_store(d.workspaces, "w1", alpha.id, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "folder tree cannot contain cycles");
  }
  EXPECT_EQ(move_session_folder_in_store(d.workspaces, "w1", "nope", std::nullopt).error(), "folder not found");
  EXPECT_EQ(move_session_folder_in_store(d.workspaces, "w1", alpha.id, std::string("nope")).error(),
            "target folder not found");
  EXPECT_EQ(ss_read(d.file()), before) << "refusals write nothing";
  EXPECT_FALSE(fs::exists(d.file().string() + ".lock"));

  auto moved = move_session_folder_in_store(d.workspaces, "w1", alpha.id, beta.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent_id, beta.id);
  EXPECT_EQ(moved->created_at, alpha.created_at);
  auto top = move_session_folder_in_store(d.workspaces, "w1", alpha.id, std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->parent_id);

  auto renamed = rename_session_folder_in_store(d.workspaces, "w1", alpha2.id, "zeta");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta", "child", "grand", "zeta"}));
}

TEST(SessionFolders, DeleteTakesTheSubtreeAndHandsSessionsToTheHeir) {
  for (bool top_level : {false, true}) {
    StoreDir d;
    auto parent = d.create("parent");
    auto doomed = d.create("doomed", top_level ? std::nullopt : std::optional<std::string>(parent.id));
    auto child = d.create("child", doomed.id);
    auto grand = d.create("grand", child.id);
    auto m = d.load();
    // a sits in the deleted folder itself, b two levels below it and c outside the subtree. The
    // archive time on a must outlive the folder.
    m.folder_id_by_session_id = {{"a", doomed.id}, {"b", grand.id}, {"c", parent.id}};
    m.archived_at_by_session_id = {{"a", 5}};
    d.save(m);
    ASSERT_TRUE(delete_session_folder_in_store(d.workspaces, "w1", doomed.id));
    auto after = d.load();
    ASSERT_EQ(after.folders.size(), 1u);
    EXPECT_EQ(after.folders[0].id, parent.id);
    // Without a parent folder, a and b lose their entries, since a session at the root is stored
    // as having no entry. With one, both go straight to it, even b, which was assigned to grand.
    if (top_level) {
      EXPECT_EQ(after.folder_id_by_session_id, (std::unordered_map<std::string, std::string>{{"c", parent.id}}));
    } else {
      EXPECT_EQ(after.folder_id_by_session_id,
                (std::unordered_map<std::string, std::string>{{"a", parent.id}, {"b", parent.id}, {"c", parent.id}}));
    }
    EXPECT_EQ(after.archived_at_by_session_id.at("a"), 5);
    EXPECT_EQ(delete_session_folder_in_store(d.workspaces, "w1", doomed.id).error(), "folder not found");
  }
}

TEST(SessionFolders, AssignmentsClearEveryKeyOfTheSession) {
  StoreDir d;
  auto f = d.create("f");
  auto m = d.load();
  // The same session is seeded under two alias keys, beside an unrelated one. Assigning has to
  // clear both when it writes the stable key, or one session would keep several folder entries.
  m.folder_id_by_session_id = {{"abc", f.id}, {"codex:abc", f.id}, {"other", f.id}};
  d.save(m);
  std::vector<std::string> keys = candidate_session_keys("w1", "abc", "codex");
  auto a = assign_session_folder_in_store(d.workspaces, "w1", "abc", f.id, "codex:w1:abc", keys, "codex");
  ASSERT_TRUE(a);
  EXPECT_EQ(d.load().folder_id_by_session_id,
            (std::unordered_map<std::string, std::string>{{"codex:w1:abc", f.id}, {"other", f.id}}));
  EXPECT_EQ(session_folder_assignment_value(*a), (json::Value{{"folderId", f.id}, {"sessionId", "abc"}}));
  auto root = assign_session_folder_in_store(d.workspaces, "w1", "abc", std::nullopt, "codex:w1:abc", keys, "codex");
  ASSERT_TRUE(root);
  EXPECT_EQ(session_folder_assignment_value(*root), (json::Value{{"sessionId", "abc"}}));
  EXPECT_EQ(d.load().folder_id_by_session_id, (std::unordered_map<std::string, std::string>{{"other", f.id}}));

  // A batch to a missing folder changes nothing; an empty batch still writes.
  const std::string before = ss_read(d.file());
  std::vector<SessionOwnerResolution> owners{ss_owner("claude:x", "claude:w1:x", {"claude:w1:x", "claude:x"})};
  EXPECT_EQ(batch_assign_session_folders_in_store(d.workspaces, "w1", std::string("gone"), owners).error(),
            "target folder not found");
  EXPECT_EQ(ss_read(d.file()), before);
  ASSERT_TRUE(batch_assign_session_folders_in_store(d.workspaces, "w1", f.id, owners));
  EXPECT_EQ(d.load().folder_id_by_session_id.at("claude:w1:x"), f.id);
  ASSERT_TRUE(batch_assign_session_folders_in_store(d.workspaces, "w2", std::nullopt, {}));
  EXPECT_TRUE(fs::exists(d.file("w2")));
}

TEST(SessionArchive, ArchiveUnarchiveAndRefusedUnarchiveKeepsEverything) {
  StoreDir d;
  auto f = d.create("f");
  auto a = ss_owner("claude:a", "claude:w1:a", {"claude:a", "claude:w1:a"});
  auto b = ss_owner("claude:b", "claude:w1:b", {"claude:b", "claude:w1:b"});
  auto m = d.load();
  m.folder_id_by_session_id = {{"claude:w1:a", f.id}, {"claude:w1:b", f.id}};
  // The mark for b is filed under its alias claude:b while its folder is under the stable key, so
  // forgetting b at the end has to go through the whole list of session_keys.
  m.auto_session_by_session_id["claude:b"] = {"p", AutoSessionVisibility::Hidden, "o", std::nullopt,
                                               AutoSessionCreatedBy::System};
  d.save(m);

  ASSERT_TRUE(archive_sessions_in_catalog_store(d.workspaces, "w1", {a}, 10));
  ASSERT_TRUE(archive_sessions_in_catalog_store(d.workspaces, "w1", {a}, 20));
  EXPECT_EQ(d.load().archived_at_by_session_id,
            (std::unordered_map<std::string, int64_t>{{"claude:w1:a", 20}}));

  // b is not archived: refused, and the file stays byte for byte.
  const std::string before = ss_read(d.file());
  // The call itself succeeds although b is refused; the outcome for a session is in its own entry.
  // A caller has to look at ok there as well as at the outer result.
  auto refused = unarchive_sessions_in_store(d.workspaces, "w1", {b});
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_FALSE((*refused)[0].ok);
  EXPECT_EQ((*refused)[0].code, "NOT_ARCHIVED");
  EXPECT_EQ((*refused)[0].error, "Session is not archived");
  EXPECT_EQ(ss_read(d.file()), before);

  auto done = unarchive_sessions_in_store(d.workspaces, "w1", {a, b});
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)[0].ok);
  EXPECT_FALSE((*done)[1].ok);
  auto after = d.load();
  EXPECT_TRUE(after.archived_at_by_session_id.empty());
  EXPECT_FALSE(after.folder_id_by_session_id.count("claude:w1:a")) << "unarchived: back at the root";
  EXPECT_EQ(after.folder_id_by_session_id.at("claude:w1:b"), f.id);
  EXPECT_TRUE(after.auto_session_by_session_id.count("claude:b"));

  ASSERT_TRUE(forget_deleted_sessions_in_store(d.workspaces, "w1", {b}));
  EXPECT_TRUE(d.load().folder_id_by_session_id.empty());
  EXPECT_TRUE(d.load().auto_session_by_session_id.empty());
}

TEST(SessionArchive, AutoSessionMarksGoUnderTheStableKeyAndAliases) {
  StoreDir d;
  AutoSessionMetadata m{"p", AutoSessionVisibility::SystemAuto, "o", true, AutoSessionCreatedBy::User};
  // The stable key puts engine and workspace in front of the id as given, prefix included: w1 with
  // codex:T1 becomes codex:w1:codex:T1. The mark is stored under that key, the prefixed id and the
  // bare id T1, so a lookup by each of the three finds it.
  ASSERT_TRUE(save_auto_session_metadata(d.workspaces, "w1", stable_session_key("w1", "codex:T1"), m, "codex:T1",
                                         "codex"));
  auto marks = d.load().auto_session_by_session_id;
  EXPECT_EQ(marks.size(), 3u);
  EXPECT_TRUE(marks.count("codex:w1:codex:T1") && marks.count("codex:T1") && marks.count("T1"));
  // No folder was created in this test, yet the listing holds the system folder with its fixed id
  // and zero times. parse_optional_folder_id refuses that same id as a target.
  auto folders = listed_session_folders(d.load(), "w1");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, "__system_auto__");
  EXPECT_EQ(json::to_value(folders[0]),
            (json::Value{{"createdAt", 0}, {"id", "__system_auto__"}, {"name", "system-auto"}, {"updatedAt", 0},
                         {"workspaceId", "w1"}}));
}

TEST(SessionOwnership, ResolutionMessagesAndMissingErrors) {
  auto entry = [](std::string ws, std::string id, std::string engine) {
    WorkspaceSessionCatalogEntry e;
    e.workspace_id = std::move(ws);
    e.session_id = std::move(id);
    e.engine = std::move(engine);
    e.exists_on_disk = true;
    return e;
  };
  workspaces::WorkspaceMap map;
  map["w1"] = workspaces::WorkspaceEntry{"w1", "one", "/p/one"};
  // The w9 entry for claude:x has to stand before the w1 one: resolution stops at the first match
  // and does not go on to the later entry that would fit.
  std::vector<WorkspaceSessionCatalogEntry> entries{entry("__global_unassigned__", "claude:g", "claude"),
                                                    entry("w9", "claude:x", "Claude"), entry("w1", "claude:x", "claude"),
                                                    entry("w1", "claude:y", "CLAUDE")};
  EXPECT_FALSE(resolve_session_owner_workspace(entries, map, "claude:g"));
  EXPECT_FALSE(resolve_session_owner_workspace(entries, map, "claude:x")) << "first match's workspace is unknown";
  auto y = resolve_session_owner_workspace(entries, map, "claude:y");
  ASSERT_TRUE(y);
  // The entry spells its engine CLAUDE, but the stable key carries it in lower case.
  // engine_session_id is the id without its engine prefix, so claude:y gives y.
  EXPECT_EQ(y->stable_session_key, "claude:w1:claude:y");
  EXPECT_EQ(y->owner_workspace_path, "/p/one");
  EXPECT_EQ(y->engine_session_id, "y");

  // The wording depends on both arguments: a claude: id gets the plain message, the bare id abc
  // gets a Codex one, and a matching entry with a provider profile changes that again.
  EXPECT_EQ(session_ownership_error_message("claude:z", entries), "session does not belong to target workspace");
  auto provider = entry("w1", "abc", "codex");
  provider.provider_profile_id = "p";
  EXPECT_EQ(session_ownership_error_message("abc", {provider}),
            "provider-backed Codex session target could not be resolved safely for this workspace");
  EXPECT_EQ(session_ownership_error_message("abc", {}),
            "Codex session target could not be resolved safely for this workspace; provider-home source may be "
            "incomplete or the session no longer belongs to this workspace");

  struct MissingCase {
    const char* text;
    bool missing;
  };
  // Matching ignores case and finds the phrase inside a longer text. The invalid claude session id
  // case contains "session not found" and still counts as not missing, so that exception has to
  // win.
  for (const auto& c : {MissingCase{"Session Not Found", true}, MissingCase{"x Thread not found", true},
                        MissingCase{"session not found: invalid claude session id", false},
                        MissingCase{"session file not found", true}, MissingCase{"boom", false}})
    EXPECT_EQ(is_session_missing_error(c.text), c.missing) << c.text;
}

TEST(SessionOwnership, ResultsLeaveAbsentFieldsOutAndUpdatesMatchOwners) {
  auto failed = failed_session_result("s", "C", "m");
  EXPECT_EQ(json::to_value(failed), (json::Value{{"code", "C"}, {"error", "m"}, {"ok", false}, {"sessionId", "s"}}));
  auto a = ss_owner("claude:a", "claude:w1:a", {});
  std::vector<WorkspaceSessionMutationResult> results{archived_session_result(a, 7), failed};
  // Turns a success into a failure after the fact. The entry for a matches the owner list, so it
  // loses ok and archived_at but keeps its owner; the entry for s matches no owner and must keep
  // its own code and error.
  apply_session_entry_updates(results, {a}, "ARCHIVE_METADATA_WRITE_FAILED", "failed to update archive metadata: x");
  EXPECT_FALSE(results[0].ok);
  EXPECT_FALSE(results[0].archived_at);
  EXPECT_EQ(results[0].owner_workspace_id, "w1");
  EXPECT_EQ(results[1], failed);
  auto deleted = json::to_value(deleted_session_result(a));
  EXPECT_EQ(deleted["deletedFromDisk"], true);
  EXPECT_EQ(deleted["metadataCleaned"], true);
}

TEST(EffectiveFolders, ParentsLoopsSystemFolderAndSummary) {
  auto e = [](std::string id, std::optional<std::string> folder, std::optional<std::string> parent = std::nullopt) {
    WorkspaceSessionCatalogEntry x;
    x.session_id = std::move(id);
    x.folder_id = std::move(folder);
    x.parent_session_id = std::move(parent);
    return x;
  };
  // SystemAuto visibility overrules the stored folder F, so sys counts under __system_auto__ and
  // not under F.
  auto sys = e("sys", std::string("F"));
  sys.auto_session = AutoSessionMetadata{"p", AutoSessionVisibility::SystemAuto, "o", {}, AutoSessionCreatedBy::System};
  auto hidden = e("hid", std::nullopt);
  hidden.auto_session = AutoSessionMetadata{"p", AutoSessionVisibility::Hidden, "o", {}, AutoSessionCreatedBy::System};
  // child has a blank folder, which counts as none, and takes F from its parent after trimming.
  // loop1 and loop2 name one another as parent, so the walk upwards has to notice a repeat or it
  // would not end.
  std::vector<WorkspaceSessionCatalogEntry> entries{e("parent", std::string(" F ")), e("child", std::string(" "), "parent"),
                                                    e("loop1", std::nullopt, "loop2"), e("loop2", std::nullopt, "loop1"),
                                                    e("gone", std::string("deleted")), sys, hidden};
  auto eff = compute_effective_folders(entries);
  EXPECT_EQ(eff["child"], "F");
  EXPECT_EQ(eff["loop1"], std::nullopt);
  EXPECT_EQ(eff["loop2"], std::nullopt);
  EXPECT_EQ(eff["sys"], "__system_auto__");

  auto ids = [](const std::vector<WorkspaceSessionCatalogEntry>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.session_id);
    return out;
  };
  // The hidden session is listed at the root, so this gives three sessions where the summary below
  // counts two as unassigned.
  EXPECT_EQ(ids(filter_entries_by_folder(entries, std::string("__root__"))),
            (std::vector<std::string>{"loop1", "loop2", "hid"}));
  EXPECT_EQ(ids(filter_entries_by_folder(entries, std::string("deleted"))), (std::vector<std::string>{"gone"}));
  auto summary = effective_folder_summary(entries);
  // F has 2 from parent and child. The session gone keeps the folder id deleted, because these
  // functions get no folder list to check it against.
  EXPECT_EQ(summary.counts_by_folder_id,
            (std::map<std::string, uint64_t>{{"F", 2}, {"__system_auto__", 1}, {"deleted", 1}}));
  EXPECT_EQ(summary.unassigned, 2u) << "the hidden automatic session is not counted";
}

TEST(SessionStoreLimits, OversizedTextsAndWritesPastTheReadLimitAreRefused) {
  EXPECT_TRUE(validate_session_ids({std::string(1024, 'k')}));
  EXPECT_EQ(validate_session_ids({"a", std::string(1025, 'k')}).error(), "session_id is too long");
  AutoSessionMetadata m{std::string(4096, 'p'), AutoSessionVisibility::Hidden, "f", std::nullopt,
                        AutoSessionCreatedBy::System};
  EXPECT_TRUE(validate_auto_session_metadata(m));
  m.session_purpose += "p";
  EXPECT_EQ(validate_auto_session_metadata(m).error(), "sessionPurpose is too long");
  m.session_purpose = "p";
  m.owner_feature = std::string(4097, 'f');
  EXPECT_EQ(validate_auto_session_metadata(m).error(), "ownerFeature is too long");

  // A file just under the read limit: a change that would pass it is refused
  // with the file unchanged and readable, and nothing is left beside it.
  StoreDir d;
  WorkspaceSessionCatalogMetadata big;
  // The empty value goes in first so that the encoded size already counts the key, quotes and
  // braces. Filling it with limit - 300 - size one-byte characters then brings the file to 300
  // bytes below the limit.
  big.folder_id_by_session_id["big"] = "";
  big.folder_id_by_session_id["big"] =
      std::string(storage::kStoredFileLimit - 300 - encode_catalog_metadata(big).size(), 'f');
  d.save(big);
  const std::string before = ss_read(d.file());
  // The purpose has 200 characters and the mark is stored under the stable key and its aliases, so
  // even two copies take more than 400 bytes where 300 are free.
  auto refused = save_auto_session_metadata(d.workspaces, "w1", "claude:w1:s", {std::string(200, 'p'),
                                            AutoSessionVisibility::Hidden, "f", std::nullopt,
                                            AutoSessionCreatedBy::System}, "s", "claude");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("would be larger than 33554432 bytes"), std::string::npos) << refused.error();
  EXPECT_EQ(ss_read(d.file()), before);
  EXPECT_TRUE(load_catalog_metadata_for_workspace(d.workspaces, "w1"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"w1.json"});
}

TEST(SessionStoreChecks, WorkspaceIdsThatCannotNameAFileAreRefused) {
  StoreDir d;
  struct Case {
    std::string id;
    bool safe;
  };
  // Dots are judged by position: a.b is accepted, while a..b and a leading dot are refused. The
  // last case passes its length of 3, since a plain literal would end at the NUL and test just a.
  const Case cases[] = {
      {"w1", true},      {"a.b", true},          {"_x-1", true},
      {"", false},       {".", false},           {"..", false},
      {".hidden", false}, {"../../../escape", false}, {"a/b", false},
      {"a\\b", false},   {"a..b", false},        {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_workspace_file_name(c.id), c.safe);
    auto path = catalog_metadata_path(d.workspaces, c.id);
    EXPECT_EQ(path.ok(), c.safe);
    if (c.safe) continue;
    EXPECT_EQ(path.error(), "invalid workspace id");
    // The empty id is left out because require_workspace_id answers it with "workspace_id is
    // required" instead. The added blanks show that trimming does not get a bad id through.
    if (!c.id.empty()) {
      EXPECT_EQ(require_workspace_id(" " + c.id + " ").error(), "invalid workspace id");
    }
    EXPECT_EQ(create_session_folder_in_store(d.workspaces, c.id, "f", std::nullopt).error(), "invalid workspace id");
    // A listing over several workspaces reads such an id as having no file.
    auto all = load_catalog_metadata_for_workspaces(d.workspaces, {c.id});
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->at(c.id).empty());
  }
  // Nothing was written anywhere: the data directory holds no file at all.
  EXPECT_FALSE(fs::exists(d.dir.path() / "session-management"));
  EXPECT_FALSE(fs::exists(d.dir.path().parent_path() / "escape.json"));
}

TEST(SessionStoreRace, AnAssignOrArchiveResolvedBeforeADeleteLeavesNoMark) {
  StoreDir d;
  auto f = d.create("f");
  auto s = ss_owner("claude:s", "claude:w1:s", {"claude:s", "claude:w1:s"});
  auto t = ss_owner("claude:t", "claude:w1:t", {"claude:t", "claude:w1:t"});
  // Each assign and archive resolved its sessions (its snapshot) before the
  // delete cleaned s; its write comes after the cleanup.
  {
    // Constructing a snapshot fixes its moment; the workspace and keys come with the later calls.
    // All three must be made before the delete below, or the writes would be accepted.
    CatalogSnapshot single;
    CatalogSnapshot batch;
    CatalogSnapshot archive;
    ASSERT_TRUE(forget_deleted_sessions_in_store(d.workspaces, "w1", {s}));
    // A batch skips the deleted session and still handles the rest: the returned list names s by
    // its session_id, and t is archived at 42.
    auto archived = archive_sessions_in_catalog_store(d.workspaces, "w1", {s, t}, 42, &archive);
    ASSERT_TRUE(archived);
    EXPECT_EQ(*archived, std::vector<std::string>{"claude:s"});
    EXPECT_EQ(d.load().archived_at_by_session_id, (std::unordered_map<std::string, int64_t>{{"claude:w1:t", 42}}));
    // With a single session there is nothing left to do, so the call fails as a whole, with the
    // last argument as its error text.
    auto a = assign_session_folder_in_store(d.workspaces, "w1", s.session_id, f.id, s.stable_session_key,
                                            s.session_keys, s.engine, &single, "gone");
    EXPECT_EQ(a.error(), "gone");
    auto b = batch_assign_session_folders_in_store(d.workspaces, "w1", f.id, {s, t}, &batch);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::vector<std::string>{"claude:s"});
    auto m = d.load();
    EXPECT_EQ(m.folder_id_by_session_id.count("claude:w1:s"), 0u);
    EXPECT_EQ(m.folder_id_by_session_id.at("claude:w1:t"), f.id) << "the session that was not deleted is assigned";
    // The same key in another workspace was not deleted.
    EXPECT_FALSE(batch.deleted_since("w2", s.session_keys));
  }
  // A writer that resolved the session after the delete (it exists again) is not refused.
  CatalogSnapshot later;
  // The delete of s came before this snapshot was made, so deleted_since answers false and the
  // assignment goes through under the same keys.
  EXPECT_FALSE(later.deleted_since("w1", s.session_keys));
  ASSERT_TRUE(assign_session_folder_in_store(d.workspaces, "w1", s.session_id, f.id, s.stable_session_key,
                                             s.session_keys, s.engine, &later));
  EXPECT_EQ(d.load().folder_id_by_session_id.at("claude:w1:s"), f.id);
}

}  // namespace
}  // namespace velto::catalog
