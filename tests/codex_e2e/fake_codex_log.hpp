#pragma once
// What the fake app-server received, from its `log` file.
#include "e2e/harness.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::e2e {

// The requests of one method, in the order received.
inline std::vector<Json> fake_codex_requests(const std::filesystem::path& log, const std::string& method) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method && j.contains("id")) out.push_back(j);
  }
  return out;
}

}  // namespace velto::e2e
