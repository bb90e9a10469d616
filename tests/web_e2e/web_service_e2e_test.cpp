// The web service over real HTTP and WebSocket on loopback, with the daemon's
// own connection handler, dispatch and event broadcast behind it.

#include "web_e2e/web_e2e_support.hpp"

#include "daemon/long_request.hpp"
#include "daemon/reply_text.hpp"
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace velto::webtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The token is 27 characters, above the 16 that the too-short refusal names, and has no characters
// that need escaping in a URL, so the tests paste it straight into query strings.
constexpr const char* kWebToken = "web-access-token-0123456789";

fs::path stub_frontend() { return fs::path(VELTO_SOURCE_DIR) / "tests" / "fixtures" / "web_frontend"; }

// Points the assets search at `dir` (or at nothing) for the next start.
void use_assets(const std::optional<fs::path>& dir) {
  // The environment belongs to the whole process, which the in-process daemon shares, and nothing
  // here puts the old value back. Each test therefore chooses its assets itself before it starts
  // the service.
  platform::env_set("TOVIX_WEB_ASSETS_DIR", dir ? dir->string() : std::string("/nonexistent-velto-assets"));
}

// Starts the web service on a free port; retries when another process took the
// port between the probe and the bind.
Json start_web(e2e::Client& c, Json params = Json::object()) {
  // Every attempt begins from a fresh copy of the caller's parameters, so a port drawn in one
  // round is not carried into the next. A port given by the caller is kept, and the retries then
  // try that same port again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Json p = params;
    if (!p.contains("port")) p["port"] = free_port();
    auto reply = c.call("start_web_server", p);
    if (reply.contains("result")) return reply["result"];
    auto message = reply["error"]["message"].get<std::string>();
    // rfind with position 0 tests for a prefix, because the port number follows the code in the
    // message. Only this error is worth another attempt; a refusal of any other kind ends the
    // helper at once.
    if (message.rfind("WEB_SERVICE_PORT_IN_USE", 0) != 0) throw std::runtime_error(message);
  }
  throw std::runtime_error("no free port");
}

// One daemon goes through the whole sequence: never started, refused, running, stopped, stopped
// again and started afresh. Later steps rely on the state the earlier ones left, so their order
// matters.
TEST(WebServiceLifecycle, StartStopAndStatus) {
  use_assets(std::nullopt);
  InProcessDaemon d;
  auto c = d.control();

  auto status = c->call_result("get_web_server_status");
  EXPECT_FALSE(status["running"]);
  EXPECT_TRUE(status["webAccessToken"].is_null());
  EXPECT_EQ(status["addresses"], Json::array());
  EXPECT_FALSE(status.contains("lastError"));
  // This is the daemon's own TCP endpoint, not the web port, so it is known before the web service
  // has ever run.
  EXPECT_EQ(status["rpcEndpoint"], "127.0.0.1:" + std::to_string(d.port()));

  // Several values would turn into a plausible port if they were narrowed: -5 wraps to 65531 in 16
  // bits, and 4294967296 is 2^32, which wraps to 0 and would ask for the default. 1023 does fit in
  // 16 bits, so it gets an error of its own that repeats the number. The token is 11 characters
  // once trimmed, below the 16 in its message.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"port", 1023}}, "WEB_SERVICE_PORT_INVALID:1023"},
      {Json{{"port", 70000}}, "invalid `port`"},
      // A port that is no 16-bit number is refused, never replaced by the default.
      {Json{{"port", -5}}, "invalid `port`"},
      {Json{{"port", 4294967296}}, "invalid `port`"},
      {Json{{"port", 1e30}}, "invalid `port`"},
      {Json{{"port", 4000.5}}, "invalid `port`"},
      // So is a value of another kind: only an absent or null port takes the default.
      {Json{{"port", "8080"}}, "invalid `port`"},
      {Json{{"port", true}}, "invalid `port`"},
      {Json{{"port", Json::array({4000})}}, "invalid `port`"},
      {Json{{"port", Json::object()}}, "invalid `port`"},
      {Json{{"port", 4000}, {"token", "  short-token  "}}, "WEB_SERVICE_TOKEN_TOO_SHORT:16"},
  };
  for (const auto& [params, message] : refusals) EXPECT_EQ(c->call_error("start_web_server", params), message);
  // None of the refusals may leave a server half started.
  EXPECT_FALSE(c->call_result("get_web_server_status")["running"]);

  // The blanks and the tab around the token are trimmed before it is stored, so the status and the
  // later requests use the bare token.
  auto running = start_web(*c, Json{{"token", std::string("  ") + kWebToken + "\t"}});
  EXPECT_TRUE(running["running"]);
  EXPECT_EQ(running["webAccessToken"], kWebToken);
  const int port = running["webPort"];
  const std::string loop = "http://127.0.0.1:" + std::to_string(port);
  const std::string local = "http://localhost:" + std::to_string(port);
  auto addresses = running["addresses"].get<std::vector<std::string>>();
  // The list must be in sorted order. Only the two loopback forms are looked for by value; any
  // further entries are left unchecked.
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), loop), addresses.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), local), addresses.end());
  // The reply to a start and a later status query must be the same object, field for field.
  EXPECT_EQ(c->call_result("get_web_server_status"), running);

  // A second start leaves the first server serving.
  EXPECT_EQ(c->call_error("start_web_server", Json{{"port", free_port()}}), "WEB_SERVICE_ALREADY_RUNNING");
  EXPECT_EQ(http_call(port, "GET", "/api/ping?token=" + std::string(kWebToken)).status, 200u);

  auto stopped = c->call_result("stop_web_server");
  EXPECT_FALSE(stopped["running"]);
  // A stopped service still reports the port it last used, but no longer its token.
  EXPECT_EQ(stopped["webPort"], port);
  EXPECT_TRUE(stopped["webAccessToken"].is_null());
  EXPECT_FALSE(stopped.contains("lastError"));
  EXPECT_EQ(http_call(port, "GET", "/api/ping").status, 0u);  // nobody listens any more
  // Stopping twice is no error: the second call answers with the same status as the first.
  EXPECT_EQ(c->call_result("stop_web_server"), stopped);

  // Without a token, or with a blank one, each start draws a fresh one.
  auto first = start_web(*c, Json{{"token", "   "}});
  c->call_result("stop_web_server");
  auto second = start_web(*c);
  c->call_result("stop_web_server");
  EXPECT_EQ(first["webAccessToken"].get<std::string>().size(), 36u);
  EXPECT_EQ(second["webAccessToken"].get<std::string>().size(), 36u);
  // A token drawn for one run must not be used again for the next, even within the same daemon.
  EXPECT_NE(first["webAccessToken"], second["webAccessToken"]);
}

