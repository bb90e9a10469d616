/*
 * Runs skill discovery from its smallest step to its largest: reading one description out of front
 * matter, scanning one root folder, merging the lists of many roots, collecting from a full set of
 * roots, and writing the result as JSON. The cases put real files, folders, links and FIFOs into a
 * SkillTree, call the code under test on them and compare the entries it returns. Skipped files
 * and failed roots show up as text passed to a log callback, which the tests collect and check.
 * Name comparisons include the order, so they test sorting as well.
 */
#include "skills/skill_discovery.hpp"

#include "skills_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::skills {
namespace {

using testing::SkillTree;
namespace fs = std::filesystem;

// Takes the content through a real file, because read_skill_description works on a path, here the
// one that tree.write returns.
std::optional<std::string> description_of(const SkillTree& tree, const std::string& content) {
  return read_skill_description(tree.write("SKILL.md", content));
}

// The table fixes the front matter rules. The key matches in any case, the value loses its outer
// blanks and one pair of outer quotes, and backslashes inside quotes stay as written. The last
// usable value wins: a block scalar marker does not replace an earlier plain value. Without a
// closing marker nothing is returned, and a line of invalid UTF-8 discards even a description that
// was already read.
TEST(SkillFrontMatter, ReadsTheDescriptionAsWritten) {
  std::string lines_to_30;  // closing "---" on line 30
  std::string lines_to_31;  // closing "---" on line 31
  for (int i = 3; i <= 29; ++i) lines_to_30 += "k" + std::to_string(i) + ": v\n";
  lines_to_31 = lines_to_30 + "k30: v\n";
  struct Case {
    const char* name;
    std::string content;
    // std::nullopt stands for no description, which differs from an empty string.
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "---\nname: x\ndescription: Reviews code\n---\nbody\n", "Reviews code"},
      {"double quoted", "---\ndescription: \"Quoted: text\"\n---\n", "Quoted: text"},
      {"single quoted", "---\ndescription: 'single'\n---\n", "single"},
      {"inner quotes kept", "---\ndescription: \"a \\\"b\\\" c\"\n---\n", "a \\\"b\\\" c"},
      {"key in any case", "---\nDescription: upper\n---\n", "upper"},
      {"colon in value", "---\ndescription: a: b: c\n---\n", "a: b: c"},
      {"blanks around", "  ---  \n   description  :   spaced   \n  ---\n", "spaced"},
      {"crlf lines", "---\r\ndescription: windows\r\n---\r\n", "windows"},
      {"later line wins", "---\ndescription: first\ndescription: second\n---\n", "second"},
      {"comment ignored", "---\n# description: no\ndescription: yes\n---\n", "yes"},
      {"block scalar alone", "---\ndescription: |\n  Block text\n---\n", std::nullopt},
      {"folded scalar then plain", "---\ndescription: >-\n  folded\ndescription: plain\n---\n", "plain"},
      {"block scalar keeps earlier", "---\ndescription: kept\ndescription: |+\n---\n", "kept"},
      {"empty quotes ignored", "---\ndescription: \"\"\n---\n", std::nullopt},
      {"closing on line 30", "---\n" + lines_to_30 + "description: late\n---\n", "late"},
      {"closing on line 31", "---\n" + lines_to_31 + "---\ndescription: x\n", std::nullopt},
      {"no closing line", "---\ndescription: open\n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF---\ndescription: bom\n---\n", std::nullopt},
      {"no front matter", "# Title\ndescription: x\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"invalid UTF-8 line", "---\ndescription: ok\n\xff\xfe\n---\n", std::nullopt},
      {"closing without newline", "---\ndescription: end\n---", "end"},
  };
  // Each case gets its own tree, so no SKILL.md is left over from the case before; the case name
  // tells which row failed.
  for (const Case& c : cases) {
    SkillTree tree;
    EXPECT_EQ(description_of(tree, c.content), c.want) << c.name;
  }
}

// Opening a FIFO for reading normally blocks until a writer opens the other end, and nothing here
// ever writes to it.
TEST(SkillFrontMatter, NeverOpensAFifoOrFollowsALink) {
  SkillTree tree;
  tree.fifo("pipe.md");
  EXPECT_EQ(read_skill_description(tree / "pipe.md"), std::nullopt);  // returns at once instead of hanging
  // The target holds a valid description, so an empty result for link.md can only come from
  // refusing the link, not from its content.
  tree.write("real.md", "---\ndescription: real\n---\n");
  tree.link("link.md", tree / "real.md");
  EXPECT_EQ(read_skill_description(tree / "link.md"), std::nullopt);
  EXPECT_EQ(read_skill_description(tree / "missing.md"), std::nullopt);
}

// Shares one root folder, a second tree for link targets beyond that root, and a log that stores
// what the scans report. The log captures this, so it must not be used after the fixture is gone.
class SkillRootScan : public ::testing::Test {
 protected:
  SkillTree tree;
  SkillTree outside;
  fs::path root;
  std::vector<std::string> records;
  SkillLog log = [this](const std::string& r) { records.push_back(r); };

