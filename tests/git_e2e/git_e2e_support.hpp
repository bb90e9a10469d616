#pragma once
// Building real repositories for the git end-to-end suites, and a logging
// stand-in for `git` that records every argv before it runs the real one.

#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto::git_e2e {

using velto::e2e::Json;

using velto::git_script::git_sh;

// A workspace record for workspaces.json.
inline Json workspace_json(const std::string& id, const std::filesystem::path& p,
                           Json settings = Json::object()) {
  return Json{{"id", id},         {"name", id},          {"path", p.string()},  {"codex_bin", nullptr},
              {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr}, {"settings", std::move(settings)}};
}

// Writes `bin/git`: appends its arguments (one per line, then a line "\x01")
// to `log`, then runs the real git with them.
inline void write_logging_git(const std::filesystem::path& bin, const std::filesystem::path& log) {
  std::string real = git_sh(bin.parent_path(), "command -v git");
  while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
  velto::e2e::write_file(bin / "git",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n"
                         "printf '\\001\\n' >> '" + log.string() + "'\n"
                         "exec '" + real + "' \"$@\"\n",
                         true);
}

// The argv lists recorded by the logging git.
inline std::vector<std::vector<std::string>> read_git_log_calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::error_code ec;
  if (!std::filesystem::exists(log, ec)) return calls;
  std::string text = velto::e2e::read_file(log);
  std::vector<std::string> current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line == "\x01") {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(std::move(line));
    }
  }
  return calls;
}

}  // namespace velto::git_e2e
