// A child that floods its output cannot grow the daemon without bound: for
// each engine kind a fake writes hundreds of MiB (endless deltas, endless
// non-JSON lines, one endless line, an endless session listing) while the
// daemon's peak resident memory stays far below what it read, and `ping` on
// another connection answers meanwhile.

#include "support/proc.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kBoundedFakes = velto::e2e::fakes_dir();

// The checked build's allocations carry red zones and its shadow memory counts
// as resident: its peaks are about twice the plain ones plus a fixed start-up
// share, and it gets that room (still far below what keeping the flood takes).
long long bo_peak_limit_mib(long long plain_mib) { return checked_daemon() ? 2 * plain_mib + 32 : plain_mib; }

// What a fake writes before the test stops it: more than every cap the daemon
// applies to what it keeps (the 64 MiB app-server line the largest). The
// plain build reads 512 MiB, at least 2.5 times every peak limit and 8 times
// every cap, so a daemon that kept one copy of the flood, even of its text
// alone, fails there. The checked daemon is unoptimised and instrumented and
// reading costs it up to ten times the CPU: it reads 128 MiB, twice the
// largest cap, so each path that drops, caps and streams the flood still runs
// past its cap under the address checks, and the peak it may reach is still
// checked against its own limit.
constexpr long long kFloodMib = 512;
constexpr long long kCheckedFloodMib = 128;
long long bo_flood_bytes() { return (checked_daemon() ? kCheckedFloodMib : kFloodMib) << 20; }

// The longest a ping may wait during a flood (reading the whole flood takes
// longer). The pinging client also receives every delta the flood makes, and
// reads them all before its answer: most of the wait in the delta floods is
// that reading, up to 15 s seen on an idle machine.
std::chrono::milliseconds bo_ping_limit() { return std::chrono::seconds(checked_daemon() ? 180 : 30); }

// Sends `ping` on `pinger` and reads up to its reply; the time that took, or
// none when no reply came within bo_ping_limit(). The flood's notifications
// that come first are dropped as they are read, and only a line that can be
// the reply is parsed: the pinging client keeps none of the flood and reads
// it as fast as it comes.
std::optional<std::chrono::steady_clock::duration> bo_ping(Client& pinger, uint64_t id) {
  const auto sent = std::chrono::steady_clock::now();
  if (!pinger.send_request(id, "ping")) return std::nullopt;
  const auto deadline = sent + bo_ping_limit();
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return std::nullopt;
    const auto line = pinger.read_line(left);
    if (!line) return std::nullopt;
    if (line->find("\"id\"") == std::string::npos) continue;
    const Json reply = Json::parse(*line, nullptr, false);
    if (!reply.is_object() || reply.value("id", Json()) != Json(id)) continue;
    EXPECT_EQ(reply.value("result", Json()), Json::parse(R"({"ok":true})")) << *line;
    return std::chrono::steady_clock::now() - sent;
  }
}

long long bo_number_in(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return -1;
  const std::string text = read_file(file);
  return text.empty() ? -1 : std::atoll(text.c_str());
}

// A field of /proc/<pid>/status in KiB ("VmHWM": the peak resident size).
long long bo_status_kib(int pid, const std::string& field) {
  auto status = velto::testing::read_proc_file(pid, "status");
  if (!status) return -1;
  auto at = status->find(field + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status->c_str() + at + field.size() + 1);
}

struct FloodCase {
  std::string name;
  std::string engine;       // the engine of the turn, "list" (a session list) or "codex" (an app-server)
  std::string line;         // what the fake writes again and again
  // The daemon's peak resident memory must stay below this (MiB, plain
  // build): what the case should hold (an idle daemon's 20 MiB, the caps on
  // what a turn keeps and on the unread notifications) with room for a loaded
  // machine, well below what keeping a larger share of the flood would take.
  long long peak_mib = 0;
  bool no_newline = false;  // one endless line
  bool reading = false;     // a client reads every notification meanwhile
};

// A failing case is named by its name, not its bytes.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

std::string bo_engine_script_variable(const std::string& engine) {
  if (engine == "claude") return "FAKE_CLAUDE_SCRIPT";
  if (engine == "codex") return "FAKE_CODEX_SCRIPT";
  if (engine == "gemini") return "FAKE_GEMINI_SCRIPT";
  return "FAKE_OPENCODE_SCRIPT";
}

