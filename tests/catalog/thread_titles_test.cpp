/*
 * Checks a store that maps thread ids to titles in one JSON file under a given directory. Titles
 * are normalised on the way in, and the existing file has to decode before a change to it is
 * accepted. Some tests plant the file by hand, since they need broken or nearly full contents that
 * did not come through the store. They then compare bytes and list the directory to show that a
 * refused change leaves the file as it was, with no other file beside it.
 */
#include "catalog/thread_titles.hpp"
#include "storage/file_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::catalog {
namespace {

namespace fs = std::filesystem;

std::string tt_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Writes past the store, so no decoding or size check stands in the way of bad contents. The
// parent folder is created first because an ofstream does not make directories.
void tt_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}


TEST(ThreadTitleNormalisation, CollapsesCutsAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Eighty three-byte characters are 240 bytes, so keeping them whole shows that the limit of 80
  // counts characters, not bytes.
  std::string han;
  for (int i = 0; i < 80; ++i) han += "\xE4\xB8\xAD";
  // White space is collapsed before the cut and trimmed after it: 79 letters, two blanks and b
  // become 81 characters, the cut leaves a blank in place 80, and trimming gives 79. The em space
  // literal is split so that its hex escape does not swallow the b.
  const Case cases[] = {
      {"  Fix\tthe   build \n", "Fix the build"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(80, 'a') + " more", std::string(80, 'a')},
      {std::string(79, 'a') + "  b", std::string(79, 'a')},  // the 80th character is the blank
      {han + "x", han},
      {" \t\n ", ""},
      {"a\xE2\x80\x83" "b", "a b"},  // an em space is white space too
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_thread_title(c.in), c.out) << c.in;
}

TEST(ThreadTitleStore, DecodesTheFileForms) {
  struct Case {
    const char* text;
    int version;                 // -1: refused
    size_t titles;
  };
  // Empty or blank text decodes as version 1 with no titles, while a repeated key or a version of
  // 300 is refused.
  const Case cases[] = {
      {"", 1, 0},
      {"  \n", 1, 0},
      {R"({"titles": {}})", 1, 0},
      {R"({"version": 3, "titles": {"t": "x"}})", 3, 1},
      {R"({"t1": "old", "t2": "older"})", 1, 2},  // the older plain form keeps its titles
      {R"({"version": 300, "titles": {}})", -1, 0},
      {"5", -1, 0},
      {R"({"version": 1, "version": 1})", -1, 0},
  };
  for (const auto& c : cases) {
    auto r = decode_thread_titles(c.text);
    if (c.version < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Failed to parse thread title mappings file");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->version, c.version) << c.text;
      EXPECT_EQ(r->titles.size(), c.titles) << c.text;
    }
  }
  ThreadTitlesStore s;
  s.version = 3;
  s.titles["t1"] = "T";
  // The exact text is fixed here: version before titles, an indent of two spaces and no final
  // newline.
  EXPECT_EQ(encode_thread_titles(s), "{\n  \"version\": 3,\n  \"titles\": {\n    \"t1\": \"T\"\n  }\n}");
}

TEST(ThreadTitleStore, SetListAndRename) {
  testing::TempDir dir("velto-titles");
  fs::path path = thread_titles_path_in(dir.path());
  EXPECT_TRUE(list_thread_titles_in(path)->empty());
  // With both arguments blank, the id is judged first. Neither refusal may create the file.
  EXPECT_EQ(set_thread_title_in(path, "  ", " ").error(), "threadId is required");
  EXPECT_EQ(set_thread_title_in(path, "t1", " ").error(), "title is required");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(*set_thread_title_in(path, " t1 ", "  Fix\tthe   build \n"), "Fix the build");
  EXPECT_EQ(*set_thread_title_in(path, "t2", "Two"), "Two");
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t1", "Fix the build"}, {"t2", "Two"}}));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));

  // The new id keeps its own title; an unknown old id writes nothing.
  ASSERT_TRUE(rename_thread_title_key_in(path, " t1 ", " t2 "));
  // The title of t1 is dropped because t2 already has one. Where the new id has none, the title
  // moves along, as with t3 below.
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t2", "Two"}}));
  const std::string before = tt_read(path);
  ASSERT_TRUE(rename_thread_title_key_in(path, "nope", "t9"));
  ASSERT_TRUE(rename_thread_title_key_in(path, "t2", "t2"));
  EXPECT_EQ(tt_read(path), before);
  ASSERT_TRUE(rename_thread_title_key_in(path, "t2", "t3"));
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t3", "Two"}}));

  testing::TempDir empty("velto-titles-none");
  fs::path none = thread_titles_path_in(empty.path());
  ASSERT_TRUE(rename_thread_title_key_in(none, "a", "b"));
  EXPECT_FALSE(fs::exists(none)) << "no titles file: nothing is created";
}

