// Compaction of conversations end to end with the scripted fakes: the
// proactive /compact of a Claude session at the context threshold (with the
// /context probe on a copy of the transcript), the recovery from a
// prompt-too-long failure, a new message cancelling a running compaction, and
// thread_compact for Claude threads and for Codex threads.
#include "support/proc.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <fstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The rigs in this file hand this path to the daemon as the claudeBin setting, so turns run a
// scripted program that replays what the test wrote and logs how it was started.
const std::string kCpFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

// Gives the folder name under .claude/projects for a workspace path, one dash for each byte that
// is not a letter or digit: "/tmp/a_b" becomes "-tmp-a-b". It has to agree with the name the
// daemon works out, because the test places a transcript in that folder and expects the daemon to
// find it there.
std::string cp_encode_project_dir(const std::string& path) {
  std::string out;
  // std::isalnum is undefined for negative values, and a plain char above 127 may be negative,
  // hence the cast.
  for (char c : path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

// "$session" is left as it is here; the fake puts in the id of the session it was started for, so
// one script serves a fresh run and a resumed one.
Json cp_init() { return Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})"); }

// The text is set on the parsed value instead of being pasted into the raw string, so quotes and
// line breaks in it are escaped when the script is written out.
Json cp_say(const std::string& text) {
  Json say = Json::parse(R"({"send": {"type": "assistant", "session_id": "$session",
    "message": {"role": "assistant", "content": [{"type": "text", "text": ""}]}}})");
  say["send"]["message"]["content"][0]["text"] = text;
  return say;
}

Json cp_result(const std::string& text) {
  Json r = Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session"}})");
  r["send"]["result"] = text;
  return r;
}

// A successful turn that says `text`.
Json cp_turn(const std::string& text) { return Json::array({cp_init(), cp_say(text), cp_result(text)}); }

// A daemon with one workspace whose claude is the fake. A test writes a script with set_script,
// sends through client, then reads back from the record file what was started and what it was
// told. The paths are built from dir, so dir has to be declared first; members are destroyed in
// reverse order, so client and daemon go before the folder they work in.
struct CompactRig {
  TempDir dir{"velto-claude-compact"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "claude.jsonl";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  explicit CompactRig(std::map<std::string, std::string> env = {}) {
    fs::create_directories(ws);
    // The script file exists before the daemon starts, holding just the record path. Tests replace
    // it later without a restart, which works because the fake reads the file anew on each run.
    set_script(Json::object());
    DaemonConfig cfg;
    // This assignment replaces the whole map, so it has to come before FAKE_CLAUDE_SCRIPT is added
    // below; the other way round the variable would be lost and the fake would not find its
    // script.
    cfg.env = std::move(env);
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"claudeBin", kCpFakeClaude}}.dump();
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    // thread_compact may make the Claude session before any engine command
    // has passed the claudeBin setting on: the fake is found on PATH then.
    cfg.path_prefix = {velto::e2e::fakes_dir()};
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  // Prints the daemon's error output and the fake's record when the test went wrong. The check for
  // uncaught exceptions is needed as well as HasFailure: while an exception is still leaving the
  // test body, googletest has not yet recorded it as a failure.
  ~CompactRig() {
    if ((::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) && daemon) {
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
      // The error_code form of exists does not throw on a file system error; an exception leaving
      // a destructor would end the whole test program.
      std::error_code ec;
      if (fs::exists(record, ec)) std::fprintf(stderr, "--- fake claude runs ---\n%s\n", read_file(record).c_str());
    }
  }

  // Replaces the whole script but keeps the same record file. Runs from before and after a change
  // of script therefore stand in one record, and a test that changes it more than once has to tell
  // them apart, for instance by session id.
  void set_script(Json table) {
    table["record"] = record.string();
    write_file(script, table.dump());
  }

  // Where the session transcripts of the workspace lie. It asks the daemon for its home folder, so
  // it can be called once the daemon is running.
  fs::path project_dir() const { return daemon->home() / ".claude" / "projects" / cp_encode_project_dir(ws.string()); }

