/*
 * Checks how a session found on disk becomes a catalog entry. Provider fields are derived from a
 * profile id, stored metadata adds folder, archive and automatic-session details, and a Claude
 * session is assigned to a workspace by its working directory. The last test runs a local Codex
 * session through the whole row builder, where defaults, metadata and provider binding meet. The
 * two builders at the top supply entries and workspaces with only the needed fields set.
 */
#include "claude_history/catalog_entries.hpp"
#include "local_codex/provider_binding.hpp"
#include "local_codex/session_entries.hpp"

#include <gtest/gtest.h>

namespace velto::local_codex {
namespace {

catalog::WorkspaceSessionCatalogEntry en_entry(std::string engine, std::string ws, std::string id) {
  catalog::WorkspaceSessionCatalogEntry e;
  e.engine = std::move(engine);
  e.workspace_id = std::move(ws);
  e.session_id = std::move(id);
  return e;
}

// A parent id also turns the entry into a worktree, which is what makes it part of the parent's
// family in the attribution test. The name is derived from the id so that labels can be checked.
workspaces::WorkspaceEntry en_ws(std::string id, std::string path, std::optional<std::string> parent = std::nullopt) {
  workspaces::WorkspaceEntry w;
  w.id = id;
  w.name = "name-" + id;
  w.path = std::move(path);
  if (parent) {
    w.kind = workspaces::WorkspaceKind::Worktree;
    w.parent_id = parent;
  }
  return w;
}

// The disk id is trimmed but compared with its case, so __DISK__ counts as a managed profile.
// Filling an entry ignores the engine's case, replaces the availability unknown, keeps a name
// already set, and leaves other engines' entries alone.
TEST(ProviderBinding, Derivation) {
  EXPECT_EQ(codex_provider_binding_for_id(" __disk__ ").provider_profile_source, "disk");
  EXPECT_EQ(codex_provider_binding_for_id("").provider_profile_name, "codex-tui/default-config");
  EXPECT_EQ(codex_provider_binding_for_id("__DISK__").provider_profile_source, "managed");
  auto e = en_entry("Codex", "w", "s");
  e.provider_profile_id = "work";
  e.provider_availability = "unknown";
  fill_codex_provider_binding(e);
  EXPECT_EQ(e.provider_profile_source, "managed");
  EXPECT_EQ(e.provider_availability, "unavailable");
  // No profile name is known here, so the label falls back to the profile id.
  EXPECT_EQ(e.source_label, "work");
  auto kept = en_entry("codex", "w", "s");
  kept.provider_profile_id = "__disk__";
  kept.provider_profile_name = "mine";
  kept.provider_availability = "x";
  fill_codex_provider_binding(kept);
  EXPECT_EQ(kept.provider_profile_name, "mine");
  auto claude = en_entry("claude", "w", "s");
  claude.provider_profile_id = "work";
  fill_codex_provider_binding(claude);
  EXPECT_FALSE(claude.provider_profile_name);
}

TEST(CatalogEntriesFromDisk, MetadataFinishing) {
  catalog::CatalogMetadataMap metadata;
  // A reference into the map, so the binding added further down is seen by the later calls.
  auto& m = metadata["w"];
  m.codex_provider_binding_by_session_id["codex:w:s"] = {"p", "managed", "Profile", "available"};
  m.folder_id_by_session_id["s"] = "f1";
  m.auto_session_by_session_id["codex:s"] = {"title", catalog::AutoSessionVisibility::SystemAuto, "feat", std::nullopt,
                                             catalog::AutoSessionCreatedBy::System};
  auto done = apply_catalog_metadata_to_entry(en_entry("codex", "w", "s"), metadata);
  EXPECT_TRUE(done.exists_on_disk);
  EXPECT_EQ(done.delete_mode, "physical");
  EXPECT_EQ(done.provider_profile_name, "Profile");
  EXPECT_EQ(done.source_label, "Profile");
  // The stored folder f1 loses to the system folder, because the session is marked as SystemAuto.
  EXPECT_EQ(done.folder_id, "__system_auto__");
  ASSERT_TRUE(done.auto_session);

  auto claude = en_entry("claude", "w", "claude:x");
  claude.folder_id = "stale";
  // Planted under the Claude session's id to show that a Codex binding is not applied to an entry
  // of another engine.
  m.codex_provider_binding_by_session_id["codex:w:claude:x"] = {"p", "managed", "Profile", "available"};
  auto c = apply_catalog_metadata_to_entry(claude, metadata);
  EXPECT_FALSE(c.folder_id);
  EXPECT_FALSE(c.provider_profile_name);
  // A workspace without metadata still has its stale folder id cleared, so an entry cannot keep a
  // folder that the metadata does not confirm.
  auto none = en_entry("codex", "nometa", "s");
  none.folder_id = "stale";
  EXPECT_FALSE(apply_catalog_metadata_to_entry(none, metadata).folder_id);
}

TEST(CatalogEntriesFromDisk, ClaudeAttribution) {
  // Each path sets up one case: sub lies inside w, wt is a worktree of w outside its folder, u is
  // unrelated, and d1 and d2 share one path.
  workspaces::WorkspaceMap map{{"w", en_ws("w", "/w")},
                               {"sub", en_ws("sub", "/w/sub")},
                               {"wt", en_ws("wt", "/wt", std::string("w"))},
                               {"u", en_ws("u", "/u")},
                               {"d1", en_ws("d1", "/dup")},
                               {"d2", en_ws("d2", "/dup")}};
  // Confidence and reason are dereferenced without a check, so the helper suits only inputs for
  // which the decision sets both.
  auto with_cwd = [&](std::optional<std::string> cwd, std::string ws = "w", bool project_dir = false) {
    auto e = en_entry("claude", ws, "claude:s");
    e.cwd = std::move(cwd);
    if (project_dir) e.attribution_reason = "claude-project-directory";
    const auto d = claude_history::decide_session_attribution(map, e);
    struct {
      std::optional<std::string> matched_workspace_id;
      std::string status, confidence, reason;
    } a{d.matched_workspace_id, std::string(claude_history::attribution_status_text(d.status)),
        std::string(claude_history::attribution_confidence_text(*d.confidence)),
        std::string(claude_history::attribution_reason_text(*d.reason))};
    return a;
  };
  auto a = with_cwd("/w/");
  EXPECT_EQ(a.reason, "cwd-exact");
  EXPECT_EQ(a.matched_workspace_id, "w");
  // Both /w and /w/sub contain this path, and the deeper workspace wins.
  EXPECT_EQ(with_cwd("/w/sub/deeper").matched_workspace_id, "sub");
  EXPECT_EQ(with_cwd("/w/sub/deeper").reason, "cwd-longest");
  EXPECT_EQ(with_cwd("/dup").reason, "ambiguous-sibling");
  EXPECT_EQ(with_cwd(std::nullopt).reason, "source-incomplete");
  auto direct = with_cwd(std::nullopt, "w", true);
  EXPECT_EQ(direct.reason, "project-dir-direct");
  EXPECT_EQ(direct.confidence, "medium");
  EXPECT_EQ(with_cwd("/wt/x", "w", true).matched_workspace_id, "wt");  // same family
  // The project directory points to w and the working directory to u, which is not of w's family.
  // The session is left unassigned rather than given to either; /wt/x above was accepted because
  // wt is w's worktree.
  auto conflict = with_cwd("/u/x", "w", true);
  EXPECT_EQ(conflict.status, "unassigned");
  EXPECT_EQ(conflict.reason, "cwd-project-conflict");
  // A git root on one of the two equal paths breaks the tie that was ambiguous before.
  map["d1"].settings.git_root = "/dup";
  EXPECT_EQ(with_cwd("/dup").matched_workspace_id, "d1");
  EXPECT_EQ(with_cwd("/dup").reason, "git-root-inferred");

  catalog::CatalogMetadataMap metadata;
  // The two workspaces hold different archive times for the same session. After the move to sub
  // the entry must show 7, not the 5 it arrived with.
  metadata["w"].archived_at_by_session_id["claude:w:s"] = 5;
  metadata["sub"].archived_at_by_session_id["claude:sub:s"] = 7;
  auto e = en_entry("claude", "w", "claude:s");
  e.canonical_session_id = "s";
  e.archived_at = 5;
  e.cwd = "/w/sub";
  auto moved = attribute_claude_project_entry(e, map, metadata);
  EXPECT_EQ(moved.workspace_id, "sub");
  EXPECT_EQ(moved.workspace_label, "name-sub");
  EXPECT_EQ(moved.archived_at, 7);
  EXPECT_EQ(moved.attribution_status, "strict-match");
  e.cwd = "/dup/x";
  // With the git root still set, /dup/x would be settled in favour of d1. Clearing it brings the
  // tie back, and an undecided entry keeps its workspace and its archive time.
  map["d1"].settings.git_root.reset();
  auto stays = attribute_claude_project_entry(e, map, metadata);
  EXPECT_EQ(stays.workspace_id, "w");
  EXPECT_EQ(stays.archived_at, 5);
  EXPECT_EQ(stays.attribution_status, "unassigned");
}

// The input is poor on purpose: no title, a negative time and a blank provider id. The row gets a
// default title, the time is raised to 0, and source is just the client's name. The archive time
// is found under the bare session id, without an engine prefix.
TEST(CatalogEntriesFromDisk, LocalCodexSessionRows) {
  LocalCodexSession s;
  s.session_id = "abc";
  s.updated_at = -5;
  s.client = "cli";
  s.provider_id = " ";
  s.provider_binding = ManagedHomeBinding{"work"};
  s.file_path = "/h/codex-provider-homes/work/sessions/a.jsonl";
  catalog::CatalogMetadataMap metadata;
  metadata["w"].archived_at_by_session_id["abc"] = 9;
  std::vector<catalog::WorkspaceSessionCatalogEntry> out;
  session_summary_rows("w", std::string("W"), metadata["w"], metadata, {s}, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& e = out[0];
  EXPECT_EQ(e.title, "Codex Session");
  EXPECT_EQ(e.updated_at, 0);
  EXPECT_EQ(e.archived_at, 9);
  EXPECT_EQ(e.source, "cli");
  EXPECT_EQ(e.source_label, "work");  // the completed binding names the profile
  EXPECT_EQ(e.provider_profile_source, "managed");
  EXPECT_EQ(e.provider_availability, "unavailable");
  EXPECT_EQ(e.attribution_status, "strict-match");
  EXPECT_EQ(e.matched_workspace_label, "W");
  EXPECT_TRUE(e.exists_on_disk);
  EXPECT_EQ(e.physical_path, s.file_path);
}

}  // namespace
}  // namespace velto::local_codex