class BoundedOutputE2e : public ::testing::TestWithParam<FloodCase> {};

// Reads everything `client` receives until stopped, as fast as it comes: the
// bytes are dropped as they are read, whole blocks at a time, so that the
// daemon never waits on this client (splitting the flood's notifications
// into lines here would only cost this process CPU). A read under way is
// woken by shutting the connection down. Declared after the client, it is
// stopped and joined before the client goes, on every way out of a test.
std::jthread bo_read_everything(Client& client) {
  return std::jthread([&client](std::stop_token stop) {
    const int fd = client.fd();
    std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    std::vector<char> block(1 << 20);
    while (!stop.stop_requested()) {
      const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  });
}

// On every way out of a case (a failed ASSERT or a call that throws among
// them): the fake is told to stop, and a failing case prints the daemon's
// standard error.
struct BoCaseEnd {
  const Daemon& daemon;
  std::filesystem::path stop;
  ~BoCaseEnd() {
    write_file(stop, "1");
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon.stderr_text().c_str());
  }
};

TEST_P(BoundedOutputE2e, MemoryStaysBoundedAndPingAnswersWhileAChildFloods) {
  const FloodCase& c = GetParam();
  const std::string engine = c.engine;
  TempDir dir{"velto-flood"};
  const fs::path ws = dir.path() / "ws", stop = dir.path() / "stop",
                 progress = dir.path() / "progress", script = dir.path() / "script.json";
  fs::create_directories(ws);

  const long long flood_bytes = bo_flood_bytes();
  Json flood{{"line", c.line}, {"bytes", 4 * flood_bytes}, {"until", stop.string()}, {"progress", progress.string()}};
  if (c.no_newline) flood["no_newline"] = true;
  Json actions = Json::array({Json{{"flood", flood}}});
  if (engine == "codex") {
    // The app-server floods right after its answer to a thread start, then
    // ends the line and goes on serving.
    actions.push_back(Json{{"raw", ""}});
    write_file(script, Json{{"replies", {{"thread/start", {{"result", {{"thread", {{"id", "t-1"}}}}}, {"then", actions}}}}}}.dump());
  } else {
    actions.push_back(Json{{"exit", 0}});
    write_file(script, engine == "list" ? Json{{"session_list", {{"actions", actions}}}}.dump()
                                        : Json{{"on_message", actions}}.dump());
  }
  // The npm global prefix that the Codex launch looks up.
  write_file(dir.path() / "bin" / "npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);

  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] =
      one_workspace_file(ws);
  cfg.data_files["settings.json"] = Json{{"opencodeEnabled", true}}.dump();
  cfg.path_prefix = {dir.path() / "bin", kBoundedFakes};
  cfg.env[bo_engine_script_variable(engine == "list" ? "opencode" : engine)] = script.string();
  cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "off";
  shrink_sanitizer_quarantine(cfg);
  auto daemon = Daemon::start(cfg);
  const BoCaseEnd case_end{*daemon, stop};
  auto client = daemon->connect_control();
  auto pinger = daemon->connect_control();

  // A client that reads everything the daemon sends, or one that reads nothing.
  std::unique_ptr<Client> watcher;
  std::jthread reader;
  if (c.reading) {
    watcher = daemon->connect_control();
    reader = bo_read_everything(*watcher);
  }

  if (engine == "list") {
    ASSERT_TRUE(client->send_request(1, "opencode_session_list", {{"workspaceId", "w1"}}));
  } else if (engine == "codex") {
    client->call_result("connect_workspace", {{"id", "w1"}}, std::chrono::seconds(60));
    client->call_result("start_thread", {{"workspaceId", "w1"}}, std::chrono::seconds(60));
  } else {
    client->call_result("engine_send_message", {{"workspaceId", "w1"}, {"engine", engine}, {"text", "flood"}});
  }
  // Flooding has begun once the fake reports what it wrote.
  ASSERT_TRUE(wait_until([&] { return bo_number_in(progress) >= 0; }));
  std::chrono::steady_clock::duration slowest{};
  uint64_t ping_id = 100;
  for (int i = 0; i < 3; ++i) {
    const auto took = bo_ping(*pinger, ++ping_id);
    ASSERT_TRUE(took) << "no reply to ping " << i + 1 << " during the flood";
    slowest = std::max(slowest, *took);
  }

  if (engine == "list") {
    // The listing gives up once its output passes its cap.
    std::optional<std::string> reply;
    while ((reply = client->read_line()) && !Json::parse(*reply).contains("id")) {
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply)["error"]["message"],
              "Failed to execute opencode session list: output larger than the limit");
    EXPECT_LT(bo_number_in(progress), flood_bytes);
  } else {
    // The turn reads all of it, slowly on a busy machine but without
    // stopping; then the fake ends the turn.
    long long written = bo_number_in(progress);
    while (written < flood_bytes) {
      const long long before = written;
      if (!wait_until([&] { return (written = bo_number_in(progress)) > before; })) break;
    }
    EXPECT_GE(written, flood_bytes) << "the daemon stopped reading the flood";
    write_file(stop, "1");
  }
  const auto last = bo_ping(*pinger, ++ping_id);
  EXPECT_TRUE(last) << "no reply to ping after the flood";
  if (last) slowest = std::max(slowest, *last);
  const long long peak = bo_status_kib(daemon->pid(), "VmHWM");
  ASSERT_GT(peak, 0) << "the daemon's peak resident size could not be read";
  EXPECT_LT(peak, bo_peak_limit_mib(c.peak_mib) << 10)
      << "peak resident KiB after reading " << bo_number_in(progress) << " bytes";
  EXPECT_LT(slowest, bo_ping_limit());
  std::printf("%s: peak resident %lld KiB, slowest ping %lld ms\n", c.name.c_str(), peak,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

  reader = {};  // stops and joins the reading thread
  write_file(stop, "1");
  daemon->stop();
}

