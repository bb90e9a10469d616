/*
 * Pins down the written form of catalog records and the rules that turn session ids into keys. The
 * record tests compare exact JSON text, which fixes the key names, their order and which absent
 * values are left out, and read one full entry back. The key tests follow an id from its engine
 * prefix to the stable form engine:workspace:id, and then to the lists of aliases under which the
 * same session may be found.
 */
#include "catalog/catalog_records.hpp"
#include "catalog/session_keys.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace velto::catalog {
namespace {

TEST(CatalogRecords, EntryWritesOnlyItsPresentKeysInFieldOrderAndByteOrderAsValue) {
  WorkspaceSessionCatalogEntry e;
  e.session_id = "s";
  e.workspace_id = "w";
  e.engine = "codex";
  e.title = "T";
  e.updated_at = 5;
  // Absent optionals leave no key, while threadKind and existsOnDisk are written with their
  // defaults. Keys follow field order here, whereas the value form checked further down sorts them
  // by bytes.
  EXPECT_EQ(json::to_compact_text(e),
            R"({"sessionId":"s","workspaceId":"w","engine":"codex","title":"T","updatedAt":5,"threadKind":"native","existsOnDisk":false})");
  e.canonical_session_id = "c";
  e.children_count = 2;
  e.cwd = "/x";
  e.workspace_label = "L";
  e.source_completeness = WorkspaceSessionSourceCompleteness::UncertainEmpty;
  EXPECT_EQ(json::dump_compact(catalog_entry_value(e)),
            R"({"canonicalSessionId":"c","childrenCount":2,"cwd":"/x","engine":"codex","existsOnDisk":false,)"
            R"("sessionId":"s","sourceCompleteness":"uncertain_empty","threadKind":"native","title":"T","updatedAt":5,)"
            R"("workspaceId":"w","workspaceLabel":"L"})");

  // Every member has its key: an entry with all of them set reads back whole.
  WorkspaceSessionCatalogEntry full;
  // Members of the same type get different texts or numbers, so a key read into the wrong member
  // breaks the final comparison. A member added to the entry has to be set here too, otherwise a
  // lost key would go unnoticed.
  full.session_id = "s1";
  full.stable_session_key = "k";
  full.canonical_session_id = "c1";
  full.parent_session_id = "p1";
  full.workspace_id = "w1";
  full.workspace_label = "wl";
  full.engine = "claude";
  full.title = "t";
  full.updated_at = 7;
  full.archived_at = 8;
  full.thread_kind = "auto";
  full.source = "src";
  full.source_label = "sl";
  full.provider_profile_id = "pp";
  full.provider_profile_source = "ps";
  full.provider_profile_name = "pn";
  full.provider_availability = "pa";
  full.source_completeness = WorkspaceSessionSourceCompleteness::Partial;
  full.source_status_reason = "sr";
  full.size_bytes = 9;
  full.cwd = "/c";
  full.attribution_status = "as";
  full.attribution_reason = "ar";
  full.attribution_confidence = "ac";
  full.matched_workspace_id = "mw";
  full.matched_workspace_label = "ml";
  full.folder_id = "f";
  full.auto_session = AutoSessionMetadata{"purpose", AutoSessionVisibility::UserVisible, "feature", true,
                                          AutoSessionCreatedBy::User};
  full.exists_on_disk = true;
  full.inconsistency_code = "ic";
  full.delete_mode = "dm";
  full.physical_path = "/p";
  full.children_count = 3;
  auto back = json::decode_text<WorkspaceSessionCatalogEntry>(json::to_compact_text(full));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full) << json::to_compact_text(*back);
}

TEST(CatalogRecords, StatusDiagnosticAndPageOmissions) {
  WorkspaceSessionSourceStatus st;
  st.engine = "codex";
  st.completeness = WorkspaceSessionSourceCompleteness::Partial;
  // A present false is still written; only an unset flag is left out. The empty diagnostics list
  // has no key either.
  st.scan_cap_reached = false;
  EXPECT_EQ(json::to_compact_text(st), R"({"engine":"codex","completeness":"partial","scanCapReached":false})");
  // Once the cache statistics are present, their counters are written even when all are zero.
  st.cache = WorkspaceSessionSourceCacheStats{};
  WorkspaceSessionSourceDiagnostic d{"codex", "c", "r", std::nullopt, std::string("loc"), std::nullopt, 2};
  st.diagnostics.push_back(d);
  EXPECT_EQ(json::to_compact_text(st),
            R"({"engine":"codex","completeness":"partial","scanCapReached":false,"diagnostics":[{"engine":"codex","code":"c",)"
            R"("reason":"r","physicalLocator":"loc","candidateCount":2}],"cache":{"hits":0,"misses":0,"stale":0,"rebuilds":0,"failures":0}})");
  WorkspaceSessionCatalogPage page;
  page.effective_limit = 50;
  // Unlike the status lists, data is written even when empty, while an absent next cursor has no
  // key.
  EXPECT_EQ(json::to_compact_text(page), R"({"data":[],"effectiveLimit":50,"limitCapped":false})");
  EXPECT_EQ(completeness_rank(WorkspaceSessionSourceCompleteness::Degraded), 4);
  EXPECT_EQ(completeness_rank(WorkspaceSessionSourceCompleteness::AuthoritativeEmpty), 0);
}

