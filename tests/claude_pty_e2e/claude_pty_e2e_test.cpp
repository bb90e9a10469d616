// Interactive Claude terminals end to end, with the terminal fake
// (tests/fakes/pty/claude) as the `claude` program.
#include "support/proc.hpp"
#include "common/base64.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>

using namespace velto::e2e;
namespace fs = std::filesystem;
using velto::base64_decode_canonical;
using velto::base64_encode;

namespace {

const fs::path kPtyFake = fs::path(VELTO_SOURCE_DIR) / "tests/fakes/pty/claude";
const Json kPtyOk = Json{{"ok", true}};

bool pty_e2e_gone(int pid, Duration limit = kDefaultTimeout) { return velto::testing::wait_proc_gone(pid, limit); }

struct PtyDaemon {
  std::unique_ptr<TempDir> root = std::make_unique<TempDir>("velto-pty-e2e");
  fs::path workspace;
  fs::path log;
  std::unique_ptr<Daemon> daemon;
};

// A daemon with the workspace "ws1" and the fake as `claudeBin`.
PtyDaemon start_pty_daemon(std::map<std::string, std::string> env = {},
                           std::optional<std::string> claude_bin = kPtyFake.string(),
                           std::vector<fs::path> path_prefix = {}) {
  PtyDaemon p;
  p.workspace = p.root->path() / "project";
  fs::create_directories(p.workspace);
  p.log = p.root->path() / "claude.log";
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      R"([{"id":"ws1","name":"one","path":")" + p.workspace.string() + R"(","settings":{}}])";
  if (claude_bin) cfg.data_files["settings.json"] = Json{{"claudeBin", *claude_bin}}.dump();
  env["FAKE_PTY_CLAUDE_LOG"] = p.log.string();
  cfg.env = std::move(env);
  cfg.path_prefix = std::move(path_prefix);
  p.daemon = Daemon::start(cfg);
  return p;
}

// One terminal-channel connection and what it has seen of one session.
struct PtyConn {
  std::unique_ptr<Client> client;
  std::string session_id;
  std::string text;       // decoded output so far
  uint64_t last_seq = 0;  // of the output notifications seen
  std::vector<uint64_t> seqs;
  size_t largest_chunk = 0;  // decoded bytes of the largest output notification
  std::optional<Json> exit;

  static PtyConn connect(Daemon& d) {
    PtyConn c;
    c.client = d.connect();
    auto reply = c.client->auth("test-token", std::string("claude-pty"));
    EXPECT_TRUE(reply && reply->find("claude-pty") != std::string::npos) << reply.value_or("");
    return c;
  }

  // Takes in one notification; false when none came in time.
  bool take(Duration timeout) {
    auto n = client->next_notification(timeout);
    if (!n) return false;
    const auto& params = n->at("params");
    if (n->at("method") == "claude-pty-output") {
      EXPECT_EQ(params.at("sessionId"), session_id);
      auto bytes = base64_decode_canonical(params.at("dataB64").get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      largest_chunk = std::max(largest_chunk, bytes.value_or("").size());
      text += bytes.value_or("");
      uint64_t seq = params.at("seq").get<uint64_t>();
      seqs.push_back(seq);
      last_seq = seq;
    } else if (n->at("method") == "claude-pty-exit") {
      exit = params;
    }
    return true;
  }

  bool wait_text(const std::string& needle, Duration timeout = kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t from = 0;  // earlier text has been searched already
    while (text.find(needle, from) == std::string::npos) {
      from = text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0;
      auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !take(left)) return false;
    }
    return true;
  }

  bool wait_exit(Duration timeout = kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit) {
      auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !take(left)) return false;
    }
    return true;
  }

  Json open(const Json& params) {
    auto r = client->call_result("claude_pty_open", params);
    session_id = r.at("sessionId").get<std::string>();
    return r;
  }
  Json write_reply(const std::string& lease, const std::string& bytes, std::optional<std::string> sid = {}) {
    return client->call("claude_pty_write",
                        Json{{"sessionId", sid.value_or(session_id)}, {"leaseToken", lease}, {"dataB64", base64_encode(bytes)}});
  }
};

