/*
 * Covers spec files kept under a root folder outside the workspace and addressed by paths that
 * begin with "openspec/". A root is first resolved to the real spec folder, then the relative path
 * is mapped into that folder, and reads and writes build on both steps. The first two tests take
 * these steps one at a time. The SpecFiles tests run whole reads and writes on a temporary tree,
 * with a second tree as the place links must not lead to.
 */
#include "files/spec_files.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velto::files {
namespace {

using testing::starts_with;
using testing::Tree;

TEST(SpecRoot, RefusalsAndResolution) {
  Tree t;
  t.write("a-file", "x");
  t.mkdir("named/OpenSpec/specs");
  t.mkdir("nested/openspec/specs");
  t.mkdir("flat/changes");
  t.mkdir("flat/specs");
  // This root qualifies in two ways: it has an openspec folder and also holds changes and specs
  // itself. The openspec folder must win.
  t.mkdir("both/openspec");
  t.mkdir("both/changes");
  t.mkdir("both/specs");
  t.mkdir("empty");
  t.mkdir("real-spec/changes");
  // The link makes the expected folder differ from the path walked: the answer is the target,
  // real-spec.
  t.link("linked-openspec/openspec", t / "real-spec");

  struct Refusal {
    std::string root;
    std::string expected;
  };
  // Blank roots, relative ones and home or drive forms are refused by their text; the last entry
  // exists but is a plain file.
  for (const Refusal& c : std::vector<Refusal>{
           {"", "Spec root cannot be empty."},
           {" \t ", "Spec root cannot be empty."},
           {"docs/specs", "Spec root must be an absolute path."},
           {"C:/specs", "Spec root must be an absolute path."},
           {"~/specs", "Spec root must be an absolute path."},
           {t.str("a-file"), "Custom spec root is not a directory."},
       }) {
    auto r = resolve_external_spec_root(c.root);
    ASSERT_FALSE(r.ok()) << c.root;
    EXPECT_EQ(r.error(), c.expected) << c.root;
  }
  auto missing = resolve_external_spec_root(t.str("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(starts_with(missing.error(), "Failed to resolve custom spec root: "));

  struct Resolution {
    std::string root;
    std::filesystem::path folder;
    // False when the folder is only where the specs would go: an empty root still resolves to its
    // openspec subfolder, which a later write can create.
    bool exists;
  };
  for (const Resolution& c : std::vector<Resolution>{
           {t.str("named/OpenSpec"), t / "named/OpenSpec", true},
           {"  " + t.str("nested") + "  ", t / "nested/openspec", true},
           {t.str("flat"), t / "flat", true},
           {t.str("both"), t / "both/openspec", true},
           {t.str("empty"), t / "empty/openspec", false},
           {t.str("linked-openspec"), t / "real-spec", true},
       }) {
    auto r = resolve_external_spec_root(c.root);
    ASSERT_TRUE(r.ok()) << c.root << ": " << r.error();
    EXPECT_EQ(r->path, c.folder) << c.root;
    EXPECT_EQ(r->exists, c.exists) << c.root;
  }
}

TEST(SpecPath, Table) {
  // A made-up folder is enough, since this step works on the path text alone.
  const std::filesystem::path folder = "/specs/openspec";
  struct Case {
    const char* rel;
    bool ok;
    std::string expected;  // path or error
  };
  // The first component is a fixed prefix, matched by case and as a whole name, and is replaced by
  // the folder. That is why "openspec-x/a.md" fails. A doubled slash further in collapses, but
  // "openspec//etc/x" leaves "/etc/x" after the prefix, an absolute path, and is refused.
  const Case cases[] = {
      {"openspec", true, "/specs/openspec"},
      {"openspec/", true, "/specs/openspec"},
      {"openspec/.", true, "/specs/openspec"},
      {"openspec/specs/auth/spec.md", true, "/specs/openspec/specs/auth/spec.md"},
      {"openspec\\specs\\auth\\spec.md", true, "/specs/openspec/specs/auth/spec.md"},
      {"  openspec/specs/auth/spec.md  ", true, "/specs/openspec/specs/auth/spec.md"},
      {"openspec/./x.md", true, "/specs/openspec/x.md"},
      {"openspec/a//b.md", true, "/specs/openspec/a/b.md"},
      {"specs/auth/spec.md", false, "External spec path must be under openspec/."},
      {"OPENSPEC/x.md", false, "External spec path must be under openspec/."},
      {"", false, "External spec path must be under openspec/."},
      {"openspec-x/a.md", false, "External spec path must be under openspec/."},
      {"openspec/../x.md", false, "Invalid external spec path."},
      {"openspec/a/../../x", false, "Invalid external spec path."},
      {"openspec//etc/x", false, "Invalid external spec path."},
      {"openspec/C:/x", false, "Invalid external spec path."},
      {"openspec\\..\\x", false, "Invalid external spec path."},
  };
  for (const Case& c : cases) {
    auto r = resolve_external_spec_path(folder, c.rel);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      // Compared as text because path equality ignores doubled slashes and would miss one left in
      // the result.
      EXPECT_EQ(r->string(), c.expected) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel << " gave " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.rel;
    }
  }
}

// The fixture makes no openspec folder, because its absence is a case of its own; each test
// creates what it needs.
class SpecFiles : public ::testing::Test {
 protected:
  Tree t;
  Tree outside;
  std::string root() const { return t.str(); }
};

TEST_F(SpecFiles, ReadsFilesAndAnswersAbsentForTheRest) {
  t.write("openspec/specs/auth/spec.md", "# Auth\n");
  t.mkdir("openspec/changes");
  t.link("openspec/link.md", t / "openspec/specs/auth/spec.md");

  auto r = read_external_spec_file_capped(root(), "openspec\\specs\\auth\\spec.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exists);
  EXPECT_EQ(r->content, "# Auth\n");
  EXPECT_FALSE(r->truncated);

  for (const char* absent : {"openspec", "openspec/changes", "openspec/missing.md"}) {
    auto a = read_external_spec_file_capped(root(), absent);
    ASSERT_TRUE(a.ok()) << absent << ": " << a.error();
    // A folder is answered like a missing file: success with a default response, not an error.
    EXPECT_EQ(*a, workspaces::FileReadResponse{}) << absent;
  }
  // A link inside the tree reads its target.
  r = read_external_spec_file_capped(root(), "openspec/link.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "# Auth\n");

  // No spec folder yet: absent, whatever the relative path.
  Tree bare;
  // This path would be refused for lacking the "openspec/" prefix if the missing folder were not
  // answered first.
  auto b = read_external_spec_file_capped(bare.str(), "not-even-valid");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(b->exists);
}

TEST_F(SpecFiles, ReadRefusals) {
  t.mkdir("openspec");
  outside.write("secret.md", "secret");
  t.link("openspec/escape.md", outside / "secret.md");
  t.write("openspec/bin.md", std::string("a\0b", 3));
  auto r = read_external_spec_file_capped(root(), "openspec/escape.md");
  ASSERT_FALSE(r.ok());
  // The link resolves to a file outside the spec folder. A link whose target stays inside is
  // followed, as the test above shows.
  EXPECT_EQ(r.error(), "Invalid external spec file path.");
  r = read_external_spec_file_capped(root(), "openspec/bin.md");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "External spec file appears to be binary");
  r = read_external_spec_file_capped(root(), "openspec/../x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid external spec path.");
  // A missing root is an error, unlike an existing root that merely has no spec folder yet.
  r = read_external_spec_file_capped(t.str("nope"), "openspec/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "Failed to resolve custom spec root: "));
}

// A file of exactly the cap is complete and one byte more sets the flag, so truncated means that
// something was left out, not that the cap was reached.
TEST_F(SpecFiles, ReadCap) {
  std::string exact(kExternalFileCap, 'x');
  t.write("openspec/exact.md", exact);
  t.write("openspec/over.md", exact + "y");
  auto r = read_external_spec_file_capped(root(), "openspec/exact.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content.size(), kExternalFileCap);
  EXPECT_FALSE(r->truncated);
  r = read_external_spec_file_capped(root(), "openspec/over.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, exact);
  EXPECT_TRUE(r->truncated);
}

TEST_F(SpecFiles, WriteCreatesTheSpecFolderAndParents) {
  // Nothing exists below the root yet, so this one write has to create openspec, changes and
  // new-change.
  auto st = write_external_spec_file_checked(root(), "openspec/changes/new-change/proposal.md", "# Proposal\n");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.read("openspec/changes/new-change/proposal.md"), "# Proposal\n");
  // Replacing keeps the file's permission bits.
  ::chmod((t / "openspec/changes/new-change/proposal.md").c_str(), 0640);
  // Empty content is a valid write and empties the file.
  st = write_external_spec_file_checked(root(), "openspec\\changes\\new-change\\proposal.md", "");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.read("openspec/changes/new-change/proposal.md"), "");
  struct stat info {};
  ::stat((t / "openspec/changes/new-change/proposal.md").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(SpecFiles, WriteSizeLimit) {
  t.mkdir("openspec");
  auto st = write_external_spec_file_checked(root(), "openspec/big.md", std::string(kExternalFileCap + 1, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File content exceeds maximum allowed size");
  // The size is checked before the file is opened for writing, so a refusal leaves nothing behind.
  EXPECT_FALSE(t.exists("openspec/big.md"));
  // The largest write allowed equals the read cap, so a file written here can be read back whole.
  st = write_external_spec_file_checked(root(), "openspec/big.md", std::string(kExternalFileCap, 'a'));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.read("openspec/big.md").size(), kExternalFileCap);
}

TEST_F(SpecFiles, WriteRefusals) {
  t.mkdir("openspec/existing-dir");
  t.write("openspec/target.md", "keep");
  t.link("openspec/link.md", t / "openspec/target.md");
  // The link covers a whole folder, so the paths below it look inside the tree but land outside.
  t.link("openspec/out", outside.root());
  outside.mkdir("sub");

  struct Case {
    std::string rel;
    std::string expected;
  };
  // .git is barred at any depth, with either separator, and with spaces around the name. The
  // out/new/deeper case has parents that do not exist yet, so the check has to find the link in
  // the part that does exist before any folder is made.
  const Case cases[] = {
      {"openspec", "Cannot write to external spec root directory directly."},
      {"openspec/", "Cannot write to external spec root directory directly."},
      {"openspec/.", "Cannot write to external spec root directory directly."},
      {"openspec/.git/config", "Cannot write to .git directory"},
      {"openspec/sub/.git", "Cannot write to .git directory"},
      {"openspec/sub/.git ", "Cannot write to .git directory"},
      {"openspec/ .git/config", "Cannot write to .git directory"},
      {"openspec\\.git\\hooks\\pre-commit", "Cannot write to .git directory"},
      {"openspec/link.md", "Cannot write to symlinked external spec file."},
      {"openspec/existing-dir", "External spec path is not a file."},
      {"openspec/out/x.md", "Invalid external spec file path."},
      {"openspec/out/new/deeper/x.md", "Invalid external spec file path."},
      {"openspec/../x.md", "Invalid external spec path."},
      {"specs/x.md", "External spec path must be under openspec/."},
  };
  for (const Case& c : cases) {
    auto st = write_external_spec_file_checked(root(), c.rel, "changed");
    ASSERT_FALSE(st.ok()) << c.rel;
    EXPECT_EQ(st.error(), c.expected) << c.rel;
  }
  // A write through link.md would have changed this file.
  EXPECT_EQ(t.read("openspec/target.md"), "keep");
  // The .git refusals come before parent folders are created, so no empty sub folder is left over.
  EXPECT_FALSE(t.exists("openspec/sub"));
  // Nothing was created through the link that leads out of the tree.
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "x.md"));

  // Only the whole name .git is barred, so .github is an ordinary folder and is created.
  auto st = write_external_spec_file_checked(root(), "openspec/.github/x.yml", "on: push\n");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(t.read("openspec/.github/x.yml"), "on: push\n");
}

TEST_F(SpecFiles, WriteUnderAFileInThePath) {
  t.write("openspec/plain", "x");
  // The parent of x.md is a plain file, so creating the parent folder fails; only the start of the
  // message is compared because the rest can vary.
  auto st = write_external_spec_file_checked(root(), "openspec/plain/x.md", "y");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(starts_with(st.error(), "Failed to create external spec parent directory: ")) << st.error();
}

}  // namespace
}  // namespace velto::files