  void SetUp() override { root = tree.mkdir("skills"); }

  // Compares only the start of a record, so a test can leave out trailing text such as the
  // system's reason for a failed link.
  bool has_record(std::string_view start) const {
    return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(start); });
  }
  // Keeps the order of the scan result; comparing with a fixed list therefore checks the sorting
  // too.
  static std::vector<std::string> names(const std::vector<SkillEntry>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }
};

// Mixes entries that are skills with near misses, all in one root, to show that a bad entry
// neither stops the scan nor hides its neighbours.
TEST_F(SkillRootScan, FindsFolderAndFileSkillsOneLevelDeep) {
  tree.write("skills/alpha/SKILL.md", "---\ndescription: Alpha skill\n---\n");
  tree.write("skills/Beta/SKILL.md", "# no front matter\n");
  tree.write("skills/beta.md", "---\ndescription: file beta\n---\n");
  tree.write("skills/README.md", "read me\n");
  // The extension matches in any case, so this file becomes the skill "notes", while doc.markdown
  // and the bare .md below give none.
  tree.write("skills/notes.MD", "---\ndescription: upper ext\n---\n");
  tree.write("skills/doc.markdown", "x");
  tree.write("skills/.md", "x");
  tree.write("skills/plain.txt", "x");
  tree.mkdir("skills/empty-folder");
  tree.write("skills/nested/deeper/SKILL.md", "x");  // only one level is looked at
  // A folder counts only if its SKILL.md is a regular file. Here it is a directory, and in the
  // next two entries a link and a FIFO, so none of the three becomes a skill.
  tree.mkdir("skills/dir-skill-md/SKILL.md");
  tree.link("skills/link-skill-md/SKILL.md", root / "alpha/SKILL.md");
  tree.fifo("skills/fifo-skill/SKILL.md");
  tree.fifo("skills/pipe.md");
  // A linked file is left out, but the linked folder on the next line is accepted.
  tree.link("skills/file-link.md", root / "alpha/SKILL.md");
  tree.link("skills/inner-link", root / "alpha");
  tree.link("skills/dangling", tree / "nowhere");
  outside.write("escape/SKILL.md", "---\ndescription: outside\n---\n");
  tree.link("skills/outer-link", outside / "escape");

  auto found = scan_skill_root(root, "project_claude", log);
  ASSERT_TRUE(found) << found.error();
  // Names sort by byte value, so capitals come first: "Beta" and "README" stand before "alpha".
  // "Beta" and "beta" both stay, since a scan does not merge names that differ in case.
  EXPECT_EQ(names(*found),
            (std::vector<std::string>{"Beta", "README", "alpha", "beta", "inner-link", "notes", "outer-link"}));
  // Dereferences the search result without a check, so call it only with names from the list
  // above.
  auto find = [&](std::string_view name) {
    return *std::find_if(found->begin(), found->end(), [&](const SkillEntry& s) { return s.name == name; });
  };
  EXPECT_EQ(find("alpha"), (SkillEntry{"alpha", (root / "alpha/SKILL.md").string(), "project_claude", "Alpha skill"}));
  // A SKILL.md without front matter still makes a skill, just one with no description.
  EXPECT_EQ(find("Beta").description, std::nullopt);
  EXPECT_EQ(find("beta").path, (root / "beta.md").string());
  EXPECT_EQ(find("notes").description, "upper ext");
  // A link to a folder inside the root is a skill named after the link.
  EXPECT_EQ(find("inner-link").path, (root / "inner-link/SKILL.md").string());
  EXPECT_EQ(find("inner-link").description, "Alpha skill");
  // So is a link to a folder anywhere else (skills linked in from a dotfiles folder).
  EXPECT_EQ(find("outer-link"),
            (SkillEntry{"outer-link", (root / "outer-link/SKILL.md").string(), "project_claude", "outside"}));

  EXPECT_TRUE(has_record("Failed to resolve skill symlink \"" + (root / "dangling").string() + "\""));
  // outer-link leads out of the root, so this shows that leaving the root is no reason to skip a
  // folder link.
  EXPECT_FALSE(has_record("Skipping skill symlink"));
  EXPECT_TRUE(has_record("Skipping non-regular skill file \"" + (root / "pipe.md").string() + "\""));
}

