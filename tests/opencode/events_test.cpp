// The OpenCode output-line parser, the stream-text helpers and the command line.

#include "opencode/command.hpp"
#include "opencode/events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velto::opencode {
namespace {

using namespace velto::engine;

// Checks how OpenCode's JSON output lines become engine events, how streamed text is merged and
// split, and how a request becomes an argument list plus standard input. The single-event checks
// go through parse_ok, which parses one literal under workspace "w1"; the caller then takes the
// expected kind with std::get, which throws if another kind came back. The table-driven tests name
// the row with SCOPED_TRACE, so a failure inside the loop tells its case. OpenCodeSteps is the one
// stateful reader here and must see lines in stream order. Tests that change environment variables
// hold an OcEnvGuard, because those variables belong to the whole process.
EngineEvent parse_ok(const char* text) {
  auto ev = parse_opencode_event_line("w1", Json::parse(text));
  EXPECT_TRUE(ev.has_value()) << text;
  // With no event the EXPECT above has already recorded the failure. The raw event keeps an empty
  // optional from being dereferenced, and a caller asking std::get for another kind then throws
  // and ends its test.
  return ev ? *ev : EngineEvent{RawEngineEvent{}};
}

TEST(OpenCodeEvents, TextAndMessageKinds) {
  struct Case {
    const char* line;
    std::optional<std::string> text;  // none: no event
  };
  // Each piece of text is trimmed before it is used or joined: "a " and " b" give "ab", and the
  // entry {"x":1} between them adds nothing. Text that is blank after trimming gives no event
  // instead of an empty delta. The last two rows show that a type name outside the usual ones can
  // still carry text.
  const Case cases[] = {
      {R"({"type":"text","part":{"text":"  word  "}})", "word"},
      {R"({"type":"text","part":{"text":"   "}})", std::nullopt},
      {R"({"type":"content_delta","delta":"d"})", "d"},
      {R"({"type":"message_delta","message":{"text":" m "}})", "m"},
      {R"({"type":"assistant_message","message":{"content":[{"text":"a "},{"x":1},{"delta":" b"}]}})", "ab"},
      {R"({"type":"message","output":{"text":"o"}})", "o"},
      {R"({"type":"Some_Text_Thing","part":{"content":"c"}})", "c"},
      {R"({"type":"custom","data":{"text":"nested"}})", "nested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ev = parse_opencode_event_line("w1", Json::parse(c.line));
    // A row without text expects no event at all; the continue keeps the checks below from
    // dereferencing an empty optional.
    if (!c.text) {
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    ASSERT_TRUE(ev.has_value());
    // get_if returns null for another kind where std::get would throw, so a wrong kind fails with
    // the row's trace attached.
    auto* d = std::get_if<TextDelta>(&*ev);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->text, *c.text);
    EXPECT_EQ(d->workspace_id, "w1");
  }
}

TEST(OpenCodeEvents, ErrorsUsageAndSteps) {
  // An error line with no details still has to surface as an error, so it gets a fixed message and
  // no code.
  auto e1 = std::get<TurnError>(parse_ok(R"({"type":"error"})"));
  EXPECT_EQ(e1.message, "Unknown OpenCode error");
  EXPECT_FALSE(e1.code);
  // The message is found two levels down, under error.data, and trimmed; the code comes from the
  // top level of the line.
  auto e2 = std::get<TurnError>(parse_ok(R"({"type":"error","code":"E1","error":{"data":{"message":" boom "}}})"));
  EXPECT_EQ(e2.message, "boom");
  EXPECT_EQ(e2.code, "E1");
  // When both are present, a string in "error" wins over "message".
  auto e3 = std::get<TurnError>(parse_ok(R"({"type":"error","error":"first","message":"second"})"));
  EXPECT_EQ(e3.message, "first");
  // Today's command line reports an unknown model like this.
  auto e4 = std::get<TurnError>(parse_ok(
      R"({"type":"error","sessionID":"ses_x","error":{"name":"UnknownError","data":{"message":"Unexpected server error."}}})"));
  EXPECT_EQ(e4.message, "Unexpected server error.");

  EXPECT_TRUE(std::holds_alternative<TurnCompleted>(parse_ok(R"({"type":"step_finish","part":{"reason":"stop"}})")));
  // The reason "tool-calls" does not complete the turn, so the line is reported for its token
  // counts, with the cached count read from the nested cache object.
  auto u = std::get<UsageUpdate>(
      parse_ok(R"({"type":"step_finish","part":{"reason":"tool-calls","tokens":{"input":10,"output":5,"cache":{"read":2}}}})"));
  EXPECT_EQ(u.input_tokens, 10);
  EXPECT_EQ(u.output_tokens, 5);
  EXPECT_EQ(u.cached_input_tokens, 2);
  EXPECT_FALSE(u.model_context_window);
  // A reason that does not complete the turn and no token counts leave nothing to report.
  EXPECT_FALSE(parse_opencode_event_line("w1", Json::parse(R"({"type":"step_finish","part":{"reason":"x"}})")));
  // The end of a step that ran a tool tells its token counts alone, whatever its reason.
  auto tool_step = opencode_step_usage("w1", Json::parse(R"({"type":"step_finish","part":{"reason":"stop","tokens":{"input":4}}})"));
  // The && keeps the variant from being read when there is no event.
  ASSERT_TRUE(tool_step && std::holds_alternative<UsageUpdate>(*tool_step));
  EXPECT_EQ(std::get<UsageUpdate>(*tool_step).input_tokens, 4);
  // Without token counts nothing comes back, even for "stop": this function must not announce a
  // completion after a tool step.
  EXPECT_FALSE(opencode_step_usage("w1", Json::parse(R"({"type":"step_finish","part":{"reason":"stop"}})")));

  // A key that is present but null still blocks its other spelling: input_tokens is null, so
  // inputTokens 7 is not used. output_tokens is absent, so outputTokens 3 is.
  auto u2 = std::get<UsageUpdate>(parse_ok(R"({"type":"usage","input_tokens":null,"inputTokens":7,"outputTokens":3})"));
  EXPECT_FALSE(u2.input_tokens);
  EXPECT_EQ(u2.output_tokens, 3);
  // A fractional count is dropped, not rounded to 1 or 2.
  auto u3 = std::get<UsageUpdate>(parse_ok(R"({"type":"usage","input_tokens":1.5})"));
  EXPECT_FALSE(u3.input_tokens);

  // A "result" line completes the turn when it carries a result value; the bare line below stays a
  // raw event.
  EXPECT_TRUE(std::holds_alternative<TurnCompleted>(parse_ok(R"({"type":"result","result":1})")));
  EXPECT_TRUE(std::holds_alternative<RawEngineEvent>(parse_ok(R"({"type":"result"})")));
  EXPECT_TRUE(std::holds_alternative<TurnCompleted>(parse_ok(R"({"type":"my_turn_completed"})")));
  EXPECT_TRUE(std::holds_alternative<RawEngineEvent>(parse_ok(R"({"type":"step_start","x":1})")));
  // A type with "tool" in it is never read as text.
  auto raw = std::get<RawEngineEvent>(parse_ok(R"({"type":"tool_progress","data":{"text":"t"}})"));
  EXPECT_EQ(raw.engine, EngineType::OpenCode);
  EXPECT_EQ(raw.params["type"], "tool_progress");
  // A type that is not a string gives no event and must not throw.
  EXPECT_FALSE(parse_opencode_event_line("w1", Json::parse(R"({"type":5})")));
}

// Where the turn stands after each line of a run: a step that ran a tool is
// followed by the next one whatever reason its end gives, so the turn stays
// busy between them; a step without a tool ends it unless it ended for tool
// calls.
TEST(OpenCodeEvents, StepsAfterEachLine) {
  const char* start = R"({"type":"step_start","part":{"type":"step-start"}})";
  const char* tool = R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"completed"}}})";
  const char* result = R"({"type":"tool_result","part":{"callID":"c1"}})";
  const char* text = R"({"type":"text","part":{"text":"x"}})";
  const char* calls = R"({"type":"step_finish","part":{"reason":"tool-calls"}})";
  // The reason may also stand at the top level of the line, outside "part".
  const char* calls_top = R"({"type":"step_finish","reason":"tool-calls"})";
  const char* stop = R"({"type":"step_finish","part":{"reason":"stop"}})";
  const char* unknown = R"({"type":"step_finish","part":{"reason":"unknown"}})";
  const char* length = R"({"type":"step_finish","part":{"reason":"length"}})";
  const char* none = R"({"type":"step_finish","part":{}})";
  const char* odd = R"({"type":"step_finish","part":{"reason":7}})";
  struct Step {
    const char* line;
    bool open;          // after the line
    bool tool_step_end; // the line ends a step that ran a tool
  };
  struct Case {
    const char* name;
    std::vector<Step> lines;
  };
  // Take "tool, then stop". The tool line marks the step, so the first stop returns true and the
  // turn stays open. The mark does not carry over to the next step, so the second stop returns
  // false and closes the turn. A missing, numeric or unknown reason closes a step without a tool
  // just as "stop" does.
  const Case cases[] = {
      {"tool calls without a tool line", {{start, true, false}, {calls, true, false}, {calls_top, true, false}}},
      {"answer only", {{start, true, false}, {text, true, false}, {stop, false, false}}},
      {"other endings of a step without a tool",
       {{start, true, false}, {length, false, false}, {start, true, false}, {none, false, false},
        {start, true, false}, {odd, false, false}, {start, true, false}, {unknown, false, false}}},
      {"tool, then stop", {{start, true, false}, {tool, true, false}, {text, true, false}, {stop, true, true},
                           {start, true, false}, {text, true, false}, {stop, false, false}}},
      {"text, tool, unknown", {{start, true, false}, {text, true, false}, {tool, true, false}, {unknown, true, true},
                               {start, true, false}, {stop, false, false}}},
      {"tool, no reason", {{start, true, false}, {tool, true, false}, {none, true, true}, {start, true, false},
                           {none, false, false}}},
      {"tool result, tool calls", {{start, true, false}, {result, true, false}, {calls, true, true}}},
      {"tool, odd reason", {{start, true, false}, {tool, true, false}, {odd, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case, since its state builds up line by line.
    OpenCodeSteps steps;
    EXPECT_FALSE(steps.open());
    // The names bind by position in Step, so swapping the two bools there would still compile and
    // silently exchange the expectations.
    for (const auto& [line, open, tool_step_end] : c.lines) {
      // see() must run before open() is checked, because it is the call that moves the state on.
      EXPECT_EQ(steps.see(Json::parse(line)), tool_step_end) << line;
      EXPECT_EQ(steps.open(), open) << line;
    }
  }
}

TEST(OpenCodeEvents, Tools) {
  // One running line is read twice: the event parser reports the start with its input, and the
  // tool parser reports the output so far. In the raw literal \n is a JSON escape, which parsing
  // turns into a real line break.
  const char* running =
      R"({"type":"tool_use","part":{"callID":"c1","tool":"bash","state":{"status":"running","input":{"command":"ls"},"output":"a\nb"}}})";
  auto started = std::get<ToolStarted>(parse_ok(running));
  EXPECT_EQ(started.tool_id, "c1");
  EXPECT_EQ(started.tool_name, "bash");
  EXPECT_EQ(started.input, (Json{{"command", "ls"}}));
  auto out = parse_opencode_tool_event(Json::parse(running));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tool_id, "c1");
  EXPECT_EQ(out->tool_name, "bash");
  EXPECT_EQ(out->output, "a\nb");

  auto done = std::get<ToolCompleted>(parse_ok(
      R"({"type":"tool_use","part":{"callID":"c1","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"x"}}})"));
  // A completed tool_use has its input and output folded into one object, under "_input" and
  // "_output".
  EXPECT_EQ(done.output, (Json{{"_input", {{"command", "ls"}}}, {"_output", "x"}}));
  // Once the tool has completed, its output belongs to the completion event alone, so the
  // running-output parser returns nothing.
  EXPECT_FALSE(parse_opencode_tool_event(Json::parse(
      R"({"type":"tool_use","part":{"callID":"c1","tool":"bash","state":{"status":"completed","output":"x"}}})")));
  EXPECT_FALSE(parse_opencode_tool_event(
      Json::parse(R"({"type":"tool_use","part":{"callID":"c1","tool":"read","state":{"output":"x"}}})")));

  // Missing details get placeholders, so a start can still be reported.
  auto anon = std::get<ToolStarted>(parse_ok(R"({"type":"tool_use"})"));
  EXPECT_EQ(anon.tool_name, "unknown");
  EXPECT_EQ(anon.tool_id, "tool-1");
  auto result = std::get<ToolCompleted>(parse_ok(R"({"type":"tool_result","output":{"stdout":"o","stderr":"e"}})"));
  // Unlike tool_use, a result line without a name leaves the name empty instead of "unknown".
  EXPECT_FALSE(result.tool_name);
  EXPECT_EQ(result.output, (Json{{"stderr", "e"}, {"stdout", "o"}}));
  // stdout comes first although stderr is written first in the object, so the order is set by the
  // function and not by the keys.
  EXPECT_EQ(extract_opencode_output_text(Json{{"stderr", "e"}, {"stdout", "o"}}), "o\ne");
}

