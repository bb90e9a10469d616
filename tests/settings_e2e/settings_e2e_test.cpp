// The settings methods through the daemon's line protocol: the default reply,
// refused updates that leave settings.json untouched, and a successful update
// that stores the expected bytes and survives a restart.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

std::string golden(const std::string& name) {
  return read_file(fs::path(VELTO_SOURCE_DIR) / "tests/settings/golden" / name);
}

// The keys of the reply's result object, in the order the line carries them.
std::vector<std::string> result_keys_in_line_order(const std::string& line) {
  auto reply = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = reply["result"].begin(); it != reply["result"].end(); ++it) keys.push_back(it.key());
  return keys;
}

void expect_byte_ordered(const std::vector<std::string>& keys) {
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

TEST(SettingsE2e, DefaultReplyHasTheWrittenKeysInByteOrder) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  auto line = c->call_raw("get_app_settings");
  ASSERT_TRUE(line.has_value());
  auto keys = result_keys_in_line_order(*line);
  EXPECT_EQ(keys.size(), 99u);
  expect_byte_ordered(keys);
  EXPECT_EQ(keys.front(), "archiveThreadShortcut");
  EXPECT_EQ(keys.back(), "workspaceGroups");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "experimentalUnifiedExecEnabled"), 0);
  // Nested objects come byte-ordered too.
  EXPECT_NE(line->find(R"("emailSender":{"enabled":false,"provider":"custom","recipientEmail":"",)"),
            std::string::npos);
  // Same content as the default file.
  EXPECT_EQ(Json::parse(*line)["result"], Json::parse(golden("default_settings.json")));
  // Reading creates no file.
  EXPECT_FALSE(fs::exists(d->data_dir() / "settings.json"));
}

