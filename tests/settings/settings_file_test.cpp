// `settings.json`: the start-up read with its normalisation, the write, and the
// copy kept of a file that cannot be decoded.
#include "settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace velto::settings {
namespace {

// Drives read_settings and write_settings against a real settings.json, in a folder of its own for
// each test. Tests put raw bytes there or write a record, then compare the values or the error
// text, and look at the bytes and file names left behind. Listing the folder is how stray lock
// files, temporary files or extra copies are noticed.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velto-settings-" + std::to_string(rd()));
    fs::create_directories(dir_);
    path_ = dir_ / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. Binary mode keeps the bytes as given, and the close at the end of the
  // scope flushes them before the next read.
  void put(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  // A missing file also yields an empty text.
  std::string get(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<fs::path> unreadable_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Directory order is unspecified, so compare the result directly only when at most one name is
  // expected.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_, path_;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto s = read_settings(path_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, default_app_settings());
  EXPECT_TRUE(names().empty());
}

TEST_F(SettingsFileTest, StartUpNormalisationTouchesSixKeysOnly) {
  // At start-up 12 hot runtimes become 8, 40 warm ones 16, a TTL of 60 becomes 7200 and a
  // threshold of 95 becomes 92. The uiScale of 9, which an update would refuse, and the blank
  // shell path show that the read leaves other keys alone.
  put(R"({"codexUnifiedExecPolicy": "forceEnabled", "experimentalUnifiedExecEnabled": true,
          "codexMaxHotRuntimes": 12, "codexMaxWarmRuntimes": 40, "codexWarmTtlSeconds": 60,
          "codexAutoCompactionThresholdPercent": 95, "experimentalCollabEnabled": true,
          "uiScale": 9, "theme": "Dark", "terminalShellPath": "  ", "customSkillDirectories": ["a", "a"]})");
  auto s = read_settings(path_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->codex_unified_exec_policy, CodexUnifiedExecPolicy::Inherit);
  EXPECT_EQ(s->experimental_unified_exec_enabled, std::nullopt);
  EXPECT_EQ(s->codex_max_hot_runtimes, 8);
  EXPECT_EQ(s->codex_max_warm_runtimes, 16);
  EXPECT_EQ(s->codex_warm_ttl_seconds, 7200);
  EXPECT_EQ(s->codex_auto_compaction_threshold_percent, 92);
  // Everything else as stored.
  EXPECT_TRUE(s->experimental_collab_enabled);
  EXPECT_EQ(s->ui_scale, 9.0);
  EXPECT_EQ(s->theme, "Dark");
  EXPECT_EQ(s->terminal_shell_path, "  ");
  EXPECT_EQ(s->custom_skill_directories.size(), 2u);
}

TEST_F(SettingsFileTest, StoredValuesWithinTheBoundsAreKept) {
  // The TTL is clamped to the nearer bound, 7200 or 14400. The threshold is not: a value that is
  // not accepted falls back to 92, so 155 gives 92 although 150 is kept.
  const struct {
    const char* doc;
    uint16_t ttl, threshold;
  } cases[] = {
      {R"({"codexWarmTtlSeconds": 9000, "codexAutoCompactionThresholdPercent": 150})", 9000, 150},
      {R"({"codexWarmTtlSeconds": 20000, "codexAutoCompactionThresholdPercent": 155})", 14400, 92},
      {R"({"codexWarmTtlSeconds": 100, "codexAutoCompactionThresholdPercent": 210})", 7200, 92},
      {R"({"codexWarmTtlSeconds": 7200, "codexAutoCompactionThresholdPercent": 90})", 7200, 92},
  };
  for (const auto& c : cases) {
    put(c.doc);
    auto s = read_settings(path_);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->codex_warm_ttl_seconds, c.ttl) << c.doc;
    EXPECT_EQ(s->codex_auto_compaction_threshold_percent, c.threshold) << c.doc;
  }
}

TEST_F(SettingsFileTest, AnUndecodableFileIsKeptAsideAndLeftInPlace) {
  // The error texts are compared in full, position included. In the duplicate row, column 25 is
  // the closing quote of the second theme key. The last row is an ordinary literal, not a raw one,
  // so that its escape becomes a single invalid byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct AppSettings at line 1 column 1"},
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme` at line 1 column 25"},
      {"{\"theme\": \"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [content, error] : cases) {
    // Clears the copies of earlier rows, so that the count of one below belongs to this row.
    for (const auto& p : unreadable_copies()) fs::remove(p);
    put(content);
    auto s = read_settings(path_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), error);
    EXPECT_EQ(get(path_), content);  // never rewritten by reading
    auto copies = unreadable_copies();
    ASSERT_EQ(copies.size(), 1u) << error;
    EXPECT_EQ(get(copies[0]), content);
  }
}

TEST_F(SettingsFileTest, WriteStoresThePrettyTextPrivately) {
  AppSettings s;
  s.theme = "dim";
  // Set to show that the write leaves this key out even when it has a value.
  s.experimental_unified_exec_enabled = true;
  s.codex_warm_ttl_seconds = 20;  // written as given: the write normalises nothing
  ASSERT_TRUE(write_settings(path_, s).ok());
  std::string text = get(path_);
  EXPECT_EQ(text, serialize_app_settings_pretty(s));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("experimentalUnifiedExecEnabled"), std::string::npos);
  EXPECT_NE(text.find("\"codexWarmTtlSeconds\": 20,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No lock or temporary file is left behind.
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  // Reading it back applies the start-up rules (20 reads as 7200).
  auto back = read_settings(path_);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->theme, "dim");
  EXPECT_EQ(back->codex_warm_ttl_seconds, 7200);
}

TEST_F(SettingsFileTest, AFailedWriteReportsTheStoreError) {
  // The folder of the target is a regular file: nothing can be created there.
  put("{}");
  auto st = write_settings(path_ / "settings.json", AppSettings{});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(get(path_), "{}");
}

}  // namespace
}  // namespace velto::settings