// The cap is inclusive: a file of exactly kSkillFileMaxBytes is read and one byte more is skipped.
// The records give 1048577 bytes, so the cap is 1048576.
TEST_F(SkillRootScan, SkipsFilesOverTheSizeCapWithARecord) {
  const std::string header = "---\ndescription: big\n---\n";
  std::string exact(kSkillFileMaxBytes, 'x');
  // Overwrites the first bytes instead of inserting, so the length stays exactly at the cap.
  exact.replace(0, header.size(), header);
  tree.write("skills/exact/SKILL.md", exact);
  tree.write("skills/over/SKILL.md", exact + "y");
  tree.write("skills/exact-file.md", exact);
  tree.write("skills/over-file.txt", exact + "y");  // recorded whatever its extension

  auto found = scan_skill_root(root, "custom", log);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names(*found), (std::vector<std::string>{"exact", "exact-file"}));
  EXPECT_EQ((*found)[0].description, "big");
  EXPECT_TRUE(has_record("Skipping oversized nested skill file \"" + (root / "over/SKILL.md").string() +
                         "\" (1048577 bytes)"));
  EXPECT_TRUE(has_record("Skipping oversized skill file \"" + (root / "over-file.txt").string() +
                         "\" (1048577 bytes)"));
}

// A missing root is a normal state and yields an empty list without a record, while a root that
// exists but is no folder is an error for the caller to handle.
TEST_F(SkillRootScan, MissingRootIsSilentAndAFileRootFails) {
  auto missing = scan_skill_root(tree / "missing", "custom", log);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(records.empty());

  fs::path file_root = tree.write("file-root", "x");
  auto failed = scan_skill_root(file_root, "custom", log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "skill scan IO error: Not a directory (os error 20)");

  // This wrapper turns the scan error into an empty list and one record that names the root and
  // the source.
  EXPECT_TRUE(discover_skills_for_source(file_root, "global_codex", log).empty());
  // The direct scan of file_root above used the same log, so a count of one also proves that
  // scan_skill_root returns its error without logging it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "Skill discovery failed in \"" + file_root.string() +
                            "\" for source global_codex: skill scan IO error: Not a directory (os error 20)");
}

// Items in a braced list are evaluated from left to right, so the path is built from source before
// the third item moves it away.
SkillEntry skill_named(std::string name, std::string source) {
  return SkillEntry{name, "/x/" + source + "/" + name, std::move(source), std::nullopt};
}

// The managed and project lists share one set of names, compared without case or outer blanks;
// custom and global skills are compared only within their own source.
TEST(SkillMerge, KeepsTheFirstLocalNameAndDeduplicatesGlobalsPerSource) {
  std::vector<std::vector<SkillEntry>> lists(11);
  // Precedence order: managed, claude, codex, agents, gemini, custom, global claude, plugin, codex, agents, gemini.
  lists[0] = {skill_named("Shared", "workspace_managed")};
  // "Review" is kept as the first of its name. "review" repeats it, and " shared " repeats
  // "Shared" from the managed list, so both are dropped.
  lists[1] = {skill_named("Review", "project_claude"), skill_named("review", "project_claude"),
              skill_named(" shared ", "project_claude")};
  lists[2] = {skill_named("review", "project_codex"), skill_named("lint", "project_codex")};
  // The custom "review" stays although a project skill has that name; "Review" after it is dropped
  // as a repeat within the source.
  lists[5] = {skill_named("review", "custom"), skill_named("Review", "custom")};
  lists[6] = {skill_named("review", "global_claude")};
  lists[7] = {skill_named("plug", "global_claude_plugin"), skill_named("plug", "global_claude_plugin")};
  lists[8] = {skill_named("lint", "global_codex")};

  auto merged = merge_discovered_skills(lists);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : merged) got.emplace_back(s.name, s.source);
  // Twelve entries go in and five repeats fall out, leaving seven. Equal names keep the order of
  // their lists: "lint" from project_codex precedes the one from global_codex.
  std::vector<std::pair<std::string, std::string>> want{
      {"Review", "project_claude"}, {"Shared", "workspace_managed"}, {"lint", "project_codex"},
      {"lint", "global_codex"},     {"plug", "global_claude_plugin"}, {"review", "custom"},
      {"review", "global_claude"},
  };
  EXPECT_EQ(got, want);
}

