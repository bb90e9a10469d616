/*
 * Checks session and folder requests, finds which workspace owns a session, and changes the
 * folders, assignments and archive marks in that workspace's catalog metadata. A request typically
 * has its texts validated first, then its key resolved to an owner, and then a store operation
 * edits the metadata inside the callback of update_catalog_metadata. Deletions are noted in a
 * ledger shared by the whole process. A caller that takes a CatalogSnapshot before resolving and
 * passes it to the assign or archive operations has sessions deleted in the meantime refused or
 * reported. The last part works out the folder a session is shown in, which may come from a parent
 * session.
 */
#include "catalog/session_store.hpp"

#include "catalog/catalog_query.hpp"
#include "catalog/session_keys.hpp"
#include "common/text.hpp"
#include "storage/file_store.hpp"


#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

namespace velto::catalog {

namespace fs = std::filesystem;

namespace {

// The pointer refers to an element of the vector, so it must not be used after the vector grows,
// shrinks or is sorted. Callers copy the folder out before they sort.
WorkspaceSessionFolder* ss_find_folder(std::vector<WorkspaceSessionFolder>& folders, std::string_view id) {
  for (auto& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

// The entry's stable key as its session keys begin: a blank stored key counts as absent.
std::string ss_entry_stable_key(const WorkspaceSessionCatalogEntry& entry) {
  if (entry.stable_session_key) {
    std::string_view t = trim_white_space(*entry.stable_session_key);
    if (!t.empty()) return std::string(t);
  }
  WorkspaceSessionCatalogEntry copy = entry;
  // Dropping the blank key makes catalog_entry_stable_key build one instead of returning the blank
  // text. The result is then also among the entry's session keys, so what is stored under it can
  // be found and removed through that list.
  copy.stable_session_key.reset();
  return catalog_entry_stable_key(copy);
}

// Clears a session's folder assignment under its candidate and own keys.
void ss_clear_assignment(WorkspaceSessionCatalogMetadata& metadata, std::string_view workspace_id,
                         const std::string& stable_key, const std::string& engine,
                         const std::vector<std::string>& session_keys) {
  for (const auto& k : candidate_session_keys(workspace_id, stable_key, engine))
    metadata.folder_id_by_session_id.erase(k);
  for (const auto& k : session_keys) metadata.folder_id_by_session_id.erase(k);
}

}  // namespace

// ---------------------------------------------------------------- request checks

bool is_path_unsafe_id(std::string_view text) {
  // Two dots are refused anywhere, so "a..b" fails while "a.b" passes. Callers trim before they
  // ask.
  return text == "." || text == "/" || text.find('/') != std::string_view::npos ||
         text.find('\\') != std::string_view::npos || text.find("..") != std::string_view::npos;
}

Result<std::string> require_workspace_id(std::string_view workspace_id) {
  std::string_view t = trim_white_space(workspace_id);
  if (t.empty()) return err(std::string(kWorkspaceIdRequired));
  if (!is_safe_workspace_file_name(t)) return err(std::string(kInvalidWorkspaceId));
  return std::string(t);
}

// One bad id fails the whole request; an empty list succeeds and stays empty. Duplicates are found
// after trimming and the first position is kept: " a", "b", "a" gives "a", "b".
Result<std::vector<std::string>> validate_session_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : ids) {
    std::string_view t = trim_white_space(raw);
    if (t.empty()) return err(std::string(kSessionIdsEmptyValue));
    if (is_path_unsafe_id(t)) return err(std::string(kInvalidSessionId));
    if (t.size() > kSessionKeyMaxBytes) return err(std::string(kSessionIdTooLong));
    if (seen.emplace(t).second) out.emplace_back(t);
  }
  return out;
}

// The purpose is checked completely before the owner feature, so its error is the one reported
// when both are bad. The two fields are stored back trimmed, and the rest of the metadata passes
// through unchanged.
Result<AutoSessionMetadata> validate_auto_session_metadata(AutoSessionMetadata metadata) {
  std::string purpose(trim_white_space(metadata.session_purpose));
  if (purpose.empty()) return err(std::string(kSessionPurposeRequired));
  if (is_path_unsafe_id(purpose)) return err(std::string(kInvalidSessionPurpose));
  if (purpose.size() > kAutoSessionTextMaxBytes) return err(std::string(kSessionPurposeTooLong));
  std::string feature(trim_white_space(metadata.owner_feature));
  if (feature.empty()) return err(std::string(kOwnerFeatureRequired));
  if (is_path_unsafe_id(feature)) return err(std::string(kInvalidOwnerFeature));
  if (feature.size() > kAutoSessionTextMaxBytes) return err(std::string(kOwnerFeatureTooLong));
  metadata.session_purpose = std::move(purpose);
  metadata.owner_feature = std::move(feature);
  return metadata;
}

Result<std::string> validate_folder_id(std::string_view folder_id) {
  std::string_view t = trim_white_space(folder_id);
  if (t.empty()) return err(std::string(kFolderIdRequired));
  // These two ids are reserved: the root id stands for having no folder, and the automatic folder
  // is made up for listings. Neither can be named as a stored folder here.
  if (t == kRootFolderId || t == kSystemAutoFolderId || is_path_unsafe_id(t)) return err(std::string(kInvalidFolderId));
  return std::string(t);
}

Result<std::string> validate_folder_name(std::string_view name) {
  std::string_view t = trim_white_space(name);
  if (t.empty()) return err(std::string(kFolderNameRequired));
  // The limit counts bytes, not characters, so a name in a non-Latin script reaches it with fewer
  // letters.
  if (t.size() > kFolderNameMaxBytes) return err(std::string(kFolderNameTooLong));
  return std::string(t);
}

// Success with no value means "no folder": the id is absent, blank or the root id. Other ids must
// pass validate_folder_id, so a failure stays distinct from a request to clear the folder.
Result<std::optional<std::string>> parse_optional_folder_id(const std::optional<std::string>& folder_id) {
  if (!folder_id) return std::optional<std::string>{};
  std::string_view t = trim_white_space(*folder_id);
  if (t.empty() || t == kRootFolderId) return std::optional<std::string>{};
  auto id = validate_folder_id(t);
  if (!id) return std::move(id).take_error();
  return std::optional<std::string>(std::move(*id));
}

// Adds the prefix only where it is missing: with the engine "claude", both "abc" and "claude:abc"
// give "claude:abc". The comparison is exact in case.
std::string engine_prefixed_session_id(std::string_view engine, std::string_view session_id) {
  std::string prefix = std::string(engine) + ":";
  if (session_id.substr(0, prefix.size()) == prefix) return std::string(session_id);
  return prefix + std::string(session_id);
}

// No value means no filtering. Unlike parse_optional_folder_id, this keeps the root id, because
// filter_entries_by_folder reads it as "sessions without a folder".
std::optional<std::string> folder_filter_id(const std::optional<std::string>& folder_id) {
  if (!folder_id) return std::nullopt;
  std::string_view t = trim_white_space(*folder_id);
  if (t.empty() || t == "__all__") return std::nullopt;
  return std::string(t);
}

// Builds the folder for display; listed_session_folders adds it to its own copy, not to the
// metadata.
WorkspaceSessionFolder new_system_auto_folder(std::string_view workspace_id) {
  WorkspaceSessionFolder f;
  f.id = std::string(kSystemAutoFolderId);
  f.workspace_id = std::string(workspace_id);
  f.name = std::string(kSystemAutoFolderName);
  return f;
}

void sort_session_folders(std::vector<WorkspaceSessionFolder>& folders) {
  std::vector<std::pair<std::string, WorkspaceSessionFolder>> keyed;
  keyed.reserve(folders.size());
  // The lowered name is computed once per folder rather than in each comparison. std::move here is
  // only a cast, and the folder is moved when the pair is built, after the name has been read.
  for (auto& f : folders) keyed.emplace_back(catalog_unicode_lower(f.name), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal names are ordered by creation time and then by id, so the listing does not depend on
    // the stored order.
    if (a.second.created_at != b.second.created_at) return a.second.created_at < b.second.created_at;
    return a.second.id < b.second.id;
  });
  folders.clear();
  for (auto& [k, f] : keyed) folders.push_back(std::move(f));
}

