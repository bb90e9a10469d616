#include "catalog/thread_titles.hpp"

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
void tt_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::vector<fs::path> tt_unreadable_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(ThreadTitleNormalisation, CollapsesCutsAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string han;
  for (int i = 0; i < 80; ++i) han += "\xE4\xB8\xAD";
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
  EXPECT_EQ(encode_thread_titles(s), "{\n  \"version\": 3,\n  \"titles\": {\n    \"t1\": \"T\"\n  }\n}");
}

TEST(ThreadTitleStore, SetListAndRename) {
  testing::TempDir dir("velto-titles");
  fs::path path = thread_titles_path_in(dir.path());
  EXPECT_TRUE(list_thread_titles_in(path)->empty());
  EXPECT_EQ(set_thread_title_in(path, "  ", " ").error(), "threadId is required");
  EXPECT_EQ(set_thread_title_in(path, "t1", " ").error(), "title is required");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(*set_thread_title_in(path, " t1 ", "  Fix\tthe   build \n"), "Fix the build");
  EXPECT_EQ(*set_thread_title_in(path, "t2", "Two"), "Two");
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t1", "Fix the build"}, {"t2", "Two"}}));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));

  // The new id keeps its own title; an unknown old id writes nothing.
  ASSERT_TRUE(rename_thread_title_key_in(path, " t1 ", " t2 "));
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

TEST(ThreadTitleStore, AnUndecodableFileIsKeptAsideOnce) {
  testing::TempDir dir("velto-titles-bad");
  fs::path path = thread_titles_path_in(dir.path());
  tt_write(path, "5");
  // Listing sets it aside and lists nothing; later calls do not copy again.
  EXPECT_TRUE(list_thread_titles_in(path)->empty());
  EXPECT_TRUE(list_thread_titles_in(path)->empty());
  auto copies = tt_unreadable_copies(path.parent_path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(tt_read(copies[0]), "5");
  EXPECT_EQ(*set_thread_title_in(path, "t1", "x"), "x");
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t1", "x"}}));

  // A set on a fresh bad file keeps it aside too and stores the title.
  tt_write(path, "[1,2");
  EXPECT_EQ(*set_thread_title_in(path, "t2", "y"), "y");
  EXPECT_EQ(*list_thread_titles_in(path), (std::map<std::string, std::string>{{"t2", "y"}}));
  EXPECT_EQ(tt_unreadable_copies(path.parent_path()).size(), 2u);

  // Bytes that are not UTF-8 are content that cannot be decoded, too.
  tt_write(path, "{\"titles\": {\"t\": \"\xff\"}}");
  EXPECT_TRUE(list_thread_titles_in(path)->empty());
  EXPECT_EQ(tt_unreadable_copies(path.parent_path()).size(), 3u);

  // A file that cannot be read at all is never replaced.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_NE(set_thread_title_in(path, "t", "x").error().find("Failed to read thread titles: "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace velto::catalog
