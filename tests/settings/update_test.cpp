// The settings commands against a stand-in for the daemon state: the update's
// steps, its refusals, the restart decision and the rollback, and the
// serialisation of concurrent updates.
#include "settings/update.hpp"

#include "platform/environment.hpp"
#include "settings/normalize.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace velto::settings {
namespace {

// Runs the settings commands against a host that keeps the record in memory, writes a real file
// and logs the effects asked of it. Queued results make a chosen write or restart fail. An
// accepted record is normalised, written, put in memory and, where Codex sessions depend on the
// change, followed by a restart; a failed restart leads to a rollback. The fixture runs a command
// to its end on a fresh io_context, while the host keeps its state between commands.
class FakeHost final : public SettingsHost {
 public:
  explicit FakeHost(fs::path path) : path_(std::move(path)) {}

  fs::path settings_path() const override { return path_; }
  awaitable<AppSettings> current_settings() override {
    co_await yield();
    co_return current;
  }
  // The yield comes before the change, so other tasks can run between the read and the store of
  // one update. Without the update lock, two updates could both start from the same old record.
  awaitable<void> store_settings(AppSettings s) override {
    co_await yield();
    current = std::move(s);
    ++stores;
  }
  // Takes the queued results in order; an empty queue means success. The record in memory at the
  // time of the call is kept, so that a test can tell whether the store came before the restart.
  awaitable<Status> restart_connected_codex_sessions(std::string_view version) override {
    co_await yield();
    restart_versions.emplace_back(version);
    settings_at_restart.push_back(current);
    if (restart_results.empty()) co_return Status{};
    Status r = restart_results.front();
    restart_results.pop_front();
    co_return r;
  }
  awaitable<void> set_web_service_port(uint16_t port) override {
    web_port = port;
    co_return;
  }
  awaitable<void> apply_default_engine(const std::optional<std::string>& engine) override {
    engines.push_back(engine);
    co_return;
  }
  AsyncMutex& update_lock() override { return lock_; }
  ProxyEnvironment& proxy_environment() override { return proxy_; }
  // An attempt is counted even when it is made to fail. A queued error returns before the file is
  // touched; a queued ok status, like an empty queue, goes on to the real write, which lets a test
  // pass the first write and fail the second.
  Status write_settings_file(const AppSettings& s) override {
    ++writes;
    if (!write_results.empty()) {
      Status r = write_results.front();
      write_results.pop_front();
      if (!r) return r;
    }
    std::this_thread::sleep_for(write_delay);
    return SettingsHost::write_settings_file(s);
  }

  AppSettings current;
  int stores = 0;
  int writes = 0;
  std::deque<Status> restart_results;
  std::deque<Status> write_results;
  std::vector<std::string> restart_versions;
  std::vector<AppSettings> settings_at_restart;
  std::optional<uint16_t> web_port;
  std::vector<std::optional<std::string>> engines;
  std::chrono::milliseconds write_delay{0};

 private:
  // Lets other tasks run, as a real lock hand-over might.
  static awaitable<void> yield() {
    // Posting to the task's own executor resumes it as a later handler, after those already
    // queued.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  fs::path path_;
  AsyncMutex lock_;
  ProxyEnvironment proxy_;
};

// Runs `op` on `io`, keeping its result in `out`.
template <class T>
void spawn_into(asio::io_context& io, awaitable<T> op, std::optional<T>& out) {
  // The closure owns op, and co_spawn keeps the closure until the task ends. out is held by
  // reference and must stay in place until io.run() has returned.
  asio::co_spawn(
      io, [op = std::move(op), &out]() mutable -> awaitable<void> { out.emplace(co_await std::move(op)); },
      asio::detached);
}

class SettingsUpdateTest : public ::testing::Test {
 protected:
  // A new host per test brings a fresh lock and a ProxyEnvironment that has applied nothing yet.
  // With the variables cleared, a later look at HTTP_PROXY shows only what the test caused.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velto-update-" + std::to_string(rd()));
    fs::create_directories(dir_);
    host_ = std::make_unique<FakeHost>(dir_ / "settings.json");
    for (auto name : kProxyVariables) saved_env_[std::string(name)] = platform::env_get(name);
    for (auto name : kProxyVariables) platform::env_unset(name);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const auto& [name, value] : saved_env_) {
      if (value)
        platform::env_set(name, *value);
      else
        platform::env_unset(name);
    }
  }