std::vector<WorkspaceSessionFolder> listed_session_folders(const WorkspaceSessionCatalogMetadata& metadata,
                                                           std::string_view workspace_id) {
  std::vector<WorkspaceSessionFolder> folders = metadata.folders;
  // The automatic folder is listed only while at least one session record has the SystemAuto
  // visibility.
  bool system_auto = std::any_of(metadata.auto_session_by_session_id.begin(),
                                 metadata.auto_session_by_session_id.end(), [](const auto& kv) {
                                   return kv.second.visibility == AutoSessionVisibility::SystemAuto;
                                 });
  if (system_auto) folders.push_back(new_system_auto_folder(workspace_id));
  sort_session_folders(folders);
  return folders;
}

// ---------------------------------------------------------------- ownership

std::optional<SessionOwnerResolution> resolve_session_owner_workspace(
    const std::vector<WorkspaceSessionCatalogEntry>& entries, const workspaces::WorkspaceMap& workspaces,
    std::string_view key) {
  auto [engine, bare] = parse_session_key_engine(key);
  std::string_view engine_name = session_key_engine_name(engine);
  for (const auto& entry : entries) {
    // The engine in the key must agree with the entry's, so equal bare ids of two engines do not
    // get mixed up. A key without a known prefix is looked for among the Codex entries.
    if (!equals_ascii_ignore_case(entry.engine, engine_name)) continue;
    if (entry.workspace_id == kGlobalUnassignedWorkspaceId) continue;
    auto keys = catalog_entry_session_keys(entry);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    auto ws = workspaces.find(entry.workspace_id);
    // The first entry that carries the key decides. If its workspace is not in the map, the search
    // ends without an owner and later entries are not tried.
    if (ws == workspaces.end()) return std::nullopt;
    SessionOwnerResolution r;
    r.session_id = std::string(key);
    r.stable_session_key = ss_entry_stable_key(entry);
    r.session_keys = std::move(keys);
    r.owner_workspace_id = entry.workspace_id;
    r.owner_workspace_path = ws->second.path;
    std::string_view canonical =
        entry.canonical_session_id ? trim_white_space(*entry.canonical_session_id) : std::string_view{};
    // Without a canonical id, the engine's own id is the session id less its engine prefix:
    // "claude:abc" gives "abc". A Codex id is kept as it stands, since the parser leaves its
    // prefix on.
    r.engine_session_id =
        canonical.empty() ? parse_session_key_engine(entry.session_id).second : std::string(canonical);
    r.engine = entry.engine;
    r.provider_profile_id = entry.provider_profile_id;
    r.delete_mode = entry.delete_mode;
    r.exists_on_disk = entry.exists_on_disk;
    return r;
  }
  return std::nullopt;
}

