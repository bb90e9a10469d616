/*
 * Checks the JSON codec for per-workspace session metadata, then the store that keeps it on disk.
 * The codec tests hand text straight to the decoder and encoder. The store tests work in a
 * temporary directory and reach each metadata file through a path derived from workspaces.json,
 * which is only a name here and is not created. Updates run a callback on the decoded metadata,
 * and the status it returns decides whether the file is written.
 */
#include "catalog/catalog_metadata.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::catalog {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, including ones that are not valid UTF-8. The parent
// directories come first because an ofstream does not create them.
void cm_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::string cm_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CatalogMetadataCodec, AcceptsAndRefusesAsTheFileRulesSay) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: accepted
  };
  // A struct may also be given as an array in field order, so a folder with 5 elements is refused
  // for its length and one with 7 for what follows the sixth. 9223372036854775808 is one past the
  // largest int64_t. Unknown keys are skipped whatever they hold, while a byte order mark or a
  // repeated struct field is refused.
  const Case cases[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {"{} \n\t\r\n", nullptr},
      {"", "EOF while parsing"},
      {"  ", "EOF while parsing"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters"},
      {R"({"folders": null})", "invalid type: null"},
      {R"({"folders": [], "folders": []})", "duplicate field `folders`"},
      {R"({"archivedAtBySessionId": {"a": 1.5}})", "invalid type"},
      {R"({"archivedAtBySessionId": {"a": 9223372036854775808}})", "invalid value"},
      {R"({"archivedAtBySessionId": {"a": null}})", "invalid type: null"},
      {R"({"autoSessionBySessionId": {"a": {"sessionPurpose": "p", "visibility": "Hidden", "ownerFeature": "f", "createdBy": "system"}}})",
       "unknown variant `Hidden`"},
      {R"({"autoSessionBySessionId": {"a": {"sessionPurpose": "p", "visibility": "hidden", "ownerFeature": "f"}}})",
       "missing field `createdBy`"},
      {R"({"folders": [["f", "w", null, "n", 1]]})", "struct WorkspaceSessionFolder with 6 elements"},
      {R"({"codexProviderBindingBySessionId": {"a": ["i", "s", "n"]}})",
       "struct CodexProviderBinding with 4 elements"},
      {R"({"folders": [["f", "w", null, "n", 1, 2, 3]]})", "trailing characters"},
      {R"({"unknown": {"deep": [1, null]}, "folders": []})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_catalog_metadata(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(CatalogMetadataCodec, ReadsValuesAndWritesThemBackInDeclaredOrder) {
  // Session s uses the array form (purpose, visibility, feature, auto archive, creator), with
  // visibility as an object whose one key is the variant and whose value is null. Session t uses
  // the object form. The repeated k is allowed because it is a map key, not a struct field.
  auto r = decode_catalog_metadata(R"({
    "archivedAtBySessionId": {"k": -5, "k": 7},
    "folders": [{"id": "f1", "workspaceId": "w", "parentId": null, "name": "A", "createdAt": 1, "updatedAt": 2}],
    "folderIdBySessionId": {"s": "f1"},
    "autoSessionBySessionId": {"s": ["p", {"system-auto": null}, "feat", null, "user"],
                               "t": {"sessionPurpose": "p", "visibility": "hidden", "ownerFeature": "f", "autoArchive": false, "createdBy": "system"}},
    "codexProviderBindingBySessionId": {"s": {"providerProfileId": "i", "providerProfileSource": "managed", "providerProfileName": "n", "providerAvailability": "unknown"}}
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->archived_at_by_session_id.at("k"), 7);  // the later value wins
  ASSERT_EQ(r->folders.size(), 1u);
  EXPECT_FALSE(r->folders[0].parent_id.has_value());
  EXPECT_EQ(r->auto_session_by_session_id.at("s").visibility, AutoSessionVisibility::SystemAuto);
  EXPECT_FALSE(r->auto_session_by_session_id.at("s").auto_archive.has_value());
  // A present false must stay apart from an absent value; an empty optional would not compare
  // equal to false.
  EXPECT_EQ(r->auto_session_by_session_id.at("t").auto_archive, false);

  // Each map gets at most one key, so the expected text depends on field order and layout, not on
  // how map keys are ordered.
  WorkspaceSessionCatalogMetadata one;
  one.folders = r->folders;
  one.auto_session_by_session_id["t"] = r->auto_session_by_session_id.at("t");
  one.archived_at_by_session_id["k"] = -5;
  // The absent parentId is left out, empty maps are still written as {}, and no newline follows
  // the last brace.
  EXPECT_EQ(encode_catalog_metadata(one),
            "{\n"
            "  \"archivedAtBySessionId\": {\n    \"k\": -5\n  },\n"
            "  \"folders\": [\n    {\n      \"id\": \"f1\",\n      \"workspaceId\": \"w\",\n      \"name\": \"A\",\n"
            "      \"createdAt\": 1,\n      \"updatedAt\": 2\n    }\n  ],\n"
            "  \"folderIdBySessionId\": {},\n"
            "  \"autoSessionBySessionId\": {\n    \"t\": {\n      \"sessionPurpose\": \"p\",\n"
            "      \"visibility\": \"hidden\",\n      \"ownerFeature\": \"f\",\n      \"autoArchive\": false,\n"
            "      \"createdBy\": \"system\"\n    }\n  },\n"
            "  \"codexProviderBindingBySessionId\": {}\n"
            "}");
  EXPECT_EQ(decode_catalog_metadata(encode_catalog_metadata(*r)).value(), *r);
}

TEST(CatalogMetadataStore, MissingFileIsEmptyAndTheFirstChangeCreatesIt) {
  velto::testing::TempDir dir;
  const fs::path workspaces = dir / "workspaces.json";
  auto path = catalog_metadata_path(workspaces, "w1");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() / "session-management" / "workspaces" / "w1.json");

  // Loading must leave the disk alone: a missing file yields empty metadata, and not even the
  // directory appears.
  auto loaded = load_catalog_metadata_for_workspace(workspaces, "w1");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(dir / "session-management"));

  auto st = update_catalog_metadata(workspaces, "w1", [](WorkspaceSessionCatalogMetadata& m) {
    m.folder_id_by_session_id["codex:w1:a"] = "f";
    return Status{};
  });
  ASSERT_TRUE(st.ok()) << st.error();
  const std::string text = cm_read(*path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"archivedAtBySessionId\": {}"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(path->string() + ".lock")));
  // w1 is asked for twice and w2 has no file. The repeat collapses and the missing one still gets
  // an entry, which gives 2.
  auto map = load_catalog_metadata_for_workspaces(workspaces, {"w1", "w2", "w1"});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("w1").folder_id_by_session_id.at("codex:w1:a"), "f");
  auto folders = load_session_folder_assignments(workspaces, "w1");
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders->size(), 1u);

  EXPECT_EQ(catalog_metadata_path("workspaces.json", "w").error(), "storage path has no parent: workspaces.json");
}