Json open_params(uint16_t cols = 80, uint16_t rows = 24) {
  return Json{{"workspaceId", "ws1"}, {"terminalId", "term-1"}, {"cols", cols}, {"rows", rows}};
}

int fake_pid(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("ready pid=(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

// The offset of the first byte where `got` and `want` differ, or none.
std::optional<size_t> first_difference(const std::string& got, const std::string& want) {
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (at.first == got.end() && at.second == want.end()) return std::nullopt;
  return static_cast<size_t>(at.first - got.begin());
}

std::string error_of(const Json& reply) {
  return reply.contains("error") ? reply.at("error").at("message").get<std::string>() : std::string("<ok>");
}

// A Ctrl-Z and a key right after it, both typed while the program is busy
// (reading nothing): the continue that the key brings reaches a program still
// running. Once it has read the Ctrl-Z and suspended itself, a line typed
// then continues it again, and the key and the line are answered.
TEST(ClaudePtyE2e, AProgramBusyWhenCtrlZWasTypedIsContinuedByWhatIsTypedOnceSuspended) {
  auto p = start_pty_daemon();
  TempDir hold("velto-pty-busy");
  auto conn = PtyConn::connect(*p.daemon);
  const auto lease = conn.open(open_params()).at("leaseToken").get<std::string>();
  ASSERT_TRUE(conn.wait_text("args=\r\n")) << conn.text;
  const std::string release = (hold.path() / "release").string();
  EXPECT_EQ(conn.write_reply(lease, "busy " + release + "\r").at("result"), kPtyOk);
  ASSERT_TRUE(conn.wait_text("busy\r\n")) << conn.text;
  EXPECT_EQ(conn.write_reply(lease, "\x1a").at("result"), kPtyOk);
  EXPECT_EQ(conn.write_reply(lease, "k").at("result"), kPtyOk);
  // The continue reached the running program.
  ASSERT_TRUE(conn.wait_text("sigcont\r\n")) << conn.text;
  write_file(release, "1");
  ASSERT_TRUE(conn.wait_text("suspended\r\n")) << conn.text;
  EXPECT_EQ(conn.write_reply(lease, "line\r").at("result"), kPtyOk);
  ASSERT_TRUE(conn.wait_text("echo: kline\r\n")) << conn.text;
  EXPECT_LT(conn.text.find("continued"), conn.text.find("echo: kline")) << conn.text;
  EXPECT_EQ(conn.client->call("claude_pty_close", Json{{"sessionId", conn.session_id}, {"leaseToken", lease}})
                .at("result"),
            kPtyOk);
  ASSERT_TRUE(conn.wait_exit());
}

}  // namespace

TEST(ClaudePtyE2e, OpenWriteResizeAndClose) {
  auto p = start_pty_daemon();
  auto c = PtyConn::connect(*p.daemon);
  auto opened = c.open(open_params(100, 30));
  EXPECT_EQ(c.session_id.size(), 36u);
  const auto lease = opened.at("leaseToken").get<std::string>();
  EXPECT_TRUE(std::regex_match(lease, std::regex("[0-9a-f]{64}"))) << lease;
  EXPECT_EQ(opened.at("replay"), Json::array());
  EXPECT_FALSE(opened.contains("exit"));

  ASSERT_TRUE(c.wait_text("cols=100 rows=30 args=\r\n")) << c.text;
  const int pid = fake_pid(c.text);
  ASSERT_GT(pid, 0);

  // Keystrokes reach the program; its output comes back in order, numbered 1, 2, 3 ...
  EXPECT_EQ(c.write_reply(lease, "hello\r").at("result"), kPtyOk);
  EXPECT_EQ(c.write_reply(lease, "").at("result"), kPtyOk);
  ASSERT_TRUE(c.write_reply(lease, "second line\r").contains("result"));
  ASSERT_TRUE(c.wait_text("echo: second line\r\n")) << c.text;
  EXPECT_LT(c.text.find("echo: hello"), c.text.find("echo: second line"));
  for (size_t i = 0; i < c.seqs.size(); ++i) EXPECT_EQ(c.seqs[i], i + 1);

  // Resizes reach the program as a window change, clamped to 2..1000.
  auto resize = [&](int cols, int rows) {
    return c.client->call("claude_pty_resize",
                          Json{{"sessionId", c.session_id}, {"leaseToken", lease}, {"cols", cols}, {"rows", rows}});
  };
  EXPECT_EQ(resize(120, 40).at("result"), kPtyOk);
  ASSERT_TRUE(c.wait_text("winsize cols=120 rows=40")) << c.text;
  ASSERT_TRUE(resize(0, 5000).contains("result"));
  ASSERT_TRUE(c.wait_text("winsize cols=2 rows=1000")) << c.text;

  // The program ran in the workspace's folder with TERM set and no model argument.
  auto log = read_file(p.log);
  EXPECT_NE(log.find("\t" + fs::canonical(p.workspace).string() + "\txterm-256color\tcols=100 rows=30"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.rfind("\t", 0), 0u) << log;  // empty argument list

  // Close: the process ends, the caller gets the exit, later calls see a finished session.
  auto closed = c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", lease}});
  EXPECT_EQ(closed.at("result"), kPtyOk);
  ASSERT_TRUE(c.wait_exit());
  EXPECT_EQ(*c.exit, (Json{{"reason", "closed"}, {"sessionId", c.session_id}, {"terminalId", "term-1"},
                           {"workspaceId", "ws1"}}));
  EXPECT_TRUE(pty_e2e_gone(pid));
  EXPECT_EQ(error_of(c.write_reply(lease, "x")), "Claude terminal session not found");
  EXPECT_EQ(error_of(resize(80, 24)), "Claude terminal session not found");
  EXPECT_EQ(c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", lease}}).at("result"),
            kPtyOk);
  auto after = c.client->call_result("claude_pty_attach",
                                     Json{{"sessionId", c.session_id}, {"leaseToken", lease}, {"afterSeq", 0}});
  EXPECT_EQ(after.at("exit"), (Json{{"reason", "closed"}}));
  EXPECT_EQ(after.at("currentSeq"), c.last_seq);
  EXPECT_EQ(after.at("replay").size(), c.seqs.size());
  EXPECT_EQ(after.at("replay")[0].at("seq"), 1);
}

TEST(ClaudePtyE2e, RequestAndOpenRefusals) {
  auto p = start_pty_daemon();
  auto c = PtyConn::connect(*p.daemon);
  auto open_error = [&](Json params) { return error_of(c.client->call("claude_pty_open", params)); };
  struct Case {
    const char* what;
    Json params;
    std::string want;
  };
  Json extra = open_params();
  extra["extra"] = 1;
  Json blank_terminal = open_params();
  blank_terminal["terminalId"] = "  ";
  Json control_terminal = open_params();
  control_terminal["terminalId"] = "a\tb";
  Json long_workspace = open_params();
  long_workspace["workspaceId"] = std::string(300, 'w');
  Json wrong_case_model = open_params();
  wrong_case_model["model"] = "Claude-Opus-5";
  Json other_model = open_params();
  other_model["model"] = "gpt";
  Json big_cols = open_params();
  big_cols["cols"] = 70000;
  std::vector<Case> cases = {
      {"unknown key", extra, "Invalid Claude terminal request"},
      {"missing rows", Json{{"workspaceId", "ws1"}, {"terminalId", "t"}, {"cols", 80}}, "Invalid Claude terminal request"},
      {"cols out of range", big_cols, "Invalid Claude terminal request"},
      {"plain string", "ws1", "Invalid Claude terminal request"},
      {"array of four", Json::array({"ws1", "t", 80, 24}), "Invalid Claude terminal request"},
      {"unknown workspace", Json{{"workspaceId", "nope"}, {"terminalId", "t"}, {"cols", 80}, {"rows", 24}},
       "Claude terminal workspace not found"},
      {"long workspace id", long_workspace, "Claude terminal workspace not found"},
      {"blank terminal id", blank_terminal, "Invalid Claude terminal terminalId"},
      {"control character", control_terminal, "Invalid Claude terminal terminalId"},
      {"model in other case", wrong_case_model, "Unsupported Claude terminal model"},
      {"other model", other_model, "Unsupported Claude terminal model"},
  };
  for (const auto& k : cases) EXPECT_EQ(open_error(k.params), k.want) << k.what;
  for (const char* method : {"claude_pty_write", "claude_pty_attach", "claude_pty_resize", "claude_pty_close"}) {
    EXPECT_EQ(error_of(c.client->call(method, Json{{"sessionId", "s"}})), "Invalid Claude terminal request") << method;
  }
  EXPECT_EQ(error_of(c.client->call("claude_pty_close", Json{{"sessionId", "s"}, {"leaseToken", "t"}})),
            "Claude terminal session not found");

  // The array form in field order, and an accepted model with blanks around it.
  auto opened = c.open(Json::array({"ws1", "arr", 80, 24, " claude-opus-5 "}));
  ASSERT_TRUE(c.wait_text("args=--model claude-opus-5\r\n")) << c.text;
  const int pid = fake_pid(c.text);
  ASSERT_TRUE(c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}})
                  .contains("result"));
  EXPECT_TRUE(pty_e2e_gone(pid));

  // The control channel cannot call terminal methods.
  auto control = p.daemon->connect_control();
  EXPECT_NE(error_of(control->call("claude_pty_open", open_params())), "<ok>");
}

