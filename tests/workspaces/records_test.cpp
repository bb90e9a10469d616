// The workspace records: stored form, reply form and the decoding rules.
#include "workspaces/workspace_entry.hpp"

#include <gtest/gtest.h>

namespace velto::workspaces {
namespace {

// Returns a value, so it can use only the non-fatal EXPECT macros: a failed decode is recorded and
// an empty list returned. Callers that index the result should check its size first.
std::vector<WorkspaceEntry> decode_ok(std::string_view text) {
  auto r = decode_workspace_entries(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::vector<WorkspaceEntry>{};
}

// Gives "" if decoding succeeded against expectation, so the caller's comparison with a message
// fails too.
std::string decode_error(std::string_view text) {
  auto r = decode_workspace_entries(text);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error();
}

// The twelve settings at their defaults, indented for their place inside an entry inside the list:
// keys at six spaces, the closing brace at four. It begins at the brace so that it can be appended
// straight after the "settings" key.
constexpr std::string_view kDefaultSettingsText =
    "{\n"
    "      \"sidebarCollapsed\": false,\n"
    "      \"visibleThreadRootCount\": null,\n"
    "      \"sortOrder\": null,\n"
    "      \"groupId\": null,\n"
    "      \"projectAlias\": null,\n"
    "      \"gitRoot\": null,\n"
    "      \"codexHome\": null,\n"
    "      \"codexArgs\": null,\n"
    "      \"launchScript\": null,\n"
    "      \"launchScripts\": null,\n"
    "      \"worktreeSetupScript\": null,\n"
    "      \"engineType\": null\n"
    "    }";

// The input gives its three keys in reverse order and leaves out the rest; the output must still
// have the fixed order, with absent values written as null. The whole text is compared, so any
// change in indentation, key order or the missing final newline shows up here.
TEST(WorkspaceRecords, MinimalEntryIsWrittenWithAllEightKeysInOrder) {
  auto entries = decode_ok(R"([{"path":"/p","name":"n","id":"a"}])");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, WorkspaceKind::Main);
  EXPECT_FALSE(entries[0].codex_bin);
  EXPECT_FALSE(entries[0].parent_id);
  EXPECT_FALSE(entries[0].worktree);
  EXPECT_EQ(entries[0].settings, WorkspaceSettings{});

  std::string expected = std::string("[\n  {\n") +
                         "    \"id\": \"a\",\n"
                         "    \"name\": \"n\",\n"
                         "    \"path\": \"/p\",\n"
                         "    \"codex_bin\": null,\n"
                         "    \"kind\": \"main\",\n"
                         "    \"parentId\": null,\n"
                         "    \"worktree\": null,\n"
                         "    \"settings\": " +
                         std::string(kDefaultSettingsText) + "\n  }\n]";
  EXPECT_EQ(encode_workspace_entries(entries), expected);
}

// An empty list is written without any inner line break, while reading allows blanks inside and
// after it.
TEST(WorkspaceRecords, EmptyListIsTwoCharacters) {
  EXPECT_EQ(encode_workspace_entries({}), "[]");
  EXPECT_TRUE(decode_ok(" [ ] \n").empty());
}

// Fills the fields with values that are easily lost on the way: empty strings, zero, an empty list
// and the largest number. Both entries must come back equal in every field.
TEST(WorkspaceRecords, FullEntryRoundTrips) {
  WorkspaceEntry e;
  e.id = "w1";
  e.name = "naïve \"quoted\"\n";
  e.path = "/home/u/wt";
  // Present but empty, which must not come back as absent.
  e.codex_bin = "";
  e.kind = WorkspaceKind::Worktree;
  e.parent_id = "p1";
  e.worktree = WorktreeInfo{"feat/x", "main", std::nullopt, "origin/feat/x", "boom", "git push"};
  e.settings.sidebar_collapsed = true;
  // Zero is a real count here and has to stay distinct from null.
  e.settings.visible_thread_root_count = 0;
  // The largest value a u32 holds; one more is refused, as the error cases show.
  e.settings.sort_order = 4294967295u;
  e.settings.codex_home = "";
  e.settings.launch_scripts = std::vector<LaunchScriptEntry>{};
  e.settings.launch_script = "make";
  // Mixed case must survive as typed; nothing folds it during writing or reading.
  e.settings.engine_type = "CoDeX";
  // The second entry keeps the name, path and binary of the first but drops its worktree, parent
  // and settings, so a value leaking from one entry into the next would show.
  WorkspaceEntry f = e;
  f.id = "w2";
  f.kind = WorkspaceKind::Main;
  f.worktree.reset();
  f.parent_id.reset();
  f.settings = {};
  // One script without a label and one with it, so both states of the optional field make the
  // trip.
  f.settings.launch_scripts = std::vector<LaunchScriptEntry>{{"i", "s", "c", std::nullopt}, {"j", "t", "d", "L"}};

  std::string text = encode_workspace_entries({e, f});
  auto back = decode_ok(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], e);
  EXPECT_EQ(back[1], f);
  // An empty list stays distinct from none, on its own line.
  EXPECT_NE(text.find("\"launchScripts\": [],\n"), std::string::npos);
  // The worktree writes all six keys, absent ones as null.
  EXPECT_NE(text.find("\"baseCommit\": null"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
}

// Shapes other than the one written are also read. A kind may be a map with a null value. An entry
// may be an array in field order: id, name, path, codex_bin, kind, parentId, worktree, settings.
// Unknown keys are skipped whatever they hold, and "codexBin" and "parent_id" are unknown, because
// only the exact spellings count.
TEST(WorkspaceRecords, AcceptedForms) {
  struct Case {
    const char* text;
    WorkspaceKind kind;
    bool has_worktree;
  };
  const Case cases[] = {
      {R"([{"id":"a","name":"n","path":"p","kind":{"worktree":null}}])", WorkspaceKind::Worktree, false},
      {R"([{"id":"a","name":"n","path":"p","worktree":null}])", WorkspaceKind::Main, false},
      {R"([{"id":"a","name":"n","path":"p","codexBin":{"x":[1,{"y":null}]},"parent_id":[]}])", WorkspaceKind::Main,
       false},
      {R"([["a","n","p",null]])", WorkspaceKind::Main, false},
      {R"([["a","n","p",null,"worktree","parent",{"branch":"b"}]])", WorkspaceKind::Worktree, true},
      {R"([{"id":"a","name":"n","path":"p","worktree":["b"]}])", WorkspaceKind::Main, true},
      {"[\n\t{\"id\" : \"a\",\r\n \"name\":\"n\", \"path\":\"p\"}\n]\n  ", WorkspaceKind::Main, false},
  };
  for (const auto& c : cases) {
    auto entries = decode_ok(c.text);
    ASSERT_EQ(entries.size(), 1u) << c.text;
    EXPECT_EQ(entries[0].kind, c.kind) << c.text;
    EXPECT_EQ(entries[0].worktree.has_value(), c.has_worktree) << c.text;
  }
  // Only the branch is required in a worktree; the other five fields stay empty.
  auto wt = decode_ok(R"([{"id":"a","name":"n","path":"p","worktree":{"branch":"b"}}])");
  EXPECT_EQ(wt[0].worktree, (WorktreeInfo{"b", {}, {}, {}, {}, {}}));
}

// The messages are part of the contract, so their wording is compared exactly. When several
// required fields are missing, the first in field order is named: an entry with just a name lacks
// both id and path and reports `id`.
TEST(WorkspaceRecords, DecodingErrors) {
  struct Case {
    const char* text;
    const char* prefix;  // the message before " at line L column C"
  };
  // Absent and null differ: settings, kind and sidebarCollapsed may be left out but not be null. A
  // key given twice is refused even if its first value was null. The number 2.0 is not taken as an
  // integer. An entry array may stop after codex_bin but not before it, and a ninth element is
  // reported as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF[]", "expected value"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: null, expected struct WorkspaceEntry"},
      {R"([{"id":"a","name":"n","path":"p","kind":"Main"}])", "unknown variant `Main`, expected `main` or `worktree`"},
      {R"([{"id":"a","name":"n","path":"p","kind":null}])", "expected value"},
      {R"([{"id":"a","name":"n","path":"p","kind":3}])", "expected value"},
      {R"([{"id":"a","name":"n","path":"p","settings":null}])", "invalid type: null, expected struct WorkspaceSettings"},
      {R"([{"id":"a","name":"n","path":"p","codex_bin":null,"codex_bin":"x"}])", "duplicate field `codex_bin`"},
      {R"([{"id":"a","name":"n"}])", "missing field `path`"},
      {R"([{"name":"n"}])", "missing field `id`"},
      {R"([{"id":5,"name":"n","path":"p"}])", "invalid type: integer `5`, expected a string"},
      {R"([["a","b","c"]])", "invalid length 3, expected struct WorkspaceEntry with 8 elements"},
      {R"([["a","n","p",null,"main",null,null,{},1]])", "trailing characters"},
      {R"([{"id":"a","name":"n","path":"p","worktree":{}}])", "missing field `branch`"},
      {R"([{"id":"a","name":"n","path":"p","worktree":[]}])",
       "invalid length 0, expected struct WorktreeInfo with 6 elements"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"groupId":"x","groupId":"y"}}])", "duplicate field `groupId`"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"sortOrder":-1}}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"sortOrder":4294967296}}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"sortOrder":2.0}}])",
       "invalid type: floating point `2.0`, expected u32"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"sidebarCollapsed":null}}])",
       "invalid type: null, expected a boolean"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"engineType":3}}])",
       "invalid type: integer `3`, expected a string"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"launchScripts":{}}}])", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"launchScripts":[{"id":"i","script":"s"}]}}])",
       "missing field `icon`"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"launchScripts":[{"icon":"c"}]}}])", "missing field `id`"},
      {R"([{"id":"a","name":"n","path":"p","settings":{"launchScripts":[["i","s"]]}}])",
       "invalid length 2, expected struct LaunchScriptEntry with 4 elements"},
      {R"([{"id":"a","name":"n","path":"p","settings":[false,null,null,null,null,null,null,null,null,null,null,null,1]}])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string e = decode_error(c.text);
    // Only the start of the position is matched here; the exact numbers are the subject of the
    // next test.
    EXPECT_TRUE(e.starts_with(std::string(c.prefix) + " at line ")) << c.text << "\n  got: " << e;
  }
}