// Picks the message for a key that found no owner. Keys of engines other than Codex get the
// general text; for Codex, a matching entry with a provider profile selects the provider text, and
// otherwise the plain Codex text is returned.
std::string session_ownership_error_message(std::string_view key,
                                            const std::vector<WorkspaceSessionCatalogEntry>& entries) {
  auto [engine, bare] = parse_session_key_engine(key);
  if (engine != SessionKeyEngine::Codex) return std::string(kSessionNotInWorkspace);
  for (const auto& e : entries) {
    if (!equals_ascii_ignore_case(e.engine, "codex") || !e.provider_profile_id) continue;
    if ((e.canonical_session_id && *e.canonical_session_id == bare) || e.session_id == key) {
      return std::string(kProviderCodexUnresolved);
    }
    auto keys = catalog_entry_session_keys(e);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::string(kProviderCodexUnresolved);
  }
  return std::string(kCodexUnresolved);
}

bool is_session_missing_error(std::string_view error) {
  std::string t = ascii_lower(trim_white_space(error));
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // Tested before the "not found" phrases so that a malformed id is not taken for a missing
  // session. An error holding both "invalid claude session id" and "session not found" gives
  // false.
  if (has("invalid claude session id") || has("invalid gemini session id") || has("invalid opencode session id"))
    return false;
  return has("session file not found") || has("session not found") || has("thread not found");
}

// ---------------------------------------------------------------- results

WorkspaceSessionMutationResult failed_session_result(std::string session_id, std::string code, std::string message) {
  WorkspaceSessionMutationResult r;
  r.session_id = std::move(session_id);
  r.code = std::move(code);
  r.error = std::move(message);
  return r;
}

namespace {
// Common base of the results for a resolved session. The callers add only the fields that differ,
// and a code, error or time they do not set keeps its default.
WorkspaceSessionMutationResult ss_owned(const SessionOwnerResolution& owner, bool ok) {
  WorkspaceSessionMutationResult r;
  r.session_id = owner.session_id;
  r.stable_session_key = owner.stable_session_key;
  r.owner_workspace_id = owner.owner_workspace_id;
  r.ok = ok;
  return r;
}
}  // namespace

