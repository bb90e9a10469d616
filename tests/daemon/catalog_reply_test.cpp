// Large answers served in process: while one connection's catalog page is
// assembled, or its large answers wait for a client that does not read them,
// other connections are answered; a listing's diagnostics are written as text
// once until the history changes, and read the same as the plain writer's.

#include "catalog/catalog_query.hpp"
#include "daemon/commands/session_catalog.hpp"
#include "daemon/json_io.hpp"
#include "daemon/methods.hpp"
#include "daemon/methods/catalog_list.hpp"
#include "json/record.hpp"
#include "platform/environment.hpp"
#include "server/connection.hpp"
#include "support/poll_wait.hpp"
#include "support/temp_dir.hpp"
#include "workspaces/workspace_entry.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace velto::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

class ReplyClient {
 public:
  // `kernel_buffer`: small kernel buffers, so that what the client does not
  // read stays with the daemon.
  explicit ReplyClient(uint16_t port, int kernel_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (kernel_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kernel_buffer, sizeof kernel_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~ReplyClient() { ::close(fd_); }
  void send(const Json& request) {
    const std::string l = request.dump() + "\n";
    EXPECT_EQ(::send(fd_, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  // The next line, "" when none came within `limit`.
  std::string line(std::chrono::milliseconds limit = 60000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !velto::testing::poll_ready(fd_, POLLIN, left)) return "";
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Sends `count` pings and counts the ones answered, each within a bound
  // that holds on a busy machine; stops at the first that is not.
  int pings_answered(int count) {
    int answered = 0;
    for (int i = 1; i <= count; ++i) {
      send({{"id", i}, {"method", "ping"}});
      if (line(30000ms) != R"({"id":)" + std::to_string(i) + R"(,"result":{"ok":true}})") break;
      ++answered;
    }
    return answered;
  }

 private:
  int fd_;
  std::string buf_;
};

// Where two texts part, with some text around it (empty when they are equal).
std::string cr_difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  const size_t from = at > 80 ? at - 80 : 0;
  return "at byte " + std::to_string(at) + ": ..." + a.substr(from, 200) + "\n  versus ..." + b.substr(from, 200);
}

void cr_transcript(const fs::path& projects, const fs::path& ws, const std::string& id, int minute) {
  std::string folder;
  for (unsigned char c : ws.string()) folder.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  fs::create_directories(projects / folder);
  char ts[40];
  std::snprintf(ts, sizeof ts, "2025-01-02T%02d:%02d:05Z", minute / 60 % 24, minute % 60);
  std::ofstream(projects / folder / (id + ".jsonl"))
      << Json{{"type", "user"}, {"uuid", id + "u"}, {"timestamp", ts}, {"cwd", ws.string()}, {"sessionId", id},
              {"message", {{"role", "user"}, {"content", "question " + id}}}}
             .dump()
      << "\n";
}

// A daemon served on a thread of the test: workspace w1 with 60 Claude
// sessions of its own, w2 with `kElsewhere` (each one a diagnostic of w1's
// listings), and a file of 300 kB in w1.
class CatalogReplyTest : public ::testing::Test {
 protected:
  static constexpr int kElsewhere = 300;

  void SetUp() override {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    const fs::path root = dir_.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "ws1");
    fs::create_directories(root / "ws2");
    set_env("HOME", root.string());
    set_env("CODEX_HOME", (root / "codex").string());
    set_env("CLAUDE_HOME", (root / "claude").string());
    set_env("GEMINI_CLI_HOME", (root / "gemini").string());
    set_env("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    projects_ = root / "claude" / "projects";
    for (int i = 0; i < 60; ++i) cr_transcript(projects_, root / "ws1", "own" + std::to_string(i), i);
    for (int i = 0; i < kElsewhere; ++i) cr_transcript(projects_, root / "ws2", "far" + std::to_string(i), i);
    std::ofstream(root / "ws1" / "big.txt") << std::string(300000, 'x');
    std::vector<workspaces::WorkspaceEntry> entries;
    for (const char* id : {"w1", "w2"}) {
      workspaces::WorkspaceEntry e;
      e.id = id;
      e.name = id;
      e.path = (root / (std::string("ws") + id[1])).string();
      entries.push_back(e);
    }
    ASSERT_TRUE(workspaces::write_workspaces(root / "data" / "workspaces.json", entries));

    DaemonOptions o;
    o.data_dir = root / "data";
    o.listen = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto broadcast = EventBroadcast::create(kDaemonEventCapacity);
    auto pty = std::make_shared<ClaudePtySubscriberMap>();
    ctx_ = std::make_shared<ServerContext>();
    ctx_->options = std::make_shared<const DaemonOptions>(o);
    ctx_->state = load_daemon_state(o, EventSender(broadcast), pty);
    ctx_->event_sender = EventSender(broadcast);
    ctx_->pty_subscribers = pty;
    auto table = std::make_shared<MethodTable>();
    register_all_methods(*table);
    ctx_->methods = table;
    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    set_catalog_reply_hook(nullptr);
    // Every connection finishes closing before the runtime stops.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ctx_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    io_.stop();
    thread_.join();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) platform::env_set(it->first, *it->second);
      else platform::env_unset(it->first);
    }
  }
  void set_env(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, platform::env_get(name));
    platform::env_set(name, value);
  }
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      co_await acceptor_->async_accept(s, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, handle_client_connection(std::move(s), ctx_), boost::asio::detached);
    }
  }
  std::unique_ptr<ReplyClient> client(int kernel_buffer = 0) {
    return std::make_unique<ReplyClient>(port_, kernel_buffer);
  }
  // The result of one call on a fresh connection, as text.
  std::string result_text(const std::string& method, const Json& params) {
    auto c = client();
    c->send({{"id", 7}, {"method", method}, {"params", params}});
    return without_id(c->line(), 7);
  }
  // The value of a result text.
  static Json result_of(const std::string& text) { return Json::parse("{" + text)["result"]; }
  static std::string without_id(const std::string& line, int id) {
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 200);
    return line.size() >= prefix.size() ? line.substr(prefix.size()) : line;
  }
  // The Claude diagnostics of w1's whole listing as the plain writer gives
  // them: every finding built into the value, then the value written.
  std::string plain_claude_diagnostics() {
    auto list = [this]() -> boost::asio::awaitable<std::string> {
      auto projection = co_await list_workspace_sessions_catalog(*ctx_->state, std::nullopt, "w1",
                                                                 catalog::WorkspaceSessionAttributionMode::Related);
      if (!projection) co_return "error: " + projection.error();
      auto statuses = projection->source_statuses;
      catalog::expand_deferred_diagnostics(statuses);
      for (const auto& s : statuses) {
        if (s.engine != "claude") continue;
        Json all = Json::array();
        for (const auto& d : s.diagnostics) all.push_back(json::to_value(d));
        co_return dump_compact(all);
      }
      co_return "no claude status";
    };
    std::promise<std::string> out;
    auto fut = out.get_future();
    boost::asio::co_spawn(io_, list(), [&out](std::exception_ptr e, std::string text) {
      out.set_value(e ? std::string("exception") : std::move(text));
    });
    return fut.get();
  }

  velto::testing::TempDir dir_{"velto-catalog-reply"};
  fs::path projects_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  boost::asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::shared_ptr<ServerContext> ctx_;
};

