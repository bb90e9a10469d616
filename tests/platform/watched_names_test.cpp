// Names watched in a folder: a mark taken after a name changed still sees its
// every later change, of whatever kind, and no other name's.

#include "platform/watched_folders.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velto::platform::WatchedNames;

void wn_write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The notifications of a change are queued by the call that makes it, so each
// answer below is certain, not a matter of timing.
TEST(WatchedNames, AMarkSeesEveryLaterChangeOfANameThatChangedBefore) {
  velto::testing::TempDir dir("velto-watched-names");
  const fs::path folder = dir.path() / "cache";
  fs::create_directories(folder);
  const fs::path entry = folder / "entry", other = folder / "other";
  wn_write(entry, "one");
  wn_write(other, "two");
  WatchedNames names;
  const std::vector<uint64_t> entry_key{WatchedNames::name_key("entry")};
  const std::vector<uint64_t> other_key{WatchedNames::name_key("other")};

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // One after the other, each a later change of the same name.
  const std::vector<Case> cases = {
      {"written", [&] { wn_write(entry, "two"); }},
      {"written again", [&] { wn_write(entry, "three"); }},
      {"appended to", [&] { std::ofstream(entry, std::ios::app) << "more"; }},
      {"permissions changed", [&] { fs::permissions(entry, fs::perms::owner_read); }},
      {"replaced by a rename",
       [&] {
         wn_write(folder / "entry.tmp", "four");
         fs::rename(folder / "entry.tmp", entry);
       }},
      {"removed", [&] { fs::remove(entry); }},
      {"made again", [&] { wn_write(entry, "five"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = names.mark(folder.native());
    ASSERT_TRUE(mark);
    EXPECT_TRUE(names.unchanged_since(folder.native(), *mark, entry_key));
    c.change();
    EXPECT_FALSE(names.unchanged_since(folder.native(), *mark, entry_key));
    EXPECT_TRUE(names.unchanged_since(folder.native(), *mark, other_key));
  }
}

}  // namespace