// A start that binds `port` on success; another process (a parallel test) may
// hold it meanwhile, and then only the in-use answer is acceptable.
void expect_started_on(Json reply, uint16_t port) {
  // A fixed port leaves no room for the retry that start_web makes, so the reply is taken as it
  // came and either outcome is checked. The error must still name the expected port, which proves
  // the right one was tried.
  if (reply.contains("result")) {
    EXPECT_EQ(reply["result"]["webPort"], port);
    EXPECT_EQ(reply["result"]["running"], true);
    return;
  }
  EXPECT_EQ(reply["error"]["message"], "WEB_SERVICE_PORT_IN_USE:" + std::to_string(port)) << reply.dump();
}

void stop_if_running(e2e::Client& c) {
  // expect_started_on also accepts a start that failed because the port was taken, so there may be
  // nothing to stop here.
  if (c.call_result("get_web_server_status")["running"] == true) c.call_result("stop_web_server");
}

TEST(WebServiceLifecycle, PortZeroMeansTheDefaultPort) {
  use_assets(std::nullopt);
  InProcessDaemon d("daemon-token", {{"settings.json", R"({"webServicePort":0})"}});
  auto c = d.control();
  // The status shows the resolved port before any start: a setting of 0 is reported as 3080, not
  // as 0.
  EXPECT_EQ(c->call_result("get_web_server_status")["webPort"], 3080);
  // The setting 0, and the parameter 0 whatever the setting says.
  for (const Json& params : {Json::object(), Json{{"port", nullptr}}, Json{{"port", 0}}}) {
    SCOPED_TRACE(params.dump());
    // An absent and a null port both fall back to the setting, which is 0 here and so gives 3080.
    // The explicit 0 reaches the same port without the setting.
    expect_started_on(c->call("start_web_server", params), 3080);
    stop_if_running(*c);
  }
  // The settings are read whole, changed in one field and sent back whole, so the other fields
  // keep their values.
  auto settings = c->call_result("get_app_settings");
  settings["webServicePort"] = free_port();
  c->call_result("update_app_settings", Json{{"settings", settings}});
  // The setting now names another port, so an answer of 3080 shows that an explicit 0 means the
  // default and does not fall back to the setting.
  expect_started_on(c->call("start_web_server", Json{{"port", 0}}), 3080);
  stop_if_running(*c);
}

TEST(WebServiceLifecycle, PortFromSettingsAndPortInUse) {
  use_assets(std::nullopt);
  // The port is drawn before the daemon exists because it has to be written into the settings file
  // the daemon starts with.
  const uint16_t settings_port = free_port();
  InProcessDaemon d("daemon-token", {{"settings.json", R"({"webServicePort":)" + std::to_string(settings_port) + "}"}});
  auto c = d.control();
  // An absent or null port takes the setting.
  for (const Json& params : {Json::object(), Json{{"port", nullptr}}}) {
    SCOPED_TRACE(params.dump());
    expect_started_on(c->call("start_web_server", params), settings_port);
    stop_if_running(*c);
  }

  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port, and the acceptor keeps listening on it
  // until the test ends. The conflict is therefore certain, unlike one with a port that was only
  // probed.
  boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  const auto held = holder.local_endpoint().port();
  EXPECT_EQ(c->call_error("start_web_server", Json{{"port", held}}), "WEB_SERVICE_PORT_IN_USE:" + std::to_string(held));
  auto status = c->call_result("get_web_server_status");
  EXPECT_FALSE(status["running"]);
  // A failed bind is told to the caller alone; it leaves no lastError in the status.
  EXPECT_FALSE(status.contains("lastError"));
}