  // Fills in the workspace and engine for the engine_send_message calls. The thread_compact calls
  // do not go through here, since they name a thread and no engine.
  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "claude";
    return p;
  }

  std::vector<Json> records(const std::string& event) const { return read_records(record, event); }

  // The argv of the child that was given this prompt on standard input.
  std::vector<std::vector<std::string>> argv_of_prompt(const std::string& prompt) const {
    std::vector<std::vector<std::string>> out;
    auto starts = records("start");
    // The prompt and the command line are in two kinds of record, "stdin" and "start", joined by
    // process id. Results follow the order of the stdin records, so back() is the latest run that
    // was given the prompt.
    for (const auto& line : records("stdin")) {
      auto message = Json::parse(line.at("line").get<std::string>(), nullptr, false);
      // The whole text must be equal, unlike the substring search in pid_of_prompt. Asking for
      // "big" does not match a longer message that has "big" somewhere in it.
      if (message.is_discarded() || message["message"]["content"][0].value("text", "") != prompt) continue;
      for (const auto& s : starts)
        if (s.at("pid") == line.at("pid")) out.push_back(s.at("argv").get<std::vector<std::string>>());
    }
    return out;
  }

  // A context probe gets "/context" as a command line argument and not on standard input, so
  // argv_of_prompt would not see it. The start records are searched instead, and the result keeps
  // their order.
  std::vector<std::vector<std::string>> probe_argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : records("start")) {
      auto argv = s.at("argv").get<std::vector<std::string>>();
      if (std::find(argv.begin(), argv.end(), "/context") != argv.end()) out.push_back(argv);
    }
    return out;
  }

  // Searches the raw input line for the prompt as a substring and returns the process of the first
  // match, or -1 when nothing has been given it yet. Callers poll or assert for a value above 0,
  // and they need a prompt that does not occur in other input lines.
  int pid_of_prompt(const std::string& prompt) const {
    for (const auto& line : records("stdin"))
      if (line.at("line").get<std::string>().find(prompt) != std::string::npos) return line.at("pid");
    return -1;
  }
};

// Builds a stop condition for collect_until. The list is captured by copy because the returned
// function outlives the argument it was made from.
std::function<bool(const Json&)> cp_method_is(std::vector<std::string> methods) {
  return [methods](const Json& m) {
    return std::find(methods.begin(), methods.end(), m.value("method", "")) != methods.end();
  };
}

// The pointer leads into the caller's vector, so it holds until that vector is changed or assigned
// anew. It is null when no message has the method.
const Json* cp_find(const std::vector<Json>& messages, const std::string& method) {
  for (const auto& m : messages)
    if (m.value("method", "") == method) return &m;
  return nullptr;
}

// A method that does not occur gives messages.size(), for example 3 for three messages. "Index
// below size" is thus the test for presence, and in a comparison of two indexes a missing message
// counts as coming after those that are there.
size_t cp_index(const std::vector<Json>& messages, const std::string& method) {
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].value("method", "") == method) return i;
  return messages.size();
}

// Taking the smaller of n and the size keeps the start from running off the front: the last 2 of a
// one-word command line are that one word.
std::vector<std::string> cp_tail(const std::vector<std::string>& argv, size_t n) {
  return std::vector<std::string>(argv.end() - static_cast<long>(std::min(n, argv.size())), argv.end());
}

// A full /context answer. Its total, 45.2k, lies well above the limit of 1000 tokens that the
// tests using it set; the tables below it carry further token figures, such as 40k for messages,
// that are not the total.
const char* kCpReport =
    "## Context Usage\n"
    "**Tokens:** 45.2k / 200k tokens (23%)\n"
    "\n"
    "### MCP Tools\n"
    "| Tool | Server | Tokens |\n"
    "|------|--------|--------|\n"
    "| search | web | 1.2k |\n"
    "\n"
    "### Estimated usage by category\n"
    "| Category | Tokens | Percentage |\n"
    "| --- | --- | --- |\n"
    "| System prompt | 3k | 1.5% |\n"
    "| Messages | 40k | 20% |";