TEST(ClaudePtyE2e, ProgramChecks) {
  TempDir tools("velto-pty-tools");
  auto folder = tools.path() / "folder";
  fs::create_directories(folder);
  auto launcher = tools.write("claude.cmd", "#!/bin/sh\n", true);
  auto plain = tools.write("claude-plain", "#!/bin/sh\n", false);
  struct Case {
    std::string bin;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{{folder.string(), "Claude CLI not found on daemon host"},
                                         {launcher.string(), "Interactive Claude requires a directly executable host binary"},
                                         {plain.string(), "Interactive Claude requires a directly executable host binary"}}) {
    auto p = start_pty_daemon({}, k.bin);
    auto c = PtyConn::connect(*p.daemon);
    EXPECT_EQ(error_of(c.client->call("claude_pty_open", open_params())), k.want) << k.bin;
  }
  // Without `claudeBin` the program is found on the search path.
  auto bin = tools.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kPtyFake, bin / "claude");
  auto p = start_pty_daemon({}, std::nullopt, {bin});
  auto c = PtyConn::connect(*p.daemon);
  auto opened = c.open(open_params());
  ASSERT_TRUE(c.wait_text("ready")) << c.text;
  const int pid = fake_pid(c.text);
  ASSERT_TRUE(c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}})
                  .contains("result"));
  EXPECT_TRUE(pty_e2e_gone(pid));
}

