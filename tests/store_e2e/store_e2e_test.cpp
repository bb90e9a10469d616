// The data directory through the running daemon: stored files that cannot be
// read, what a killed writer leaves behind, the directory's mode and a path
// that is not valid UTF-8.
#include "e2e/harness.hpp"
#include "json/source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Starts the daemon on `data_dir`, which the test has prepared.
std::unique_ptr<Daemon> start_on(const fs::path& data_dir) {
  DaemonConfig cfg;
  cfg.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", data_dir.string(), "--token",
                                          "test-token"};
  return Daemon::start(cfg);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

pid_t reaped_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A stored file that exists but cannot be read, in every form: start-up does
// not hang on it, the defaults are served with one line naming it, and an
// update refuses to replace it.
TEST(StoreE2e, UnreadableStoredFilesAtStartUp) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"settings.json FIFO", "settings.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"workspaces.json FIFO", "workspaces.json",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"settings.json linked to /dev/zero", "settings.json",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"settings.json failing with EIO", "settings.json",
       [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("velto-store-e2e");
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    const fs::path file = data / c.file;
    c.make(file);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);

    auto d = start_on(data);  // throws when the listening line does not come within its time limit
    auto cl = d->connect_control();
    auto settings = cl->call_result("get_app_settings");
    EXPECT_TRUE(settings.is_object());
    EXPECT_EQ(cl->call_result("list_workspaces"), Json::array());
    const std::string log = d->stderr_text();
    EXPECT_EQ(count_of(log, file.string() + " could not be read"), 1u) << log;

    if (std::string(c.file) == "settings.json") {
      auto error = cl->call_error("update_app_settings", {{"settings", settings}});
      EXPECT_EQ(error.rfind("Refusing to replace " + file.string() + ", which could not be read: ", 0), 0u) << error;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the stored file was replaced";
    EXPECT_EQ(cl->call_result("ping"), Json({{"ok", true}}));
  }
}