// A page, its summary and a related page are assembled where only their own
// connection waits: held there, they hold no other connection's answer.
TEST_F(CatalogReplyTest, WhileACatalogReplyIsAssembledOtherConnectionsAreAnswered) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 50}}},
      {"get_workspace_session_projection_summary", {{"workspaceId", "w1"}}},
      {"list_project_related_sessions", {{"workspaceId", "w1"}}},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method);
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
    // The assembly waits until the test lets it go (or a bound that ends a
    // failing run: the runtime thread itself would be the one held).
    set_catalog_reply_hook([&] {
      std::unique_lock lk(mu);
      ++held;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return released; });
    });
    auto asker = client();
    asker->send({{"id", 1}, {"method", method}, {"params", params}});
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return held > 0; }));
    }
    EXPECT_EQ(client()->pings_answered(20), 20);
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    const auto reply = Json::parse(asker->line());
    EXPECT_EQ(reply["id"], 1);
    EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
    set_catalog_reply_hook(nullptr);
  }
}

// A client that sends large requests and reads nothing holds up no one; once
// it reads, its answers come in the order asked, each as a fresh connection
// gets it.
TEST_F(CatalogReplyTest, AClientThatDoesNotReadItsLargeAnswersHoldsUpNoOne) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 50}}},
      {"read_workspace_file", {{"workspaceId", "w1"}, {"path", "big.txt"}}},
      {"get_workspace_session_projection_summary", {{"workspaceId", "w1"}}},
      {"list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 50}}},
  };
  // Each once first: a listing's first answer counts its scans' cache misses,
  // the next ones its hits.
  for (const auto& [method, params] : calls) result_text(method, params);
  auto slow = client(4096);
  for (size_t i = 0; i < calls.size(); ++i)
    slow->send({{"id", i + 1}, {"method", calls[i].first}, {"params", calls[i].second}});
  EXPECT_EQ(client()->pings_answered(50), 50);
  std::vector<std::string> got;
  for (size_t i = 0; i < calls.size(); ++i) got.push_back(without_id(slow->line(), static_cast<int>(i + 1)));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_GT(got[i].size(), 64u << 10);
    EXPECT_EQ(cr_difference(got[i], result_text(calls[i].first, calls[i].second)), "");
  }
}

