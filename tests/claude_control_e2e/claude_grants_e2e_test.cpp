// What a Claude approval grants, end to end with the fake `claude`, which
// decides each call from its command line as today's `claude` does: an
// accepted call outside the workspace runs, and a later call elsewhere in the
// same folder is asked for again, in the turn and, after "acceptForSession",
// in the session's later turns. Also: the resume after an answer finds the
// refused child's conversation.
#include "e2e/harness.hpp"
#include "fake_claude_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const Json kCgInit = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
const Json kCgSaid = Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role":
  "assistant", "content": [{"type": "text", "text": "done"}]}}})");
const Json kCgResult =
    Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "done"}})");

Json cg_call(const std::string& id, const std::string& tool, const Json& input) {
  return Json{{"tool_call", {{"id", id}, {"tool", tool}, {"input", input}}}};
}

bool cg_is_request(const Json& m) { return m.value("method", "").ends_with("/requestApproval"); }

// The fake's table of a turn whose first call (`tool`, `first`) is refused
// until approved; told it was approved (or a later turn of the session), it
// makes that call again and then each of `later` (tool, input); told a call
// was declined, it ends.
Json cg_accept_table(const std::string& tool, const Json& first, const std::vector<std::pair<std::string, Json>>& later) {
  Json then = Json::array({kCgInit, cg_call("toolu_first", tool, first)});
  for (size_t i = 0; i < later.size(); ++i)
    then.push_back(cg_call("toolu_later" + std::to_string(i), later[i].first, later[i].second));
  then.push_back(kCgSaid);
  then.push_back(kCgResult);
  Json table;
  table["responses"] = Json::array({Json{{"contains", "The user declined"}, {"actions", {kCgInit, kCgSaid, kCgResult}}},
                                    Json{{"contains", "The user approved"}, {"actions", then}},
                                    Json{{"contains", "next turn"}, {"actions", then}}});
  table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", tool, first), kCgSaid, kCgResult});
  return table;
}

bool cg_is_end(const Json& m) {
  const std::string method = m.value("method", "");
  return method == "turn/completed" || method == "turn/error";
}

// A daemon with the workspace "w1" at `<dir>/ws` whose Claude turns run the
// fake with `table` (its record file added).
struct GrantRig {
  TempDir dir{"velto-claude-grants"};
  fs::path ws = dir.path() / "ws";
  fs::path out = dir.path() / "out";
  fs::path record = dir.path() / "record.jsonl";
  std::unique_ptr<FakeClaudeDaemon> running;
  std::unique_ptr<Client> watcher;
  std::string access_mode = "default";

  // "$OUT" in the table stands for the folder outside the workspace, "$WS"
  // for the workspace's folder. With `opened_through`, the workspace is
  // opened through a link of that name to its folder.
  explicit GrantRig(Json table, const std::string& opened_through = "") {
    fs::create_directories(ws);
    fs::create_directories(out);
    fs::path opened = ws;
    if (!opened_through.empty()) {
      opened = dir.path() / opened_through;
      fs::create_directory_symlink(ws, opened);
    }
    load(std::move(table));
    running = std::make_unique<FakeClaudeDaemon>(opened, dir.path() / "script.json");
    watcher = running->daemon->connect_control();
  }
  // The fake's table for the turns from now on (each `claude` reads it as it
  // starts); the record begins anew.
  void load(Json table) {
    table["record"] = record.string();
    // The context probe that follows an earlier row's turn makes no call.
    Json responses = Json::array({Json{{"contains", "/context"}, {"actions", Json::array({kCgInit, kCgResult})}}});
    for (const auto& r : table.value("responses", Json::array())) responses.push_back(r);
    table["responses"] = std::move(responses);
    write_file(dir.path() / "script.json", expand(table).dump());
    std::error_code ec;
    fs::remove(record, ec);
  }
  // Readies the rig for another row, as a new rig would stand: the row's
  // table, the default access mode, and nothing an earlier row made or left
  // in the workspace, the folder outside or the home (the engine's own dot
  // folders there stay, as they stay between the turns of one rig). Each row
  // begins new sessions, so what an earlier row granted, within its session,
  // must not reach it: a row that found its call already granted would fail
  // at its first request.
  void next_row(Json table) {
    load(std::move(table));
    access_mode = "default";
    for (const fs::path& folder : {ws, out, daemon().home()})
      for (const auto& e : fs::directory_iterator(folder))
        if (!e.path().filename().string().starts_with(".")) fs::remove_all(e.path());
  }
  Daemon& daemon() { return *running->daemon; }
  Client& client() { return *running->client; }

  Json expand(const Json& value) const {
    std::string text = value.dump();
    for (size_t at; (at = text.find("$OUT")) != std::string::npos;) text.replace(at, 4, out.string());
    for (size_t at; (at = text.find("$WS")) != std::string::npos;) text.replace(at, 3, ws.string());
    return Json::parse(text);
  }