WorkspaceSessionMutationResult session_mutation_failure(const SessionOwnerResolution& owner, std::string code,
                                                        std::string message) {
  auto r = ss_owned(owner, false);
  r.code = std::move(code);
  r.error = std::move(message);
  return r;
}

WorkspaceSessionMutationResult archived_session_result(const SessionOwnerResolution& owner, int64_t archived_at) {
  auto r = ss_owned(owner, true);
  r.archived_at = archived_at;
  return r;
}

WorkspaceSessionMutationResult unarchived_session_result(const SessionOwnerResolution& owner) {
  return ss_owned(owner, true);
}

WorkspaceSessionMutationResult not_archived_session_result(const SessionOwnerResolution& owner) {
  return session_mutation_failure(owner, std::string(kNotArchivedCode), std::string(kNotArchivedMessage));
}

WorkspaceSessionMutationResult deleted_session_result(const SessionOwnerResolution& owner) {
  auto r = ss_owned(owner, true);
  r.code = "DELETED";
  r.deleted_from_disk = true;
  r.metadata_cleaned = true;
  return r;
}

// Counts as a success, because the session is gone as requested; deleted_from_disk is false to
// show that no file was removed by this call.
WorkspaceSessionMutationResult already_missing_cleaned(const SessionOwnerResolution& owner) {
  auto r = ss_owned(owner, true);
  r.code = "ALREADY_MISSING_CLEANED";
  r.deleted_from_disk = false;
  r.metadata_cleaned = true;
  return r;
}

// Turns results already collected into failures, for example when a later step fails for their
// owners. A result is replaced in place, so the order of the list is kept.
void apply_session_entry_updates(std::vector<WorkspaceSessionMutationResult>& results,
                                 const std::vector<SessionOwnerResolution>& owners, std::string_view code,
                                 std::string_view message) {
  for (const auto& owner : owners) {
    for (auto& r : results) {
      // Both ids must match, since one session id may occur with different stable keys. The break
      // limits each owner to the first match.
      if (r.session_id == owner.session_id && r.stable_session_key &&
          *r.stable_session_key == owner.stable_session_key) {
        r = session_mutation_failure(owner, std::string(code), std::string(message));
        break;
      }
    }
  }
}

json::Value mutation_results_value(const std::vector<WorkspaceSessionMutationResult>& results) {
  json::Value list = json::Value::array();
  for (const auto& r : results) list.push_back(json::to_value(r));
  json::Value out = json::Value::object();
  out["results"] = std::move(list);
  return out;
}

// ---------------------------------------------------------------- deleted sessions

namespace {

// Remembers recent deletions for writers that resolved a session before it was deleted. seq rises
// by one per recorded session, and a snapshot holds the value it saw at its start. The fields may
// be touched only while mu is held; prune does not lock and relies on its caller for that.
struct DeletedSessionLedger {
  std::mutex mu;
  uint64_t seq = 0;
  // A multiset, because several snapshots taken between two deletions hold the same number.
  std::multiset<uint64_t> snapshots;                                  // held snapshots
  std::map<std::pair<std::string, std::string>, uint64_t> deleted;  // (workspace, key) -> when

  // Drops the records that no held snapshot predates.
  void prune() {
    if (snapshots.empty()) {
      deleted.clear();
      return;
    }
    // A record matters only to a snapshot with a smaller number, and new snapshots start at the
    // current seq. With snapshots 3 and 5 held and deletions 4 and 6 on record, releasing 3 leaves
    // 5 as the oldest: 4 is dropped and 6 stays.
    const uint64_t oldest = *snapshots.begin();
    std::erase_if(deleted, [&](const auto& kv) { return kv.second <= oldest; });
  }
};

DeletedSessionLedger& ss_ledger() {
  static DeletedSessionLedger ledger;
  return ledger;
}

void ss_record_deleted(std::string_view workspace_id, const std::vector<std::string>& keys) {
  auto& l = ss_ledger();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.snapshots.empty()) return;  // no writer can be behind
  // All keys of the session share one number. A key deleted again gets the newer number, which
  // every snapshot held at that moment sees as later than its own.
  const uint64_t at = ++l.seq;
  for (const auto& k : keys) l.deleted[{std::string(workspace_id), k}] = at;
}

}  // namespace

// Take the snapshot before reading the entries that owners are resolved from. A deletion recorded
// after this point gets a larger number and is noticed; one between an earlier read and this point
// would not be.
CatalogSnapshot::CatalogSnapshot() {
  auto& l = ss_ledger();
  std::lock_guard<std::mutex> g(l.mu);
  seq_ = l.seq;
  l.snapshots.insert(seq_);
  held_ = true;
}

