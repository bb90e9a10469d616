#pragma once
// A daemon with one workspace "w1" whose Claude turns run the scripted fake
// `claude` of the table at `script`; its standard error is printed when the
// test failed.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace velto::e2e {

struct FakeClaudeDaemon {
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  FakeClaudeDaemon(const std::filesystem::path& ws, const std::filesystem::path& script) {
    DaemonConfig cfg;
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"claudeBin", (fakes_dir() / "claude").string()}}.dump();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~FakeClaudeDaemon() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }
};

}  // namespace velto::e2e
