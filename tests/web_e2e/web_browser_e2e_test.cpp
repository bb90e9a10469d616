// A real browser (headless Chromium) opens the stub front end with the token;
// the page reaches the daemon through the bridge script alone and writes what
// it saw into its title, which the test reads over the DevTools protocol.

#include "web_e2e/web_e2e_support.hpp"

#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velto::webtest {
namespace {

namespace fs = std::filesystem;
using BrowserClock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kBrowserWebToken = "browser-access-token-0123456789";
constexpr auto kBrowserDeadline = std::chrono::seconds(90);

// Headless Chromium in its own process group, ended (the whole group) on exit.
class HeadlessBrowser {
 public:
  HeadlessBrowser(const fs::path& profile, const std::string& url) {
    std::vector<std::string> args{kChromium,
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-dev-shm-usage",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (profile / "profile").string(),
                                  "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=0",
                                  url};
    std::vector<std::string> env{"HOME=" + profile.string(), "PATH=/usr/bin:/bin",
                                 "XDG_CONFIG_HOME=" + (profile / "config").string(),
                                 "XDG_CACHE_HOME=" + (profile / "cache").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (profile / "browser.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~HeadlessBrowser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  bool alive() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

std::string browser_log(const fs::path& profile) {
  std::ifstream in(profile / "browser.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebBrowser, StubFrontEndCallsAndReceivesEventsThroughTheBridge) {
  if (!fs::exists(kChromium)) {
    // test.sh installs it: there a missing browser fails the run.
    if (const char* required = std::getenv("VELTO_REQUIRE_BROWSER"); required && *required)
      FAIL() << "chromium is not installed at " << kChromium;
    GTEST_SKIP() << "chromium is not installed";
  }
  platform::env_set("TOVIX_WEB_ASSETS_DIR",
                    (fs::path(VELTO_SOURCE_DIR) / "tests" / "fixtures" / "web_frontend").string());
  InProcessDaemon daemon;
  auto control = daemon.control();
  Json status;
  for (int attempt = 0; attempt < 5 && !status.is_object(); ++attempt) {
    auto reply = control->call("start_web_server", Json{{"port", free_port()}, {"token", kBrowserWebToken}});
    if (reply.contains("result")) status = reply["result"];
  }
  ASSERT_TRUE(status.is_object()) << "the web service did not start";
  const uint16_t port = status["webPort"];

  testing::TempDir profile("velto-web-browser");
  HeadlessBrowser browser(profile.path(), "http://127.0.0.1:" + std::to_string(port) + "/app?token=" +
                                              std::string(kBrowserWebToken));
  ASSERT_TRUE(browser.started());
  const auto deadline = BrowserClock::now() + kBrowserDeadline;

  // The DevTools port, from the file Chromium writes into its profile.
  uint16_t devtools_port = 0;
  while (!devtools_port && BrowserClock::now() < deadline) {
    std::ifstream in(profile.path() / "profile" / "DevToolsActivePort");
    int p = 0;
    if (in >> p && p > 0) devtools_port = static_cast<uint16_t>(p);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(browser.alive()) << browser_log(profile.path());
  }
  ASSERT_NE(devtools_port, 0) << browser_log(profile.path());

  // The page target's socket path.
  std::string page_path;
  while (page_path.empty() && BrowserClock::now() < deadline) {
    auto list = http_call(devtools_port, "GET", "/json/list");
    if (list.status == 200) {
      for (const auto& target : Json::parse(list.body)) {
        if (target.value("type", "") != "page" || !target.contains("webSocketDebuggerUrl")) continue;
        std::string ws = target["webSocketDebuggerUrl"];
        auto slash = ws.find('/', ws.find("://") + 3);
        page_path = ws.substr(slash);
      }
    }
    if (page_path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(page_path.empty()) << browser_log(profile.path());

  WsClient devtools;
  ASSERT_EQ(devtools.open(devtools_port, page_path), 101u);
  const std::string expression =
      "JSON.stringify({title: document.title, href: location.href, "
      "stored: localStorage.getItem('velto_web_token')})";
  Json page;
  for (int id = 1; BrowserClock::now() < deadline; ++id) {
    Json request{{"id", id},
                 {"method", "Runtime.evaluate"},
                 {"params", {{"expression", expression}, {"returnByValue", true}}}};
    ASSERT_TRUE(devtools.send(request.dump()));
    auto reply = devtools.read_until("\"id\":" + std::to_string(id));
    ASSERT_TRUE(reply) << browser_log(profile.path());
    auto value = Json::parse(*reply)["result"]["result"]["value"];
    if (value.is_string()) {
      page = Json::parse(value.get<std::string>());
      if (page["title"].get<std::string>().rfind("RESULT", 0) == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(page.is_object()) << browser_log(profile.path());
  EXPECT_EQ(page["title"],
            "RESULT running=true listener=1 event=browser/hello@ws-browser unknown=unknown method: no_such_command "
            "tokenInUrl=false path=/app");
  // The token left the address but stayed in the page's storage.
  EXPECT_EQ(page["href"], "http://127.0.0.1:" + std::to_string(port) + "/app");
  EXPECT_EQ(page["stored"], kBrowserWebToken);
}

}  // namespace
}  // namespace velto::webtest