TEST(ClaudeCompactE2e, ProactiveCompactionAtTheThresholdAfterTheContextProbe) {
  // The limit has blanks around it, so the test also covers a value that needs trimming. The
  // cooldown of 1 ms lets a probe follow each turn; with a long one the later turns would go
  // unprobed and the count of five at the end would not be reached.
  CompactRig rig({{"SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS", " 1000 "},
                  {"VELTO_CLAUDE_CONTEXT_PROBE_COOLDOWN_MS", "1"}});
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  const fs::path compacted = rig.dir.path() / "compacted";
  const fs::path grown = rig.dir.path() / "grown";
  const fs::path copy_seen = rig.dir.path() / "probe-copy.jsonl";
  fs::create_directories(rig.project_dir());
  const std::string transcript = "{\"sessionId\":\"" + sid + "\",\"n\":1}\n{\"sessionId\":\"" + sid +
                                 "\",\"text\":\"see " + sid + "\"}\n";
  write_file(rig.project_dir() / (sid + ".jsonl"), transcript);

  // The probe reports 45.2k, then 2k once the /compact ran, then 28k once a
  // turn has grown the conversation.
  Json table = Json::object();
  // The first rule that fits wins, so the order matters. Once the conversation has grown, both
  // marker files exist, and with the "compacted" rule in front the 28k answer would not be given.
  // The last rule has no condition and serves the first probe; it also saves the transcript copy,
  // which is gone once the probe ends.
  table["argv_rules"] = Json::array({
      Json{{"has", "/context"}, {"if_exists", grown.string()}, {"actions", {{{"raw", "**Tokens:** 28k / 200k (14%)"}}}}},
      Json{{"has", "/context"}, {"if_exists", compacted.string()}, {"actions", {{{"raw", "**Tokens:** 2k / 200k (1%)"}}}}},
      Json{{"has", "/context"},
           {"actions",
            {{{"copy", {{"from", (rig.project_dir() / "$session.jsonl").string()}, {"to", copy_seen.string()}}}},
             {{"raw", kCpReport}}}}},
  });
  Json compact_turn = cp_turn("compacted");
  // The marker is touched before the turn's own output, so it exists by the time the turn ends and
  // the next probe asks for the size.
  compact_turn.insert(compact_turn.begin(), Json{{"touch", compacted.string()}});
  Json grow_turn = cp_turn("grown");
  grow_turn.insert(grow_turn.begin(), Json{{"touch", grown.string()}});
  table["responses"] = Json::array({Json{{"contains", "/compact"}, {"actions", compact_turn}},
                                    Json{{"contains", "grow"}, {"actions", grow_turn}}});
  rig.set_script(table);

  // The synchronous send awaits the whole chain, compaction included.
  auto sync = [&](Json p) { return rig.client->call_result("engine_send_message_sync", rig.params(std::move(p)), 120s); };
  // "hello" fits none of the scripted responses, so the fake gives its plain "ok". Getting that
  // back shows that the text of the /compact, "compacted", does not take the place of the turn's
  // answer.
  EXPECT_EQ(sync({{"text", "hello"}, {"sessionId", sid}}).at("text"), "ok");

  // The /compact resumed the session; the first probe resumed a copy of the
  // transcript under a fresh id, every mention of the session replaced.
  auto compacts = rig.argv_of_prompt("/compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(cp_tail(compacts[0], 2), (std::vector<std::string>{"--resume", sid}));
  auto probes = rig.probe_argvs();
  // One probe found the context too large and another measured it after the /compact, so two is
  // the least there can be at this point.
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(probes[0].begin(), probes[0].begin() + 3),
            (std::vector<std::string>{"-p", "/context", "--resume"}));
  EXPECT_EQ(probes[0].back(), "--no-session-persistence");
  const std::string copy_id = probes[0][3];
  EXPECT_NE(copy_id, sid);
  std::string expected = transcript;
  // Builds the expected copy by the same rule the daemon should follow. The id stands three times
  // in the transcript, in two sessionId fields and once inside a text, so replacing the fields
  // alone would not be enough.
  for (size_t at; (at = expected.find(sid)) != std::string::npos;) expected.replace(at, sid.size(), copy_id);
  EXPECT_EQ(read_file(copy_seen), expected);
  // Every copy is gone once its probe ended; the session's own file is untouched.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.project_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{sid + ".jsonl"}));
  EXPECT_EQ(read_file(rig.project_dir() / (sid + ".jsonl")), transcript);

  // Next turn: the context (2k after the compaction) has not grown by 25k.
  // Then it grows to 28k, but the last compaction started less than 600 s
  // ago. Neither runs another /compact.
  sync({{"text", "next"}, {"continueSession", true}});
  // After this turn the probe says 28k against 2k after the compaction. That is growth of 26k,
  // enough to pass the 25k rule, so the 600 s between compactions is what holds the next /compact
  // back.
  sync({{"text", "grow"}, {"continueSession", true}});
  sync({{"text", "after"}, {"continueSession", true}});
  EXPECT_EQ(rig.argv_of_prompt("/compact").size(), 1u);
  // Two probes belong to the first message and one at least to each of the three later turns,
  // which makes five.
  EXPECT_GE(rig.probe_argvs().size(), 5u);
}