// A missing field is known only once the object ends, so the position is that of its closing
// brace: the fifth line is "  }", with the brace in column 3, both counted from one.
TEST(WorkspaceRecords, ErrorPositionNamesLineAndColumn) {
  std::string text = "[\n  {\n    \"id\": \"a\",\n    \"name\": \"n\"\n  }\n]";
  EXPECT_EQ(decode_error(text), "missing field `path` at line 5 column 3");
}

// In array form, settings may stop after any element and the remaining fields keep their defaults,
// so even [] is valid. An entry or a worktree given as an array needs its first fields.
TEST(WorkspaceRecords, SettingsShapes) {
  auto one = decode_ok(R"([{"id":"a","name":"n","path":"p","settings":[true]}])");
  WorkspaceSettings expected;
  expected.sidebar_collapsed = true;
  EXPECT_EQ(one[0].settings, expected);

  auto empty = decode_ok(R"([{"id":"a","name":"n","path":"p","settings":[]}])");
  EXPECT_EQ(empty[0].settings, WorkspaceSettings{});

  // A script array may leave out its label, the fourth element. "SortOrder" is an unknown key
  // because of its capital, so its 5 is dropped and it does not count as a duplicate of
  // "sortOrder". The empty codexHome stays an empty string.
  auto scripts = decode_ok(
      R"([{"id":"a","name":"n","path":"p","settings":{"launchScripts":[["i","s","c"],{"id":"j","script":"t","icon":"d","label":null}],"SortOrder":5,"sortOrder":null,"codexHome":""}}])");
  const auto& s = scripts[0].settings;
  ASSERT_TRUE(s.launch_scripts);
  EXPECT_EQ(*s.launch_scripts,
            (std::vector<LaunchScriptEntry>{{"i", "s", "c", std::nullopt}, {"j", "t", "d", std::nullopt}}));
  EXPECT_FALSE(s.sort_order);
  EXPECT_EQ(s.codex_home, std::optional<std::string>(""));
}