// The ledger entry passes to the new object. Clearing held_ on the source keeps its destructor
// from releasing the same number a second time.
CatalogSnapshot::CatalogSnapshot(CatalogSnapshot&& o) noexcept : seq_(o.seq_), held_(o.held_) { o.held_ = false; }

CatalogSnapshot::~CatalogSnapshot() {
  if (!held_) return;
  auto& l = ss_ledger();
  std::lock_guard<std::mutex> g(l.mu);
  // Erasing through the iterator removes a single entry. Erasing by value would also drop other
  // snapshots that hold the same number, and prune could then discard records they still need.
  if (auto it = l.snapshots.find(seq_); it != l.snapshots.end()) l.snapshots.erase(it);
  l.prune();
}

bool CatalogSnapshot::deleted_since(std::string_view workspace_id, const std::vector<std::string>& keys) const {
  auto& l = ss_ledger();
  std::lock_guard<std::mutex> g(l.mu);
  for (const auto& k : keys) {
    auto it = l.deleted.find({std::string(workspace_id), k});
    // The comparison is strict: for a snapshot at 4, deletion 5 is news, while deletion 4 was
    // already recorded when the snapshot was taken. One matching key is enough, and the workspace
    // id must equal the one the deletion was recorded under.
    if (it != l.deleted.end() && it->second > seq_) return true;
  }
  return false;
}

// ---------------------------------------------------------------- store operations

int64_t catalog_now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// Clears the archive mark, the folder assignment and the automatic session record together. Keys
// that are absent are skipped, so whole alias lists can be passed.
void remove_session_metadata_keys(WorkspaceSessionCatalogMetadata& metadata, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    metadata.archived_at_by_session_id.erase(k);
    metadata.folder_id_by_session_id.erase(k);
    metadata.auto_session_by_session_id.erase(k);
  }
}

Result<WorkspaceSessionFolder> create_session_folder_in_store(const fs::path& workspaces_path,
                                                              std::string_view workspace_id, const std::string& name,
                                                              const std::optional<std::string>& parent_id) {
  WorkspaceSessionFolder created;
  auto st = update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    // Checked inside the callback, against the metadata being edited, so a parent removed since
    // the request was made is noticed. The name is stored as given; validate_folder_name belongs
    // before this call.
    if (parent_id && !ss_find_folder(m.folders, *parent_id)) return err(std::string(kTargetFolderNotFound));
    created.id = storage::fresh_uuid();
    created.workspace_id = std::string(workspace_id);
    created.parent_id = parent_id;
    created.name = name;
    created.created_at = created.updated_at = catalog_now_ms();
    // A copy goes into the list and created stays outside it, so sorting the list cannot disturb
    // the value that is returned.
    m.folders.push_back(created);
    sort_session_folders(m.folders);
    return {};
  });
  if (!st) return std::move(st).take_error();
  return created;
}

// Gives a folder a new parent, or makes it a top-level folder when parent_id is absent. Its
// subfolders follow without being touched, since they refer to it by id.
Result<WorkspaceSessionFolder> move_session_folder_in_store(const fs::path& workspaces_path,
                                                            std::string_view workspace_id, const std::string& folder_id,
                                                            const std::optional<std::string>& parent_id) {
  WorkspaceSessionFolder moved;
  auto st = update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    WorkspaceSessionFolder* folder = ss_find_folder(m.folders, folder_id);
    if (!folder) return err(std::string(kFolderNotFound));
    if (parent_id) {
      if (!ss_find_folder(m.folders, *parent_id)) return err(std::string(kTargetFolderNotFound));
      if (*parent_id == folder_id) return err(std::string(kFolderCycle));
      std::unordered_map<std::string, std::optional<std::string>> parents;
      for (const auto& f : m.folders) parents[f.id] = f.parent_id;
      std::unordered_set<std::string> visited;
      std::string current = *parent_id;
      // Climbs from the new parent towards the top; meeting the moved folder means it would become
      // its own ancestor. With C inside B inside A, moving A under C visits C, then B, then A, and
      // is refused. The visited set ends the climb if the stored folders already contain a loop,
      // and a parent id that is not in the list counts as the top.
      for (;;) {
        if (visited.count(current) || current == folder_id) return err(std::string(kFolderCycle));
        visited.insert(current);
        auto it = parents.find(current);
        if (it == parents.end() || !it->second) break;
        current = *it->second;
      }
    }
    folder->parent_id = parent_id;
    folder->updated_at = catalog_now_ms();
    // Copied before the sort, because afterwards the pointer may refer to a different folder.
    moved = *folder;
    sort_session_folders(m.folders);
    return {};
  });
  if (!st) return std::move(st).take_error();
  return moved;
}