// A test must call start() before it uses control, status or port, since the assets have to be
// chosen before the service starts. The daemon is declared before the control client, so it is
// destroyed after it and outlives the client's connection.
class WebServiceRoutes : public ::testing::Test {
 protected:
  void start(std::optional<fs::path> assets) {
    use_assets(assets);
    control = daemon.control();
    status = start_web(*control, Json{{"token", kWebToken}});
    port = status["webPort"];
  }
  InProcessDaemon daemon;
  std::unique_ptr<e2e::Client> control;
  Json status;
  uint16_t port = 0;
};

TEST_F(WebServiceRoutes, TokenChecksOnEveryApiRoute) {
  start(std::nullopt);
  const std::string t = kWebToken;
  const Headers json_type{{"Content-Type", "application/json"}};
  struct Case {
    std::string query;
    std::optional<std::string> authorization;
    unsigned status;
  };
  // Each row goes to three API routes and the WebSocket. A valid header wins over a wrong query
  // token, its scheme is matched in any case, and blanks around its token are dropped. The query
  // token is compared exactly, so a trailing %20 spoils it. A prefix of the token is not enough,
  // and two query tokens give 400 even beside a valid header.
  const Case cases[] = {
      {"", std::nullopt, 401},
      {"?token=wrong", std::nullopt, 401},
      {"?token=" + t, std::nullopt, 200},
      {"?token=" + t + "%20", std::nullopt, 401},
      {"?token=wrong", "Bearer " + t, 200},
      {"", "bearer   " + t + "  ", 200},
      {"", "Bearer " + t.substr(0, 8), 401},
      {"", "Token " + t, 401},
      {"?token=a&token=b", "Bearer " + t, 400},
  };
  for (const auto& c : cases) {
    // The JSON content type is always sent because /api/rpc checks it before the token; without it
    // the rows would get 415 instead of the status they test.
    Headers h = json_type;
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    auto ping = http_call(port, "GET", "/api/ping" + c.query, h);
    // The health route takes a body that is not JSON and answers all the same.
    auto health = http_call(port, "POST", "/api/health" + c.query, h, "anything");
    auto rpc = http_call(port, "POST", "/api/rpc" + c.query, h, R"({"id":1,"method":"ping"})");
    for (const auto* r : {&ping, &health, &rpc}) EXPECT_EQ(r->status, c.status) << c.query << " " << r->body;
    if (c.status == 401) {
      EXPECT_EQ(ping.body, R"({"error":"unauthorized","message":"missing or invalid web access token"})");
      EXPECT_EQ(ping.content_type, "application/json");
    }
    if (c.status == 200) {
      EXPECT_EQ(ping.body, R"({"ok":true})");
      EXPECT_EQ(health.body, R"({"ok":true,"service":"velto-web"})");
      EXPECT_EQ(rpc.body, R"({"id":1,"result":{"ok":true}})");
    }
    WsClient ws;
    // The upgrade follows the same token rules. Only success looks different: 101 in place of 200.
    EXPECT_EQ(ws.open(port, "/ws" + c.query, h), c.status == 200 ? 101u : c.status) << c.query;
  }
  // The method is what is refused here: the first request carries a valid token and still gets
  // 405, and the other two carry none and get 405 rather than 401.
  EXPECT_EQ(http_call(port, "GET", "/api/health?token=" + t).status, 405u);
  EXPECT_EQ(http_call(port, "POST", "/login").status, 405u);
  EXPECT_EQ(http_call(port, "DELETE", "/anything").status, 405u);
}