// About 4 KiB a line, so that the output is mostly text, as an answer is.
const std::string kFloodText = [] {
  std::string s;
  while (s.size() < 4000) s += "endless text of a flooding child, again and again ";
  return s;
}();
const std::string kClaudeDelta =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
    kFloodText + R"("}}})";
const std::string kGeminiDelta =
    R"({"type":"message","role":"assistant","content":")" + kFloodText + R"(","delta":true})";
const std::string kOpenCodeText =
    R"({"type":"text","sessionID":"ses_flood","part":{"type":"text","sessionID":"ses_flood","text":")" + kFloodText +
    R"("}})";
const std::string kNotJson = "not JSON: " + kFloodText;
const std::string kListRow = "ses_0123456789abcdefghijklmnop  A session title            1 minute ago";

INSTANTIATE_TEST_SUITE_P(
    Floods, BoundedOutputE2e,
    // The limits, from what each case holds (seen peaks in brackets): an idle
    // daemon's 20 MiB; a one-line flood the 16 MiB line being dropped and
    // its read buffers [48]; non-JSON lines the 1 MiB diagnostics [17]; a
    // session listing its 32 MiB output cap [48]; answer deltas the 8 MiB
    // answer in the turn and in the final message, the 32 MiB of unread
    // notifications and each connection's 4 MiB reply queue [Claude 121,
    // Gemini 75, OpenCode 60]; the app-server its 64 MiB line [147]. An
    // answer cap of 150 MiB breaks each answer case's limit.
    ::testing::Values(FloodCase{"ClaudeDeltas", "claude", kClaudeDelta, 170},
                      FloodCase{"ClaudeOneLine", "claude", "x", 80, true},
                      FloodCase{"GeminiDeltas", "gemini", kGeminiDelta, 120},
                      FloodCase{"GeminiDeltasRead", "gemini", kGeminiDelta, 120, false, true},
                      FloodCase{"GeminiOneLine", "gemini", "x", 80, true},
                      FloodCase{"OpenCodeText", "opencode", kOpenCodeText, 100},
                      FloodCase{"OpenCodeNotJson", "opencode", kNotJson, 40},
                      FloodCase{"OpenCodeOneLine", "opencode", "x", 80, true},
                      FloodCase{"SessionList", "list", kListRow, 80},
                      FloodCase{"CodexAppServerOneLine", "codex", "x", 200, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