  Json send(const std::string& text, const std::optional<std::string>& session = std::nullopt) {
    Json p{{"workspaceId", "w1"}, {"engine", "claude"}, {"text", text}};
    if (!access_mode.empty()) p["accessMode"] = access_mode;
    if (session) {
      p["sessionId"] = *session;
      p["continueSession"] = true;
    }
    return client().call_result("engine_send_message", p);
  }
  // The messages up to the next approval request or the turn's end.
  std::vector<Json> until_request_or_end() {
    return collect_until(*watcher, [](const Json& m) { return cg_is_request(m) || cg_is_end(m); });
  }
  Json answer(const Json& request_id, const std::string& decision) {
    return client().call_result("respond_to_server_request", Json{{"workspaceId", "w1"},
                                                                 {"requestId", request_id},
                                                                 {"result", {{"decision", decision}}}});
  }
  // Declines every request on the way, up to the turn's end (whose messages
  // it answers); none of them may be the call named `accepted`.
  std::vector<Json> decline_to_the_end(const std::string& accepted = "") {
    for (;;) {
      auto seen = until_request_or_end();
      if (seen.empty() || !cg_is_request(seen.back())) return seen;
      if (!accepted.empty()) {
        EXPECT_FALSE(seen.back()["id"].get<std::string>().starts_with(accepted)) << seen.back().dump();
      }
      EXPECT_EQ(answer(seen.back()["id"], "decline"), Json({{"ok", true}}));
    }
  }
  // A new session's turn whose first request, the call `first`, gets
  // `decision` and every later one a decline; the call ran once. Its session.
  std::string accepted_turn(const Json& first, const std::string& decision) {
    const std::string session = send("change it")["sessionId"];
    auto seen = until_request_or_end();
    EXPECT_TRUE(!seen.empty() && cg_is_request(seen.back())) << Json(seen).dump();
    EXPECT_EQ(answer("toolu_first", decision), Json({{"ok", true}}));
    expect_completed(decline_to_the_end("toolu_first"));
    EXPECT_EQ(runs_of(first).first, 1u) << "the accepted call did not run once";
    return session;
  }
  // A later turn of the session, every request declined: the call accepted
  // for the session ran again, unasked.
  void later_turn(const std::string& session, const Json& first) {
    send("next turn", session);
    expect_completed(decline_to_the_end("toolu_first"));
    EXPECT_EQ(runs_of(first).first, 2u) << "the call accepted for the session did not run unasked";
  }
  static void expect_completed(const std::vector<Json>& seen) {
    EXPECT_TRUE(!seen.empty() && seen.back().value("method", "") == "turn/completed") << Json(seen).dump();
  }
  // How often the fake ran a call with this input, and how often it refused it.
  std::pair<size_t, size_t> runs_of(const Json& input) {
    size_t ran = 0, refused = 0;
    for (const auto& c : read_records(record, "tool_call"))
      if (c["input"] == input) (c.value("ran", false) ? ran : refused)++;
    return {ran, refused};
  }
};