Result<WorkspaceSessionFolder> rename_session_folder_in_store(const fs::path& workspaces_path,
                                                              std::string_view workspace_id,
                                                              const std::string& folder_id, const std::string& name) {
  WorkspaceSessionFolder renamed;
  auto st = update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    WorkspaceSessionFolder* folder = ss_find_folder(m.folders, folder_id);
    if (!folder) return err(std::string(kFolderNotFound));
    folder->name = name;
    folder->updated_at = catalog_now_ms();
    // As with a move, the copy has to be taken before sorting: the new name can change the
    // folder's place in the list.
    renamed = *folder;
    sort_session_folders(m.folders);
    return {};
  });
  if (!st) return std::move(st).take_error();
  return renamed;
}

// Deletes a folder with all its subfolders and keeps their sessions. With E inside D inside P,
// deleting D moves the assignments of D and E to P; without an existing parent, the assignments
// are removed.
Status delete_session_folder_in_store(const fs::path& workspaces_path, std::string_view workspace_id,
                                      const std::string& folder_id) {
  return update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    WorkspaceSessionFolder* folder = ss_find_folder(m.folders, folder_id);
    if (!folder) return err(std::string(kFolderNotFound));
    std::optional<std::string> heir;
    if (folder->parent_id && ss_find_folder(m.folders, *folder->parent_id)) heir = folder->parent_id;
    std::set<std::string> doomed{folder_id};
    // Repeats until a pass adds nothing, because the list is sorted by name and a child may stand
    // before its parent. If "a" lies in "b" and "b" in the deleted "z", the first pass finds only
    // "b" and the second finds "a".
    for (bool added = true; added;) {
      added = false;
      for (const auto& f : m.folders)
        if (f.parent_id && doomed.count(*f.parent_id) && doomed.insert(f.id).second) added = true;
    }
    // If the stored parents form a loop, the parent can itself be among the deleted folders.
    // Sessions must not be moved into a folder that is about to disappear.
    if (heir && doomed.count(*heir)) heir.reset();
    for (auto it = m.folder_id_by_session_id.begin(); it != m.folder_id_by_session_id.end();) {
      if (doomed.count(it->second)) {
        if (heir) {
          it->second = *heir;
        } else {
          // erase returns the next position, so continue skips the increment below; otherwise an
          // assignment would be passed over.
          it = m.folder_id_by_session_id.erase(it);
          continue;
        }
      }
      ++it;
    }
    std::erase_if(m.folders, [&](const WorkspaceSessionFolder& f) { return doomed.count(f.id) > 0; });
    return {};
  });
}

// folderId is left out altogether when the session has no folder.
json::Value session_folder_assignment_value(const SessionFolderAssignment& assignment) {
  json::Value out = json::Value::object();
  out["sessionId"] = assignment.session_id;
  if (assignment.folder_id) out["folderId"] = *assignment.folder_id;
  return out;
}

Result<SessionFolderAssignment> assign_session_folder_in_store(
    const fs::path& workspaces_path, std::string_view owner_workspace_id, const std::string& session_id,
    const std::optional<std::string>& folder_id, const std::string& stable_session_key,
    const std::vector<std::string>& session_keys, const std::string& engine, const CatalogSnapshot* since,
    std::string_view gone) {
  auto st =
      update_catalog_metadata(workspaces_path, owner_workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
        // Asked inside the callback rather than before it, so that a deletion finished while this
        // call was waiting is still seen. Without a snapshot the check is skipped; otherwise the
        // caller's text in gone becomes the error.
        if (since && since->deleted_since(owner_workspace_id, session_keys)) return err(std::string(gone));
        if (folder_id && !ss_find_folder(m.folders, *folder_id)) return err(std::string(kTargetFolderNotFound));
        // Old assignments are cleared under every known key before the new one is written under
        // the stable key. Otherwise an assignment left under an alias could contradict the new
        // one. Without a folder id, the clearing is the whole change.
        ss_clear_assignment(m, owner_workspace_id, stable_session_key, engine, session_keys);
        if (folder_id) m.folder_id_by_session_id[stable_session_key] = *folder_id;
        return {};
      });
  if (!st) return std::move(st).take_error();
  return SessionFolderAssignment{session_id, folder_id};
}