TEST(OpenCodeEvents, SessionIdSearch) {
  // "pending" does not count as an id: the search goes on into nested values, and the id it finds
  // is trimmed.
  EXPECT_EQ(extract_opencode_session_id(Json::parse(R"({"sessionID":"pending","z":{"session_id":" ses_1 "}})")),
            "ses_1");
  // The id under "a" wins although "b" is written first, and the search also enters arrays.
  EXPECT_EQ(extract_opencode_session_id(Json::parse(R"({"b":{"sessionId":"B"},"a":[{"sessionID":"A"}]})")), "A");
  EXPECT_FALSE(extract_opencode_session_id(Json::parse(R"({"sessionID":"  ","x":[1,2]})")));
  // Deeper than the search goes: not found, and no stack exhausted.
  Json deep = Json{{"sessionID", "ses_deep"}};
  // Each pass wraps the value in one more object, so the id ends up five levels beyond the search
  // depth.
  for (unsigned i = 0; i < kSessionIdSearchDepth + 5; ++i) deep = Json{{"n", std::move(deep)}};
  EXPECT_FALSE(extract_opencode_session_id(deep));
}

TEST(OpenCodeEvents, MergeStreamText) {
  struct Case {
    const char* existing;
    const char* incoming;
    const char* merged;
  };
  // In the first row "wor" ends the old text and begins the new, so only "ld" is added. In the
  // last row the shared character is two bytes long and must appear once, not be repeated or cut
  // in half.
  const Case cases[] = {
      {"hello wor", "world", "hello world"},  // overlap of three characters
      {"abc", "abcdef", "abcdef"},            // a newer snapshot
      {"abcdef", "cde", "abcdef"},            // a stale piece
      {"abc", "xyz", "abcxyz"},               // no overlap
      {"", "x", "x"},
      {"x", "", "x"},
      {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "caf\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + "|" + c.incoming);
    EXPECT_EQ(merge_stream_text(c.existing, c.incoming), c.merged);
  }
}

TEST(OpenCodeEvents, SplitTextChunks) {
  // A text somewhat longer than one 140-character piece is still left whole.
  EXPECT_EQ(split_opencode_text_chunks(std::string(179, 'a')).size(), 1u);
  auto three = split_opencode_text_chunks(std::string(300, 'a'));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].size(), 140u);
  EXPECT_EQ(three[1].size(), 140u);
  EXPECT_EQ(three[2].size(), 20u);
  // The full stop is character 100 of 200, so the first piece ends there instead of running on to
  // 140.
  std::string sentence = std::string(99, 'a') + "." + std::string(100, 'b');
  auto two = split_opencode_text_chunks(sentence);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 100u);
  EXPECT_EQ(two[1].size(), 100u);
  // Characters, not bytes, are counted; the pieces give the text back.
  std::string wide;
  // 200 characters of two bytes make 400 bytes. The first piece holds 140 characters, which is 280
  // bytes; counting bytes would give other sizes and could split a character.
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  auto pieces = split_opencode_text_chunks(wide);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 280u);
  EXPECT_EQ(pieces[0] + pieces[1], wide);
}