TEST(CatalogMetadataStore, UnreadableOrUndecodableFilesAreNeverReplaced) {
  velto::testing::TempDir dir;
  const fs::path workspaces = dir / "workspaces.json";
  const fs::path path = *catalog_metadata_path(workspaces, "w");
  // The first text is valid JSON of the wrong shape; the second holds the byte 0xFF, which cannot
  // occur in UTF-8 and is reported as a read failure. The callback accepts anything, so the
  // refusal comes from loading.
  for (const std::string& bad : {std::string("{\"folders\": 3}"), std::string("{\"a\": \"\xff\"}")}) {
    cm_write(path, bad);
    auto refused = update_catalog_metadata(workspaces, "w", [](WorkspaceSessionCatalogMetadata&) { return Status{}; });
    ASSERT_FALSE(refused.ok());
    const std::string prefix = (bad.find('\xff') != std::string::npos ? "failed to read " : "failed to parse ") +
                               path.string() + ": ";
    EXPECT_EQ(refused.error().rfind(prefix, 0), 0u) << refused.error();
    EXPECT_EQ(cm_read(path), bad);
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".lock")));
    // One bad workspace fails the whole load, although "other" merely has no file.
    EXPECT_FALSE(load_catalog_metadata_for_workspaces(workspaces, {"other", "w"}).ok());
  }
  // A refused change writes nothing and leaves no lock behind.
  cm_write(path, "{}");
  auto refused = update_catalog_metadata(workspaces, "w", [](WorkspaceSessionCatalogMetadata& m) {
    // The edit touches only the decoded metadata; because the callback then returns an error, the
    // file keeps {} instead of gaining this key.
    m.archived_at_by_session_id["x"] = 1;
    return Status(err("no"));
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(cm_read(path), "{}");
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".lock")));
}

}  // namespace
}  // namespace velto::catalog