// Differs from the single assignment in that a deleted session does not fail the call: it is
// skipped, and its id is returned so that the caller can report it. A missing target folder fails
// the whole batch before any assignment is touched.
Result<std::vector<std::string>> batch_assign_session_folders_in_store(
    const fs::path& workspaces_path, std::string_view owner_workspace_id, const std::optional<std::string>& folder_id,
    const std::vector<SessionOwnerResolution>& owners, const CatalogSnapshot* since) {
  std::vector<std::string> gone;
  auto st = update_catalog_metadata(workspaces_path, owner_workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    if (folder_id && !ss_find_folder(m.folders, *folder_id)) return err(std::string(kTargetFolderNotFound));
    // Starting from an empty list keeps ids from being reported twice should the callback run
    // again.
    gone.clear();
    for (const auto& o : owners) {
      if (since && since->deleted_since(owner_workspace_id, o.session_keys)) {
        gone.push_back(o.session_id);
        continue;
      }
      ss_clear_assignment(m, owner_workspace_id, o.stable_session_key, o.engine, o.session_keys);
      if (folder_id) m.folder_id_by_session_id[o.stable_session_key] = *folder_id;
    }
    return {};
  });
  if (!st) return std::move(st).take_error();
  return gone;
}

Result<std::vector<std::string>> archive_sessions_in_catalog_store(const fs::path& workspaces_path,
                                                                   std::string_view workspace_id,
                                                                   const std::vector<SessionOwnerResolution>& owners,
                                                                   int64_t archived_at, const CatalogSnapshot* since) {
  std::vector<std::string> gone;
  auto st = update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    gone.clear();
    for (const auto& o : owners) {
      // A session deleted since the snapshot must not get a new archive mark, which would bring
      // back metadata the deletion had cleaned up. Its id goes into the returned list instead.
      if (since && since->deleted_since(workspace_id, o.session_keys)) {
        gone.push_back(o.session_id);
        continue;
      }
      m.archived_at_by_session_id[o.stable_session_key] = archived_at;
    }
    return {};
  });
  if (!st) return std::move(st).take_error();
  return gone;
}

// Returns one result per owner, in the order given. An owner without an archive mark gets a
// failure of its own and does not stop the others.
Result<std::vector<WorkspaceSessionMutationResult>> unarchive_sessions_in_store(
    const fs::path& workspaces_path, std::string_view workspace_id, const std::vector<SessionOwnerResolution>& owners) {
  std::vector<WorkspaceSessionMutationResult> results;
  auto st = update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    for (const auto& o : owners) {
      // The mark may lie under the stable key or under an older alias, so each of the session's
      // keys is tried.
      bool archived = std::any_of(o.session_keys.begin(), o.session_keys.end(), [&](const std::string& k) {
        return m.archived_at_by_session_id.count(k) > 0;
      });
      if (archived) {
        remove_session_metadata_keys(m, o.session_keys);
        results.push_back(unarchived_session_result(o));
      } else {
        results.push_back(not_archived_session_result(o));
      }
    }
    return {};
  }, /*write_when_unchanged=*/false);
  if (!st) return std::move(st).take_error();
  return results;
}

Status forget_deleted_sessions_in_store(const fs::path& workspaces_path, std::string_view workspace_id,
                                        const std::vector<SessionOwnerResolution>& owners) {
  return update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    // Recorded under the file's lock, before the write: a writer that
    // resolved one of these sessions earlier and writes after this
    // cleanup is refused.
    for (const auto& o : owners) ss_record_deleted(workspace_id, o.session_keys);
    // A second loop, so every deletion is on record before the first key is removed.
    for (const auto& o : owners) remove_session_metadata_keys(m, o.session_keys);
    return {};
  });
}

// Stores the same record under the stable key and under each alias of the session id, so a lookup
// by any of these spellings finds it. For Codex that covers both the bare and the "codex:" form.
Status save_auto_session_metadata(const fs::path& workspaces_path, std::string_view workspace_id,
                                  const std::string& stable_key, const AutoSessionMetadata& metadata,
                                  std::string_view session_id, std::string_view engine) {
  return update_catalog_metadata(workspaces_path, workspace_id, [&](WorkspaceSessionCatalogMetadata& m) -> Status {
    m.auto_session_by_session_id[stable_key] = metadata;
    for (const auto& alias : engine_session_id_aliases(session_id, engine))
      m.auto_session_by_session_id[alias] = metadata;
    return {};
  });
}

