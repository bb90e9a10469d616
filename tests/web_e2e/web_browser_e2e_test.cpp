// A real browser (headless Chromium) opens the stub front end with the token;
// the page reaches the daemon through the bridge script alone and writes what
// it saw into its title, which the test reads over the DevTools protocol.
// Then the service goes down and comes back, with the page's token and with
// another, and the test follows where the page goes.

#include "web_e2e/web_e2e_support.hpp"

#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
    // Nothing else of this process (the web service's listening socket among
    // it) stays open in the browser.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

// The page's DevTools socket: evaluates an expression whose value is a JSON
// text, until the parsed value passes a test or the deadline is over.
class BrowserPage {
 public:
  BrowserPage(uint16_t port, const std::string& path, fs::path profile, BrowserClock::time_point deadline)
      : profile_(std::move(profile)), deadline_(deadline) {
    opened_ = devtools_.open(port, path) == 101u;
  }
  bool opened() const { return opened_; }

  // The first value that passes `done`; null when none did in time.
  template <class Done>
  Json wait_for(const std::string& expression, Done done) {
    while (BrowserClock::now() < deadline_) {
      const int id = next_id_++;
      Json request{{"id", id},
                   {"method", "Runtime.evaluate"},
                   {"params", {{"expression", expression}, {"returnByValue", true}}}};
      if (!devtools_.send(request.dump())) return nullptr;
      auto reply = devtools_.read_until("\"id\":" + std::to_string(id));
      if (!reply) return nullptr;
      auto value = Json::parse(*reply)["result"]["result"]["value"];
      if (value.is_string()) {
        auto parsed = Json::parse(value.get<std::string>());
        if (done(parsed)) return parsed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
  }

 private:
  WsClient devtools_;
  fs::path profile_;
  BrowserClock::time_point deadline_;
  bool opened_ = false;
  int next_id_ = 1;
};

// A port where the service is down: connections are accepted and closed at
// once, without an answer.
class DownService {
 public:
  explicit DownService(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      error_ = std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  const std::string& error() const { return error_; }
  ~DownService() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  bool accepted_at_least(int wanted, BrowserClock::time_point deadline) {
    int accepted = 0;
    while (accepted < wanted && BrowserClock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ::close(c);
      ++accepted;
    }
    return accepted >= wanted;
  }

 private:
  int fd_ = -1;
  std::string error_;
};

TEST(WebBrowser, StubFrontEndCallsReceivesEventsAndFollowsTheServiceThroughTheBridge) {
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

  BrowserPage page(devtools_port, page_path, profile.path(), deadline);
  ASSERT_TRUE(page.opened());
  const std::string expression =
      "JSON.stringify({title: document.title, href: location.href, "
      "stored: localStorage.getItem('velto_web_token'), reconnects: window.stubReconnects || 0})";
  auto seen = page.wait_for(expression, [](const Json& v) { return v["title"].get<std::string>().rfind("RESULT", 0) == 0; });
  ASSERT_TRUE(seen.is_object()) << browser_log(profile.path());
  EXPECT_EQ(seen["title"],
            "RESULT running=true listener=1 event=browser/hello@ws-browser unknown=unknown method: no_such_command "
            "tokenInUrl=false path=/app");
  // The token left the address but stayed in the page's storage.
  EXPECT_EQ(seen["href"], "http://127.0.0.1:" + std::to_string(port) + "/app");
  EXPECT_EQ(seen["stored"], kBrowserWebToken);

  // The service goes away: its port accepts connections and closes them, as
  // a daemon that is down or restarting would. The page keeps trying (its
  // socket, the check of its token, its socket again) and stays where it is;
  // when the service is back with the same token its socket opens again.
  ASSERT_EQ(control->call("stop_web_server", Json::object())["result"]["running"], false);
  {
    DownService down(port);
    ASSERT_TRUE(down.listening()) << down.error();
    EXPECT_TRUE(down.accepted_at_least(3, deadline)) << browser_log(profile.path());
  }
  auto restarted = control->call("start_web_server", Json{{"port", port}, {"token", kBrowserWebToken}});
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
  seen = page.wait_for(expression, [](const Json& v) { return v["reconnects"].get<int>() >= 1; });
  ASSERT_TRUE(seen.is_object()) << browser_log(profile.path());
  EXPECT_EQ(seen["href"], "http://127.0.0.1:" + std::to_string(port) + "/app");
  EXPECT_EQ(seen["stored"], kBrowserWebToken);

  // Back with another token: the socket is refused and the page goes to its
  // login, forgetting the token, as it does when a call is refused.
  ASSERT_EQ(control->call("stop_web_server", Json::object())["result"]["running"], false);
  restarted = control->call("start_web_server", Json{{"port", port}, {"token", "another-browser-token-9876543210"}});
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
  seen = page.wait_for(expression, [](const Json& v) {
    return v["href"].get<std::string>().find("/login") != std::string::npos;
  });
  ASSERT_TRUE(seen.is_object()) << "the page never went to its login\n" << browser_log(profile.path());
  EXPECT_EQ(seen["href"], "http://127.0.0.1:" + std::to_string(port) + "/login");
  EXPECT_TRUE(seen["stored"].is_null());
}

}  // namespace
}  // namespace velto::webtest