// ---- the command line

struct OcEnvGuard {
  // Saves each named variable and then unsets it, so a test starts from a known state whatever the
  // machine has set.
  explicit OcEnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // The value is copied because later setenv or unsetenv calls may invalidate the pointer from
      // getenv. nullopt records "was not set", which differs from set but empty.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~OcEnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }
  std::vector<std::string> names_;
  // Runs parallel to names_: entry i is the earlier value of names_[i].
  std::vector<std::optional<std::string>> saved_;
};

TEST(OpenCodeCommand, ProxyEnvironment) {
  // Both spellings of each variable are cleared, so a proxy configured on the host cannot decide
  // the result.
  OcEnvGuard guard({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  EXPECT_FALSE(has_proxy_env());
  ::setenv("HTTPS_PROXY", "   ", 1);
  // A value of blanks alone does not count as a proxy.
  EXPECT_FALSE(has_proxy_env());
  ::setenv("all_proxy", "socks5://x", 1);
  // HTTPS_PROXY is still blank here, so one usable variable is enough, in lower case too.
  EXPECT_TRUE(has_proxy_env());
}

TEST(OpenCodeCommand, ArgumentsAndRefusals) {
  const std::string fake = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/opencode";
  EngineConfig config;
  config.executable_path = fake;
  // The uneven blanks check that runs of them separate arguments without producing empty ones.
  config.extra_args = "  --log-level   DEBUG  ";
  config.home_dir = "/oc-home";
  OpenCodeLaunch launch{"/ws", config};
  struct Case {
    const char* name;
    SendMessageParams params;
    std::vector<std::string> args;  // after "run --format json"
  };
  // Each case passes a function that sets only the fields it is about; the rest keep their
  // defaults, with "hi" as the prompt.
  auto make = [](auto fill) {
    SendMessageParams p;
    p.text = "hi";
    fill(p);
    return p;
  };
  const std::vector<std::string> extra = {"--log-level", "DEBUG"};
  // Without an id, continuing becomes --continue; with one, it becomes --session and the id. An id
  // without continue_session adds nothing.
  std::vector<Case> cases = {
      {"continue without id", make([](auto& p) { p.continue_session = true; }), {"--continue"}},
      {"continue with id",
       make([](auto& p) {
         p.continue_session = true;
         p.session_id = "ses_1";
         p.model = "m/x";
         p.agent = "build";
         p.variant = "high";
       }),
       {"--model", "m/x", "--agent", "build", "--variant", "high", "--session", "ses_1"}},
      {"id without continue", make([](auto& p) { p.session_id = "ses_1"; }), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = build_opencode_command(launch, c.params);
    ASSERT_TRUE(cmd) << cmd.error();
    // The order is fixed: the run prefix, then the turn's own options, then the configured extra
    // arguments.
    std::vector<std::string> want = {"run", "--format", "json"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.insert(want.end(), extra.begin(), extra.end());
    EXPECT_EQ(cmd->args, want);
    EXPECT_EQ(cmd->program, fake);
    EXPECT_EQ(cmd->cwd, std::filesystem::path("/ws"));
    EXPECT_EQ(cmd->stdin_mode, platform::Stdio::pipe);
    EXPECT_EQ(cmd->input, "hi");
    EXPECT_EQ(cmd->env_changes.at("OPENCODE_HOME"), "/oc-home");
  }

  // The prompt goes to standard input as it is (however long, whatever it
  // holds); an absolute spec root adds a block.
  auto prompt_of = [&](SendMessageParams p) {
    // An error is returned as text, so an unexpected refusal shows up in the comparison instead of
    // dereferencing a failed result.
    auto cmd = build_opencode_command(launch, p);
    if (!cmd) return cmd.error();
    // The last argument is still the last configured one, which shows that the prompt was not
    // appended to the command line.
    EXPECT_EQ(cmd->args.back(), "DEBUG");
    return cmd->input.value_or("(none)");
  };
  // The string with a NUL needs its explicit length, since construction from the bare literal
  // would stop at "a".
  for (const std::string& text : {std::string("-rf"), std::string(" x"), std::string("-p --help \"double\""),
                                  std::string(200 * 1024, 'q'), std::string("a\0b", 3)})
    EXPECT_EQ(prompt_of(make([&](auto& p) { p.text = text; })), text);
  EXPECT_EQ(prompt_of(make([](auto& p) {
              p.text = "-go";
              p.custom_spec_root = "  /specs  ";
            })),
            "[External OpenSpec Root]\n- Path: /specs\n- Treat this as the active spec root when checking or reading "
            "project specs.\n[/External OpenSpec Root]\n\n-go");
  // A relative spec root is ignored and the prompt stays unchanged.
  EXPECT_EQ(prompt_of(make([](auto& p) { p.custom_spec_root = "specs"; })), "hi");
  EXPECT_TRUE(is_absolute_spec_root("C:\\x"));
  // A drive letter without a separator is relative to that drive's current directory, so it is not
  // absolute.
  EXPECT_FALSE(is_absolute_spec_root("C:x"));

  // Values the command line would read as options, and session ids that name paths.
  struct Refusal {
    SendMessageParams params;
    std::string_view error;
  };
  // The explicit lengths keep the NUL inside the strings: "plan", NUL and "-x" are 7 characters.
  // Such values are refused because a C-style argument ends at the first NUL.
  const Refusal refusals[] = {
      {make([](auto& p) { p.model = "--help"; }), kInvalidModel},
      {make([](auto& p) { p.agent = "-a"; }), kInvalidAgent},
      {make([](auto& p) { p.agent = std::string("plan\0-x", 7); }), kInvalidAgent},
      {make([](auto& p) { p.model = std::string("m\0", 2); }), kInvalidModel},
      {make([](auto& p) { p.variant = "-v"; }), kInvalidVariant},
      {make([](auto& p) {
         // An id without this flag never reaches the arguments, as the table above shows, so the
         // flag is set to make the id matter.
         p.continue_session = true;
         p.session_id = "-x";
       }),
       kInvalidSessionId},
      {make([](auto& p) {
         p.continue_session = true;
         p.session_id = "../s";
       }),
       kInvalidSessionId},
      {make([](auto& p) {
         // An id that is set but empty differs from no id: it is refused, while a missing one
         // becomes --continue.
         p.continue_session = true;
         p.session_id = "";
       }),
       kInvalidSessionId},
  };
  for (const auto& r : refusals) {
    auto cmd = build_opencode_command(launch, r.params);
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error(), r.error);
  }

  // A configured executable that is not an opencode and none on the path.
  EngineConfig other;
  // This program is not accepted as an OpenCode, and with PATH pointing to a folder that does not
  // exist, the search cannot find an installed one either.
  other.executable_path = "/bin/true";
  OcEnvGuard path_guard({"PATH"});
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = build_opencode_command(OpenCodeLaunch{"/ws", other}, make([](auto&) {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OpenCode CLI not found");
}

TEST(OpenCodeCommand, SessionArgumentsAndRefusedIds) {
  const std::string fake = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/opencode";
  EngineConfig config;
  config.executable_path = fake;
  config.extra_args = "--log-level DEBUG";  // turn arguments do not reach the deletion
  config.home_dir = "/oc-home";
  auto cmd = build_opencode_session_delete_command("/ws", config, "ses_1.a");
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->program, fake);
  // The exact comparison also proves that the configured --log-level DEBUG was left out.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"session", "delete", "ses_1.a"}));
  // The catalog's listing gets the session arguments alone too (in the JSON
  // form, which carries the times); the
  // listing command of its own keeps the configured ones in front.
  auto catalog_list = build_opencode_catalog_session_list_command("/ws", config);
  ASSERT_TRUE(catalog_list) << catalog_list.error();
  EXPECT_EQ(catalog_list->args,
            (std::vector<std::string>{"session", "list", "--max-count", "100000", "--format", "json"}));
  EXPECT_EQ(catalog_list->env_changes.at("OPENCODE_HOME"), "/oc-home");
  auto plain_list = build_opencode_session_list_command("/ws", config);
  ASSERT_TRUE(plain_list) << plain_list.error();
  EXPECT_EQ(plain_list->args,
            (std::vector<std::string>{"--log-level", "DEBUG", "session", "list", "--max-count", "100000"}));
  EXPECT_EQ(cmd->cwd, std::filesystem::path("/ws"));
  // A deletion has no prompt to deliver, so it gets no input pipe, unlike a turn.
  EXPECT_EQ(cmd->stdin_mode, platform::Stdio::null);
  EXPECT_EQ(cmd->env_changes.at("OPENCODE_HOME"), "/oc-home");

  // Refused are an empty id, a leading dash, either kind of slash, a NUL, and two dots in a row
  // even in the middle. A single dot is allowed, as "ses_1.a" above shows.
  for (const std::string& id : {std::string(""), std::string("-h"), std::string("--all"), std::string("a/b"),
                               std::string("a\\b"), std::string("a\0b", 3), std::string(".."), std::string("ses..x")}) {
    auto refused = build_opencode_session_delete_command("/ws", config, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), kInvalidSessionId) << id;
  }
}

}  // namespace
}  // namespace velto::opencode