// ---------------------------------------------------------------- effective folders

namespace {

using EffectiveMemo = std::unordered_map<std::string, std::optional<std::string>>;
using EntryIndex = std::unordered_map<std::string, const WorkspaceSessionCatalogEntry*>;

// Order of precedence: automatic sessions go to the automatic folder, then a session's own folder
// counts, then the one its parent session ends up in. The walk climbs until an ancestor settles it
// or no parent is found among the entries. Finished answers are kept in memo, so shared ancestors
// are worked out once, while resolving holds the sessions of the current climb.
std::optional<std::string> ss_effective_folder(const WorkspaceSessionCatalogEntry& entry, const EntryIndex& index,
                                               EffectiveMemo& memo, std::unordered_set<std::string>& resolving) {
  if (auto it = memo.find(entry.session_id); it != memo.end()) return it->second;
  std::optional<std::string> result;
  std::string_view own = entry.folder_id ? trim_white_space(*entry.folder_id) : std::string_view{};
  if (entry.auto_session && entry.auto_session->visibility == AutoSessionVisibility::SystemAuto) {
    result = std::string(kSystemAutoFolderId);
  } else if (!own.empty()) {
    result = std::string(own);
  } else if (resolving.count(entry.session_id)) {
    return std::nullopt;  // a loop of parent sessions: none, not remembered mid-walk
  } else {
    resolving.insert(entry.session_id);
    std::string_view parent =
        entry.parent_session_id ? trim_white_space(*entry.parent_session_id) : std::string_view{};
    if (!parent.empty()) {
      // A parent that is not among the given entries contributes nothing, and the session then has
      // no folder.
      if (auto p = index.find(std::string(parent)); p != index.end())
        result = ss_effective_folder(*p->second, index, memo, resolving);
    }
    // The session is finished, so it leaves the set; only sessions still being climbed through may
    // count as a loop. If A and B are each other's parent and neither has a folder, the climb from
    // A returns to A, gets no folder, and both are stored as having none.
    resolving.erase(entry.session_id);
  }
  memo[entry.session_id] = result;
  return result;
}

}  // namespace

std::unordered_map<std::string, std::optional<std::string>> compute_effective_folders(
    const std::vector<WorkspaceSessionCatalogEntry>& entries) {
  EntryIndex index;
  // The index points into entries, which must stay unchanged until the loop below is done.
  for (const auto& e : entries) index[e.session_id] = &e;
  EffectiveMemo memo;
  for (const auto& e : entries) {
    // Each climb starts with an empty set, so every entry ends up with a stored answer, even if
    // that answer is "no folder".
    std::unordered_set<std::string> resolving;
    ss_effective_folder(e, index, memo, resolving);
  }
  return memo;
}

std::vector<WorkspaceSessionCatalogEntry> filter_entries_by_folder(
    const std::vector<WorkspaceSessionCatalogEntry>& entries, const std::optional<std::string>& folder_filter) {
  if (!folder_filter) return entries;
  auto effective = compute_effective_folders(entries);
  std::vector<WorkspaceSessionCatalogEntry> out;
  for (const auto& e : entries) {
    const auto& f = effective[e.session_id];
    // The root id selects sessions without an effective folder; other ids must equal the effective
    // folder exactly. Sessions in subfolders are not included.
    bool keep = *folder_filter == kRootFolderId ? !f.has_value() : (f && *f == *folder_filter);
    if (keep) out.push_back(e);
  }
  return out;
}

EffectiveFolderSummary effective_folder_summary(const std::vector<WorkspaceSessionCatalogEntry>& entries) {
  auto effective = compute_effective_folders(entries);
  EffectiveFolderSummary out;
  for (const auto& e : entries) {
    // Hidden sessions are left out of both counts. They were still part of the computation above,
    // so their children can inherit a folder through them.
    if (e.auto_session && e.auto_session->visibility == AutoSessionVisibility::Hidden) continue;
    const auto& f = effective[e.session_id];
    if (f) {
      // Each session counts once, for its effective folder only; the numbers are not added up into
      // parent folders.
      ++out.counts_by_folder_id[*f];
    } else {
      ++out.unassigned;
    }
  }
  return out;
}

}  // namespace velto::catalog