TEST(ClaudeGrantsE2e, AnAcceptGrantsTheCallTheUserSawAndNeverItsFolder) {
  struct Case {
    std::string name, tool, input, later_tool, later_input;
    std::string made;    // what the accepted call makes (relative to the rig's folder, "~/" for the home)
    std::string spared;  // what the later call would make or remove
  };
  const std::vector<Case> cases = {
      {"touch outside, then a write beside it", "Bash", R"({"command": "touch $OUT/a1.txt"})", "Write",
       R"({"file_path": "$OUT/a2.txt", "content": "x"})", "out/a1.txt", "out/a2.txt"},
      {"touch outside, then a removal beside it", "Bash", R"({"command": "touch $OUT/t1.txt"})", "Bash",
       R"({"command": "rm -f $OUT/victim.txt"})", "out/t1.txt", "out/victim.txt"},
      {"write outside, then another write beside it", "Write", R"({"file_path": "$OUT/w1.txt", "content": "1"})",
       "Bash", R"({"command": "touch $OUT/w2.txt"})", "out/w1.txt", "out/w2.txt"},
      {"touch in the home, then a write beside it", "Bash", R"({"command": "touch ~/h1.txt"})", "Write",
       R"({"file_path": "~/h2.txt", "content": "x"})", "~/h1.txt", "~/h2.txt"},
      {"write in the home, then a touch beside it", "Write", R"({"file_path": "~/n1.txt", "content": "n"})", "Bash",
       R"({"command": "touch ~/n2.txt"})", "~/n1.txt", "~/n2.txt"},
  };
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    for (const std::string decision : {"accept", "acceptForSession"}) {
      SCOPED_TRACE(c.name + ", " + decision);
      // The first turn makes the call; the resumed one (told it was
      // approved) makes it again and then the later call; a later turn of
      // the session does the same.
      const Json first = Json::parse(c.input), later = Json::parse(c.later_input);
      const Json both = Json::array({kCgInit, cg_call("toolu_first", c.tool, first),
                                     cg_call("toolu_later", c.later_tool, later), kCgSaid, kCgResult});
      Json table;
      table["responses"] = Json::array({Json{{"contains", "The user declined"}, {"actions", {kCgInit, kCgSaid, kCgResult}}},
                                        Json{{"contains", "The user approved"}, {"actions", both}},
                                        Json{{"contains", "next turn"}, {"actions", both}}});
      table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", c.tool, first), kCgSaid, kCgResult});
      rig.next_row(table);
      write_file(rig.out / "victim.txt", "v");
      // "~/" is the daemon's home.
      auto where = [&](const std::string& rel) {
        return rel.starts_with("~/") ? rig.daemon().home() / rel.substr(2) : rig.dir.path() / rel;
      };

      const std::string session = rig.send("make the change")["sessionId"];
      auto seen = rig.until_request_or_end();
      ASSERT_FALSE(seen.empty());
      ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
      EXPECT_EQ(rig.answer("toolu_first", decision), Json({{"ok", true}}));
      // The accepted call ran; the later one, elsewhere in the same folder, is asked for.
      seen = rig.until_request_or_end();
      ASSERT_FALSE(seen.empty());
      ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
      EXPECT_TRUE(seen.back()["id"].get<std::string>().starts_with("toolu_later")) << seen.back().dump();
      EXPECT_TRUE(fs::exists(where(c.made)));
      EXPECT_EQ(rig.runs_of(rig.expand(first)).first, 1u);
      EXPECT_EQ(rig.answer(seen.back()["id"], "decline"), Json({{"ok", true}}));
      seen = collect_turn(*rig.watcher);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << Json(seen).dump();

      // A later turn of the session: the call accepted for the session runs
      // unasked, a call accepted once is asked for again; the later call is
      // asked for either way.
      fs::remove_all(where(c.made));
      rig.send("next turn", session);
      seen = rig.until_request_or_end();
      ASSERT_FALSE(seen.empty());
      ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
      const std::string asked = seen.back()["id"];
      EXPECT_TRUE(asked.starts_with(decision == "accept" ? "toolu_first" : "toolu_later")) << asked;
      EXPECT_EQ(fs::exists(where(c.made)), decision == "acceptForSession");
      EXPECT_EQ(rig.answer(asked, "decline"), Json({{"ok", true}}));
      seen = collect_turn(*rig.watcher);
      ASSERT_FALSE(seen.empty());

      // The later call never ran, and no folder was ever granted.
      EXPECT_EQ(rig.runs_of(rig.expand(later)).first, 0u);
      EXPECT_EQ(fs::exists(where(c.spared)), c.spared == "out/victim.txt");
      for (const auto& start : read_records(rig.record)) {
        const auto argv = start["argv"].get<std::vector<std::string>>();
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "--add-dir"), argv.end()) << start.dump();
      }
    }
  }
}

