// The pure helpers of the git reads: diff splitting, name-status parsing,
// line budgets, upstream names, date bounds, lower-casing and clamps.

#include "git/branch_diffs.hpp"
#include "git/commit_details.hpp"
#include "git/history.hpp"
#include "git/log_branches.hpp"
#include "git/root_scan.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace git = velto::git;

// Seven `diff --git` headers go in and six files come out, because the header with nothing after
// `a/` yields no path and so no file. The mix of CRLF and LF line ends checks that neither a path
// nor a status picks up a stray carriage return.
TEST(GitUnifiedDiffSplit, SplitsFilesAndKeepsStatusLines) {
  const std::string text =
      "preamble dropped\r\n"
      "diff --git a/dir\\x.txt b/dir\\x.txt\r\n"
      "index 1..2 100644\r\n"
      "@@ -1 +1 @@\r\n"
      "-a\r\n"
      "+b\r\n"
      "diff --git a/new file.txt b/new file.txt\n"
      "new file mode 100644\n"
      "diff --git a/old b/new\n"
      "similarity index 90%\n"
      "rename from old\n"
      "deleted file mode 100644\n"
      "diff --git a/\n"
      "dropped with its empty path\n"
      "diff --git \"a/q\" \"b/q\"\n"
      "diff --git a/a b/c b/a b/c\n"
      "old mode 100644\n"
      "new mode 100755\n"
      "diff --git a/last b/last\n";
  auto files = git::parse_unified_diff_files(text);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].path, "dir/x.txt");
  // With no status line under its header a file counts as modified; the mode change of `a b/c`
  // further down stays "M" as well.
  EXPECT_EQ(files[0].status, "M");
  // Lines keep their bytes as git printed them, a carriage return included.
  EXPECT_EQ(files[0].diff, "index 1..2 100644\r\n@@ -1 +1 @@\r\n-a\r\n+b\r");
  EXPECT_EQ(files[1].path, "new file.txt");
  EXPECT_EQ(files[1].status, "A");
  EXPECT_EQ(files[1].diff, "new file mode 100644");
  EXPECT_EQ(files[2].path, "old");
  EXPECT_EQ(files[2].status, "D");  // the last status line wins
  EXPECT_EQ(files[3].path, "q");    // the quoted header's name
  EXPECT_EQ(files[3].diff, "");
  EXPECT_EQ(files[4].path, "a b/c");  // the same name twice: read whole
  EXPECT_EQ(files[4].status, "M");
  EXPECT_EQ(files[5].path, "last");
  // A header that ends the text, with no body after it, must still give a file.
  EXPECT_EQ(files[5].diff, "");
  EXPECT_TRUE(git::parse_unified_diff_files("").empty());
  // A header whose names git quoted starts a file under the name's own bytes
  // (decoded lossily); a quote that does not close starts none.
  auto quoted = git::parse_unified_diff_files(
      "diff --git a/p b/p\n+x\n"
      "diff --git \"a/q\\t\\\"\\\\\\303\\251\\377\" \"b/q\\t\\\"\\\\\\303\\251\\377\"\n+y\n"
      "diff --git \"a/open\n+z\n");
  // Three headers give two files. The one with the open quote is kept as ordinary content of the
  // file before it, so its text and the `+z` line are not lost.
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0].diff, "+x");
  // The octal pair \303\251 is the UTF-8 form of é, while \377 is no valid UTF-8 and turns into
  // the replacement character.
  EXPECT_EQ(quoted[1].path, "q\t\"/\u00e9\ufffd");  // a backslash becomes "/", as in every path
  EXPECT_EQ(quoted[1].diff, "+y\ndiff --git \"a/open\n+z");

  // Names holding " b/", spaces or quotes are never cut: a renamed or copied
  // file's old name comes whole from its "rename from" or "copy from" line.
  const std::pair<std::string, std::string> headers[] = {
      {"diff --git a/a b/c d.txt b/a b/c d.txt\n@@ -1 +1 @@\n-one\n+two\n", "a b/c d.txt"},
      {"diff --git a/ lead b/ lead\n+x\n", " lead"},
      {"diff --git a/x b/y b/z b/w\nsimilarity index 90%\nrename from x b/y\nrename to z b/w\n", "x b/y"},
      {"diff --git a/q b/q b/q b/q\nsimilarity index 90%\nrename from q\nrename to q b/q b/q\n", "q"},
      {"diff --git a/src b/x b/dst\nsimilarity index 100%\ncopy from src b/x\ncopy to dst\n", "src b/x"},
      {"diff --git a/plain b/one \"b/say \\\"hi\\\".txt\"\nrename from plain b/one\n"
       "rename to \"say \\\"hi\\\".txt\"\n",
       "plain b/one"},
      {"diff --git \"a/say \\\"hi\\\".txt\" b/plain\nrename from \"say \\\"hi\\\".txt\"\nrename to plain\n",
       "say \"hi\".txt"},
      // A content line that reads like a header line changes nothing.
      {"diff --git a/f b/f\n@@ -1 +1 @@\nrename from g\n", "f"},
  };
  for (const auto& [text, path] : headers) {
    SCOPED_TRACE(text);
    auto one = git::parse_unified_diff_files(text);
    // Stops here on a wrong count, since the next line indexes the first entry.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].path, path);
  }
}

