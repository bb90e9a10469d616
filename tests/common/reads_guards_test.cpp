// The shared guards of history reads and child output: the session id check,
// the redaction of captured lines, and the containment of resolved paths.

#include "common/redact.hpp"
#include "common/root_containment.hpp"
#include "common/session_id.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velto {
namespace {

namespace fs = std::filesystem;

TEST(SessionIdCheck, RefusesOptionsPathsAndEmptyIds) {
  const std::pair<std::string, bool> cases[] = {
      {"3f2a-uuid", true}, {"rollout-2025", true}, {"x-", true}, {"a.b", true}, {"caf\xC3\xA9", true},
      {"", false},         {"-x", false},          {"--help", false}, {"-", false}, {"a/b", false},
      {"/abs", false},     {"a\\b", false},        {"..", false},  {"a..b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_safe_session_id(id), ok) << id;
}

TEST(CapturedLineRedaction, RedactsSecretWordsAndKeepsOtherLinesAsRead) {
  const std::pair<const char*, const char*> cases[] = {
      // No secret: the line exactly as read, blanks included.
      {"  warning: something", "  warning: something"},
      {"token is fine", "token is fine"},
      // A secret: word by word, joined with single blanks.
      {"token=abc123 apikey=zzz", "[REDACTED] [REDACTED]"},
      {"  retry with  TOKEN=abc  now", "retry with [REDACTED] now"},
      {"Authorization: Bearer", "[REDACTED] Bearer"},
      {"{\"api_key=1\":2}", "[REDACTED]"},
      {"x ApiKey=9", "x [REDACTED]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redact_captured_line(in), out) << in;
  EXPECT_EQ(redact_secret_words(" a \n b "), "a b");
  EXPECT_EQ(redact_secret_word("xTOKEN=y"), "[REDACTED]");
}

TEST(RootContainment, ResolvesLinksBeforeComparingWholeComponents) {
  velto::testing::TempDir tmp("velto-contain");
  const fs::path root = tmp / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "rootx");
  fs::create_directories(tmp / "outside");
  std::ofstream(root / "sub/in.txt") << "x";
  std::ofstream(tmp / "outside/out.txt") << "x";
  fs::create_symlink(root / "sub/in.txt", root / "inner-link");
  fs::create_symlink(tmp / "outside/out.txt", root / "outer-link");
  fs::create_directory_symlink(tmp / "outside", root / "outer-dir");
  fs::create_symlink(tmp / "nowhere", root / "dangling");
  fs::create_directory_symlink(root, tmp / "root-link");

  RootContainment inside({root});
  EXPECT_TRUE(inside.contains(root));
  EXPECT_TRUE(inside.contains(root / "sub/in.txt"));
  EXPECT_TRUE(inside.contains(root / "inner-link"));
  EXPECT_FALSE(inside.contains(root / "outer-link"));
  EXPECT_FALSE(inside.contains(root / "outer-dir/out.txt"));
  EXPECT_FALSE(inside.contains(root / "dangling"));
  EXPECT_FALSE(inside.contains(tmp / "rootx"));  // a sibling that shares the name's start
  // A root reached through a link is the folder it leads to.
  RootContainment linked({tmp / "root-link"});
  EXPECT_TRUE(linked.contains(root / "sub/in.txt"));
  EXPECT_FALSE(RootContainment().contains(root));
  EXPECT_FALSE(RootContainment({tmp / "missing"}).contains(root));
  EXPECT_TRUE(real_path_within("/a/b/c", "/a/b"));
  EXPECT_FALSE(real_path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(real_path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace velto