  // run() returns once no work is left, so the result is there by then. The host outlives the
  // io_context and can be inspected or updated again.
  Result<AppSettings> update(AppSettings s) {
    asio::io_context io;
    std::optional<Result<AppSettings>> out;
    spawn_into(io, update_app_settings(*host_, std::move(s)), out);
    io.run();
    return std::move(*out);
  }
  AppSettings get() {
    asio::io_context io;
    std::optional<AppSettings> out;
    spawn_into(io, get_app_settings(*host_), out);
    io.run();
    return std::move(*out);
  }
  bool file_exists() const { return fs::exists(host_->settings_path()); }
  std::string file() const {
    std::ifstream in(host_->settings_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::unique_ptr<FakeHost> host_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

TEST_F(SettingsUpdateTest, SuccessfulUpdateNormalisesStoresAndApplies) {
  // The update's rules differ from those of the start-up read: a TTL of 20 is kept here but raised
  // to 7200 there. Others agree, such as the threshold of 95 that becomes 92 in both.
  AppSettings s;
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::ForceEnabled;
  s.experimental_unified_exec_enabled = true;
  s.experimental_collab_enabled = true;
  s.codex_max_hot_runtimes = 200;
  s.codex_warm_ttl_seconds = 20;
  s.codex_auto_compaction_threshold_percent = 95;
  s.web_service_token = "  tok  ";
  s.terminal_shell_path = "   ";
  s.custom_skill_directories = {"/a", " /a", "", "/b "};
  s.theme = "Dark";
  s.ui_scale = 1.234;
  s.web_service_port = 0;
  s.default_engine = "  GEMINI ";

  auto r = update(s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->codex_unified_exec_policy, CodexUnifiedExecPolicy::Inherit);
  EXPECT_EQ(r->experimental_unified_exec_enabled, std::nullopt);
  EXPECT_FALSE(r->experimental_collab_enabled);
  EXPECT_EQ(r->codex_max_hot_runtimes, 8);
  EXPECT_EQ(r->codex_warm_ttl_seconds, 20);
  EXPECT_EQ(r->codex_auto_compaction_threshold_percent, 92);
  EXPECT_EQ(r->web_service_token, "tok");
  EXPECT_EQ(r->terminal_shell_path, std::nullopt);
  // Paths are trimmed before blank and repeated ones are dropped, so " /a" counts as a second
  // "/a".
  EXPECT_EQ(r->custom_skill_directories, (std::vector<std::string>{"/a", "/b"}));
  // "Dark" with a capital is not an accepted theme and falls back to system.
  EXPECT_EQ(r->theme, "system");
  EXPECT_EQ(r->ui_scale, 1.234);  // accepted unrounded
  EXPECT_EQ(r->web_service_port, 0);

  EXPECT_EQ(host_->current, *r);
  EXPECT_EQ(file(), serialize_app_settings_pretty(*r));
  // The record keeps port 0, but the web service is given 3080 in its place.
  EXPECT_EQ(host_->web_port, 3080);
  ASSERT_EQ(host_->engines.size(), 1u);
  // The engine is handed over as typed, neither trimmed nor lower-cased.
  EXPECT_EQ(host_->engines[0], "  GEMINI ");
  EXPECT_TRUE(host_->restart_versions.empty());  // nothing the sessions depend on changed
}

TEST_F(SettingsUpdateTest, RefusalsChangeNothing) {
  // A change is made to a default record, so a row has a single fault. The scale rows lie just
  // outside the bounds, and NaN has its own message.
  const struct {
    const char* name;
    void (*change)(AppSettings&);
    const char* error;
  } cases[] = {
      {"scale high", [](AppSettings& s) { s.ui_scale = 2.61; }, "uiScale must be within [0.8, 2.6]"},
      {"scale low", [](AppSettings& s) { s.ui_scale = 0.79; }, "uiScale must be within [0.8, 2.6]"},
      {"scale nan", [](AppSettings& s) { s.ui_scale = std::nan(""); }, "uiScale must be a finite number"},
      {"proxy blank",
       [](AppSettings& s) {
         s.system_proxy_enabled = true;
         s.system_proxy_url = "  ";
       },
       "Proxy URL is required when network proxy is enabled."},
      {"proxy none", [](AppSettings& s) { s.system_proxy_enabled = true; },
       "Proxy URL is required when network proxy is enabled."},
      {"proxy invalid",
       [](AppSettings& s) {
         s.system_proxy_enabled = true;
         s.system_proxy_url = "http://";
       },
       "Invalid proxy URL: builder error"},
  };
  AppSettings before;
  before.theme = "dim";
  host_->current = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings s;
    c.change(s);
    auto r = update(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The host is shared by the rows, so the zero count and empty logs below also cover the rows
    // before.
    EXPECT_EQ(host_->current, before);
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(host_->writes, 0);
    EXPECT_FALSE(host_->web_port.has_value());
    EXPECT_TRUE(host_->restart_versions.empty());
    EXPECT_FALSE(platform::env_get("HTTP_PROXY").has_value());
  }
  // The bounds themselves pass.
  for (double edge : {0.8, 2.6}) {
    AppSettings s;
    s.ui_scale = edge;
    auto r = update(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->ui_scale, edge);
  }
}

TEST_F(SettingsUpdateTest, AFailedWriteKeepsMemoryAndEnvironment) {
  // The URL is valid, so the update gets past validation and is stopped by the write. Memory and
  // environment must not run ahead of the file.
  host_->write_results.push_back(err("disk full"));
  AppSettings s;
  s.system_proxy_enabled = true;
  s.system_proxy_url = "http://p:1";
  auto r = update(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(host_->current, AppSettings{});
  EXPECT_EQ(host_->stores, 0);
  EXPECT_FALSE(platform::env_get("HTTP_PROXY").has_value());
}

TEST_F(SettingsUpdateTest, RestartDecision) {
  // The decision uses the normalised record. A threshold of 95 becomes 92, the value already held,
  // and needs no restart, while 100 does. A proxy URL counts even while the proxy is off.
  const struct {
    const char* name;
    void (*change)(AppSettings&);
    bool restart;
  } cases[] = {
      {"interface only",
       [](AppSettings& s) {
         s.theme = "dark";
         s.new_agent_shortcut.reset();
         s.ui_font_family = "x";
       },
       false},
      {"policy only (normalised away)",
       [](AppSettings& s) { s.codex_unified_exec_policy = CodexUnifiedExecPolicy::ForceDisabled; }, false},
      {"proxy on",
       [](AppSettings& s) {
         s.system_proxy_enabled = true;
         s.system_proxy_url = "http://p:1";
       },
       true},
      {"proxy url only", [](AppSettings& s) { s.system_proxy_url = "http://p:1"; }, true},
      {"threshold", [](AppSettings& s) { s.codex_auto_compaction_threshold_percent = 100; }, true},
      {"threshold normalised to the same", [](AppSettings& s) { s.codex_auto_compaction_threshold_percent = 95; },
       false},
      {"compaction off", [](AppSettings& s) { s.codex_auto_compaction_enabled = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is compared with the default record. settings_at_restart is not cleared, which is
    // why its last entry is the one read below.
    host_->current = AppSettings{};
    host_->restart_versions.clear();
    AppSettings s;
    c.change(s);
    ASSERT_TRUE(update(s).ok());
    EXPECT_EQ(host_->restart_versions.size(), c.restart ? 1u : 0u);
    if (c.restart) {
      EXPECT_EQ(host_->restart_versions[0], "0.3.0");
      // The restart sees the new record already stored.
      normalize_for_update(s);
      EXPECT_EQ(host_->settings_at_restart.back(), s);
    }
  }
  // A URL that differs only in case or blanks counts as a change.
  AppSettings old;
  old.system_proxy_url = "http://p:1";
  AppSettings changed = old;
  changed.system_proxy_url = "HTTP://p:1";
  EXPECT_TRUE(codex_restart_needed(old, changed));
  changed.system_proxy_url = " http://p:1";
  EXPECT_TRUE(codex_restart_needed(old, changed));
  changed.system_proxy_url = "http://p:1";
  EXPECT_FALSE(codex_restart_needed(old, changed));
}

TEST_F(SettingsUpdateTest, FailedRestartRollsBack) {
  AppSettings old;
  old.ui_scale = 1.234;  // the rollback rounds it
  old.theme = "Dark";
  old.codex_max_hot_runtimes = 50;  // the rollback does not clamp it
  old.web_service_token = " t ";
  host_->current = old;
  host_->restart_results.push_back(err("failed to start codex"));

  AppSettings s;
  s.system_proxy_enabled = true;
  s.system_proxy_url = "http://p:1";
  s.web_service_port = 4000;
  s.default_engine = "claude";
  auto r = update(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to start codex");

  // The rollback has its own treatment: 1.234 is rounded to 1.23, where an update keeps it, and 50
  // hot runtimes stay 50, where an update makes them 8.
  AppSettings rolled = old;
  rolled.ui_scale = 1.23;
  rolled.theme = "system";
  rolled.web_service_token = "t";
  EXPECT_EQ(host_->current, rolled);
  EXPECT_EQ(file(), serialize_app_settings_pretty(rolled));
  EXPECT_FALSE(platform::env_get("HTTP_PROXY").has_value());  // the old record has no proxy
  // Port and engine wait for a successful restart, so 4000 and claude do not reach the host.
  EXPECT_FALSE(host_->web_port.has_value());
  EXPECT_TRUE(host_->engines.empty());
}

TEST_F(SettingsUpdateTest, FailedRollbackKeepsFileAndMemoryTogether) {
  // The previous record cannot be applied (proxy on without a URL).
  AppSettings old;
  // The new record turns the proxy off, a change that calls for a restart. That fails, and the
  // rollback then fails too, because it validates the old record.
  old.system_proxy_enabled = true;
  host_->current = old;
  host_->restart_results.push_back(err("replace failed"));

  AppSettings s;
  s.theme = "dim";
  auto r = update(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "replace failed (rollback failed: Proxy URL is required when network proxy is enabled.)");
  // Memory, file and environment all keep the new record.
  EXPECT_EQ(host_->current.theme, "dim");
  EXPECT_EQ(file(), serialize_app_settings_pretty(host_->current));
  EXPECT_FALSE(host_->web_port.has_value());

  // A rollback whose write fails names the write's error.
  host_->current = AppSettings{};
  host_->restart_results.push_back(err("start failed"));
  // The first result lets the update's write through, the second fails the rollback's. The old
  // record is now the default one, so its validation passes and the write is reached.
  host_->write_results = {Status{}, err("read-only file system")};
  AppSettings t;
  t.codex_auto_compaction_enabled = false;
  r = update(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "start failed (rollback failed: read-only file system)");
  EXPECT_FALSE(host_->current.codex_auto_compaction_enabled);
  EXPECT_NE(file().find("\"codexAutoCompactionEnabled\": false,"), std::string::npos);
}

TEST_F(SettingsUpdateTest, ConcurrentUpdatesAreSerialised) {
  host_->write_delay = std::chrono::milliseconds(30);
  asio::io_context io;
  // Sized in advance: the tasks hold references to the elements, which a reallocation would leave
  // dangling.
  std::vector<std::optional<Result<AppSettings>>> results(4);
  const char* themes[] = {"dark", "light", "dim", "custom"};
  for (size_t i = 0; i < 4; ++i) {
    AppSettings s;
    s.theme = themes[i];
    s.system_proxy_enabled = true;
    s.system_proxy_url = "http://p:1";
    spawn_into(io, update_app_settings(*host_, s), results[i]);
  }
  io.run();
  for (auto& r : results) ASSERT_TRUE(r && r->ok());
  // Each update saw the one before it: only the first changed the proxy.
  EXPECT_EQ(host_->restart_versions.size(), 1u);
  // The last update started wins, so the lock was handed over in starting order.
  EXPECT_EQ(host_->current.theme, "custom");
  EXPECT_EQ(file(), serialize_app_settings_pretty(host_->current));
}

TEST_F(SettingsUpdateTest, GetReturnsANormalisedCopy) {
  AppSettings stored;
  // Reading repairs what an update would refuse: 2.61 becomes 1.0. A TTL of 0 becomes 15, not the
  // 7200 of the start-up read.
  stored.ui_scale = 2.61;
  stored.terminal_shell_path = "  ";
  stored.codex_warm_ttl_seconds = 0;
  stored.codex_max_hot_runtimes = 20;
  stored.codex_auto_compaction_threshold_percent = 105;
  stored.experimental_collab_enabled = true;
  stored.layout_mode = "Swapped";
  host_->current = stored;
  AppSettings got = get();
  EXPECT_EQ(got.ui_scale, 1.0);
  EXPECT_EQ(got.terminal_shell_path, std::nullopt);
  EXPECT_EQ(got.codex_warm_ttl_seconds, 15);
  EXPECT_EQ(got.codex_max_hot_runtimes, 8);
  EXPECT_EQ(got.codex_auto_compaction_threshold_percent, 92);
  EXPECT_FALSE(got.experimental_collab_enabled);
  EXPECT_EQ(got.layout_mode, "default");
  EXPECT_EQ(host_->current, stored);  // the held record is untouched
}

}  // namespace
}  // namespace velto::settings