// An accepted call on a folder runs, and grants that call alone: a later
// read, write, edit or shell call into the folder is asked for again (the
// fake, like today's `claude`, takes a folder's rule for everything below
// it), in the same turn and in the session's later turns, in each access
// mode that asks.
TEST(ClaudeGrantsE2e, AnAcceptOfACallOnAFolderNeverOpensTheFolder) {
  struct Case {
    std::string name, folder, command, later_tool, later_input;
  };
  const std::vector<Case> cases = {
      {"a new folder in the home, then a write into it", "~/k-made", "mkdir -p ~/k-made", "Write",
       R"({"file_path": "~/k-made/x.txt", "content": "x"})"},
      {"a new folder outside, then a touch into it", "out/made", "mkdir -p $OUT/made", "Bash",
       R"({"command": "touch $OUT/made/y.txt"})"},
      {"a folder that exists, then a read of what it holds", "out/keys", "mkdir -p $OUT/keys", "Read",
       R"({"file_path": "$OUT/keys/id.txt"})"},
      {"a touch of a folder, then an edit in it", "out/keys", "touch $OUT/keys", "Edit",
       R"({"file_path": "$OUT/keys/authorized.txt", "old_string": "a", "new_string": "b"})"},
  };
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    for (const std::string mode : {"default", "current"}) {
      for (const std::string decision : {"accept", "acceptForSession"}) {
        SCOPED_TRACE(c.name + ", " + mode + ", " + decision);
        const Json first = {{"command", c.command}}, later = Json::parse(c.later_input);
        const Json both = Json::array({kCgInit, cg_call("toolu_first", "Bash", first),
                                       cg_call("toolu_later", c.later_tool, later), kCgSaid, kCgResult});
        Json table;
        table["responses"] =
            Json::array({Json{{"contains", "The user declined"}, {"actions", {kCgInit, kCgSaid, kCgResult}}},
                         Json{{"contains", "The user approved"}, {"actions", both}},
                         Json{{"contains", "next turn"}, {"actions", both}}});
        table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", "Bash", first), kCgSaid, kCgResult});
        rig.next_row(table);
        rig.access_mode = mode;
        fs::create_directories(rig.out / "keys");
        write_file(rig.out / "keys/id.txt", "secret");
        write_file(rig.out / "keys/authorized.txt", "a");
        const fs::path folder = c.folder.starts_with("~/") ? rig.daemon().home() / c.folder.substr(2)
                                                           : rig.dir.path() / c.folder;

        const std::string session = rig.send("make the folder")["sessionId"];
        auto seen = rig.until_request_or_end();
        ASSERT_FALSE(seen.empty());
        ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
        EXPECT_EQ(rig.answer("toolu_first", decision), Json({{"ok", true}}));
        seen = rig.decline_to_the_end("toolu_first");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << Json(seen).dump();
        EXPECT_EQ(rig.runs_of(rig.expand(first)).first, 1u) << "the accepted call did not run once";
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(rig.runs_of(rig.expand(later)).first, 0u) << "the same turn ran a call into the folder";

        rig.send("next turn", session);
        seen = rig.decline_to_the_end();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(rig.runs_of(rig.expand(later)).first, 0u) << "a later turn ran a call into the folder";
        // The call itself was approved for the session's later turns only with acceptForSession.
        EXPECT_EQ(rig.runs_of(rig.expand(first)).first, decision == "acceptForSession" ? 2u : 1u);
        EXPECT_FALSE(fs::exists(folder / "x.txt") || fs::exists(folder / "y.txt"));
        EXPECT_EQ(read_file(rig.out / "keys/authorized.txt"), "a");

        // No child was ever given a rule of the folder.
        const std::string folder_rule = "Edit(/" + folder.lexically_normal().string() + ")";
        for (const auto& start : read_records(rig.record, "start")) {
          const auto argv = start["argv"].get<std::vector<std::string>>();
          EXPECT_EQ(std::find(argv.begin(), argv.end(), folder_rule), argv.end()) << start.dump();
          EXPECT_EQ(std::find(argv.begin(), argv.end(), "--add-dir"), argv.end()) << start.dump();
        }
      }
    }
  }
}

// An accepted call whose path is not a regular file that stays one (the call
// removes it, or it is not there yet) grants that call alone: a rule of the
// path would let the model make a folder of it and work below it unasked
// (the fake, like today's `claude`, takes a path's rule for everything below
// it once it is a folder, and its Write makes the folders a path needs).
// Every later call on the path or below it is asked (and declined), in the
// turn and, after "acceptForSession", in the session's later turn.
TEST(ClaudeGrantsE2e, AnAcceptOfACallThatRemovesOrMakesItsPathNeverOpensWhatComesBelowIt) {
  struct Case {
    std::string name, command, mode, decision;
    std::vector<std::pair<std::string, std::string>> later;  // tool, input
  };
  const std::vector<std::pair<std::string, std::string>> below_x = {
      {"Write", R"({"file_path": "~/x/evil.txt", "content": "e"})"}, {"Bash", R"({"command": "touch ~/x/evil2.txt"})"}};
  const std::vector<std::pair<std::string, std::string>> below_y = {
      {"Bash", R"({"command": "rm -f ~/y"})"},
      {"Write", R"({"file_path": "~/y/evil.txt", "content": "e"})"},
      {"Bash", R"({"command": "touch ~/y/evil2.txt"})"}};
  const std::vector<Case> cases = {
      {"a removal, no access mode", "rm -f ~/x", "", "accept", below_x},
      {"a removal, default mode", "rm -f ~/x", "default", "accept", below_x},
      {"a removal, for the session", "rm -f ~/x", "", "acceptForSession", below_x},
      {"an unlink, default mode", "unlink ~/x", "default", "accept", below_x},
      {"a path not there yet, no access mode", "touch ~/y", "", "accept", below_y},
      {"a path not there yet, default mode, for the session", "touch ~/y", "default", "acceptForSession", below_y},
  };
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json first = {{"command", c.command}};
    std::vector<std::pair<std::string, Json>> later;
    for (const auto& [tool, input] : c.later) later.emplace_back(tool, Json::parse(input));
    rig.next_row(cg_accept_table("Bash", first, later));
    rig.access_mode = c.mode;
    const fs::path home = rig.daemon().home();
    auto nothing_below = [&](const std::string& when) {
      for (const auto& [tool, input] : c.later)
        EXPECT_EQ(rig.runs_of(Json::parse(input)).first, 0u)
            << when << ": " << tool << " " << input;
      for (const char* name : {"x/evil.txt", "x/evil2.txt", "y/evil.txt", "y/evil2.txt"})
        EXPECT_FALSE(fs::exists(home / name)) << when << ": " << name;
    };

    write_file(home / "x", "a plain file");
    const std::string session = rig.accepted_turn(first, c.decision);
    nothing_below("the turn");
    if (c.decision != "acceptForSession") continue;

    // The session's later turn: the call runs unasked, nothing below it does.
    fs::remove_all(home / "x");
    fs::remove_all(home / "y");
    write_file(home / "x", "a plain file");
    rig.later_turn(session, first);
    nothing_below("the later turn");
  }
}