// After a writer was killed: its lock (naming a process that is gone) is
// taken at once, its temporary file is removed at start-up, and an open data
// directory is closed to others.
TEST(StoreE2e, WhatAKilledWriterLeftBehindIsCleared) {
  TempDir root("velto-store-e2e");
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  write_file(data / "settings.json.lock", "pid=" + std::to_string(reaped_pid()) + "\n");
  const fs::path tmp = data / ".settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  write_file(tmp, "{\"theme\": \"da");
  write_file(data / "notes.tmp", "mine");

  auto d = start_on(data);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(data / "notes.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto cl = d->connect_control();
  auto settings = cl->call_result("get_app_settings");
  settings["theme"] = "dark";
  auto reply = cl->call("update_app_settings", {{"settings", settings}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_FALSE(fs::exists(data / "settings.json.lock"));
  EXPECT_NE(read_file(data / "settings.json").find("\"theme\": \"dark\""), std::string::npos);
}

// A daemon killed while it wrote leaves the file's lock naming its pid, which
// another process may have by the time the next daemon starts. The new daemon
// holds the data directory's instance lock: every storage lock found there is
// an earlier instance's, and the first write of each stored file takes its
// lock at once. Lock files of other names, and those of stored files outside
// the data directory (which other programs lock too), stay.
TEST(StoreE2e, StorageLocksAnEarlierInstanceLeftNeverHoldTheFirstWrite) {
  struct Case {
    const char* lock;  // relative to the data directory
    const char* method;
    Json params;
  };
  const Case cases[] = {
      {"settings.json.lock", "update_app_settings", nullptr},
      {"workspaces.json.lock", "update_workspace_codex_bin", {{"id", "w1"}, {"codex_bin", "codex"}}},
      {"session-management/workspaces/w1.json.lock", "create_workspace_session_folder",
       {{"workspaceId", "w1"}, {"name", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    TempDir root("velto-store-e2e");
    const fs::path data = root.path() / "data", ws = root.path() / "ws";
    fs::create_directories(ws);
    write_file(data / "workspaces.json",
               one_workspace_file(ws));
    // A live process that has nothing to do with the daemon: this test.
    const std::string holder = "pid=" + std::to_string(::getpid()) + "\n";
    write_file(data / c.lock, holder);
    write_file(data / "notes.lock", holder);

    DaemonConfig cfg;
    cfg.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", data.string(), "--token",
                                            "test-token"};
    cfg.home_files[".velto/client/thread_titles.json.lock"] = holder;
    auto d = Daemon::start(cfg);
    auto cl = d->connect_control();
    Json params = c.params;
    if (params.is_null()) params = {{"settings", cl->call_result("get_app_settings")}};
    // Without the take-over this waits out the lock's 5 s and fails.
    const Json reply = cl->call(c.method, params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(fs::exists(data / c.lock));
    EXPECT_EQ(read_file(data / "notes.lock"), holder);
    EXPECT_EQ(read_file(d->home() / ".velto/client/thread_titles.json.lock"), holder);
  }
}

// A data directory whose name is not valid UTF-8: a text that carries its
// path is still a valid reply line, and later requests are answered.
TEST(StoreE2e, NonUtf8DataDirectoryGivesValidReplies) {
  TempDir root("velto-store-e2e");
  const fs::path data = root.path() / "data\xff\xfe";
  fs::create_directories(data);

  auto d = start_on(data);
  // A live holder (process 1) keeps the lock for the whole wait (taken once
  // the daemon runs: one found at start was left by an earlier instance).
  write_file(data / "settings.json.lock", "pid=1\n");
  auto cl = d->connect_control();
  auto settings = cl->call_result("get_app_settings");
  ASSERT_TRUE(cl->send_request(41, "update_app_settings", {{"settings", settings}}));
  ASSERT_TRUE(cl->send_request(42, "ping"));
  std::optional<Json> update, ping;
  for (int i = 0; i < 2; ++i) {
    auto line = cl->read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << "a reply is missing";
    auto reply = Json::parse(*line);  // throws on a line that is not valid JSON
    if (reply["id"] == 41) update = reply;
    if (reply["id"] == 42) ping = reply;
  }
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(ping.has_value());
  const std::string lossy_lock = (root.path() / "data\xef\xbf\xbd\xef\xbf\xbd/settings.json.lock").string();
  EXPECT_EQ((*update)["error"]["message"], "Timed out waiting for storage file lock: " + lossy_lock);
  EXPECT_EQ((*ping)["result"], Json({{"ok", true}}));
}

// ------------------------------------------------------------------ killed while saving

// The store's temporary files (".<name>.<uuid>.tmp") directly in `dir`.
std::vector<std::string> store_temporaries(const fs::path& dir) {
  static const std::regex pattern(R"(^\..+\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp$)");
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, pattern)) out.push_back(name);
  }
  return out;
}

// What the saving trials have sent and seen answered so far.
struct SavedSoFar {
  long settings_sent = -1;   // sequence number of the last settings update sent
  long settings_acked = -1;  // ... and of the last one answered with success
  std::set<std::string> paths_sent, paths_acked;
};

// The settings update with sequence number `seq` (the padding makes each
// write take a little longer).
std::string font_of(long seq) { return "Font " + std::to_string(seq) + " " + std::string(256 * 1024, 'x'); }
long seq_of_font(const std::string& font) {
  if (font.rfind("Font ", 0) != 0) return -1;
  return std::atol(font.c_str() + 5);
}

// The document in `text`, or a discarded value when it is not one whole JSON
// document. The settings documents run to a quarter MiB each and are read
// again after every kill and with every answer, so they go through the
// daemon's own strict parser (it refuses the same torn, truncated or trailing
// text) rather than the slower general one.
Json whole_document(std::string_view text) {
  auto parsed = velto::json::parse(text);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

// The stored files hold whole JSON documents, each the content of a save that
// was sent: never torn, never missing once a save was answered, never older
// than the last answered save.
void expect_whole_stored_files(const fs::path& data, const SavedSoFar& saved, const std::string& when) {
  SCOPED_TRACE(when);
  const fs::path settings = data / "settings.json";
  if (saved.settings_acked >= 0) {
    ASSERT_TRUE(fs::exists(settings)) << "settings.json is gone";
  }
  if (fs::exists(settings)) {
    const Json s = whole_document(read_file(settings));
    ASSERT_TRUE(s.is_object()) << "settings.json is not a whole document";
    const long seq = s.contains("uiFontFamily") && s["uiFontFamily"].is_string()
                         ? seq_of_font(s["uiFontFamily"].get<std::string>())
                         : -1;
    EXPECT_GE(seq, saved.settings_acked) << "an answered settings update was lost";
    EXPECT_LE(seq, saved.settings_sent) << "settings.json holds content nobody sent";
  }
  const fs::path workspaces = data / "workspaces.json";
  if (!saved.paths_acked.empty()) {
    ASSERT_TRUE(fs::exists(workspaces)) << "workspaces.json is gone";
  }
  if (fs::exists(workspaces)) {
    const Json w = whole_document(read_file(workspaces));
    ASSERT_TRUE(w.is_array()) << "workspaces.json is not a whole document";
    std::set<std::string> stored;
    for (const auto& e : w) stored.insert(e.value("path", ""));
    for (const auto& p : saved.paths_acked) EXPECT_TRUE(stored.count(p)) << "an answered add was lost: " << p;
    for (const auto& p : stored) EXPECT_TRUE(saved.paths_sent.count(p)) << "a workspace nobody added: " << p;
  }
  // Every other stored document is whole too.
  for (const char* name : {"runtime-pool-ledger.json"}) {
    if (fs::exists(data / name)) {
      EXPECT_FALSE(whole_document(read_file(data / name)).is_discarded()) << name << " is torn";
    }
  }
}

// The daemon is killed with SIGKILL while it saves settings and adds
// workspaces (from two connections at once), at a different moment in each
// trial, and started again on the same data directory: the stored files hold
// the old or the new content, never neither, and no temporary file of the
// store is left once it has started.
TEST(StoreE2e, KilledWhileSavingKeepsWholeFilesAcrossRestarts) {
  TempDir root("velto-store-crash");
  const fs::path data = root.path() / "data";
  const fs::path folders = root.path() / "folders";
  fs::create_directories(data);
  fs::create_directories(folders);
  // The fake codex answers the runtime each added workspace starts; a quick
  // `npm` answers the launcher's prefix lookup.
  write_file(root.path() / "bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
  std::error_code ec;
  if (fs::exists("/usr/bin/python3")) fs::create_symlink("/usr/bin/python3", root.path() / "bin/python3", ec);
  // Starts the daemon on the data folder: every temporary file a kill left
  // there is gone once it listens. (The started daemon may already be saving
  // a file of its own through a new temporary one: that is no leftover.)
  const auto start = [&] {
    const std::vector<std::string> left = store_temporaries(data);
    DaemonConfig cfg;
    cfg.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", data.string(), "--token",
                                            "test-token"};
    cfg.path_prefix = {root.path() / "bin", fs::path(VELTO_SOURCE_DIR) / "tests/fakes"};
    auto d = Daemon::start(cfg);
    for (const auto& name : left) EXPECT_FALSE(fs::exists(data / name)) << name << " outlived the start-up";
    return d;
  };
  const auto acked = [](const Json& reply) { return reply.contains("result"); };
  // The next reply on a connection (notifications skipped), none once it is closed.
  const auto next_reply = [](Client& c, Duration timeout) -> std::optional<Json> {
    for (auto line = c.read_line(timeout); line; line = c.read_line(timeout)) {
      Json j = whole_document(*line);
      if (j.is_object() && j.contains("id")) return j;
    }
    return std::nullopt;
  };

  SavedSoFar saved;
  // Many large settings saves and a few adds (each add starts a runtime,
  // which takes far longer) per trial.
  constexpr long kMaxSaves = 2000;
  constexpr int kAdds = 3;
  int trials = 0, left_temporaries = 0;
  const auto soft_end = std::chrono::steady_clock::now() + 10s;
  for (; trials < 16 && (trials < 6 || std::chrono::steady_clock::now() < soft_end); ++trials) {
    SCOPED_TRACE("trial " + std::to_string(trials));
    auto d = start();
    expect_whole_stored_files(data, saved, "after the restart");
    auto s = d->connect_control();
    auto w = d->connect_control();
    Json settings = s->call_result("get_app_settings");
    // What the restarted daemon serves is what the file holds.
    if (saved.settings_acked >= 0) {
      EXPECT_GE(seq_of_font(settings["uiFontFamily"].get<std::string>()), saved.settings_acked);
    }
    for (const Json& e : w->call_result("list_workspaces")) EXPECT_TRUE(saved.paths_sent.count(e["path"].get<std::string>()));

    // Saves go on from a thread of their own until the kill, so that the kill
    // lands while they are being written.
    const long first_seq = saved.settings_sent + 1;
    std::atomic<long> last_sent{saved.settings_sent};
    std::atomic<bool> stop_saving{false};
    // Each request is the same document but for its id and font, so it is
    // written once with a marker for the font and then filled in: the same
    // bytes as writing each one whole, without re-encoding a quarter MiB per save.
    std::thread saver([&, settings]() mutable {
      settings["uiFontFamily"] = "@font@";
      const std::string body =
          Json{{"method", "update_app_settings"}, {"params", {{"settings", settings}}}}.dump().substr(1);
      const size_t font_at = body.find("\"@font@\"");
      ASSERT_NE(font_at, std::string::npos);
      for (long seq = first_seq; seq < first_seq + kMaxSaves && !stop_saving; ++seq) {
        const std::string line = "{\"id\":" + std::to_string(seq - first_seq) + "," + body.substr(0, font_at + 1) +
                                 font_of(seq) + body.substr(font_at + 7) + "\n";
        last_sent = seq;  // before any of it leaves: the file may hold it from here on
        for (size_t off = 0; off < line.size();) {
          const ssize_t n = ::send(s->fd(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
    std::vector<std::string> paths;
    for (int k = 0; k < kAdds; ++k) {
      const fs::path folder = folders / ("w" + std::to_string(trials) + "-" + std::to_string(k));
      fs::create_directories(folder);
      paths.push_back(folder.string());
      saved.paths_sent.insert(folder.string());
      ASSERT_TRUE(w->send_request(static_cast<uint64_t>(k), "add_workspace", {{"path", folder.string()}}));
    }
    // Kill at a different point each time: after one to three answered saves
    // (in some trials after an add was answered, while the next adds go on),
    // then a varying moment later.
    long settings_replies = 0;
    size_t add_replies = 0;
    const auto take_save_reply = [&](Duration timeout) {
      auto reply = next_reply(*s, timeout);
      if (!reply) return false;
      if (acked(*reply)) saved.settings_acked = first_seq + (*reply)["id"].get<long>();
      ++settings_replies;
      return true;
    };
    if (trials % 4 == 3) {
      auto reply = next_reply(*w, kDefaultTimeout);
      ASSERT_TRUE(reply.has_value());
      if (acked(*reply)) saved.paths_acked.insert(paths.at(add_replies));
      ++add_replies;
    }
    for (int k = 0; k <= trials % 3; ++k) ASSERT_TRUE(take_save_reply(kDefaultTimeout));
    std::this_thread::sleep_for(std::chrono::microseconds(400 * (trials % 5)));
    ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
    stop_saving = true;
    saver.join();
    saved.settings_sent = last_sent;
    d->stop();
    // Answers that left before the kill count as answered.
    while (take_save_reply(5s)) {
    }
    for (auto line = next_reply(*w, 5s); line && add_replies < paths.size(); line = next_reply(*w, 5s)) {
      if (acked(*line)) saved.paths_acked.insert(paths.at(add_replies));
      ++add_replies;
    }
    left_temporaries += static_cast<int>(store_temporaries(data).size());
    expect_whole_stored_files(data, saved, "right after the kill");
    if (HasFatalFailure()) return;
  }
  // A last start: the files are whole, nothing temporary is left, and the
  // daemon serves what was saved.
  auto d = start();
  expect_whole_stored_files(data, saved, "after the last restart");
  auto c = d->connect_control();
  std::set<std::string> listed;
  for (const Json& e : c->call_result("list_workspaces")) listed.insert(e["path"].get<std::string>());
  for (const auto& p : saved.paths_acked) EXPECT_TRUE(listed.count(p)) << p;
  std::printf("%d trials, %ld settings saves answered, %zu adds answered, %d temporary files left by kills\n", trials,
              saved.settings_acked + 1, saved.paths_acked.size(), left_temporaries);
  EXPECT_GE(saved.settings_acked, 0) << "no save completed: the kills proved nothing";
}

}  // namespace