TEST(SkillDiscover, MergesEveryRootAndDropsOnlyCustomSkillsWhenACustomRootFails) {
  SkillTree tree;
  SkillDiscoveryRoots roots;
  roots.workspace_managed = tree / "managed";
  roots.project_claude = tree / "ws/.claude/skills";
  roots.project_codex = tree / "ws/.codex/skills";
  roots.project_agents = tree / "ws/.agents/skills";
  roots.project_gemini = tree / "ws/.gemini/skills";
  roots.global_claude = tree / "home/.claude/skills";
  // Both folders share one source, so the "plug" found in each counts as a repeat and the first
  // folder wins.
  roots.global_claude_plugin = {tree / "plugins/a/skills", tree / "plugins/b/skills"};
  roots.global_codex = tree / "home/.codex/skills";
  roots.global_agents = tree / "home/.agents/skills";
  roots.global_gemini = std::nullopt;
  roots.custom = {tree / "ws/.claude/skills"};  // the same folder as a project root
  tree.write("managed/m/SKILL.md", "x");
  tree.write("ws/.claude/skills/deploy/SKILL.md", "x");
  // Dropped in the merge, because project_claude comes earlier and already has "deploy".
  tree.write("ws/.codex/skills/deploy.md", "x");
  tree.write("ws/.agents/skills/agents-only/SKILL.md", "x");
  tree.write("ws/.gemini/skills/gem.md", "x");
  tree.write("home/.claude/skills/deploy/SKILL.md", "x");
  tree.write("plugins/a/skills/plug/SKILL.md", "x");
  tree.write("plugins/b/skills/plug/SKILL.md", "x");
  tree.write("home/.codex/skills/codex-global.md", "x");
  tree.write("home/.agents/skills/agents-global/SKILL.md", "x");

  auto skills = discover_skills(roots);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : skills) got.emplace_back(s.name, s.source);
  std::vector<std::pair<std::string, std::string>> want{
      {"agents-global", "global_agents"}, {"agents-only", "project_agents"}, {"codex-global", "global_codex"},
      {"deploy", "project_claude"},       {"deploy", "custom"},             {"deploy", "global_claude"},
      {"gem", "project_gemini"},          {"m", "workspace_managed"},       {"plug", "global_claude_plugin"},
  };
  EXPECT_EQ(got, want);
  auto plug = std::find_if(skills.begin(), skills.end(), [](const SkillEntry& s) { return s.name == "plug"; });
  EXPECT_EQ(plug->path, (tree / "plugins/a/skills/plug/SKILL.md").string());

  // One custom root that cannot be listed drops every custom skill, nothing else.
  roots.custom = {tree / "ws/.claude/skills", tree.write("not-a-folder", "x")};
  std::vector<std::string> records;
  auto without_custom = discover_skills(roots, [&](const std::string& r) { records.push_back(r); });
  // Of the nine expected skills only one is custom, so eight remain.
  EXPECT_EQ(without_custom.size(), want.size() - 1);
  EXPECT_TRUE(std::none_of(without_custom.begin(), without_custom.end(),
                           [](const SkillEntry& s) { return s.source == "custom"; }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "Custom skill discovery failed: skill scan IO error: Not a directory (os error 20)");
}

// The entries carry no enabled flag, so the writer supplies true itself. A missing description
// stays in the object as null, and the keys come out in alphabetical order.
TEST(SkillJson, WritesEverySkillEnabledWithNullForAMissingDescription) {
  auto json = skills_to_json({SkillEntry{"a", "/p/a.md", "custom", std::nullopt},
                              SkillEntry{"b", "/p/b/SKILL.md", "project_codex", "B"}});
  EXPECT_EQ(json.dump(),
            R"([{"description":null,"enabled":true,"name":"a","path":"/p/a.md","source":"custom"},)"
            R"({"description":"B","enabled":true,"name":"b","path":"/p/b/SKILL.md","source":"project_codex"}])");
}

}  // namespace
}  // namespace velto::skills