TEST(CatalogRecords, ChildrenCountsAndOnDiskMark) {
  auto mk = [](std::string id, std::optional<std::string> parent) {
    WorkspaceSessionCatalogEntry e;
    e.session_id = std::move(id);
    e.parent_session_id = std::move(parent);
    return e;
  };
  std::vector<WorkspaceSessionCatalogEntry> list{mk("p", std::nullopt), mk("a", "p"), mk("b", "p"), mk("c", "p"),
                                                 mk("d", " p"), mk("e", "nobody")};
  // Parent ids are compared as they stand: " p" with its space is not p, so d is not counted and
  // the result is 3. A parent that is not in the list is passed over.
  fill_children_counts(list);
  EXPECT_EQ(list[0].children_count, 3u);
  // A session without children keeps an empty count rather than 0.
  EXPECT_FALSE(list[1].children_count.has_value());
  // Marking an entry as on disk must also clear an earlier inconsistency and switch deletion to
  // physical, so a stale code is planted first.
  list[1].inconsistency_code = "x";
  mark_entry_on_disk(list[1]);
  EXPECT_TRUE(list[1].exists_on_disk);
  EXPECT_FALSE(list[1].inconsistency_code.has_value());
  EXPECT_EQ(list[1].delete_mode, "physical");
}

TEST(SessionKeys, ParseAndStableKeys) {
  using E = SessionKeyEngine;
  // Prefixes are matched with case, and unmatched text is taken as a codex id in full. For that
  // reason codex:abc keeps its prefix, while opencode: gives an empty id.
  const std::tuple<const char*, E, const char*> parse_cases[] = {
      {"claude:abc", E::Claude, "abc"}, {"Claude:abc", E::Codex, "Claude:abc"}, {"opencode:", E::OpenCode, ""},
      {"shared:x", E::Shared, "x"},     {"abc", E::Codex, "abc"},               {"codex:abc", E::Codex, "codex:abc"},
      {"gemini:g", E::Gemini, "g"}};
  for (const auto& [key, engine, id] : parse_cases) {
    auto [e, i] = parse_session_key_engine(key);
    EXPECT_EQ(e, engine) << key;
    EXPECT_EQ(i, id) << key;
  }
  EXPECT_EQ(stable_session_key("w1", "claude:abc"), "claude:w1:abc");
  // A key that is already stable is only trimmed; adding the workspace again would give
  // claude:w1:w1:abc.
  EXPECT_EQ(stable_session_key("w1", "claude:w1:abc "), "claude:w1:abc");
  EXPECT_FALSE(is_stable_session_key("Claude:w1:abc"));
  EXPECT_FALSE(is_stable_session_key("claude: :abc"));
  EXPECT_EQ(stable_session_key("w1", "abc"), "codex:w1:abc");
  using V = std::vector<std::string>;
  // The given spelling comes first, followed by the other codex spelling. A bare "codex:" has no
  // id to offer as an alias, and for claude only the trimmed id is returned.
  EXPECT_EQ(engine_session_id_aliases("abc", "codex"), (V{"abc", "codex:abc"}));
  EXPECT_EQ(engine_session_id_aliases("codex:abc", " CODEX "), (V{"codex:abc", "abc"}));
  EXPECT_EQ(engine_session_id_aliases("codex:", "codex"), (V{"codex:"}));
  EXPECT_EQ(engine_session_id_aliases(" x ", "claude"), (V{"x"}));
  EXPECT_EQ(candidate_session_keys("w", "abc", "codex"), (V{"abc", "codex:abc", "codex:w:abc"}));
}

TEST(SessionKeys, EntryKeysAndAliases) {
  using V = std::vector<std::string>;
  WorkspaceSessionCatalogEntry e;
  e.engine = " Claude ";
  e.workspace_id = "w1";
  // A blank canonical id counts as absent, so the key is built from the trimmed session id.
  e.canonical_session_id = " ";
  e.session_id = " abc ";
  EXPECT_EQ(catalog_entry_stable_key(e), "claude:w1:abc");
  EXPECT_EQ(catalog_entry_session_keys(e), (V{"abc", "claude:w1:abc"}));
  e.stable_session_key = " ";
  // A stored stable key is returned as it is, even when blank, but the list of session keys skips
  // the blank one and derives claude:w1:abc.
  EXPECT_EQ(catalog_entry_stable_key(e), " ");
  EXPECT_EQ(catalog_entry_session_keys(e), (V{"abc", "claude:w1:abc"}));
  e.canonical_session_id = "canon";
  // The canonical id replaces the session id only inside the stable key; the plain session id
  // stays in the list.
  EXPECT_EQ(catalog_entry_session_keys(e), (V{"abc", "claude:w1:canon"}));

  // A stable key yields itself, the engine:id form and the bare id in byte order, which puts abc
  // first here and xyz last below. A codex prefix inside the id is not doubled. A key that is not
  // stable, such as claude:abc or one with a capital engine, yields only itself.
  EXPECT_EQ(session_key_aliases("claude:w1:abc"), (V{"abc", "claude:abc", "claude:w1:abc"}));
  EXPECT_EQ(session_key_aliases("codex:w1:xyz"), (V{"codex:w1:xyz", "codex:xyz", "xyz"}));
  EXPECT_EQ(session_key_aliases("codex:w1:codex:xyz"), (V{"codex:w1:codex:xyz", "codex:xyz", "xyz"}));
  EXPECT_EQ(session_key_aliases("claude:abc"), (V{"claude:abc"}));
  EXPECT_EQ(session_key_aliases("Claude:w1:abc"), (V{"Claude:w1:abc"}));
  EXPECT_TRUE(session_key_aliases("  ").empty());
}

}  // namespace
}  // namespace velto::catalog
