// docs/methods.md names every method the daemon registers, so the reference a
// client author reads cannot fall behind the method table.

#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace velto::daemon