// Unlike the stored form, which keeps field order, the reply sorts keys by byte at every level,
// the script entries and the worktree included. The ninth key is "connected", which comes from the
// second argument and not from the entry.
TEST(WorkspaceRecords, ReplyFormHasNineKeysInByteOrder) {
  WorkspaceEntry e;
  e.id = "a";
  e.name = "n";
  e.path = "/p";
  e.worktree = WorktreeInfo{"b", {}, {}, {}, {}, {}};
  e.settings.launch_scripts = std::vector<LaunchScriptEntry>{{"i", "s", "c", std::nullopt}};
  auto v = json::to_value(make_workspace_info(e, true));
  EXPECT_EQ(json::dump_compact(v),
            R"({"codex_bin":null,"connected":true,"id":"a","kind":"main","name":"n","parentId":null,"path":"/p",)"
            R"("settings":{"codexArgs":null,"codexHome":null,"engineType":null,"gitRoot":null,"groupId":null,)"
            R"("launchScript":null,"launchScripts":[{"icon":"c","id":"i","label":null,"script":"s"}],)"
            R"("projectAlias":null,"sidebarCollapsed":false,"sortOrder":null,"visibleThreadRootCount":null,)"
            R"("worktreeSetupScript":null},"worktree":{"baseCommit":null,"baseRef":null,"branch":"b",)"
            R"("publishError":null,"publishRetryCommand":null,"tracking":null}})");
}

