/*
 * Covers the way from a caller's path text to the content of a workspace file. The table tests
 * resolve_workspace_relative_path on its own, with no files involved: it returns either a
 * normalised relative path or one of three errors. The fixture tests then call
 * read_workspace_file_capped on real trees, where links, pipes, encodings and the byte cap come
 * in. Both compare error text, since some refusals differ only in their wording.
 */
#include "files/workspace_files.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace velto::files {
namespace {

using testing::starts_with;
using testing::Tree;

struct PathCase {
  const char* input;
  bool ok;
  const char* expected;  // normalised path or error
  // GoogleTest finds this by name lookup and prints the input for a failing case, instead of the
  // raw bytes of the struct.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class RelativePathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePathTable, NormalisesOrRefuses) {
  const PathCase& c = GetParam();
  // The empty and invalid messages are supplied by the caller; the .git message is not passed in
  // and comes from the function.
  auto r = resolve_workspace_relative_path(c.input, kFilePathEmpty, kFilePathInvalid);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.input;
  } else {
    ASSERT_FALSE(r.ok()) << c.input << " gave " << *r;
    EXPECT_EQ(r.error(), c.expected) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RelativePathTable,
    ::testing::Values(
        PathCase{"", false, "File path cannot be empty."}, PathCase{"   ", false, "File path cannot be empty."},
        PathCase{"/", false, "File path cannot be empty."}, PathCase{"\\//\\", false, "File path cannot be empty."},
        PathCase{"\t/ \n", false, "File path cannot be empty."},
        PathCase{"C:/x", false, "Invalid file path."}, PathCase{"c:x", false, "Invalid file path."},
        PathCase{"C:\\Windows\\win.ini", false, "Invalid file path."}, PathCase{"./a", false, "Invalid file path."},
        PathCase{"a/../b", false, "Invalid file path."}, PathCase{"..", false, "Invalid file path."},
        PathCase{"a/..", false, "Invalid file path."}, PathCase{"..\\etc\\passwd", false, "Invalid file path."},
        PathCase{"/../etc/passwd", false, "Invalid file path."},
        PathCase{".git", false, "Cannot access .git directory."},
        PathCase{".git/config", false, "Cannot access .git directory."},
        PathCase{"a/.git/x", false, "Cannot access .git directory."},
        PathCase{"a/.git", false, "Cannot access .git directory."},
        PathCase{"  .git  ", false, "Cannot access .git directory."},
        PathCase{".git /config", false, "Cannot access .git directory."},
        PathCase{"a/.git./HEAD", false, "Cannot access .git directory."},
        PathCase{"\\.git\\config", false, "Cannot access .git directory."},
        PathCase{".gitignore", true, ".gitignore"}, PathCase{".github/workflows/ci.yml", true, ".github/workflows/ci.yml"},
        PathCase{"repo.git/HEAD", true, "repo.git/HEAD"}, PathCase{"a//b", true, "a//b"},
        PathCase{"a/./b", true, "a/./b"}, PathCase{"\\src\\main.rs", true, "src/main.rs"},
        PathCase{"/a/b/", true, "a/b"}, PathCase{" a.txt ", true, "a.txt"}, PathCase{".hidden", true, ".hidden"},
        PathCase{"a/C:/x", true, "a/C:/x"}));

class WorkspaceRead : public ::testing::Test {
 protected:
  Tree ws;
  Tree outside;
};

TEST_F(WorkspaceRead, ReadsTextInsideTheWorkspace) {
  ws.write("src/main.rs", "fn main() {}\n");
  auto r = read_workspace_file_capped(ws.str(), "src\\main.rs", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "fn main() {}\n");
  EXPECT_FALSE(r->truncated);
}

TEST_F(WorkspaceRead, CapsAtTheByteCount) {
  const std::string exact(kWorkspaceFileReadCap, 'a');
  ws.write("exact.txt", exact);
  ws.write("over.txt", exact + "b");
  auto r = read_workspace_file_capped(ws.str(), "exact.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content.size(), kWorkspaceFileReadCap);
  EXPECT_FALSE(r->truncated);
  r = read_workspace_file_capped(ws.str(), "over.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, exact);
  EXPECT_TRUE(r->truncated);

  const std::string preview(kWorkspaceFilePreviewCap, 'p');
  ws.write("preview.txt", preview + "q");
  r = read_workspace_file_capped(ws.str(), "preview.txt", kWorkspaceFilePreviewCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content.size(), kWorkspaceFilePreviewCap);
  EXPECT_TRUE(r->truncated);
}

TEST_F(WorkspaceRead, CapInsideAMultiByteCharacterDropsIt) {
  // Nine ASCII bytes, then "é" cut after its first byte by a cap of ten.
  ws.write("cut.txt", "123456789é and more");
  auto r = read_workspace_file_capped(ws.str(), "cut.txt", 10);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "123456789");
  // Content can be shorter than the cap and still be truncated, so the flag cannot be worked out
  // from the length.
  EXPECT_TRUE(r->truncated);
}

TEST_F(WorkspaceRead, DecodesLegacyAndUtf16Files) {
  // This text has no byte order mark, so the encoding must be recognised from the bytes
  // themselves.
  ws.write("sjis.txt",
           "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\x82\xb1\x82\xea"
           "\x82\xcd\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42");
  auto r = read_workspace_file_capped(ws.str(), "sjis.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "日本語のテキストです。これはテストです。");
  // FF FE marks little-endian UTF-16, so E5 65 is U+65E5, "日". The mark does not reach the
  // content.
  ws.write("u16.txt", "\xFF\xFE\xE5\x65\x2C\x67\x9E\x8A");
  r = read_workspace_file_capped(ws.str(), "u16.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "日本語");
  ws.write("bom.txt", "\xEF\xBB\xBFhi");
  r = read_workspace_file_capped(ws.str(), "bom.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  // The UTF-8 mark, by contrast, is kept in the content.
  EXPECT_EQ(r->content, "\xEF\xBB\xBFhi");
}

TEST_F(WorkspaceRead, RefusalsInCheckOrder) {
  ws.write("bin.dat", std::string("ab\0cd", 5));
  ws.mkdir("folder");
  ws.write(".git/config", "[core]\n");
  outside.write("secret.txt", "secret");
  ws.link("escape.txt", outside / "secret.txt");
  // A file below this link has a plain-looking path; only resolving the link shows that it lies
  // elsewhere.
  ws.link("escape-dir", outside.root());
  ws.write("inner/real.txt", "inner");
  ws.link("inner-link.txt", ws / "inner/real.txt");
  ws.fifo("pipe");

  struct Case {
    const char* path;
    std::string expected;  // error text, or a prefix when it ends with ": "
  };
  // The wording tells which check refused: "Invalid file path." with a full stop comes from the
  // text of the path, without it from the resolved target. .git/config exists, yet it is refused
  // for its name.
  const Case cases[] = {
      {"", "File path cannot be empty."},
      {"../x", "Invalid file path."},
      {".git/config", "Cannot access .git directory."},
      {"missing.txt", "Failed to open file: "},
      {"escape.txt", "Invalid file path"},
      {"escape-dir/secret.txt", "Invalid file path"},
      {"folder", "Path is not a file"},
      {"pipe", "Path is not a file"},
      {"bin.dat", "File appears to be binary"},
  };
  for (const Case& c : cases) {
    auto r = read_workspace_file_capped(ws.str(), c.path, kWorkspaceFileReadCap);
    ASSERT_FALSE(r.ok()) << c.path;
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(starts_with(r.error(), c.expected)) << c.path;
    else
      EXPECT_EQ(r.error(), c.expected) << c.path;
  }
  // A link that stays inside the workspace reads its target.
  auto r = read_workspace_file_capped(ws.str(), "inner-link.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "inner");
}

TEST_F(WorkspaceRead, MissingWorkspaceFolder) {
  auto r = read_workspace_file_capped(ws.str("gone"), "a.txt", kWorkspaceFileReadCap);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "Failed to resolve workspace root: "));
  // The system's reason must be part of the message; searching for it leaves room for text around
  // it.
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
}

TEST_F(WorkspaceRead, WorkspaceFolderReachedThroughALink) {
  ws.write("real/a.txt", "via link");
  // The workspace root has to be resolved as well as the file: ws/real/a.txt would not be under
  // outside/ws-link if only one side were.
  outside.link("ws-link", ws / "real");
  auto r = read_workspace_file_capped(outside.str("ws-link"), "a.txt", kWorkspaceFileReadCap);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "via link");
}

}  // namespace
}  // namespace velto::files
