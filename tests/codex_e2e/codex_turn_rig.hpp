#pragma once
// A daemon whose fake app-server runs one scripted turn: the thread "t-1"
// started in a new workspace and the turn "run it" sent on it.
#include "e2e/harness.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace velto::e2e {

struct CodexTurnRig {
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws;

  // `replies`: the fake's replies by method ("turn/start" with its "then");
  // `through_launcher` runs codex below a launcher, as today's codex runs.
  CodexTurnRig(const std::filesystem::path& dir, const Json& replies, bool through_launcher = false) {
    Json table;
    table["replies"] = replies;
    table["replies"]["thread/start"] = {{"result", {{"thread", {{"id", "t-1"}}}}}};
    write_file(dir / "table.json", table.dump());
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir);
    if (through_launcher)
      cfg.path_prefix.insert(cfg.path_prefix.begin() + 1,
                             std::filesystem::path(VELTO_SOURCE_DIR) / "tests/fakes/launcher");
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir / "table.json").string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    std::filesystem::create_directories(dir / "ws");
    ws = client->call_result("add_workspace", {{"path", std::filesystem::canonical(dir / "ws").string()}},
                             std::chrono::seconds(60))["id"];
    client->call_result("start_thread", {{"workspaceId", ws}});
    client->call_result("send_user_message", {{"workspaceId", ws}, {"threadId", "t-1"}, {"text", "run it"}});
  }
};

}  // namespace velto::e2e