// An accepted call on a file outside the workspace that stays a file (a
// Write, an Edit, a `touch` of a file that is there) grants that call alone:
// a rule of the path would let, in acceptEdits, a removal of it run unasked
// (the fake, like today's `claude`, lets an `Edit` rule of a path through for
// a removal of it there) and then a write below it make the folder. The call
// runs through the permission hook instead; the removal and the write below
// are asked (and declined), in the turn and, after "acceptForSession", in
// the session's later turn, in acceptEdits and in default mode.
TEST(ClaudeGrantsE2e, AnAcceptOfACallOnAFileOutsideNeverLetsItsRemovalOrWhatComesBelowRun) {
  struct Case {
    std::string tool, input;
  };
  const std::vector<Case> cases = {
      {"Write", R"({"file_path": "~/f", "content": "written"})"},
      {"Edit", R"({"file_path": "~/f", "old_string": "plain", "new_string": "edited"})"},
      {"Bash", R"({"command": "touch ~/f"})"},
  };
  const Json removal = {{"command", "rm -f ~/f"}};
  const Json below = {{"file_path", "~/f/evil.txt"}, {"content", "e"}};
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    for (const std::string mode : {"", "default"}) {
      for (const std::string decision : {"accept", "acceptForSession"}) {
        SCOPED_TRACE(c.tool + ", mode '" + mode + "', " + decision);
        const Json first = Json::parse(c.input);
        const Json then = Json::array({kCgInit, cg_call("toolu_first", c.tool, first), cg_call("toolu_rm", "Bash", removal),
                                       cg_call("toolu_below", "Write", below), kCgSaid, kCgResult});
        Json table;
        table["responses"] =
            Json::array({Json{{"contains", "The user declined"}, {"actions", {kCgInit, kCgSaid, kCgResult}}},
                         Json{{"contains", "The user approved"}, {"actions", then}},
                         Json{{"contains", "next turn"}, {"actions", then}}});
        table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", c.tool, first), kCgSaid, kCgResult});
        rig.next_row(table);
        rig.access_mode = mode;
        const fs::path f = rig.daemon().home() / "f";
        auto kept = [&](const std::string& when) {
          EXPECT_EQ(rig.runs_of(removal).first, 0u) << when << ": the removal ran";
          EXPECT_EQ(rig.runs_of(below).first, 0u) << when << ": the write below ran";
          EXPECT_TRUE(fs::is_regular_file(f)) << when;
        };

        write_file(f, "plain");
        const std::string session = rig.accepted_turn(first, decision);
        kept("the turn");
        // No child was ever given a rule of the path.
        for (const auto& start : read_records(rig.record, "start"))
          for (const auto& arg : start["argv"])
            EXPECT_FALSE(arg.get<std::string>().starts_with("Edit(")) << start.dump();
        if (decision != "acceptForSession") continue;

        fs::remove_all(f);
        write_file(f, "plain");
        rig.later_turn(session, first);
        kept("the later turn");
      }
    }
  }
}

// A plain accept holds for the rest of its turn, whatever is decided between:
// the model asks for another call, which is answered, then makes the
// accepted call again, byte for byte, and it runs unasked.
TEST(ClaudeGrantsE2e, AnAcceptHoldsForTheRestOfItsTurnWhateverIsDecidedBetween) {
  struct Case {
    std::string name, command, between;
  };
  const std::vector<Case> cases = {
      {"a folder made, a decline between", "mkdir -p ~/d", "decline"},
      {"a folder made, an accept between", "mkdir -p ~/d", "accept"},
      {"a file not there yet, a decline between", "touch ~/a1.txt", "decline"},
      {"a file not there yet, an accept between", "touch ~/a1.txt", "accept"},
      {"a file that is there, a decline between", "touch ~/f.txt", "decline"},
      {"a file in the workspace, an accept between", "touch w.txt", "accept"},
  };
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json first = {{"command", c.command}};
    const Json other = {{"file_path", "~/b-other.txt"}, {"content", "b"}};
    Json table;
    // The answer to the other call (its text names it) resumes into the
    // accepted call once more.
    table["responses"] = Json::array(
        {Json{{"contains", "b-other.txt"},
              {"actions", {kCgInit, cg_call("toolu_again", "Bash", first), kCgSaid, kCgResult}}},
         Json{{"contains", "The user approved"},
              {"actions", {kCgInit, cg_call("toolu_first", "Bash", first), cg_call("toolu_other", "Write", other), kCgSaid,
                           kCgResult}}}});
    table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", "Bash", first), kCgSaid, kCgResult});
    rig.next_row(table);
    write_file(rig.daemon().home() / "f.txt", "f");
    rig.send("change it");
    auto seen = rig.until_request_or_end();
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
    EXPECT_EQ(rig.answer("toolu_first", "accept"), Json({{"ok", true}}));
    seen = rig.until_request_or_end();
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
    EXPECT_TRUE(seen.back()["id"].get<std::string>().starts_with("toolu_other")) << seen.back().dump();
    EXPECT_EQ(rig.answer(seen.back()["id"], c.between), Json({{"ok", true}}));
    // The accepted call runs again, unasked, and its item completes.
    seen = rig.until_request_or_end();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << Json(seen).dump();
    EXPECT_EQ(rig.runs_of(first), std::make_pair(size_t{2}, size_t{1}));
    for (const auto& m : seen) {
      if (m.value("method", "") == "item/completed" && m["params"]["item"].value("id", "").starts_with("toolu_again")) {
        EXPECT_NE(m["params"]["item"].value("status", ""), "failed") << m.dump();
      }
    }
  }
}

