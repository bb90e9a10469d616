// docs/methods.md lists the settings record key by key (the table under the
// "| Key | Type | Default |" header): every key the daemon writes to
// `settings.json` and answers in `get_app_settings`, none more, each once,
// and every default written there as one JSON value is the record's default.
// A key added to the record, renamed or given another default fails here
// until the reference says so.

#include "settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace velto::settings {
namespace {

struct DocumentedKey {
  std::string key;
  std::string default_cell;
  int line_no = 0;
};

// The rows of the settings table, in document order.
std::vector<DocumentedKey> documented_settings_keys() {
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/docs/methods.md");
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  std::vector<DocumentedKey> rows;
  const std::regex row(R"(^\| `([A-Za-z0-9]+)` \| [^|]+ \| (.+) \|$)");
  std::string line;
  bool in_table = false;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (line == "| Key | Type | Default |") {
      EXPECT_TRUE(rows.empty()) << "docs/methods.md:" << no << ": a second settings table";
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("|", 0) != 0) {
      in_table = false;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, row)) {
      ADD_FAILURE() << "docs/methods.md:" << no << ": not a \"| `key` | type | default |\" row: " << line;
      continue;
    }
    rows.push_back(DocumentedKey{m[1], m[2], no});
  }
  return rows;
}

TEST(SettingsReference, TheTableListsEveryWrittenKeyOnceWithItsDefault) {
  const json::Value defaults = serialize_app_settings_value(default_app_settings());
  ASSERT_EQ(defaults.size(), kAppSettingsWrittenKeyCount);
  const auto rows = documented_settings_keys();
  ASSERT_FALSE(rows.empty()) << "docs/methods.md has no \"| Key | Type | Default |\" table";

  std::map<std::string, int> seen;
  const std::regex one_value("^`([^`]+)`$");
  size_t defaults_checked = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE("docs/methods.md:" + std::to_string(r.line_no) + ": " + r.key);
    EXPECT_TRUE(seen.emplace(r.key, r.line_no).second) << "listed twice";
    auto it = defaults.find(r.key);
    if (it == defaults.end()) {
      ADD_FAILURE() << "the settings record has no key " << r.key;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(r.default_cell, m, one_value)) continue;  // a default told in words
    const json::Value written = json::Value::parse(m[1].str(), nullptr, false);
    ASSERT_FALSE(written.is_discarded()) << "the default " << r.default_cell << " is not one JSON value";
    EXPECT_EQ(written, *it) << "the record's default is " << it->dump();
    ++defaults_checked;
  }
  for (const auto& [key, value] : defaults.items())
    EXPECT_TRUE(seen.count(key)) << "docs/methods.md does not list the settings key " << key;
  // Only the list of open-app targets is told in words.
  EXPECT_GE(defaults_checked, kAppSettingsWrittenKeyCount - 1);
}

}  // namespace
}  // namespace velto::settings