TEST_F(WebServiceRoutes, PagesWithoutFrontEnd) {
  start(std::nullopt);
  struct Case {
    const char* target;
    unsigned status;
    const char* needle;
  };
  // With no front end, page-like paths get a page that names the variable to set, while a
  // file-like path such as /missing.png gets a plain 404. A path that climbs with ".." is refused
  // as invalid, not reported as not found.
  const Case cases[] = {
      {"/", 200, "<title>velto Web Service</title>"},
      {"/login", 200, "<title>velto Web Service Login</title>"},
      {"/welcome", 200, "Redirecting..."},
      {"/app", 200, "TOVIX_WEB_ASSETS_DIR"},
      {"/app/settings", 200, "TOVIX_WEB_ASSETS_DIR"},
      {"/some/page", 200, "TOVIX_WEB_ASSETS_DIR"},
      {"/missing.png", 404, "not found"},
      {"/../etc/passwd", 400, "invalid path"},
  };
  for (const auto& c : cases) {
    auto r = http_call(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.target;
    // No page may be framed by another (one could hand it a token).
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.target;
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'") << c.target;
  }
  auto login = http_call(port, "GET", "/login?token=abc");
  EXPECT_NE(login.body.find("velto_web_token"), std::string::npos);
  // history.replaceState changes the address without loading the page again, which lets the login
  // page take the token out of the visible URL.
  EXPECT_NE(login.body.find("history.replaceState"), std::string::npos);
  EXPECT_EQ(login.content_type, "text/html; charset=utf-8");
}

TEST_F(WebServiceRoutes, StaticFilesFromTheFrontEnd) {
  testing::TempDir copy("velto-web-assets");
  // The fixture is copied so that links can be added to it without touching the source tree.
  fs::copy(stub_frontend(), copy.path() / "dist", fs::copy_options::recursive);
  testing::TempDir outside("velto-web-outside");
  std::ofstream(outside.path() / "secret.txt") << "secret";
  // Two ways out of the folder are laid: a link to a single file inside assets, and a link to a
  // whole directory, where the last part of the requested path is an ordinary file.
  fs::create_symlink(outside.path() / "secret.txt", copy.path() / "dist" / "assets" / "secret.txt");
  fs::create_directory_symlink(outside.path(), copy.path() / "dist" / "elsewhere");
  // Found as the "dist" folder inside the variable's folder.
  start(copy.path());

  auto app = http_call(port, "GET", "/assets/app.js");
  EXPECT_EQ(app.status, 200u);
  EXPECT_EQ(app.content_type, "application/javascript; charset=utf-8");
  EXPECT_NE(app.body.find("__TAURI_INTERNALS__"), std::string::npos);
  // The extension is matched without regard to case, so .SVG gets the same type as .svg.
  EXPECT_EQ(http_call(port, "GET", "/assets/Logo.SVG").content_type, "image/svg+xml");
  EXPECT_EQ(http_call(port, "GET", "/assets/favicon.ico").body, "ICO");

  // These are routes of the front end, not files, so each gets the index page. That holds even for
  // /app/x/y.js, although it ends like a script.
  for (const char* target : {"/app", "/app/x/y.js", "/settings/general"}) {
    auto index = http_call(port, "GET", target);
    EXPECT_EQ(index.status, 200u) << target;
    EXPECT_NE(index.body.find("<script>(function () {"), std::string::npos) << target;
    // The script has to come before the end of the head. If the marker were absent, find would
    // return npos, the largest value, and the comparison would fail, so this line also checks that
    // it is there.
    EXPECT_LT(index.body.find("__TOVIX_WEB_SERVICE__"), index.body.find("</head>")) << target;
  }
  // Asked for by its file name, the index comes without the inserted script.
  EXPECT_EQ(http_call(port, "GET", "/./index.html").body.find("__TOVIX_WEB_SERVICE__"), std::string::npos);

  // Links out of the folder are refused; the file behind them never leaves.
  for (const char* target : {"/assets/secret.txt", "/elsewhere/secret.txt"}) {
    auto r = http_call(port, "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    // The requested paths contain the word too, so the refusal must give away neither the file's
    // content nor its name.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(WebServiceRoutes, AnswersLargerThanTheSendBufferArriveWholeAndTheConnectionStaysUsable) {
  testing::TempDir copy("velto-web-assets");
  fs::copy(stub_frontend(), copy.path() / "dist", fs::copy_options::recursive);
  // Far more than a socket takes at once: the rest goes out as the client reads.
  std::string big;
  // The text grows to at least 6 MiB, and its lines are numbered so that a lost, repeated or
  // swapped piece changes the content and not just the length.
  for (size_t i = 0; big.size() < (6u << 20); ++i) big += "/* line " + std::to_string(i) + " */\n";
  std::ofstream(copy.path() / "dist" / "assets" / "big.js", std::ios::binary) << big;
  start(copy.path());

  KeepAliveHttp http(port);
  // Both rounds use one connection. The ping after each file would fail if bytes of the file were
  // left over or the answer's length were wrong.
  for (int round = 0; round < 2; ++round) {
    auto file = http.request("GET", "/assets/big.js");
    ASSERT_TRUE(file) << round;
    EXPECT_EQ(file->status, 200u);
    // The comparison is made inside EXPECT_TRUE so that a failure prints two sizes instead of
    // megabytes of text.
    EXPECT_TRUE(file->body == big) << "got " << file->body.size() << " of " << big.size() << " bytes";
    auto ping = http.request("GET", std::string("/api/ping?token=") + kWebToken);
    ASSERT_TRUE(ping) << round;
    EXPECT_EQ(ping->status, 200u);
    EXPECT_EQ(ping->body, "{\"ok\":true}");
  }
}

TEST_F(WebServiceRoutes, RpcBridgeUsesTheDaemonDispatch) {
  start(std::nullopt);
  const std::string t = kWebToken;
  auto status = rpc_call(port, t, Json{{"id", "abc"}, {"method", "get_web_server_status"}});
  EXPECT_EQ(status["id"], "abc");
  EXPECT_EQ(status["result"]["running"], true);
  EXPECT_EQ(status["result"]["webAccessToken"], t);

  struct Case {
    Json request;
    std::string body;
  };
  // A request without an id is answered with id null, and ping ignores params of the wrong kind.
  // Method names are case-sensitive. The bridge's channel counts as already authenticated, so auth
  // is refused. The last row passes a bad port, yet the running server is reported first, so that
  // check precedes the port check.
  const Case cases[] = {
      {Json{{"method", "ping"}, {"params", 5}}, R"({"id":null,"result":{"ok":true}})"},
      {Json{{"id", 0}, {"method", "Ping"}}, R"({"error":{"message":"unknown method: Ping"},"id":0})"},
      {Json{{"id", 2}, {"method", "auth"}, {"params", {{"token", "daemon-token"}}}},
       R"({"error":{"message":"daemon channel already bound"},"id":2})"},
      {Json{{"id", 3}, {"method", "claude_pty_write"}},
       R"({"error":{"message":"method unavailable on daemon channel"},"id":3})"},
      {Json{{"id", 4}, {"method", "start_web_server"}, {"params", {{"port", 1023}}}},
       R"({"error":{"message":"WEB_SERVICE_ALREADY_RUNNING"},"id":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_call(port, t, c.request).dump(), c.body) << c.request.dump();
  auto invalid = rpc_call(port, t, Json{{"id", 1}, {"params", {}}});
  // A request without a method fails before dispatch, so its error is a plain string and not an
  // object with a message as in the table above.
  EXPECT_EQ(invalid["error"].get<std::string>().rfind("invalid rpc payload: ", 0), 0u) << invalid.dump();
  EXPECT_NE(invalid["error"].get<std::string>().find("method"), std::string::npos) << invalid.dump();

  const Headers bearer{{"Authorization", "Bearer " + t}};
  // Strict content type and JSON body, both refused before the token check.
  EXPECT_EQ(http_call(port, "POST", "/api/rpc", bearer, R"({"method":"ping"})").status, 415u);
  EXPECT_EQ(http_call(port, "POST", "/api/rpc", {{"Content-Type", "text/plain"}}, "{}").status, 415u);
  EXPECT_EQ(http_call(port, "POST", "/api/rpc", {{"Content-Type", "application/json"}}, "{not json").status, 400u);
  // A type with the +json suffix and a charset parameter counts as JSON.
  auto vendor = http_call(port, "POST", "/api/rpc",
                          {{"Content-Type", "application/vnd.x+json; charset=utf-8"}, bearer[0]}, R"({"method":"ping"})");
  EXPECT_EQ(vendor.status, 200u);
}

// Text that is not UTF-8 in what the daemon writes (a doctor's version read
// from a command line that prints Latin-1 and stray bytes, an event's text)
// reaches every kind of client with U+FFFD for each bad sequence: a reply
// still answers its own request, and an event is still sent.
TEST_F(WebServiceRoutes, TextThatIsNotUtf8ReachesEveryClientWithReplacementCharacters) {
  start(std::nullopt);
  e2e::TempDir tools{"velto-web-lossy"};
  // The shell's printf turns the octal escapes into raw bytes: 377 and 376 are FF and FE, and 351
  // is E9, the Latin-1 e with an acute accent.
  const std::string prints = "#!/bin/sh\nprintf '1.0 \\377\\376 caf\\351\\n'\n";
  const fs::path codex = tools.write("bin/codex", prints, true);
  const fs::path claude = tools.write("bin/claude", prints, true);
  tools.write("bin/node", "#!/bin/sh\necho v20.11.1\n", true);
  fs::create_symlink(fs::path(VELTO_SOURCE_DIR) / "tests/fakes/npm", tools.path() / "bin" / "npm");
  // The doctors look node and npm up on the daemon's (this process's) PATH.
  const std::string old_path = platform::env_get("PATH").value_or("/usr/bin:/bin");
  // The fake tools come first on the PATH and the old entries stay behind them, so ordinary
  // programs are still found.
  platform::env_set("PATH", (tools.path() / "bin").string() + ":" + old_path);
  platform::env_set("NPM_CONFIG_PREFIX", (tools.path() / "prefix").string());
  // The destructor puts the environment back even when an ASSERT leaves the test early; otherwise
  // later tests in this process would look up the fake tools.
  struct Restore {
    std::string path;
    ~Restore() {
      platform::env_set("PATH", path);
      platform::env_unset("NPM_CONFIG_PREFIX");
    }
  } restore{old_path};

  // EF BF BD is U+FFFD in UTF-8. FF and FE can never occur in UTF-8 and E9 lacks its continuation
  // bytes, so the three bad bytes become three replacement characters.
  const std::string lossy = "1.0 \xEF\xBF\xBD\xEF\xBF\xBD caf\xEF\xBF\xBD";
  WsClient relay;
  ASSERT_EQ(relay.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
  ASSERT_TRUE(relay.read_until("web-service-ready"));
  const std::pair<std::string, Json> doctors[] = {{"codex_doctor", Json{{"codexBin", codex.string()}}},
                                                   {"claude_doctor", Json{{"claudeBin", claude.string()}}}};
  for (const auto& [method, params] : doctors) {
    SCOPED_TRACE(method);
    // The ids 777, 778 and 779 mark the transport, so a reply that went to the wrong request shows
    // up. The raw line is read here because its text is what is under test.
    ASSERT_TRUE(control->send_request(777, method, params));
    auto tcp = control->read_line(60s);
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(relay.send(Json{{"id", 778}, {"method", method}, {"params", params}}.dump()));
    auto ws = relay.read_until("\"id\":778");
    ASSERT_TRUE(ws);
    const auto http = http_call(port, "POST", "/api/rpc",
                                {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kWebToken}},
                                Json{{"id", 779}, {"method", method}, {"params", params}}.dump());
    EXPECT_EQ(http.status, 200u) << http.body;
    const std::string& rpc = http.body;
    const std::pair<std::string, std::string> replies[] = {{"tcp", *tcp}, {"ws", *ws}, {"api/rpc", rpc}};
    for (const auto& [transport, line] : replies) {
      SCOPED_TRACE(transport);
      // With exceptions turned off, a line that cannot be parsed gives a value that is no object,
      // and the assertion can then print it. Bytes that are not UTF-8 inside a string would fail
      // this parse too.
      const Json reply = Json::parse(line, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << line;
      EXPECT_EQ(reply["id"], transport == "tcp" ? 777 : transport == "ws" ? 778 : 779) << line;
      EXPECT_EQ(reply["result"]["version"], lossy) << line;
    }
  }

  // The bytes are given in hex because a JSON request could not carry them as text: 63 61 66 is
  // "caf", and E9, FF and FE are each invalid where they stand. Three replacement characters are
  // therefore expected after "caf".
  control->call_result("test_emit_event", Json{{"workspaceId", "w"}, {"method", "lossy/event"}, {"textBytes", "636166e9fffe"}});
  const std::string event_text = "caf\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  auto tcp_event = control->wait_notification("app-server-event", 10s);
  ASSERT_TRUE(tcp_event);
  EXPECT_EQ((*tcp_event)["params"]["message"]["params"]["text"], event_text);
  auto ws_event = relay.read_until("lossy/event");
  ASSERT_TRUE(ws_event);
  const Json ws_parsed = Json::parse(*ws_event, nullptr, false);
  ASSERT_TRUE(ws_parsed.is_object()) << *ws_event;
  EXPECT_EQ(ws_parsed["params"]["message"]["params"]["text"], event_text);
}

TEST_F(WebServiceRoutes, StopThroughTheBridgeAnswersAndClosesEverything) {
  start(std::nullopt);
  const std::string t = kWebToken;
  WsClient relay_a, relay_b;
  ASSERT_EQ(relay_a.open(port, "/ws?token=" + t), 101u);
  ASSERT_EQ(relay_b.open(port, "/ws", {{"Authorization", "Bearer " + t}}), 101u);
  ASSERT_TRUE(relay_a.read_until("web-service-ready"));
  ASSERT_TRUE(relay_b.read_until("web-service-ready"));
  // This connection has finished a request and stays open without one in progress, the third kind
  // the stop has to close besides the relays and the one that asked for it.
  KeepAliveHttp idle(port);
  ASSERT_TRUE(idle.request("GET", "/api/ping?token=" + t));

  // The stop's own connection is answering it: the stop must not wait for it.
  auto stopped = rpc_call(port, t, Json{{"id", 9}, {"method", "stop_web_server"}});
  EXPECT_EQ(stopped["id"], 9);
  EXPECT_EQ(stopped["result"]["running"], false);
  EXPECT_FALSE(stopped["result"].contains("lastError")) << stopped.dump();

  EXPECT_TRUE(relay_a.wait_closed());
  EXPECT_TRUE(relay_b.wait_closed());
  // An empty result means that the kept connection no longer answers.
  EXPECT_FALSE(idle.request("GET", "/api/ping?token=" + t));
  // The control client talks to the daemon's own TCP endpoint, which goes on working after the web
  // service has stopped.
  EXPECT_FALSE(control->call_result("get_web_server_status")["running"]);
}

TEST_F(WebServiceRoutes, StopFromTheControlConnectionClosesRelays) {
  start(std::nullopt);
  WsClient relay;
  ASSERT_EQ(relay.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
  ASSERT_TRUE(relay.read_until("web-service-ready"));
  auto stopped = control->call_result("stop_web_server");
  EXPECT_FALSE(stopped["running"]);
  EXPECT_FALSE(stopped.contains("lastError"));
  EXPECT_TRUE(relay.wait_closed());
}

// A relay message of megabytes is decoded, and what it was parsed into freed
// (the params the method received included), on the blocking pool, as a long
// line on the TCP endpoint is; a message over 16 MiB closes the relay with 1009.
TEST_F(WebServiceRoutes, LongRelayMessagesAreDecodedAndFreedOffTheRuntimeThread) {
  start(std::nullopt);
  WsClient ws;
  ASSERT_EQ(ws.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
  ASSERT_TRUE(ws.read_until("web-service-ready"));
  // A ping that reads no params, and a method that gets them.
  for (const std::string method : {"ping", "get_app_settings"}) {
    SCOPED_TRACE(method);
    std::string message = R"({"id":5,"method":")" + method + R"(","params":{"pad":[)";
    // 2^19 rounds of two bytes make 1 MiB of text and an array of 524288 numbers. The last comma
    // is then overwritten by the closing bracket, and two braces close params and the message.
    for (int i = 0; i < (1 << 19); ++i) message += "1,";
    message.back() = ']';
    message += "}}";
    // The counters keep growing across rounds, so only the difference from this snapshot says
    // anything about the message sent next.
    const auto before = daemon::last_long_request_threads();
    ASSERT_TRUE(ws.send(message));
    auto reply = ws.read_until("\"id\":5");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(Json::parse(*reply).contains("result")) << reply->substr(0, 200);
    EXPECT_GT(daemon::last_long_request_threads().decoded_lines, before.decoded_lines);
    // Freeing may finish after the reply has been sent, so the counters are polled for up to 20
    // seconds. The thread ids are read only afterwards, when they belong to this message.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          const auto now = daemon::last_long_request_threads();
          return now.freed_params > before.freed_params && now.freed_values >= before.freed_values + 2;
        },
        std::chrono::seconds(20)));
    const auto threads = daemon::last_long_request_threads();
    EXPECT_NE(threads.decoded, daemon.runtime_thread());
    EXPECT_NE(threads.freed, daemon.runtime_thread());
    EXPECT_NE(threads.params_freed, daemon.runtime_thread());
  }

  WsClient big;
  ASSERT_EQ(big.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
  ASSERT_TRUE(big.read_until("web-service-ready"));
  // This is 16777217 bytes, one more than the limit. The result of send is not checked, since the
  // relay may close the connection before all of it is written.
  big.send(std::string((16u << 20) + 1, ' '));
  EXPECT_TRUE(big.wait_closed());
  EXPECT_EQ(big.close_code(), 1009u);
  // The first relay goes on.
  ASSERT_TRUE(ws.send(R"({"id":6,"method":"ping"})"));
  EXPECT_EQ(ws.read_until("\"id\":6"), R"({"id":6,"result":{"ok":true}})");
}

// A large answer is turned into text where only its own connection waits, by
// every door: held there, it holds up no other connection's answer, and it
// arrives as the TCP door writes it.
TEST(WebLargeAnswers, ALargeAnswerIsWrittenWhereOnlyItsOwnConnectionWaits) {
  use_assets(std::nullopt);
  testing::TempDir folder("velto-web-large");
  // The letter x needs no escaping in JSON, so the reply is certain to be longer than the 300000
  // bytes of the file.
  std::ofstream(folder.path() / "big.txt") << std::string(300000, 'x');
  InProcessDaemon d("daemon-token", {{"workspaces.json", e2e::one_workspace_file(folder.path())}});
  auto control = d.control();
  const uint16_t port = start_web(*control, Json{{"token", kWebToken}})["webPort"];
  const Json request = {{"id", 3}, {"method", "read_workspace_file"},
                        {"params", {{"workspaceId", "w1"}, {"path", "big.txt"}}}};
  // This reply is taken before any hook is set and serves as the reference for all three doors.
  ASSERT_TRUE(control->send_line(request.dump()));
  const auto plain = control->read_line(60s);
  ASSERT_TRUE(plain && plain->size() > 300000u);

  for (const std::string door : {"tcp", "/api/rpc", "/ws"}) {
    SCOPED_TRACE(door);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    // The writing waits until the test lets it go (or a bound that ends a
    // failing run).
    daemon::set_large_reply_text_hook([&] {
      // The mutex guards both flags. wait_for gives it up while waiting, so the test can see held
      // and later set released.
      std::unique_lock lk(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return released; });
    });
    auto asker = d.control();
    WsClient ws;
    std::future<Json> over_http;
    if (door == "tcp") {
      ASSERT_TRUE(asker->send_line(request.dump()));
    } else if (door == "/ws") {
      ASSERT_EQ(ws.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
      ASSERT_TRUE(ws.read_until("web-service-ready"));
      ASSERT_TRUE(ws.send(request.dump()));
    } else {
      // rpc_call returns only with the answer, which is being held back, so it needs a thread of
      // its own. The other two doors can send now and read later.
      over_http = std::async(std::launch::async, [&] { return rpc_call(port, kWebToken, request); });
    }
    {
      std::unique_lock lk(mu);
      // The pings must not start before the writing is really held, or they would prove nothing.
      // The predicate also covers a notification that came before this wait began.
      EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return held; }));
    }
    int answered = 0;
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE(control->send_line(R"({"id":)" + std::to_string(100 + i) + R"(,"method":"ping"})"));
      // Another connection gets its answers while the large one is stuck. The loop ends at the
      // first wrong or late answer, so a blocked daemon costs one 30-second wait and not twenty.
      if (control->read_line(30s) != R"({"id":)" + std::to_string(100 + i) + R"(,"result":{"ok":true}})") break;
      ++answered;
    }
    EXPECT_EQ(answered, 20);
    {
      // The flag is set only after all the pings, so every one of them ran while the large answer
      // was held.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    if (door == "tcp") {
      EXPECT_EQ(asker->read_line(60s), plain);
    } else if (door == "/ws") {
      EXPECT_EQ(ws.read_until("\"id\":3"), plain);
    } else {
      // TCP and the relay are compared as text, byte for byte. Over HTTP rpc_call has already
      // parsed the answer, so the values are compared instead.
      EXPECT_EQ(over_http.get(), Json::parse(*plain));
    }
    // The hook refers to this round's mutex and flags, so it has to be removed before they go out
    // of scope. The answer has arrived by now, so its writing is over.
    daemon::set_large_reply_text_hook(nullptr);
  }
}

TEST_F(WebServiceRoutes, OriginMustMatchHost) {
  start(std::nullopt);
  const std::string q = "/ws?token=" + std::string(kWebToken);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The token is valid in every row, so a 403 comes from the origin alone. The scheme is matched
  // in any case, but the port counts: the same address with port 1 is refused, and so is the
  // literal "null" that browsers send for an opaque origin.
  const std::pair<std::string, unsigned> cases[] = {
      {"http://" + host, 101},
      {"HTTP://" + host, 101},
      {"http://evil.example", 403},
      {"http://127.0.0.1:1", 403},
      {"null", 403},
  };
  for (const auto& [origin, want] : cases) {
    WsClient ws;
    EXPECT_EQ(ws.open(port, q, {{"Origin", origin}}), want) << origin;
  }
}

// Events reach a relay without the browser sending anything first, with and
// without a daemon token.
class WebRelayEvents : public ::testing::TestWithParam<bool> {};

TEST_P(WebRelayEvents, RelaysEventsAndRequests) {
  use_assets(std::nullopt);
  // The parameter decides whether the daemon has a token of its own. The web token is the same in
  // both runs, and the relay must behave alike.
  InProcessDaemon d(GetParam() ? std::optional<std::string>("daemon-token") : std::nullopt);
  auto control = d.control();
  auto status = start_web(*control, Json{{"token", kWebToken}});
  const uint16_t port = status["webPort"];

  WsClient ws;
  ASSERT_EQ(ws.open(port, "/ws?token=" + std::string(kWebToken)), 101u);
  // A plain read is used and not read_until, since the ready message has to be the very first one.
  EXPECT_EQ(ws.read(), R"({"method":"web-service-ready","params":{"ok":true}})");

  control->call_result("test_emit_event", Json{{"workspaceId", "w1"}, {"method", "turn/started"}, {"params", {{"n", 1}}}});
  auto event = ws.read_until("app-server-event");
  ASSERT_TRUE(event);
  // Both sides are parsed, so the order of keys does not matter. The workspaceId of the request
  // appears as workspace_id in the event.
  EXPECT_EQ(Json::parse(*event),
            Json::parse(R"({"method":"app-server-event","params":{"message":{"method":"turn/started","params":{"n":1}},"workspace_id":"w1"}})"));

  // A request from the browser is answered on the socket like any line; two
  // lines in one message are two requests, and the event comes before its reply.
  ASSERT_TRUE(ws.send("{\"id\":7,\"method\":\"ping\"}\n{\"id\":8,\"method\":\"test_emit_event\",\"params\":{\"method\":\"x/y\"}}"));
  // These plain reads fix the order on the socket: the ping's reply, then the event, then the
  // reply to the request that caused the event.
  EXPECT_EQ(ws.read(), R"({"id":7,"result":{"ok":true}})");
  auto next = ws.read();
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("\"x/y\""), std::string::npos) << *next;
  EXPECT_EQ(ws.read(), R"({"id":8,"result":{"ok":true}})");
  ASSERT_TRUE(ws.send("not json"));
  ASSERT_TRUE(ws.send(""));
  // Neither text that is not JSON nor an empty message ends the relay: a ping after them still
  // returns its own payload.
  EXPECT_EQ(ws.ping("abc"), "abc");

  control->call_result("stop_web_server");
  EXPECT_TRUE(ws.wait_closed());
}

// Bool() supplies false and true, so the test runs once without and once with a daemon token.
INSTANTIATE_TEST_SUITE_P(DaemonToken, WebRelayEvents, ::testing::Bool());

}  // namespace
}  // namespace velto::webtest
