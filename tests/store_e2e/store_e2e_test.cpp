// The data directory through the running daemon: stored files that cannot be
// read, what a killed writer leaves behind, the directory's mode and a path
// that is not valid UTF-8.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// A data directory whose name is not valid UTF-8: a text that carries its
// path is still a valid reply line, and later requests are answered.
TEST(StoreE2e, NonUtf8DataDirectoryGivesValidReplies) {
  TempDir root("velto-store-e2e");
  const fs::path data = root.path() / "data\xff\xfe";
  fs::create_directories(data);
  // A live holder (process 1) keeps the lock for the whole wait.
  write_file(data / "settings.json.lock", "pid=1\n");

  auto d = start_on(data);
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

}  // namespace