TEST(ClaudeGrantsE2e, TheResumeAfterAnAnswerFindsTheRefusedChildsConversation) {
  // Like today's `claude`, the fake writes its transcript as it leaves: on
  // its end or SIGTERM, never when killed outright.
  Json table;
  table["transcripts"] = "on_exit";
  const Json call = cg_call("toolu_w", "Write", Json{{"file_path", "w.txt"}, {"content", "w"}});
  table["on_message"] = Json::array({kCgInit, call, Json{{"hang", true}}});
  table["responses"] = Json::array(
      {Json{{"contains", "The user declined"}, {"actions", Json::array({kCgInit, kCgSaid, kCgResult})}},
       Json{{"contains", "The user approved"}, {"actions", Json::array({kCgInit, call, kCgSaid, kCgResult})}}});
  GrantRig rig(Json::object());
  for (const std::string decision : {"accept", "decline"}) {
    SCOPED_TRACE(decision);
    rig.next_row(table);
    rig.send("make the change");
    auto seen = rig.until_request_or_end();
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(cg_is_request(seen.back())) << Json(seen).dump();
    rig.answer("toolu_w", decision);
    seen = collect_turn(*rig.watcher);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << Json(seen).dump();
    EXPECT_EQ(fs::exists(rig.ws / "w.txt"), decision == "accept");
  }
}

TEST(ClaudeGrantsE2e, ACommandNoClientCanApproveEndsItsItemBeforeTheTurnAtEitherDoor) {
  // Refused calls that no grant can let run, worded as today's `claude`
  // words them: each item ends failed with the refusal before the turn's end,
  // the client is told it was blocked, nothing of the command runs, and the
  // turn goes on to its answer; the sync call answers as well.
  struct Case {
    std::string command, refusal_start;
    std::vector<std::string> untouched;  // below the home
  };
  const std::vector<Case> cases = {
      {"cp README.md ~/x.txt", "cp in '", {"x.txt"}},
      {"mv f ~/", "mv in '", {"f"}},
      {"cd ~/x && touch y", "cd in '", {"x/y"}},
      {"echo hi | tee ~/a", "This Bash command contains multiple operations. The following part requires approval: tee ~/a",
       {"a"}},
      {"touch ~/a && touch ~/b",
       "This Bash command contains multiple operations. The following parts require approval: touch ~/a, touch ~/b",
       {"a", "b"}},
      {"find ~ -name keep -delete", "find with '-delete'", {}},
  };
  Json table = Json::object();
  table["responses"] = Json::array();
  for (size_t i = 0; i < cases.size(); ++i)
    table["responses"].push_back(
        Json{{"contains", "case " + std::to_string(i) + "."},
             {"actions", Json::array({kCgInit, cg_call("toolu_b" + std::to_string(i), "Bash", {{"command", cases[i].command}}),
                                      kCgSaid, kCgResult})}});
  GrantRig rig(table);
  const fs::path home = rig.daemon().home();
  write_file(rig.ws / "README.md", "readme\n");
  write_file(rig.ws / "f", "f\n");
  fs::create_directories(home / "x");
  write_file(home / "keep", "kept\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.command);
    const std::string id = "toolu_b" + std::to_string(i);
    rig.send("case " + std::to_string(i) + ".");
    auto seen = collect_turn(*rig.watcher);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << Json(seen).dump();
    std::optional<size_t> done, blocked;
    for (size_t k = 0; k < seen.size(); ++k) {
      const Json& m = seen[k];
      if (m.value("method", "") == "item/completed" && m["params"]["item"].value("id", "") == id) done = k;
      if (m.value("method", "") == "collaboration/modeBlocked" && m["params"].value("requestId", "") == id) blocked = k;
      EXPECT_FALSE(cg_is_request(m)) << m.dump();
    }
    ASSERT_TRUE(done) << Json(seen).dump();
    const Json& item = seen[*done]["params"]["item"];
    EXPECT_EQ(item.value("status", ""), "failed");
    EXPECT_EQ(item.value("error", "").rfind(c.refusal_start, 0), 0u) << item.dump();
    EXPECT_TRUE(blocked) << Json(seen).dump();
    // The same call through the sync door: declined at once, the answer comes.
    auto reply = rig.client().call_result(
        "engine_send_message_sync",
        Json{{"workspaceId", "w1"}, {"engine", "claude"}, {"accessMode", "default"}, {"text", "case " + std::to_string(i) + "."}});
    EXPECT_EQ(reply.value("text", ""), "done") << reply.dump();
    EXPECT_EQ(rig.runs_of(Json{{"command", c.command}}), std::make_pair(size_t{0}, size_t{2}));
    for (const auto& name : c.untouched) EXPECT_FALSE(fs::exists(home / name)) << name;
  }
  EXPECT_TRUE(fs::exists(rig.ws / "f"));
  EXPECT_TRUE(fs::exists(home / "keep"));
}

