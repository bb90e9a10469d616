// Start-up state as a client sees it: the active engine and web port come from
// the stored settings; unreadable files fall back without being rewritten.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

namespace velto::e2e {
namespace {

TEST(StateE2e, ActiveEngineAndWebPortFromStoredSettings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"defaultEngine":"  GeMiNi ","webServicePort":0})", "gemini"},
      {R"({"defaultEngine":"claude"})", "claude"},
      {R"({"defaultEngine":"nonsense"})", "codex"},
      {R"({})", "codex"},
  };
  for (const auto& [settings, engine] : cases) {
    SCOPED_TRACE(settings);
    DaemonConfig cfg;
    cfg.data_files["settings.json"] = settings;
    auto d = Daemon::start(cfg);
    auto c = d->connect_control();
    EXPECT_EQ(c->call_result("get_active_engine"), Json(engine));
    EXPECT_EQ(c->call_result("get_web_server_status")["webPort"], 3080);
  }
}

TEST(StateE2e, UnreadableFilesFallBackAndStayUntouched) {
  DaemonConfig cfg;
  cfg.data_files["settings.json"] = "{\"defaultEngine\":";
  cfg.data_files["workspaces.json"] = "not json";
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("get_active_engine"), Json("codex"));
  EXPECT_EQ(c->call_result("list_workspaces"), Json::array());
  EXPECT_EQ(read_file(d->data_dir() / "settings.json"), "{\"defaultEngine\":");
}

}  // namespace
}  // namespace velto::e2e