// Every page and window of a workspace, and its summary, show the same
// diagnostics, written as text once until the history changes; they read as
// the plain writer writes them.
TEST_F(CatalogReplyTest, DiagnosticsAreWrittenOnceUntilTheHistoryChanges) {
  auto claude_diagnostics = [](const std::string& result) {
    const Json r = result_of(result);
    for (const auto& s : r["sourceStatuses"])
      if (s["engine"] == "claude") return s.value("diagnostics", Json::array());
    return Json();
  };
  const Json first_page = {{"workspaceId", "w1"}, {"limit", 50}};
  const auto before = catalog_diagnostics_texts_written();
  // A listing's first answer counts its scans' cache misses, the next ones
  // their hits: the pages compared are the later ones.
  result_text("list_workspace_sessions", first_page);
  const std::string page1 = result_text("list_workspace_sessions", first_page);
  const auto cursor = result_of(page1)["nextCursor"];
  ASSERT_TRUE(cursor.is_string()) << page1.substr(0, 300);
  const std::string page2 =
      result_text("list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 50}, {"cursor", cursor}});
  const std::string whole = result_text("list_workspace_sessions", {{"workspaceId", "w1"}, {"limit", 500}});
  const std::string summary = result_text("get_workspace_session_projection_summary", {{"workspaceId", "w1"}});
  EXPECT_EQ(cr_difference(result_text("list_workspace_sessions", first_page), page1), "");
  EXPECT_EQ(catalog_diagnostics_texts_written() - before, 1u);

  const std::string plain = plain_claude_diagnostics();
  const Json diagnostics = claude_diagnostics(page1);
  ASSERT_EQ(diagnostics.size(), static_cast<size_t>(kElsewhere));
  for (const auto* text : {&page1, &page2, &whole, &summary}) {
    EXPECT_NE(text->find("\"diagnostics\":" + plain + ","), std::string::npos) << text->substr(0, 300);
    EXPECT_EQ(claude_diagnostics(*text), diagnostics);
  }

  // A new transcript elsewhere is one more finding, written once.
  cr_transcript(projects_, dir_.path() / "ws2", "later", 500);
  const auto changed = catalog_diagnostics_texts_written();
  result_text("list_workspace_sessions", first_page);
  const std::string after = result_text("list_workspace_sessions", first_page);
  EXPECT_EQ(claude_diagnostics(after).size(), static_cast<size_t>(kElsewhere) + 1);
  EXPECT_EQ(cr_difference(result_text("list_workspace_sessions", first_page), after), "");
  EXPECT_EQ(catalog_diagnostics_texts_written() - changed, 1u);
  EXPECT_NE(after.find("\"diagnostics\":" + plain_claude_diagnostics() + ","), std::string::npos);
}

}  // namespace
}  // namespace velto::daemon