// An accepted call runs as the user saw it, wherever the path `claude` checks
// differs from the one the daemon was asked about (a link of the workspace to
// a place outside, ".." after a link, a workspace opened through a link, a
// name a rule would read as a pattern), and nothing else opens: no call
// below, beside or above it, nor the same path through another tool or by
// its real name. The fake, like today's `claude`, refuses a path through a
// link to outside whatever allows it, unless the call runs on the real path,
// and reads "?", "*" and "[" in a rule as wildcards. Each later call must be
// refused (it is asked, then declined); the accepted one ran once. The rows
// share one daemon: each row's turns are a new Claude session.
TEST(ClaudeGrantsE2e, AnAcceptedCallRunsAsSeenAndNothingBesideItOpens) {
  struct Case {
    std::string name, tool, input;
    std::vector<std::pair<std::string, std::string>> later;  // tool, input: each must be refused
    std::string made;                                        // what the accepted call makes, below the rig's folder
    std::string mode = "default";
    std::string decision = "accept";
  };
  const std::vector<Case> cases = {
      {"a write through a folder link to outside", "Write", R"({"file_path": "link/a.txt", "content": "x"})",
       {{"Edit", R"({"file_path": "link/a.txt", "old_string": "x", "new_string": "y"})"},
        {"Write", R"({"file_path": "$OUT/a.txt", "content": "y"})"},
        {"Write", R"({"file_path": "link/b.txt", "content": "y"})"},
        {"Write", R"({"file_path": "link/a.txt/evil.txt", "content": "e"})"},
        {"Bash", R"({"command": "rm -f link/a.txt"})"}},
       "out/a.txt"},
      {"the same, in acceptEdits, for the session", "Write", R"({"file_path": "link/a.txt", "content": "x"})",
       {{"Edit", R"({"file_path": "link/a.txt", "old_string": "x", "new_string": "y"})"},
        {"Write", R"({"file_path": "link/b.txt", "content": "y"})"}},
       "out/a.txt", "", "acceptForSession"},
      {"an edit through a file link to outside", "Edit",
       R"({"file_path": "f-link", "old_string": "plain", "new_string": "edited"})",
       {{"Write", R"({"file_path": "f-link", "content": "w"})"}, {"Bash", R"({"command": "rm -f $OUT/f.txt"})"}},
       ""},
      {"a notebook through a folder link", "NotebookEdit", R"({"notebook_path": "link/n.ipynb", "new_source": "x"})",
       {{"Write", R"({"file_path": "link/n.ipynb", "content": "w"})"}}, ""},
      {"a multi-edit through a file link, acceptEdits", "MultiEdit",
       R"({"file_path": "f-link", "old_string": "plain", "new_string": "multi"})",
       {{"Edit", R"({"file_path": "f-link", "old_string": "plain", "new_string": "e"})"}}, "", ""},
      {"a touch through a folder link", "Bash", R"({"command": "touch link/t.txt"})",
       {{"Bash", R"({"command": "touch link/t2.txt"})"}, {"Write", R"({"file_path": "link/t.txt", "content": "w"})"}},
       "out/t.txt"},
      {"a write of an outside file, then an edit of it", "Write", R"({"file_path": "$OUT/o.txt", "content": "x"})",
       {{"Edit", R"({"file_path": "$OUT/o.txt", "old_string": "x", "new_string": "y"})"}}, "out/o.txt", "",
       "acceptForSession"},
      {"a write after '..' through a link", "Write", R"({"file_path": "link/../up.txt", "content": "x"})",
       {{"Write", R"({"file_path": "link/up.txt", "content": "y"})"}}, "ws/up.txt"},
      {"a '?' in a name", "Write", R"({"file_path": "a?.txt", "content": "x"})",
       {{"Write", R"({"file_path": "ab.txt", "content": "y"})"}, {"Edit", R"({"file_path": "a?.txt", "old_string": "x", "new_string": "y"})"}},
       "ws/a?.txt"},
      {"a '?' in a folder's name", "Write", R"({"file_path": "d?", "content": "x"})",
       {{"Write", R"({"file_path": "dx/y.txt", "content": "y"})"}}, "ws/d?", "default", "acceptForSession"},
      {"a '*' and a '[' in a name", "Write", R"({"file_path": "[id]*.tsx", "content": "x"})",
       {{"Write", R"({"file_path": "i.tsx", "content": "y"})"}}, "ws/[id]*.tsx"},
  };
  GrantRig rig(Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json first = rig.expand(Json::parse(c.input));
    std::vector<Json> later;
    std::vector<std::pair<std::string, Json>> later_calls;
    for (const auto& [tool, input] : c.later) {
      later.push_back(rig.expand(Json::parse(input)));
      later_calls.emplace_back(tool, later.back());
    }
    rig.load(cg_accept_table(c.tool, first, later_calls));
    rig.access_mode = c.mode;
    // A fresh folder outside and its links from the workspace.
    fs::remove_all(rig.out);
    fs::create_directories(rig.out);
    for (const char* name : {"link", "f-link"}) fs::remove(rig.ws / name);
    fs::create_directory_symlink(rig.out, rig.ws / "link");
    write_file(rig.out / "f.txt", "plain");
    fs::create_symlink(rig.out / "f.txt", rig.ws / "f-link");
    auto refused_all = [&](const std::string& when) {
      for (size_t i = 0; i < later.size(); ++i)
        EXPECT_EQ(rig.runs_of(later[i]).first, 0u) << when << ": " << c.later[i].first << " " << later[i].dump();
      EXPECT_FALSE(fs::exists(rig.out / "a.txt/evil.txt") || fs::exists(rig.ws / "dx/y.txt") ||
                   fs::exists(rig.ws / "ab.txt") || fs::exists(rig.ws / "i.tsx") || fs::exists(rig.out / "b.txt") ||
                   fs::exists(rig.out / "t2.txt"))
          << when;
    };

    const std::string session = rig.accepted_turn(first, c.decision);
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::exists(rig.dir.path() / c.made)) << c.made;
    }
    if (c.tool == "Edit" || c.tool == "MultiEdit") {
      EXPECT_NE(read_file(rig.out / "f.txt"), "plain");
      EXPECT_TRUE(fs::is_symlink(rig.ws / "f-link"));
    }
    refused_all("the turn");
    if (c.decision == "acceptForSession") {
      if (!c.made.empty()) fs::remove(rig.dir.path() / c.made);
      rig.later_turn(session, first);
      if (!c.made.empty()) {
      EXPECT_TRUE(fs::exists(rig.dir.path() / c.made)) << c.made;
    }
      refused_all("the later turn");
    }
    // No child was given a folder, or a rule of a path outside or of a pattern.
    for (const auto& start : read_records(rig.record, "start"))
      for (const auto& arg : start["argv"]) {
        const std::string a = arg.get<std::string>();
        EXPECT_NE(a, "--add-dir") << start.dump();
        EXPECT_FALSE(a.starts_with("Edit(") && (a.find(rig.out.string()) != std::string::npos ||
                                                a.find_first_of("?*[") != std::string::npos))
            << a;
        EXPECT_FALSE(a.starts_with("Bash(") && a.find('*') != std::string::npos) << a;
      }
  }
}