TEST(ClaudePtyE2e, SecondConnectionTakesOverWithReplay) {
  auto p = start_pty_daemon();
  auto a = PtyConn::connect(*p.daemon);
  auto opened = a.open(open_params());
  const auto lease = opened.at("leaseToken").get<std::string>();
  ASSERT_TRUE(a.wait_text("ready"));
  const int pid = fake_pid(a.text);
  ASSERT_TRUE(a.write_reply(lease, "one\r").contains("result"));
  ASSERT_TRUE(a.wait_text("echo: one\r\n"));
  ASSERT_TRUE(a.write_reply(lease, "two\r").contains("result"));
  ASSERT_TRUE(a.wait_text("echo: two\r\n"));
  const uint64_t seen = a.last_seq;
  ASSERT_GE(seen, 2u);

  // Wrong lease tokens are refused on every method, whatever their length.
  auto b = PtyConn::connect(*p.daemon);
  b.session_id = a.session_id;
  std::string wrong = lease;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  for (const auto& token : {wrong, lease + "0", lease.substr(0, 63), std::string()}) {
    EXPECT_EQ(error_of(b.client->call("claude_pty_attach",
                                      Json{{"sessionId", a.session_id}, {"leaseToken", token}, {"afterSeq", 0}})),
              "Claude terminal capability rejected");
    EXPECT_EQ(error_of(b.write_reply(token, "x")), "Claude terminal capability rejected");
  }
  // Before attaching, the second connection may not write, resize or close.
  EXPECT_EQ(error_of(b.write_reply(lease, "x")), "Claude terminal is attached elsewhere");
  EXPECT_EQ(error_of(b.client->call("claude_pty_close", Json{{"sessionId", a.session_id}, {"leaseToken", lease}})),
            "Claude terminal is attached elsewhere");

  // Attach with a sequence number: the replay holds only the later chunks.
  auto attached = b.client->call_result("claude_pty_attach",
                                        Json{{"sessionId", a.session_id}, {"leaseToken", lease}, {"afterSeq", seen - 1}});
  EXPECT_EQ(attached.at("currentSeq"), seen);
  ASSERT_EQ(attached.at("replay").size(), 1u);
  EXPECT_EQ(attached.at("replay")[0].at("seq"), seen);
  auto everything = b.client->call_result("claude_pty_attach",
                                          Json{{"sessionId", a.session_id}, {"leaseToken", lease}, {"afterSeq", 0}});
  std::string replayed;
  for (const auto& chunk : everything.at("replay")) replayed += *base64_decode_canonical(chunk.at("dataB64").get<std::string>());
  EXPECT_EQ(replayed, a.text);
  EXPECT_EQ(b.client->call_result("claude_pty_attach",
                                  Json{{"sessionId", a.session_id}, {"leaseToken", lease}, {"afterSeq", seen + 5}})
                .at("replay"),
            Json::array());

  // The first connection is no longer attached and no longer receives output.
  EXPECT_EQ(error_of(a.write_reply(lease, "x\r")), "Claude terminal is attached elsewhere");
  EXPECT_EQ(error_of(a.client->call("claude_pty_resize",
                                    Json{{"sessionId", a.session_id}, {"leaseToken", lease}, {"cols", 90}, {"rows", 20}})),
            "Claude terminal is attached elsewhere");
  ASSERT_TRUE(b.write_reply(lease, "three\r").contains("result"));
  ASSERT_TRUE(b.wait_text("echo: three\r\n")) << b.text;
  EXPECT_EQ(b.seqs.front(), seen + 1);
  EXPECT_TRUE(a.client->no_line_within(300ms));

  ASSERT_TRUE(b.client->call("claude_pty_close", Json{{"sessionId", a.session_id}, {"leaseToken", lease}})
                  .contains("result"));
  ASSERT_TRUE(b.wait_exit());
  EXPECT_EQ(b.exit->at("reason"), "closed");
  EXPECT_TRUE(a.client->no_line_within(200ms));
  EXPECT_TRUE(pty_e2e_gone(pid));
}