TEST(ClaudeCompactE2e, ProactiveCompactionIsAnnouncedToTheTurnsClient) {
  // The context size comes from the stream's own usage report; the probe
  // has nothing to say, so the turn's notifications stay open after it.
  CompactRig rig(std::map<std::string, std::string>{{"SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS", "40000"}});
  const std::string sid = "22222222-2222-4333-8444-555555555555";
  // The reported usage is 40000 input, 5000 read from cache and 10 output tokens, 45010 in all.
  // The input alone already reaches the limit of 40000 set above.
  Json usage_turn = Json::array(
      {cp_init(),
       Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role": "assistant",
         "content": [{"type": "text", "text": "big answer"}],
         "usage": {"input_tokens": 40000, "output_tokens": 10, "cache_read_input_tokens": 5000}}}})"),
       cp_result("big answer")});
  Json table = Json::object();
  table["responses"] = Json::array({Json{{"contains", "/compact"}, {"actions", cp_turn("compacted")}},
                                    Json{{"contains", "hello"}, {"actions", usage_turn}}});
  rig.set_script(table);
  // The watcher connects before the message is sent, so it sees the turn's notifications from the
  // first one on.
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "hello"}, {"sessionId", sid}}));
  // An error ends the wait as well, so a failing turn shows up in the checks below at once and not
  // as a timeout.
  auto messages = collect_until(*watcher, cp_method_is({"thread/compacted", "turn/error"}));
  ASSERT_LT(cp_index(messages, "turn/completed"), messages.size()) << Json(messages).dump();
  ASSERT_LT(cp_index(messages, "thread/compacted"), messages.size()) << Json(messages).dump();
  // The turn is reported as done first and the compaction follows, so the user does not wait for
  // the /compact to see the answer.
  EXPECT_LT(cp_index(messages, "turn/completed"), cp_index(messages, "thread/compacted"));
  EXPECT_EQ(messages.back()["params"]["threadId"], "claude:" + sid);
  // Only the recovery from an over-long prompt announces its start.
  EXPECT_EQ(cp_find(messages, "thread/compacting"), nullptr);
  auto compacts = rig.argv_of_prompt("/compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(cp_tail(compacts[0], 2), (std::vector<std::string>{"--resume", sid}));
}

TEST(ClaudeCompactE2e, NewMessageCancelsTheRunningCompactionFirst) {
  CompactRig rig(std::map<std::string, std::string>{{"SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS", "1000"}});
  const fs::path started = rig.dir.path() / "compact-started";
  const fs::path grandchild = rig.dir.path() / "grandchild.pid";
  Json table = Json::object();
  table["argv_rules"] = Json::array({Json{{"has", "/context"}, {"actions", {{{"raw", kCpReport}}}}}});
  // This /compact starts a process of its own, marks that it has begun and then hangs. The extra
  // process is there to show that a cancel ends the whole tree and not just the direct child.
  Json hanging = Json::array({cp_init(), Json{{"grandchild", {{"pid_file", grandchild.string()}}}},
                              Json{{"touch", started.string()}}, Json{{"hang", true}}});
  table["responses"] = Json::array({Json{{"contains", "/compact"}, {"actions", hanging}}});
  rig.set_script(table);

  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "one"}}));
  // The second message may go out once the compaction is known to hang. Sent earlier, it could
  // arrive before there was anything to cancel.
  ASSERT_TRUE(wait_file(started));
  ASSERT_TRUE(wait_file(grandchild));
  const int compact_pid = rig.pid_of_prompt("/compact");
  const int grandchild_pid = std::stoi(read_file(grandchild));
  ASSERT_GT(compact_pid, 0);

  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "two"}, {"continueSession", true}}));
  // The watcher also gets the end of the first turn. The id of the second one is what lets the
  // condition below pass over that earlier "turn/completed".
  const std::string second = reply.at("turn").at("id");
  // The compaction's tree ends, then the new turn runs to its end.
  EXPECT_TRUE(velto::testing::wait_proc_gone(compact_pid, 30s));
  EXPECT_TRUE(velto::testing::wait_proc_gone(grandchild_pid, 30s));
  auto messages = collect_until(*watcher, [&](const Json& m) {
    if (m.value("method", "") == "turn/error") return true;
    return m.value("method", "") == "turn/completed" && m["params"].value("turnId", "") == second;
  });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/completed") << Json(messages).dump();
  // A compaction cancelled by a new message ends silently, as neither done nor failed.
  EXPECT_EQ(cp_find(messages, "thread/compacted"), nullptr);
  EXPECT_EQ(cp_find(messages, "thread/compactionFailed"), nullptr);
  // The second turn's child started only after the compaction's had ended.
  const int second_pid = rig.pid_of_prompt("two");
  ASSERT_GT(second_pid, 0);
  // The stdin records stand in the order they were written, so their positions show which child
  // got its prompt first. Both process ids were taken from these same records, so both indexes get
  // set in the loop.
  auto stdin_lines = rig.records("stdin");
  size_t compact_at = 0, second_at = 0;
  for (size_t i = 0; i < stdin_lines.size(); ++i) {
    if (stdin_lines[i].at("pid") == compact_pid) compact_at = i;
    if (stdin_lines[i].at("pid") == second_pid) second_at = i;
  }
  EXPECT_LT(compact_at, second_at);
}