TEST(GitNameStatus, ParsesNulSeparatedFields) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs; as a plain C string the text would end after the first
  // "M".
  const std::string text =
      "M\0src/a.c\0"
      "R087\0old.txt\0new.txt\0"
      "C100\0x\0copy\\of\\x\0"
      "A\0bad\377\376name \"q\"\tt.txt\0"
      "\0"
      "T\0\0"
      "D\0gone"s;
  auto recs = git::parse_name_status_z_output(text);
  // Neither the empty field nor the "T" with an empty path makes a record, and "gone" is read
  // although no NUL closes it.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].path, "src/a.c");
  EXPECT_EQ(recs[0].status, "M");
  // Renames and copies carry two paths, old then new. The new one is kept, and the status loses
  // its score: "R087" becomes "R".
  EXPECT_EQ(recs[1].path, "new.txt");
  EXPECT_EQ(recs[1].status, "R");
  EXPECT_EQ(recs[2].path, "copy/of/x");
  EXPECT_EQ(recs[2].status, "C");
  EXPECT_EQ(recs[3].path, "bad\377\376name \"q\"\tt.txt");  // as git gave it: the reply decodes it
  EXPECT_EQ(recs[3].status, "A");
  EXPECT_EQ(recs[4].path, "gone");
  EXPECT_EQ(recs[4].status, "D");
  for (const auto& r : recs) {
    // Name-status output holds no content, so the diff text and the binary and image fields must
    // stay at their empty values.
    EXPECT_EQ(r.diff, "");
    EXPECT_FALSE(r.isBinary || r.isImage || r.oldImageData || r.newImageMime);
  }
}

TEST(GitCommitDetailsHelpers, LineBudgetAndOldPath) {
  struct Case {
    const char* text;
    uint64_t budget;
    const char* kept;
    // Lines of the whole text, not of the kept part: a budget of 1 on three lines keeps "a\r" and
    // still reports 3. A budget equal to the count truncates nothing.
    uint64_t count;
    bool truncated;
  } cases[] = {
      {"a\r\nb\nc\n", 1, "a\r", 3, true},
      {"a\r\nb\nc\n", 10, "a\r\nb\nc", 3, false},
      {"a\nb\nlast", 3, "a\nb\nlast", 3, false},
      {"\n\n", 5, "\n", 2, false},
      {"", 1, "", 0, false},
  };
  for (const auto& c : cases) {
    auto t = git::truncate_diff_lines(c.text, c.budget);
    EXPECT_EQ(t.text, c.kept) << c.text;
    EXPECT_EQ(t.line_count, c.count) << c.text;
    EXPECT_EQ(t.truncated, c.truncated) << c.text;
  }
  // An old path is reported only when there is one and it differs from the new path; a missing new
  // path counts as different.
  EXPECT_EQ(git::changed_old_path(std::string("a"), std::string("b")), "a");
  EXPECT_EQ(git::changed_old_path(std::string("a"), std::nullopt), "a");
  EXPECT_EQ(git::changed_old_path(std::string("a"), std::string("a")), std::nullopt);
  EXPECT_EQ(git::changed_old_path(std::nullopt, std::string("b")), std::nullopt);
}

// Outer spaces and a leading `refs/remotes/` or `remotes/` are removed, then the first slash
// splits the name, so "up/feature/x" gives "up" and "feature/x". Without a slash, or with either
// side empty, there is no result.
TEST(GitUpstreamRef, SplitsRemoteAndBranch) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(git::split_upstream_ref(" origin/main "), P("origin", "main"));
  EXPECT_EQ(git::split_upstream_ref("refs/remotes/up/feature/x"), P("up", "feature/x"));
  EXPECT_EQ(git::split_upstream_ref("remotes/o/b"), P("o", "b"));
  EXPECT_EQ(git::split_upstream_ref("main"), std::nullopt);
  EXPECT_EQ(git::split_upstream_ref("origin/ "), std::nullopt);
  EXPECT_EQ(git::split_upstream_ref(" /x"), std::nullopt);
  EXPECT_EQ(git::split_upstream_ref(""), std::nullopt);
}

TEST(GitHistoryHelpers, DatesLowerCaseAndIds) {
  EXPECT_EQ(git::history_date_seconds(1'700'000'000), 1'700'000'000);
  // A value this large is taken as milliseconds and divided by 1000, while the twelve-digit one
  // below passes unchanged as seconds.
  EXPECT_EQ(git::history_date_seconds(1'700'000'000'123), 1'700'000'000);
  EXPECT_EQ(git::history_date_seconds(999'999'999'999), 999'999'999'999);
  // Negative values go by their magnitude, and the division drops the fraction toward zero.
  EXPECT_EQ(git::history_date_seconds(-1'000'000'000'999), -1'000'000'000);
  // INT64_MIN has no positive counterpart, so a magnitude check that negates its input would
  // overflow here.
  EXPECT_EQ(git::history_date_seconds(INT64_MIN), INT64_MIN / 1000);
  EXPECT_EQ(git::unicode_lower("FIX Äpfel"), "fix äpfel");
  // The last letter depends on its place in the word: lower-casing each letter alone would end it
  // in σ instead of ς.
  EXPECT_EQ(git::unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = git::new_snapshot_id();
    EXPECT_EQ(id.size(), 36u);
    // In the 36-character UUID form, 32 hex digits and four hyphens, index 14 holds the version
    // digit; 4 marks a random id.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so three entries mean three different ids.
  EXPECT_EQ(ids.size(), 3u);
}

// A missing depth means 2; a given one is held between 1 and 6, so 0 still scans one level and 9
// is cut to 6.
TEST(GitRootScanDepth, ClampsDepth) {
  EXPECT_EQ(git::git_roots_depth(std::nullopt), 2u);
  EXPECT_EQ(git::git_roots_depth(0), 1u);
  EXPECT_EQ(git::git_roots_depth(9), 6u);
  EXPECT_EQ(git::git_roots_depth(4), 4u);
}

}  // namespace