// Here decoding starts from a parsed value instead of text, so the errors carry no line and
// column.
TEST(WorkspaceRecords, SettingsFromRequestValue) {
  auto parsed = json::parse(R"({"groupId":"g","sortOrder":3,"launchScripts":[]})");
  ASSERT_TRUE(parsed.ok());
  auto s = json::decode_value<WorkspaceSettings>(*parsed);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->group_id, std::optional<std::string>("g"));
  EXPECT_EQ(s->sort_order, std::optional<uint32_t>(3));

  // Thirteen elements for twelve fields. The stored text form reports the same excess as trailing
  // characters, so the two routes differ in wording.
  auto too_long = json::parse("[false,null,null,null,null,null,null,null,null,null,null,null,null]");
  auto bad = json::decode_value<WorkspaceSettings>(*too_long);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid length 13, expected fewer elements in array");

  auto null_settings = json::decode_value<WorkspaceSettings>(json::Value(nullptr));
  ASSERT_FALSE(null_settings.ok());
  EXPECT_EQ(null_settings.error(), "invalid type: null, expected struct WorkspaceSettings");
}

// The map form may leave out workspaceId, but the array form needs all three elements, with null
// for none. Decoding does not weigh the fields against each other: a global scope with a
// workspaceId passes, and so does an unknown key. Scope and kind must match in letter case.
TEST(FileRequests, DecodeFromParams) {
  struct Case {
    const char* params;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"scope":"workspace","kind":"agents"})", ""},
      {R"({"scope":"global","kind":"auth","workspaceId":"nope","extra":1})", ""},
      {R"(["workspace","agents",null])", ""},
      {R"({"scope":{"global":null},"kind":"config"})", ""},
      {R"(["workspace","agents"])", "invalid length 2, expected struct FileReadRequest with 3 elements"},
      {R"(["workspace","agents",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"scope":"Workspace","kind":"agents"})", "unknown variant `Workspace`, expected `workspace` or `global`"},
      {R"({"scope":"global","kind":"AUTH"})",
       "unknown variant `AUTH`, expected one of `agents`, `claude`, `config`, `auth`"},
      {R"({"scope":3,"kind":"agents"})", "invalid type: integer `3`, expected string or map"},
      {R"({"scope":null,"kind":"agents"})", "invalid type: null, expected string or map"},
      {R"({"kind":"agents"})", "missing field `scope`"},
      {R"({"scope":"global","kind":"agents","workspaceId":5})", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct FileReadRequest"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.params);
    ASSERT_TRUE(parsed.ok()) << c.params;
    auto r = json::decode_value<FileReadRequest>(*parsed);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.params << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.params;
      EXPECT_EQ(r.error(), c.error) << c.params;
    }
  }

  auto w = json::decode_value<FileWriteRequest>(*json::parse(R"({"scope":"global","kind":"config"})"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "missing field `content`");
  // The fourth element is the content, after scope, kind and workspaceId; the null keeps the place
  // of the unused id.
  auto wa = json::decode_value<FileWriteRequest>(*json::parse(R"(["global","config",null,"x = 1"])"));
  ASSERT_TRUE(wa.ok()) << wa.error();
  EXPECT_EQ(wa->content, "x = 1");
  EXPECT_EQ(wa->kind, FileKind::Config);
}

}  // namespace
}  // namespace velto::workspaces