TEST(ClaudePtyE2e, ProgramExitsWithAndWithoutCode) {
  auto p = start_pty_daemon();
  struct Case {
    std::string input;
    std::optional<int> code;
  };
  for (const auto& k : std::vector<Case>{{"bye\rexit 7\r", 7}, {"exit\r", 0}, {"bye\rsignal SIGKILL\r", std::nullopt}}) {
    auto c = PtyConn::connect(*p.daemon);
    auto opened = c.open(open_params());
    ASSERT_TRUE(c.wait_text("ready"));
    const int pid = fake_pid(c.text);
    ASSERT_TRUE(c.write_reply(opened.at("leaseToken"), k.input).contains("result"));
    ASSERT_TRUE(c.wait_exit()) << k.input;
    EXPECT_EQ(c.exit->at("reason"), "eof") << k.input;
    if (k.code) {
      EXPECT_EQ(c.exit->value("exitCode", -1), *k.code) << k.input;
    } else {
      EXPECT_FALSE(c.exit->contains("exitCode")) << *c.exit;
    }
    // Output written before the end came before the exit.
    if (k.input.starts_with("bye")) {
      EXPECT_NE(c.text.find("echo: bye"), std::string::npos) << c.text;
    }
    EXPECT_TRUE(pty_e2e_gone(pid));
    auto after = c.client->call_result(
        "claude_pty_attach", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}, {"afterSeq", 0}});
    EXPECT_EQ(after.at("exit").at("reason"), "eof");
  }
}