// Three ways the recovery can go, run one after the other against one daemon. Each case has its
// own session id and its own "cured" file, because the record and the marker files of the earlier
// cases are still there.
TEST(ClaudeCompactE2e, PromptTooLongCompactsOnceAndRetries) {
  CompactRig rig;
  struct Case {
    const char* name;
    bool compact_ok;
    bool retry_ok;
    std::string error;  // empty: the turn completes
  };
  const std::vector<Case> cases = {
      {"recovered", true, true, ""},
      {"compaction fails", false, false, "Prompt is too long and automatic /compact failed: compact broke"},
      {"retry fails", true, false, "Prompt is too long. Retried once after /compact but still failed: Prompt is too long"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter goes up here and the next line uses the new value, so the first case gets an id
    // ending in 1 and the file "cured-1". One digit completes the last group of the id to twelve
    // characters, which leaves room for nine cases.
    const std::string sid = "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(++n);
    const fs::path cured = rig.dir.path() / ("cured-" + std::to_string(n));
    Json big_ok = cp_turn("recovered");
    Json too_long = Json::parse(R"([{"stderr": "Prompt is too long"}, {"exit": 1}])");
    Json compact = c.compact_ok ? cp_turn("compacted") : Json::parse(R"([{"stderr": "compact broke"}, {"exit": 1}])");
    // The marker decides how the retry goes. When the /compact touches it, the next "big" gets the
    // good answer; when it does not, the same message fails again as too long.
    if (c.retry_ok) compact.insert(compact.begin(), Json{{"touch", cured.string()}});
    Json table = Json::object();
    // The rule that needs the marker stands first, since the second one fits "big" whether or not
    // the file exists.
    table["responses"] = Json::array({Json{{"contains", "big"}, {"if_exists", cured.string()}, {"actions", big_ok}},
                                      Json{{"contains", "big"}, {"actions", too_long}},
                                      Json{{"contains", "/compact"}, {"actions", compact}}});
    rig.set_script(table);
    auto watcher = rig.daemon->connect_control();
    auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "big"}, {"sessionId", sid}}));
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    auto methods = methods_of(messages);
    ASSERT_LT(cp_index(messages, "thread/compacting"), messages.size()) << Json(methods).dump();
    if (c.error.empty()) {
      EXPECT_EQ(methods.back(), "turn/completed");
      EXPECT_EQ(cp_find(messages, "turn/error"), nullptr);
      const Json* text = cp_find(messages, "item/completed");
      ASSERT_NE(text, nullptr);
      EXPECT_EQ((*text)["params"]["item"]["text"], "recovered");
    } else {
      EXPECT_EQ(methods.back(), "turn/error");
      EXPECT_EQ(messages.back()["params"]["error"], c.error);
      const Json* failed = cp_find(messages, "thread/compactionFailed");
      // In the "retry fails" case the /compact itself worked, so just the turn reports an error.
      // Only a /compact that broke is also announced as a failed compaction, with the same text as
      // the turn's error.
      if (!c.compact_ok) {
        ASSERT_NE(failed, nullptr) << Json(methods).dump();
        EXPECT_EQ((*failed)["params"]["reason"], c.error);
        EXPECT_LT(cp_index(messages, "thread/compacting"), cp_index(messages, "thread/compactionFailed"));
      } else {
        EXPECT_EQ(failed, nullptr);
      }
    }
    // This is a mark for internal use and must not show in the last message a client gets.
    EXPECT_EQ(messages.back().dump().find("__claude_retryable"), std::string::npos);
    // The /compact and the retry resume the session; the retry sends the same text.
    auto compacts = rig.argv_of_prompt("/compact");
    ASSERT_FALSE(compacts.empty());
    // The record still holds the /compact runs of the earlier cases; the last one belongs to this
    // case.
    EXPECT_EQ(cp_tail(compacts.back(), 2), (std::vector<std::string>{"--resume", sid}));
    auto bigs = rig.argv_of_prompt("big");
    size_t runs = 0;
    // Runs are counted by session id because the record grows over the cases: by the end of the
    // third it holds 2 + 1 + 2 = 5 runs of "big". A case has two of its own, the first try and the
    // retry, or one if the /compact failed.
    for (const auto& argv : bigs)
      if (std::find(argv.begin(), argv.end(), sid) != argv.end()) ++runs;
    EXPECT_EQ(runs, c.compact_ok ? 2u : 1u);
    if (c.compact_ok) {
      EXPECT_EQ(cp_tail(bigs.back(), 2), (std::vector<std::string>{"--resume", sid}));
    }
  }
}

