/*
 * Checks the reader that returns the end of a task's output file, but only for files under the
 * workspace or the temporary folder. The fixture's read() passes two of its trees as those folders
 * and keeps the third outside both. A missing file gives a successful, empty answer, while a
 * refused path gives an error whose text is compared.
 */
#include "files/task_artifact.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace velto::files {
namespace {

using testing::starts_with;
using testing::Tree;

class TaskArtifact : public ::testing::Test {
 protected:
  Tree ws;
  Tree temp;
  Tree elsewhere;
  Result<TaskOutputArtifactContent> read(const std::string& path) {
    return read_task_output_artifact_tail(ws.str(), path, temp.root());
  }
};

TEST_F(TaskArtifact, RelativePathIsRefused) {
  ws.write("out.log", "x");
  auto r = read("out.log");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact path must be absolute.");
}

TEST_F(TaskArtifact, MissingPathAnswersAbsent) {
  auto r = read(ws.str("missing.log"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, TaskOutputArtifactContent{});
  // Blanks around the path are trimmed.
  ws.write("out.log", "done\n");
  r = read("  " + ws.str("out.log") + "\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exists);
  EXPECT_EQ(r->content, "done\n");
  EXPECT_EQ(r->byte_length, 5u);
  EXPECT_FALSE(r->truncated);
}

TEST_F(TaskArtifact, TailOfExactlyAndOverTheSize) {
  std::string exact(kTaskArtifactTailBytes, 'a');
  ws.write("exact.log", exact);
  auto r = read(ws.str("exact.log"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, exact);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->byte_length, kTaskArtifactTailBytes);

  ws.write("over.log", "b" + exact);
  r = read(ws.str("over.log"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The extra "b" sits at the front and is the byte that is lost, which shows that the end of the
  // file is kept; byte_length still counts the whole file.
  EXPECT_EQ(r->content, exact);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->byte_length, kTaskArtifactTailBytes + 1);
}

TEST_F(TaskArtifact, TailStartingInsideACharacterDropsIt) {
  // "é" (two bytes) straddles the cut: its second byte is the tail's first.
  std::string tail(kTaskArtifactTailBytes - 1, 'z');
  // With N as the tail size, the file has 5 + 2 + (N - 1) = N + 6 bytes, so the tail starts at
  // offset 6, the second byte of "é".
  ws.write("u.log", "head é" + tail);
  auto r = read(ws.str("u.log"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, tail);
  EXPECT_TRUE(r->truncated);
}

TEST_F(TaskArtifact, AllowedFolders) {
  temp.write("agent/out.txt", "from temp");
  auto r = read(temp.str("agent/out.txt"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "from temp");

  elsewhere.write("home.txt", "x");
  r = read(elsewhere.str("home.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact is outside allowed directories.");

  // The link lies in the workspace but its target does not, so the check has to use the resolved
  // path.
  ws.link("link.txt", elsewhere / "home.txt");
  r = read(ws.str("link.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact is outside allowed directories.");

  // A sibling whose name only begins like the workspace's is outside.
  Tree sibling_parent;
  // A plain text prefix test would accept "ws2" for "ws"; folders must be compared as whole names.
  sibling_parent.mkdir("ws");
  sibling_parent.write("ws2/x.txt", "x");
  r = read_task_output_artifact_tail(sibling_parent.str("ws"), sibling_parent.str("ws2/x.txt"), temp.root());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact is outside allowed directories.");
}

TEST_F(TaskArtifact, RefusesWhatIsNotAFile) {
  ws.mkdir("dir");
  // Opening a pipe for reading normally waits for a writer, so a reader that opened it this way
  // before checking its type would hang the test.
  ws.fifo("pipe");
  // Unlike a path with nothing there, a link with no target is an error, not an absent file.
  ws.link("dangling", ws / "nothing-here");
  ws.write("bin.log", std::string("text\0more", 9));

  auto r = read(ws.str("dir"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact is not a file.");
  r = read(ws.str("pipe"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact is not a file.");
  r = read(ws.str("dangling"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "Failed to resolve task output artifact: "));
  r = read(ws.str("bin.log"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Task output artifact appears to be binary");
}

TEST_F(TaskArtifact, WorkspaceFolderThatCannotBeResolvedIsLeftOut) {
  temp.write("t.txt", "ok");
  auto r = read_task_output_artifact_tail(ws.str("missing-folder"), temp.str("t.txt"), temp.root());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "ok");
}

}  // namespace
}  // namespace velto::files