// Removing the workspace ends its terminal, with the removal's reason, and the
// removal answers only after that.
TEST(ClaudePtyE2e, RemovingTheWorkspaceEndsItsTerminals) {
  auto p = start_pty_daemon();
  auto c = PtyConn::connect(*p.daemon);
  c.open(open_params());
  ASSERT_TRUE(c.wait_text("ready"));
  const int pid = fake_pid(c.text);
  auto control = p.daemon->connect_control();
  EXPECT_EQ(control->call_result("remove_workspace", Json{{"id", "ws1"}}), kPtyOk);
  ASSERT_TRUE(c.wait_exit());
  EXPECT_EQ(c.exit->at("reason"), "workspace_removed");
  EXPECT_FALSE(c.exit->contains("exitCode")) << *c.exit;
  EXPECT_TRUE(pty_e2e_gone(pid));
}

TEST(ClaudePtyE2e, DetachedSessionsKeepOutputAndExpire) {
  // The limit leaves the fake time to write its late output and start its
  // grandchild on a busy machine (a third of a second when idle).
  auto p = start_pty_daemon({{"VELTO_CLAUDE_PTY_REAPER_PERIOD_MS", "100"},
                             {"VELTO_CLAUDE_PTY_DETACHED_LIMIT_MS", "5000"},
                             {"FAKE_PTY_CLAUDE_ON_START", "sleep 0.3;say late-output;grandchild"}});
  // Left alone: output made while detached is kept, and the session expires.
  auto a = PtyConn::connect(*p.daemon);
  auto opened = a.open(open_params());
  const auto lease = opened.at("leaseToken").get<std::string>();
  const auto session = a.session_id;
  ASSERT_TRUE(a.wait_text("ready"));
  const int pid = fake_pid(a.text);
  a.client->close();

  // Nobody is attached: the reaper finishes the session once the limit has
  // passed, ending its process tree.
  EXPECT_TRUE(pty_e2e_gone(pid));
  auto b = PtyConn::connect(*p.daemon);
  auto snapshot =
      b.client->call_result("claude_pty_attach", Json{{"sessionId", session}, {"leaseToken", lease}, {"afterSeq", 0}});
  EXPECT_EQ(snapshot.at("exit"), (Json{{"reason", "detached_timeout"}}));
  std::string replayed;
  for (const auto& chunk : snapshot.at("replay")) replayed += *base64_decode_canonical(chunk.at("dataB64").get<std::string>());
  EXPECT_NE(replayed.find("late-output"), std::string::npos) << replayed;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(replayed, m, std::regex("grandchild (\\d+)"))) << replayed;
  EXPECT_TRUE(pty_e2e_gone(pid));
  EXPECT_TRUE(pty_e2e_gone(std::stoi(m[1])));
}

TEST(ClaudePtyE2e, FastOutputReachesASlowClientWhole) {
  auto p = start_pty_daemon();
  auto c = PtyConn::connect(*p.daemon);
  auto opened = c.open(open_params());
  ASSERT_TRUE(c.wait_text("args="));
  c.text.clear();
  const size_t flood = 8u << 20;
  ASSERT_TRUE(c.write_reply(opened.at("leaseToken"), "flood " + std::to_string(flood) + "\r").contains("result"));
  // The client reads nothing for a while: the program's output waits in the
  // terminal instead of overflowing the connection's queue.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.wait_text("flood-done\r\n", 5 * kDefaultTimeout)) << c.text.size();
  EXPECT_EQ(c.text.size(), flood + std::strlen("\r\nflood-done\r\n"));
  std::string expected;
  for (size_t i = 0; i < flood; ++i) expected.push_back(static_cast<char>(0x20 + (i % 65536) % 95));
  expected += "\r\nflood-done\r\n";
  EXPECT_EQ(first_difference(c.text, expected), std::nullopt);
  for (size_t i = 1; i < c.seqs.size(); ++i) ASSERT_EQ(c.seqs[i], c.seqs[i - 1] + 1);
  auto replay = c.client->call_result(
      "claude_pty_attach", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}, {"afterSeq", 0}});
  // Only the newest 4 MiB are kept; their numbers go on from the earlier ones.
  uint64_t held = 0;
  for (const auto& chunk : replay.at("replay")) held += base64_decode_canonical(chunk.at("dataB64").get<std::string>())->size();
  EXPECT_LE(held, 4u << 20);
  EXPECT_GT(held, (4u << 20) - 8192);
  EXPECT_GT(replay.at("replay")[0].at("seq").get<uint64_t>(), 1u);
  EXPECT_EQ(replay.at("replay").back().at("seq"), c.last_seq);
  ASSERT_TRUE(c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}})
                  .contains("result"));
}