TEST(ClaudeCompactE2e, ThreadCompactForAClaudeThread) {
  CompactRig rig;
  Json table = Json::object();
  table["responses"] = Json::array({Json{{"contains", "/compact"}, {"actions", cp_turn("Compacted.")}}});
  // The session id is part of the command line, so this rule makes the run for S-bad fail while
  // other threads get the normal answer.
  table["argv_rules"] = Json::array(
      {Json{{"has", "S-bad"}, {"actions", Json::parse(R"([{"stderr": "nope"}, {"exit": 1}])")}}});
  rig.set_script(table);
  auto watcher = rig.daemon->connect_control();

  // Refused before anything runs: no notification.
  for (const std::string id : {"claude:   ", "  claude:S-1", "claude:-rf", "claude:a/../b"})
    EXPECT_EQ(rig.client->call_error("thread_compact", {{"workspaceId", "w1"}, {"threadId", id}}),
              "Claude thread id is invalid: " + id);
  EXPECT_EQ(rig.client->call_error("thread_compact", {{"workspaceId", "nowhere"}, {"threadId", "claude:S-1"}}),
            "Workspace not found");
  // Without a thread id the call has to fail, but the wording of the error is left open.
  EXPECT_FALSE(rig.client->call_error("thread_compact", {{"workspaceId", "w1"}}).empty());

  // The blanks around S-1 are dropped for the command line, where "--resume S-1" is expected
  // below, while the reply and the notifications repeat the thread id exactly as the caller gave
  // it.
  auto done = rig.client->call_result("thread_compact", {{"workspaceId", "w1"}, {"threadId", "claude: S-1 "}}, 120s);
  const std::string turn_id = done.at("turnId");
  EXPECT_EQ(turn_id.rfind("claude-compact-", 0), 0u);
  EXPECT_EQ(done, (Json{{"engine", "claude"}, {"status", "completed"}, {"text", "Compacted."},
                        {"threadId", "claude: S-1 "}, {"turnId", turn_id}}));
  auto messages = collect_until(*watcher, cp_method_is({"thread/compacted", "thread/compactionFailed"}));
  // The watcher was connected before the refused calls above, so a count of exactly two also
  // proves that those calls announced nothing.
  ASSERT_EQ(messages.size(), 2u) << Json(messages).dump();
  EXPECT_EQ(messages[0], (Json{{"method", "thread/compacting"},
                               {"params", {{"auto", false}, {"manual", true}, {"threadId", "claude: S-1 "},
                                           {"thread_id", "claude: S-1 "}}}}));
  EXPECT_EQ(messages[1], (Json{{"method", "thread/compacted"},
                               {"params", {{"auto", false}, {"manual", true}, {"threadId", "claude: S-1 "},
                                           {"thread_id", "claude: S-1 "}, {"turnId", turn_id}, {"turn_id", turn_id}}}}));
  auto compacts = rig.argv_of_prompt("/compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(cp_tail(compacts[0], 2), (std::vector<std::string>{"--resume", "S-1"}));

  // What the child wrote to its error output becomes the error of the call, and the same word
  // comes back as the reason in the notification. The failed notification carries no turn id,
  // unlike the successful one.
  EXPECT_EQ(rig.client->call_error("thread_compact", {{"workspaceId", "w1"}, {"threadId", "claude:S-bad"}}, 120s),
            "nope");
  messages = collect_until(*watcher, cp_method_is({"thread/compacted", "thread/compactionFailed"}));
  ASSERT_EQ(messages.size(), 2u) << Json(messages).dump();
  EXPECT_EQ(messages[0].value("method", ""), "thread/compacting");
  EXPECT_EQ(messages[1], (Json{{"method", "thread/compactionFailed"},
                               {"params", {{"auto", false}, {"manual", true}, {"reason", "nope"},
                                           {"threadId", "claude:S-bad"}, {"thread_id", "claude:S-bad"}}}}));
}

TEST(ClaudeCompactE2e, ThreadCompactTakesItsPlaceInTheSessionsLine) {
  CompactRig rig;
  const fs::path release = rig.dir.path() / "release";
  const fs::path turn_done = rig.dir.path() / "turn-done";
  const fs::path early = rig.dir.path() / "compact-ran-during-the-turn";
  // The turn holds until released and then marks its end; a /compact that
  // starts before that end leaves a mark of its own.
  Json turn = Json::array({cp_init(), Json{{"hold", release.string()}}, Json{{"touch", turn_done.string()}},
                           cp_say("slow"), cp_result("slow")});
  Json compact = cp_turn("Compacted.");
  // The copy is taken before the extra step goes in, so the normal /compact leaves no mark. Which
  // of the two runs depends on whether the turn has already touched its own end marker.
  Json early_compact = compact;
  early_compact.insert(early_compact.begin(), Json{{"touch", early.string()}});
  Json table = Json::object();
  table["responses"] = Json::array({Json{{"contains", "/compact"}, {"unless_exists", turn_done.string()},
                                         {"actions", early_compact}},
                                    Json{{"contains", "/compact"}, {"actions", compact}},
                                    Json{{"contains", "slow"}, {"actions", turn}}});
  rig.set_script(table);
  auto watcher = rig.daemon->connect_control();
  Json sent = rig.client->call_result("engine_send_message", rig.params({{"text", "slow"}, {"sessionId", "S-line"}}));
  // The session has to be busy before the compaction is asked for, otherwise there would be no
  // line to wait in.
  ASSERT_TRUE(wait_until([&] { return rig.pid_of_prompt("slow") > 0; }));

  // Written by the thread and read after join, so it needs no lock.
  std::optional<Json> compacted;
  // The call blocks until the compaction is over, and that cannot happen before the main thread
  // releases the turn. Hence the separate thread, with a connection of its own.
  std::thread compacting([&] {
    auto other = rig.daemon->connect_control();
    compacted = other->call_result("thread_compact", {{"workspaceId", "w1"}, {"threadId", "claude:S-line"}}, 120s);
  });
  // The compaction has joined the line (or, wrongly, started at once).
  EXPECT_TRUE(wait_until([&] {
    return rig.daemon->stderr_text().find("/compact of session S-line takes its place") != std::string::npos ||
           !rig.argv_of_prompt("/compact").empty();
  }));
  // This has to come before join. The compaction waits for the turn and the turn waits for this
  // file, so joining first would leave both waiting.
  write_file(release, "1");
  compacting.join();
  ASSERT_TRUE(compacted.has_value());
  EXPECT_EQ(compacted->value("status", ""), "completed");
  EXPECT_FALSE(fs::exists(early));
  auto messages = collect_until(*watcher, cp_method_is({"thread/compacted", "thread/compactionFailed"}));
  // The turn ended before the compaction began.
  EXPECT_LT(cp_index(messages, "turn/completed"), cp_index(messages, "thread/compacting")) << Json(messages).dump();
  ASSERT_EQ(rig.argv_of_prompt("/compact").size(), 1u);
}

TEST(ClaudeCompactE2e, ThreadCompactLimitEndsTheClaudeChild) {
  // The limit must leave the fake time to start and record itself even on a
  // loaded machine: the test looks for that record after the limit.
  CompactRig rig(std::map<std::string, std::string>{{"VELTO_CLAUDE_COMPACT_TIMEOUT_MS", "6000"}});
  const fs::path grandchild = rig.dir.path() / "grandchild.pid";
  Json table = Json::object();
  // These steps answer whatever message arrives, so the /compact needs no rule of its own. The
  // child never finishes by itself, and only the limit can end it.
  table["on_message"] = Json::array(
      {cp_init(), Json{{"grandchild", {{"pid_file", grandchild.string()}}}}, Json{{"hang", true}}});
  rig.set_script(table);
  auto watcher = rig.daemon->connect_control();
  // The limit is set as 6000 ms and told to the user in seconds.
  EXPECT_EQ(rig.client->call_error("thread_compact", {{"workspaceId", "w1"}, {"threadId", "claude:S-9"}}, 120s),
            "Claude /compact timed out after 6 seconds");
  const int child = rig.pid_of_prompt("/compact");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(velto::testing::wait_proc_gone(child, 30s));
  ASSERT_TRUE(wait_file(grandchild));
  EXPECT_TRUE(velto::testing::wait_proc_gone(std::stoi(read_file(grandchild)), 30s));
  // next_notification returns the outer envelope, with the thread's message inside params, whereas
  // the helpers above are used on messages already taken out of it.
  auto first = watcher->next_notification(30s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["params"]["message"]["method"], "thread/compacting");
  // Nothing follows it: neither "thread/compacted" nor "thread/compactionFailed".
  EXPECT_FALSE(watcher->next_notification(300ms).has_value());
}

// A workspace connected to the fake Codex app-server.
struct CodexCompactRig {
  TempDir dir{"velto-codex-compact"};
  // The test fills in the replies before it calls start, which writes the table to disk and
  // launches the daemon. This is why the work is in start and not in a constructor.
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws_id;

  void start() {
    table["log"] = (dir.path() / "received.jsonl").string();
    write_file(dir.path() / "table.json", table.dump());
    DaemonConfig cfg;
    // This npm comes first on PATH and names a prefix folder that does not exist, so an npm
    // installation on the test machine has no say in which codex is found.
    dir.write("bin/npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
    cfg.path_prefix = {dir.path() / "bin", velto::e2e::fakes_dir()};
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "table.json").string();
    // One scripted reply is silence. Three seconds keep that case short while the calls around it
    // allow 60 s.
    cfg.env["VELTO_CODEX_COMPACT_REQUEST_TIMEOUT_MS"] = "3000";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    fs::create_directories(dir.path() / "ws");
    // canonical needs a folder that exists, so the folder is made just before. It also resolves
    // links, giving the daemon the real path.
    Json info = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s);
    ws_id = info["id"].get<std::string>();
  }

  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    std::ifstream in(dir.path() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse is skipped without an exception. Messages without an id are
      // notifications, so what is counted here is requests.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method && j.contains("id")) out.push_back(j);
    }
    return out;
  }

  ~CodexCompactRig() {
    if ((::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
    // Stopping comes after the error output has been printed and before the temporary folder is
    // removed with the other members.
    if (daemon) daemon->stop();
  }
};

TEST(ClaudeCompactE2e, ThreadCompactForACodexThreadFallsBackThroughThreeMethods) {
  CodexCompactRig rig;
  // Each method uses up its replies in order, one per request. t-1 fails on the first method and
  // succeeds on the second. g-1 succeeds at once. Claude:t-3 gets e1, then e2, then silence. t-4
  // gets two results that carry an error inside, which count as failures, and succeeds on the
  // third method.
  rig.table["replies"] = {
      {"thread/compact/start", Json::array({
                                   Json{{"error", {{"code", -32601}, {"message", "unknown method"}}}},
                                   Json{{"error", {{"code", 5}}}},  // no message text: counts as success
                                   Json{{"error", {{"code", 1}, {"message", "e1"}}}},
                                   Json{{"result", {{"error", "inner"}}}},
                               })},
      {"thread/compactStart", Json::array({
                                  Json{{"result", Json::object()}},
                                  Json{{"error", "e2"}},
                                  Json{{"result", {{"error", {{"message", "inner2"}}}}}},
                              })},
      {"thread/compact", Json::array({
                             Json{{"no_reply", true}},
                             Json{{"result", Json::object()}},
                         })},
  };
  rig.start();
  auto& c = *rig.client;
  const std::string ws = rig.ws_id;
  auto watcher = rig.daemon->connect_control();

  EXPECT_EQ(c.call_result("thread_compact", {{"workspaceId", ws}, {"threadId", " t-1 "}}),
            (Json{{"method", "thread/compactStart"}, {"ok", true}}));
  EXPECT_EQ(rig.received("thread/compact/start").at(0)["params"], (Json{{"threadId", "t-1"}}));
  EXPECT_EQ(rig.received("thread/compactStart").at(0)["params"], (Json{{"threadId", "t-1"}}));
  // The methods are tried one at a time and the first success ends the search, so the third was
  // not asked.
  EXPECT_TRUE(rig.received("thread/compact").empty());

  // Gemini threads and a capitalised "Claude:" take this path too.
  EXPECT_EQ(c.call_result("thread_compact", {{"workspaceId", ws}, {"threadId", "gemini:g-1"}}),
            (Json{{"method", "thread/compact/start"}, {"ok", true}}));
  EXPECT_EQ(c.call_error("thread_compact", {{"workspaceId", ws}, {"threadId", "Claude:t-3"}}, 60s),
            "all compaction methods failed for thread Claude:t-3: thread/compact/start: e1 | thread/compactStart: e2 | "
            "thread/compact: request timed out");
  EXPECT_EQ(c.call_result("thread_compact", {{"workspaceId", ws}, {"threadId", "t-4"}}, 60s),
            (Json{{"method", "thread/compact"}, {"ok", true}}));
  EXPECT_EQ(rig.received("thread/compact").size(), 2u);

  EXPECT_EQ(c.call_error("thread_compact", {{"workspaceId", ws}, {"threadId", "   "}}), "thread_id is required");
  EXPECT_EQ(c.call_error("thread_compact", {{"workspaceId", "nowhere"}, {"threadId", "t-1"}}),
            "workspace not connected");
  // The command itself sends no notification on this path.
  for (;;) {
    // Reads until nothing has come for 200 ms. The search is for the beginning "thread/compact",
    // which also covers thread/compacting, thread/compacted and thread/compactionFailed.
    auto n = watcher->next_notification(200ms);
    if (!n) break;
    if (n->value("method", "") == "app-server-event") {
      EXPECT_EQ((*n)["params"]["message"].value("method", "").find("thread/compact"), std::string::npos) << n->dump();
    }
  }
}

}  // namespace