TEST(ThreadTitleStore, AFileThatDoesNotDecodeIsNeverReplaced) {
  const std::string parse = "Failed to parse thread title mappings file";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":300})", parse},
      {R"({"version": 300, "titles": {"t": "x"}})", parse},
      {"5", parse},
      {"[1,2", parse},
      {R"({"version": 1, "version": 1})", parse},
      {"{\"titles\": {\"t\": \"\xff\"}}", "Failed to read thread titles: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir("velto-titles-bad");
    fs::path path = thread_titles_path_in(dir.path());
    tt_write(path, c.text);
    // Listing, setting and renaming all answer the error, as often as asked,
    // and leave the file and its folder exactly as they were.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(list_thread_titles_in(path).error(), c.error);
      EXPECT_EQ(set_thread_title_in(path, "t1", "x").error(), c.error);
      EXPECT_EQ(rename_thread_title_key_in(path, "t", "t2").error(), c.error);
    }
    EXPECT_EQ(tt_read(path), c.text);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"thread_titles.json"});
  }

  // A file that cannot be read at all is never replaced either.
  testing::TempDir dir("velto-titles-dir");
  fs::path path = thread_titles_path_in(dir.path());
  // A directory at the file's own path makes the read fail without relying on file permissions.
  fs::create_directories(path);
  EXPECT_NE(set_thread_title_in(path, "t", "x").error().find("Failed to read thread titles: "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(ThreadTitleStore, SizesAreBoundedAndAWritePastTheReadLimitIsRefused) {
  testing::TempDir dir("velto-titles-size");
  fs::path path = thread_titles_path_in(dir.path());
  const std::string id_limit(1024, 'i');
  EXPECT_EQ(*set_thread_title_in(path, id_limit, "kept"), "kept");
  EXPECT_EQ(set_thread_title_in(path, id_limit + "x", "x").error(), "threadId is too long");
  EXPECT_EQ(rename_thread_title_key_in(path, id_limit, id_limit + "x").error(), "threadId is too long");
  EXPECT_EQ(list_thread_titles_in(path)->count(id_limit), 1u);

  // A file just under the read limit (written by another program): a change
  // that would push it past the limit is refused and the file stays readable.
  ThreadTitlesStore big;
  big.titles["big"] = "";
  // The entry is encoded with an empty title first, so the filler leaves the file 500 bytes under
  // the limit.
  big.titles["big"] = std::string(storage::kStoredFileLimit - 500 - encode_thread_titles(big).size(), 'a');
  tt_write(path, encode_thread_titles(big));
  const std::string before = tt_read(path);
  // The 1000-byte id is within the 1024 allowed and the title is exactly 80 characters, so neither
  // is refused or cut for its own size; the id alone exceeds the 500 bytes left.
  auto refused = set_thread_title_in(path, std::string(1000, 'n'), std::string(80, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("would be larger than 33554432 bytes"), std::string::npos) << refused.error();
  EXPECT_EQ(tt_read(path), before);
  EXPECT_TRUE(list_thread_titles_in(path));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary or lock file is left";
}

}  // namespace
}  // namespace velto::catalog