TEST(ClaudePtyE2e, LargeOutputArrivesWholeAndInOrder) {
  // Several MiB of one- to four-byte characters: the terminal hands them out
  // in reads that cut characters apart, and the chunks put together give
  // exactly the program's bytes, numbered without gaps, none over 8192 bytes.
  auto p = start_pty_daemon();
  auto c = PtyConn::connect(*p.daemon);
  auto opened = c.open(open_params());
  ASSERT_TRUE(c.wait_text("args="));
  c.text.clear();
  c.seqs.clear();
  const size_t flood = (6u << 20) + 7;  // ends inside a four-byte character
  ASSERT_TRUE(
      c.write_reply(opened.at("leaseToken"), "flood-utf8 " + std::to_string(flood) + "\r").contains("result"));
  ASSERT_TRUE(c.wait_text("flood-done\r\n", 5 * kDefaultTimeout)) << c.text.size();
  std::string expected;
  while (expected.size() < flood) expected += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  expected.resize(flood);
  expected += "\r\nflood-done\r\n";
  EXPECT_EQ(c.text.size(), expected.size());
  EXPECT_EQ(first_difference(c.text, expected), std::nullopt);
  ASSERT_FALSE(c.seqs.empty());
  for (size_t i = 1; i < c.seqs.size(); ++i) ASSERT_EQ(c.seqs[i], c.seqs[i - 1] + 1);
  EXPECT_LE(c.largest_chunk, 8192u);
  ASSERT_TRUE(c.client->call("claude_pty_close", Json{{"sessionId", c.session_id}, {"leaseToken", opened.at("leaseToken")}})
                  .contains("result"));
}

// Ctrl-Z in a terminal: the program (like the real TUI) sends itself SIGTSTP,
// which the kernel discards for its orphaned group, and waits for a SIGCONT
// that no shell sends. What is typed next reaches a running program; typing
// that holds no Ctrl-Z never continues it (the real TUI would draw its whole
// screen again on each key).
TEST(ClaudePtyE2e, AProgramThatSuspendedItselfAnswersWhatIsTypedNext) {
  struct Case {
    std::string name, before, after;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"Ctrl-Z alone, then a line", "\x1a", "hello\r", {"echo: hello\r\n"}},
      {"Ctrl-Z within a line", "ab\x1a", "cd\r", {"echo: abcd\r\n"}},
      {"Ctrl-Z, then a paste of two lines", "\x1a", "one\rtwo\r", {"echo: one\r\n", "echo: two\r\n"}},
  };
  auto p = start_pty_daemon();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto conn = PtyConn::connect(*p.daemon);
    Json params = open_params();
    params["terminalId"] = "term-" + std::to_string(i);
    const auto lease = conn.open(params).at("leaseToken").get<std::string>();
    ASSERT_TRUE(conn.wait_text("args=\r\n")) << conn.text;
    EXPECT_EQ(conn.write_reply(lease, "typed\r").at("result"), kPtyOk);
    ASSERT_TRUE(conn.wait_text("echo: typed\r\n")) << conn.text;
    EXPECT_EQ(conn.write_reply(lease, c.before).at("result"), kPtyOk);
    ASSERT_TRUE(conn.wait_text("suspended\r\n")) << conn.text;
    EXPECT_EQ(conn.write_reply(lease, c.after).at("result"), kPtyOk);
    for (const auto& answer : c.answers) ASSERT_TRUE(conn.wait_text(answer)) << conn.text;
    EXPECT_LT(conn.text.find("continued"), conn.text.find(c.answers.front())) << conn.text;
    EXPECT_EQ(conn.text.find("sigcont"), std::string::npos) << conn.text;
    EXPECT_EQ(conn.client->call("claude_pty_close", Json{{"sessionId", conn.session_id}, {"leaseToken", lease}})
                  .at("result"),
              kPtyOk);
    ASSERT_TRUE(conn.wait_exit());
  }
}
