// docs/methods.md names every method the daemon registers, so the reference a
// client author reads cannot fall behind the method table.

#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace velto::daemon {
namespace {

std::set<std::string> documented_methods() {
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/docs/methods.md");
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  std::set<std::string> names;
  std::string line;
  const std::string heading = "### `";
  while (std::getline(in, line)) {
    if (line.rfind(heading, 0) != 0) continue;
    auto end = line.find('`', heading.size());
    if (end != std::string::npos) names.insert(line.substr(heading.size(), end - heading.size()));
  }
  return names;
}

TEST(MethodReference, EveryRegisteredMethodIsDocumented) {
  MethodTable table;
  register_all_methods(table);
  const auto documented = documented_methods();
  ASSERT_GT(table.size(), 100u);
  for (const auto& name : table.names()) {
    EXPECT_TRUE(documented.count(name)) << "docs/methods.md has no \"### `" << name << "`\" entry";
  }
}

// Each method's line that begins with `prefix` ("- Parameters:", "- Answer:"), by method.
std::map<std::string, std::string> documented_lines(const std::string& prefix) {
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/docs/methods.md");
  std::map<std::string, std::string> out;
  std::string line, method;
  const std::regex heading("^### `([a-z_]+)`");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, heading)) {
      method = m[1];
    } else if (!method.empty() && line.rfind(prefix, 0) == 0) {
      out[method] = line;
    }
  }
  return out;
}

// Every entry says what the method takes and what it answers, in the
// protocol's words (kinds, not the daemon's reader functions).
TEST(MethodReference, EveryEntryHasItsParametersAndAnAnswer) {
  MethodTable table;
  register_all_methods(table);
  const auto parameters = documented_lines("- Parameters:");
  const auto answers = documented_lines("- Answer:");
  for (const auto& name : table.names()) {
    auto p = parameters.find(name);
    auto a = answers.find(name);
    EXPECT_TRUE(p != parameters.end()) << name << " has no \"- Parameters:\" line";
    EXPECT_TRUE(a != answers.end() && a->second.find_first_not_of(' ', 9) != std::string::npos)
        << name << " has a blank or no \"- Answer:\" line";
    if (p != parameters.end()) {
      EXPECT_EQ(p->second.find("_param"), std::string::npos) << name << ": " << p->second;
    }
  }
}

// Every name written as `name` on a method's parameter line is a key the
// daemon's sources read somewhere (a parameter, a record field or a method
// named for comparison): a renamed or misspelt parameter in the reference
// fails here.
TEST(MethodReference, EveryDocumentedParameterNameIsOneTheDaemonReads) {
  std::string sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VELTO_SOURCE_DIR) + "/src")) {
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    sources += text.str();
  }
  const auto lines = documented_lines("- Parameters:");
  ASSERT_GT(lines.size(), 100u);
  const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)`");
  size_t checked = 0;
  for (const auto& [method, line] : lines) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), name); it != std::sregex_iterator(); ++it) {
      const std::string key = (*it)[1];
      ++checked;
      EXPECT_NE(sources.find("\"" + key + "\""), std::string::npos)
          << "docs/methods.md names the parameter `" << key << "` of " << method << ", which no source reads";
    }
  }
  EXPECT_GT(checked, 200u);
}

}  // namespace
}  // namespace velto::daemon