TEST(SettingsE2e, RefusedUpdatesLeaveTheFileUntouched) {
  DaemonConfig cfg;
  // A stored file with its own layout: a refusal must not rewrite it.
  const std::string stored = "{\"theme\": \"dim\",\n \"uiScale\": 1.5}";
  cfg.data_files["settings.json"] = stored;
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();

  // Every field by position (the input-only key is the 68th), then one more.
  Json too_long = Json::array();
  auto defaults = nlohmann::ordered_json::parse(golden("default_settings.json"));
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    too_long.push_back(Json::parse(it.value().dump()));
    if (it.key() == "codexUnifiedExecPolicy") too_long.push_back(nullptr);
  }
  EXPECT_EQ(too_long.size(), 100u);
  Json full = too_long;
  too_long.push_back(nullptr);
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "invalid type: null, expected struct AppSettings"},
      {nullptr, "invalid type: null, expected struct AppSettings"},
      {Json::array({Json::object()}), "invalid type: null, expected struct AppSettings"},
      {{{"settings", nullptr}}, "invalid type: null, expected struct AppSettings"},
      {{{"settings", true}}, "invalid type: boolean `true`, expected struct AppSettings"},
      {{{"settings", 5}}, "invalid type: integer `5`, expected struct AppSettings"},
      {{{"settings", "x"}}, R"(invalid type: string "x", expected struct AppSettings)"},
      {{{"settings", {{"theme", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"settings", {{"theme", nullptr}}}}, "invalid type: null, expected a string"},
      {{{"settings", {{"uiScale", "x"}, {"theme", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"settings", {{"codeFontSize", 256}}}}, "invalid value: integer `256`, expected u8"},
      {{{"settings", {{"codeFontSize", 11.0}}}}, "invalid type: floating point `11.0`, expected u8"},
      {{{"settings", {{"webServicePort", 65536}}}}, "invalid value: integer `65536`, expected u16"},
      {{{"settings", {{"backendMode", nullptr}}}}, "invalid type: null, expected string or map"},
      {{{"settings", {{"backendMode", "Remote"}}}}, "unknown variant `Remote`, expected `local` or `remote`"},
      {{{"settings", {{"codexUnifiedExecPolicy", "x"}}}},
       "unknown variant `x`, expected one of `inherit`, `forceEnabled`, `forceDisabled`"},
      {{{"settings", {{"emailInbound", nullptr}}}}, "invalid type: null, expected struct EmailInboundSettings"},
      {{{"settings", {{"emailSender", Json::array({false, "custom", "", "", "", 1, "none", "", "", 1})}}}},
       "invalid length 10, expected fewer elements in array"},
      {{{"settings", {{"openAppTargets", Json::array({Json::array({"x", "X"})})}}}},
       "invalid length 2, expected struct OpenAppTarget with 6 elements"},
      {{{"settings", too_long}}, "invalid length 101, expected fewer elements in array"},
      {{{"settings", {{"uiScale", 2.61}}}}, "uiScale must be within [0.8, 2.6]"},
      {{{"settings", {{"uiScale", 0.79}}}}, "uiScale must be within [0.8, 2.6]"},
      {{{"settings", {{"systemProxyEnabled", true}}}}, "Proxy URL is required when network proxy is enabled."},
      {{{"settings", {{"systemProxyEnabled", true}, {"systemProxyUrl", "   "}}}},
       "Proxy URL is required when network proxy is enabled."},
      {{{"settings", {{"systemProxyEnabled", true}, {"systemProxyUrl", "http://"}}}},
       "Invalid proxy URL: builder error"},
      {{{"settings", {{"systemProxyEnabled", true}, {"systemProxyUrl", "not a url"}}}},
       "Invalid proxy URL: builder error"},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(c->call_error("update_app_settings", params), expected) << params.dump();
    EXPECT_EQ(read_file(d->data_dir() / "settings.json"), stored) << params.dump();
  }
  // The held settings did not change either.
  auto current = c->call_result("get_app_settings");
  EXPECT_EQ(current["theme"], "dim");
  EXPECT_EQ(current["uiScale"], 1.5);
  // The reply's error line is byte-ordered and carries the text unchanged.
  EXPECT_EQ(c->call_raw("update_app_settings", Json::object())
                .value_or("")
                .rfind(R"({"error":{"message":"invalid type: null, expected struct AppSettings"},"id":)", 0),
            0u);

  // The same array without the extra element is a complete record.
  EXPECT_TRUE(c->call("update_app_settings", {{"settings", full}}).contains("result"));
  EXPECT_EQ(read_file(d->data_dir() / "settings.json"), golden("default_settings.json"));
}

TEST(SettingsE2e, SuccessfulUpdateWritesTheExpectedBytes) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  Json request = Json::parse(golden("update_request.json"));
  auto line = c->call_raw("update_app_settings", {{"settings", request}});
  ASSERT_TRUE(line.has_value());
  auto reply = Json::parse(*line);
  ASSERT_TRUE(reply.contains("result")) << *line;
  auto keys = result_keys_in_line_order(*line);
  EXPECT_EQ(keys.size(), 99u);
  expect_byte_ordered(keys);

  const fs::path file = d->data_dir() / "settings.json";
  const std::string expected = golden("updated_settings.json");
  EXPECT_EQ(read_file(file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The reply is the stored record; get_app_settings returns it normalised
  // for the reply (uiScale rounded there).
  Json stored = Json::parse(expected);
  EXPECT_EQ(reply["result"], stored);
  auto got = c->call_result("get_app_settings");
  EXPECT_EQ(got["uiScale"], 1.23);
  got["uiScale"] = stored["uiScale"];
  EXPECT_EQ(got, stored);

  // The named engine is active; the web service gets 3080 for port 0.
  EXPECT_EQ(c->call_result("get_active_engine"), "gemini");
  EXPECT_EQ(c->call_result("get_web_server_status")["webPort"], 3080);

  // The stored file is what the next start reads.
  d->stop();
  DaemonConfig cfg;
  cfg.data_files["settings.json"] = expected;
  auto again = Daemon::start(cfg);
  auto c2 = again->connect_control();
  auto after = c2->call_result("get_app_settings");
  EXPECT_EQ(after["theme"], "system");
  EXPECT_EQ(after["sessionAttributionMode"], "workspace-only");
  // Read at start-up, a warm time-to-live below 7200 is raised.
  EXPECT_EQ(after["codexWarmTtlSeconds"], 7200);
  EXPECT_EQ(c2->call_result("get_active_engine"), "gemini");
}

TEST(SettingsE2e, AnUndecodableFileIsKeptAndTheDefaultsServed) {
  DaemonConfig cfg;
  const std::string broken = "{\"theme\": \"dim\", \"theme\": \"dark\"}";
  cfg.data_files["settings.json"] = broken;
  auto d = Daemon::start(cfg);
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("get_app_settings"), Json::parse(golden("default_settings.json")));
  EXPECT_EQ(read_file(d->data_dir() / "settings.json"), broken);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(d->data_dir())) {
    if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
      ++copies;
      EXPECT_EQ(read_file(e.path()), broken);
    }
  }
  EXPECT_EQ(copies, 1);
  // The next successful update replaces the broken file.
  ASSERT_TRUE(c->call("update_app_settings", {{"settings", Json::object()}}).contains("result"));
  EXPECT_EQ(read_file(d->data_dir() / "settings.json"), golden("default_settings.json"));
}

}  // namespace