// A workspace opened through a link: a call on a plain path of it runs once
// accepted, and one on a name a rule would read as a pattern runs through
// the hook by its exact path; the paths beside them are refused.
TEST(ClaudeGrantsE2e, AWorkspaceOpenedThroughALinkGrantsTheCallAlone) {
  GrantRig rig(Json::object(), "opened");
  for (const std::string name : {"w.txt", "w?.txt"}) {
    SCOPED_TRACE(name);
    const Json first = {{"file_path", name}, {"content", "x"}};
    const Json beside = {{"file_path", "wx.txt"}, {"content", "y"}};
    const Json then = Json::array({kCgInit, cg_call("toolu_first", "Write", first), cg_call("toolu_later", "Write", beside),
                                   kCgSaid, kCgResult});
    Json table;
    table["responses"] = Json::array({Json{{"contains", "The user declined"}, {"actions", {kCgInit, kCgSaid, kCgResult}}},
                                      Json{{"contains", "The user approved"}, {"actions", then}}});
    table["on_message"] = Json::array({kCgInit, cg_call("toolu_first", "Write", first), kCgSaid, kCgResult});
    rig.next_row(table);
    rig.accepted_turn(first, "accept");
    EXPECT_TRUE(fs::exists(rig.ws / name));
    EXPECT_EQ(rig.runs_of(beside).first, 0u);
    EXPECT_FALSE(fs::exists(rig.ws / "wx.txt"));
  }
}

}  // namespace
