// The settings record: defaults, the file text, the reply value and decoding
// from `settings.json` text and from request parameters.
#include "settings/app_settings.hpp"

#include "json/source.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::settings {
namespace {

// Binary mode keeps the golden bytes as stored, with no newline translation, so the writer test
// can compare them exactly. A file that can't be opened records a non-fatal failure with its name
// and the function still returns, so the caller's own comparison runs too.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/tests/settings/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the input for the parsed-value decoder. A syntax error records a failure, and a default
// Value comes back in place of the missing result, so the calling test goes on instead of
// dereferencing an error.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

// Decodes from both sources; both must succeed.
AppSettings decode_both(std::string_view text) {
  // The same text takes two routes: straight through the file decoder, and through json::parse
  // into the parsed-value decoder. A document that only one route accepts can't be used here;
  // those cases call the decoders one at a time. The error text is read only when that route
  // failed.
  auto from_text = parse_app_settings_text(text);
  EXPECT_TRUE(from_text.ok()) << text << ": " << (from_text ? "" : from_text.error());
  auto from_value = app_settings_from_value(parsed(text));
  EXPECT_TRUE(from_value.ok()) << text << ": " << (from_value ? "" : from_value.error());
  if (from_text && from_value) {
    // Demanding equal records lets each caller check a single field of the returned record and
    // still cover both decoders. The comparison needs both results to exist, hence the guard
    // around it.
    EXPECT_EQ(*from_text, *from_value) << text;
  }
  // After a failed file decode the caller gets a default-constructed record. The failure is
  // already recorded above, and checks that follow in the test may add more of their own.
  return from_text ? *from_text : AppSettings{};
}

// ------------------------------------------------------------ defaults

TEST(SettingsDefaults, EmptyObjectAndEmptyArrayGiveTheDefaultRecord) {
  // An empty object leaves out each key, and an empty array leaves out each position. Absent
  // fields take their defaults in both shapes, so the two documents must give the same record.
  EXPECT_EQ(decode_both("{}"), default_app_settings());
  EXPECT_EQ(decode_both("[]"), default_app_settings());
  // The comparison sees a change in any one field, nested ones and lists
  // included, so the two checks above can fail.
  for (const char* text : {R"({"codexBin": "/x"})", R"({"webServicePort": 3081})",
                           R"({"runtimeOrphanSweepOnLaunch": false})", R"({"emailSender": {"smtpPort": 25}})",
                           R"({"openAppTargets": []})"}) {
    // Each document moves one field off its default, such as port 3081 against 3080 or SMTP port
    // 25 against 465. The empty target list counts as a change because the default record holds
    // six targets.
    EXPECT_NE(decode_both(text), default_app_settings()) << text;
  }
}

TEST(SettingsDefaults, DefaultValuesOfTheRecord) {
  AppSettings s = default_app_settings();
  // The two font lists are pinned by byte length only (84 and 53). An edit that keeps the length
  // passes here, but the golden file test compares the whole text. A deliberate change of any
  // default listed here needs its literal updated along with the golden file.
  EXPECT_EQ(s.ui_font_family.size(), 84u);
  EXPECT_EQ(s.code_font_family.size(), 53u);
  EXPECT_EQ(s.remote_backend_host, "127.0.0.1:4732");
  EXPECT_EQ(s.web_service_port, 3080);
  EXPECT_EQ(s.default_engine, std::nullopt);
  EXPECT_TRUE(s.runtime_orphan_sweep_on_launch);
  EXPECT_EQ(s.composer_model_shortcut, "cmd+shift+m");
  EXPECT_EQ(s.email_inbound.mailbox_folder, "INBOX");
  EXPECT_EQ(s.email_sender.smtp_port, 465);
  ASSERT_EQ(s.open_app_targets.size(), 6u);
  // The initializer follows declaration order: id, label, kind, application name, command,
  // arguments. The array-shaped documents further down use the same order, so reordering the
  // struct's members affects both. Checking the first and last of the six targets also pins the
  // ends of the list.
  EXPECT_EQ(s.open_app_targets[0], (OpenAppTarget{"vscode", "VS Code", "app", "Visual Studio Code", std::nullopt, {}}));
  EXPECT_EQ(s.open_app_targets[5], (OpenAppTarget{"finder", "Finder", "finder", std::nullopt, std::nullopt, {}}));
}

TEST(SettingsDefaults, FieldMatcherIsExact) {
  // The matcher returns a key's zero-based place in the field table. Indexes 66 and 67 are
  // neighbours, the second being the input-only key, and 99 is the last of 100 keys. Inserting a
  // key earlier in the table shifts these numbers and the positions used by array-shaped
  // documents.
  EXPECT_EQ(match_app_settings_field("codexBin"), 0u);
  EXPECT_EQ(match_app_settings_field("codexUnifiedExecPolicy"), 66u);
  EXPECT_EQ(match_app_settings_field("experimentalUnifiedExecEnabled"), 67u);
  EXPECT_EQ(match_app_settings_field("defaultEngine"), 99u);
  // These near misses differ from a real key by letter case, a trailing blank, an underscore or an
  // extra character. The result for no match is kAppSettingsKeyCount, one past the last valid
  // index, so callers can tell it from a real position.
  for (std::string_view other : {"", "codexbin", "CodexBin", "codexBin ", "codex_bin", "theme2"})
    EXPECT_EQ(match_app_settings_field(other), kAppSettingsKeyCount) << other;
}

// ------------------------------------------------------------ writers

TEST(SettingsWriters, DefaultFileTextMatchesTheGoldenBytes) {
  std::string text = serialize_app_settings_pretty(default_app_settings());
  EXPECT_EQ(text, read_golden("default_settings.json"));
  // The two slices repeat the ends of the golden text so that a mismatch there is easy to read.
  // The opening is 22 bytes long: brace, newline, two blanks, the quoted key, colon, blank, null,
  // comma, newline. The closing slice of 27 bytes ends at the brace, so the file text has no final
  // newline.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"codexBin\": null,\n");
  EXPECT_EQ(text.substr(text.size() - 27), ",\n  \"defaultEngine\": null\n}");
}

TEST(SettingsWriters, FileTextKeepsDeclaredOrderAndNeverWritesTheInputOnlyKey) {
  AppSettings s;
  // The input-only field is given a value first. Its absence from the text then shows that the
  // writer leaves it out by rule, and not merely because it was empty.
  s.experimental_unified_exec_enabled = true;
  std::string text = serialize_app_settings_pretty(s);
  EXPECT_EQ(text.find("experimentalUnifiedExecEnabled"), std::string::npos);
  // Declared order: the file's keys, read back in order, are the field table's
  // without the input-only key.
  const auto& fields = json::RecordDesc<AppSettings>::fields();
  // The search position only moves forward, which is what tests the order: a key written earlier
  // than its place in the table lies before `pos`, is not found, and stops the test.
  size_t pos = 0, count = 0;
  for (const auto& f : fields) {
    if (f.name == "experimentalUnifiedExecEnabled") continue;
    // The pattern requires a newline, exactly two blanks and then the quote, so it matches
    // top-level keys only. A nested key is indented further and has a blank where the quote is
    // expected, so `enabled` inside an email record can't be taken for a top-level one.
    size_t at = text.find("\n  \"" + std::string(f.name) + "\": ", pos);
    ASSERT_NE(at, std::string::npos) << f.name;
    pos = at + 1;
    ++count;
  }
  // The loop skips one of the 100 table entries, so 99 keys are expected. This ties the
  // written-key constant to the field table: adding a field must move both.
  EXPECT_EQ(count, kAppSettingsWrittenKeyCount);
}

TEST(SettingsWriters, ValueFormHasTheWrittenKeysInByteOrder) {
  AppSettings s;
  // False is used here, where the file text test uses true, so neither value makes the input-only
  // key appear in the output.
  s.experimental_unified_exec_enabled = false;
  json::Value v = serialize_app_settings_value(s);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), kAppSettingsWrittenKeyCount);
  EXPECT_FALSE(v.contains("experimentalUnifiedExecEnabled"));
  std::string line = json::dump_compact(v);
  // `rfind` with start 0 can match only at the beginning, so this is a prefix test. The file text
  // begins with `codexBin`, while this form begins with `archiveThreadShortcut`, which shows that
  // the value form sorts its keys and doesn't keep declared order.
  EXPECT_EQ(line.rfind("{\"archiveThreadShortcut\":\"cmd+ctrl+a\",\"backendMode\":\"local\",", 0), 0u) << line;
  EXPECT_NE(line.find(",\"workspaceGroups\":[]}"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 21), "\"workspaceGroups\":[]}");
  // Nested objects are byte-ordered too.
  EXPECT_NE(line.find("\"emailSender\":{\"enabled\":false,\"provider\":\"custom\",\"recipientEmail\":\"\","),
            std::string::npos);
  // The empty string sorts before any non-empty key, so the first comparison holds without a
  // special case. Strict less-than over the whole object rules out repeated keys as well as
  // misplaced ones.
  std::string previous;
  for (auto it = v.begin(); it != v.end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
  EXPECT_EQ(v["uiScale"], 1.0);
  // The kind is checked apart from the value because numeric equality alone doesn't show whether
  // the scale was stored as an integer or as a floating-point number.
  EXPECT_TRUE(v["uiScale"].is_number_float());
}

TEST(SettingsWriters, TextsAreEscapedAndReadBack) {
  AppSettings s;
  s.user_msg_color = "a\"b\\c\td\x01\xC3\xA9/";
  std::string text = serialize_app_settings_pretty(s);
  EXPECT_NE(text.find(R"("userMsgColor": "a\"b\\c\td\u0001é/",)"), std::string::npos);
  auto back = parse_app_settings_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsWriters, EveryFieldRoundTripsThroughBothForms) {
  AppSettings s;
  s.codex_bin = "/opt/codex";
  // A cleared shortcut has to be written as an explicit null. If the writer dropped the key,
  // decoding would take it as absent and restore the default text, and the round trip would fail.
  s.composer_model_shortcut.reset();
  s.session_attribution_mode = WorkspaceSessionAttributionMode::WorkspaceOnly;
  s.backend_mode = BackendMode::Remote;
  s.ui_scale = 1.25;
  // Repeated and empty entries must survive, so neither the writers nor the decoders may tidy the
  // list.
  s.custom_skill_directories = {"a", "a", ""};
  s.email_sender.provider = EmailSenderProvider::Qq;
  s.email_sender.security = EmailSenderSecurity::StartTls;
  s.email_inbound.security = EmailInboundSecurity::None;
  s.email_inbound.allowed_senders = {"x@y"};
  s.email_inbound.action_window_hours = -5;
  // The largest unsigned 64-bit value, 18446744073709551615, fits neither a signed 64-bit integer
  // nor a double exactly. A detour through either type on the way out or back would change it. The
  // negative window on the line above needs a signed type in the same way.
  s.email_inbound.poll_interval_seconds = UINT64_MAX;
  // Between them the two groups cover both states of both optional members: the first has a sort
  // order and no last member, the second the reverse.
  s.workspace_groups = {WorkspaceGroup{"g", "Group", 3u, std::nullopt}, WorkspaceGroup{"h", "H", std::nullopt, "/c"}};
  s.open_app_targets = {OpenAppTarget{"t", "T", "terminal", std::nullopt, "run", {"-a", "b"}}};
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::ForceDisabled;
  s.code_font_size = 255;
  // The blanks around the engine name must come back untouched, because this field is not trimmed.
  // The scale of 1.25 set above has an exact binary form, so it can be compared with plain
  // equality and searched for as text.
  s.default_engine = " Gemini ";
  auto from_text = parse_app_settings_text(serialize_app_settings_pretty(s));
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, s);
  auto from_value = app_settings_from_value(serialize_app_settings_value(s));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, s);
  EXPECT_NE(serialize_app_settings_pretty(s).find("\"uiScale\": 1.25,"), std::string::npos);
}

TEST(SettingsWriters, NonFiniteScaleIsWrittenAsNull) {
  AppSettings s;
  // JSON has no spelling for infinity, so both writers have to agree on a substitute: the word
  // null in the text and a null node in the value.
  s.ui_scale = std::numeric_limits<double>::infinity();
  EXPECT_NE(serialize_app_settings_pretty(s).find("\"uiScale\": null,"), std::string::npos);
  EXPECT_TRUE(serialize_app_settings_value(s)["uiScale"].is_null());
}

// ------------------------------------------------------------ decoding: values kept

TEST(SettingsDecoding, AbsentNullAndGivenValues) {
  // A null shortcut stays null; an absent one takes its text.
  EXPECT_EQ(decode_both(R"({"composerModelShortcut": null})").composer_model_shortcut, std::nullopt);
  // The decoder has to tell an absent key from a null one: `{}` gives `cmd+shift+m`, while an
  // explicit null leaves the field empty. Folding the two cases into one would bring a cleared
  // shortcut back on the next load.
  EXPECT_EQ(decode_both(R"({})").composer_model_shortcut, "cmd+shift+m");
  EXPECT_EQ(decode_both(R"({"newAgentShortcut": "x"})").new_agent_shortcut, "x");
  EXPECT_EQ(decode_both(R"({"codexBin": null})").codex_bin, std::nullopt);
  EXPECT_EQ(decode_both(R"({"userMsgColor": "", "notificationSoundId": ""})").notification_sound_id, "");
  // An integer is accepted where a floating-point field is expected, so `2` decodes as 2.0. The
  // reverse is refused: the failure table shows `11.0` rejected for an integer field.
  EXPECT_EQ(decode_both(R"({"uiScale": 2})").ui_scale, 2.0);
  EXPECT_EQ(decode_both(R"({"uiScale": -3})").ui_scale, -3.0);
  // The decoder limits numbers only by the width of their type. A count of 200, a font size of
  // 255, ports 0 and 65535, a threshold of 7 and the scale of -3 above are kept as given, with no
  // clamping.
  EXPECT_EQ(decode_both(R"({"codexMaxHotRuntimes": 200, "codexWarmTtlSeconds": 5})").codex_max_hot_runtimes, 200);
  EXPECT_EQ(decode_both(R"({"codeFontSize": 255})").code_font_size, 255);
  EXPECT_EQ(decode_both(R"({"webServicePort": 0})").web_service_port, 0);
  EXPECT_EQ(decode_both(R"({"webServicePort": 65535})").web_service_port, 65535);
  EXPECT_EQ(decode_both(R"({"codexAutoCompactionThresholdPercent": 7})").codex_auto_compaction_threshold_percent, 7);
  EXPECT_EQ(decode_both(R"({"defaultEngine": " gemini "})").default_engine, " gemini ");
  // A list that is given replaces the default list completely. An empty one therefore leaves no
  // targets rather than the six defaults.
  EXPECT_EQ(decode_both(R"({"openAppTargets": []})").open_app_targets.size(), 0u);
  EXPECT_EQ(decode_both(R"({"customSkillDirectories": ["a", "a", ""]})").custom_skill_directories,
            (std::vector<std::string>{"a", "a", ""}));
  EXPECT_EQ(decode_both(R"({"experimentalUnifiedExecEnabled": true})").experimental_unified_exec_enabled, true);
  EXPECT_EQ(decode_both(R"({"experimentalUnifiedExecEnabled": null})").experimental_unified_exec_enabled,
            std::nullopt);
  EXPECT_EQ(decode_both(R"({"backendMode": "remote"})").backend_mode, BackendMode::Remote);
  // An enum can be given as its name or as an object with that name as the single key and null as
  // the value. Both spellings give the same result.
  EXPECT_EQ(decode_both(R"({"backendMode": {"remote": null}})").backend_mode, BackendMode::Remote);
  EXPECT_EQ(decode_both(R"({"backendMode": "\u006cocal"})").backend_mode, BackendMode::Local);
  EXPECT_EQ(decode_both(R"({"codexUnifiedExecPolicy": "forceEnabled"})").codex_unified_exec_policy,
            CodexUnifiedExecPolicy::ForceEnabled);
}

TEST(SettingsDecoding, UnknownKeysAreIgnoredWhateverTheirValue) {
  AppSettings s = decode_both(
      R"({"future": [1, {"x": [null, {"y": 2}]}], "future": 3, "Theme": 5, "theme ": 1, "ui_scale": "x", "theme": "dim"})");
  // `Theme`, `theme ` and `ui_scale` miss the exact key match, so their wrong-typed values are
  // dropped without an error. The second `future` isn't reported as a duplicate either, since that
  // check applies to known keys. Only the exact `theme` takes effect, and the scale stays at 1.0.
  EXPECT_EQ(s.theme, "dim");
  EXPECT_EQ(s.ui_scale, 1.0);
  // An unknown key skips a value nested deeper than the decoding limit.
  std::string deep = "{\"future\": " + std::string(200, '[') + std::string(200, ']') + "}";
  // These 200 nested arrays exceed the 127 levels allowed for a known key, so skipping a value
  // must not count against that limit. Only the file decoder is asked, as the skipping happens
  // there.
  EXPECT_TRUE(parse_app_settings_text(deep).ok());
  // Well-formed but unusable numbers and escapes in a dropped value.
  auto odd = parse_app_settings_text(R"({"future": [1e400, "\udc00"], "theme": "dim"})");
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->theme, "dim");
}

TEST(SettingsDecoding, AttributionModeIsLenient) {
  struct Case {
    const char* value;
    WorkspaceSessionAttributionMode expected;
  };
  // One exact name selects WorkspaceOnly once the blanks around it are trimmed, including the
  // Unicode blanks U+00A0 and U+3000. Another letter case, an underscore, an empty text or a value
  // of another kind gives Related instead of an error. The single-key object form that
  // `backendMode` accepts also falls back here.
  const Case cases[] = {
      {R"("workspace-only")", WorkspaceSessionAttributionMode::WorkspaceOnly},
      {R"("  workspace-only\t\n")", WorkspaceSessionAttributionMode::WorkspaceOnly},
      {R"("\u00a0workspace-only\u3000")", WorkspaceSessionAttributionMode::WorkspaceOnly},
      {R"("Workspace-Only")", WorkspaceSessionAttributionMode::Related},
      {R"("workspace_only")", WorkspaceSessionAttributionMode::Related},
      {R"("related")", WorkspaceSessionAttributionMode::Related},
      {R"("")", WorkspaceSessionAttributionMode::Related},
      {"null", WorkspaceSessionAttributionMode::Related},
      {"5", WorkspaceSessionAttributionMode::Related},
      {"true", WorkspaceSessionAttributionMode::Related},
      {"[\"workspace-only\"]", WorkspaceSessionAttributionMode::Related},
      {"{}", WorkspaceSessionAttributionMode::Related},
      {R"({"workspace-only": null})", WorkspaceSessionAttributionMode::Related},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"sessionAttributionMode": )") + c.value + "}";
    EXPECT_EQ(decode_both(doc).session_attribution_mode, c.expected) << c.value;
  }
  // Written back as the canonical text.
  AppSettings s = decode_both(R"({"sessionAttributionMode": " workspace-only"})");
  // Input with a leading blank is written back without it: the record holds the enum value and not
  // the text it came from, so the next save cleans up the spelling.
  EXPECT_NE(serialize_app_settings_pretty(s).find("\"sessionAttributionMode\": \"workspace-only\","),
            std::string::npos);
  // Only a syntax error inside the value fails.
  auto bad = parse_app_settings_text(R"({"sessionAttributionMode": [1,})");
  ASSERT_FALSE(bad.ok());
  // Leniency covers the kind of the value, not its grammar. In this document the `[` is at column
  // 28, `1` at 29, the comma at 30 and the `}` at 31, where another element was due, so the error
  // points there.
  EXPECT_EQ(bad.error(), "expected value at line 1 column 31");
}

TEST(SettingsDecoding, ParsedValueRepeatedKeyKeepsTheLastValue) {
  // The parser has already merged the repeated keys by the time the record decoder sees the
  // object, so the last value wins and no duplicate can be reported. The file decoder reads the
  // keys itself and rejects the same repetition.
  auto v = json::parse(R"({"theme": "dark", "theme": "light", "codexBin": null, "codexBin": "x"})");
  ASSERT_TRUE(v.ok());
  auto s = app_settings_from_value(*v);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->theme, "light");
  EXPECT_EQ(s->codex_bin, "x");
}

// ------------------------------------------------------------ decoding failures

struct FailureCase {
  // The input handed to both decoders. Their messages are stored separately because some differ in
  // more than the position, as with enums and overlong arrays.
  const char* doc;
  const char* from_value;  // the parsed-value error (no position)
  const char* from_text;   // the file error (with its position)
};

TEST(SettingsDecoding, FailureTextsFromBothSources) {
  // Columns count bytes from 1. A rejected scalar is reported at its last byte: in
  // `{"codeFontSize": 256}` the digits fill columns 18 to 20, giving 20. A rejected array or
  // object is reported just before its opening bracket. A missing field is reported at the closing
  // brace. An enum value that is neither a string nor an object is reported at its first byte, as
  // "expected value".
  const FailureCase cases[] = {
      // The whole document.
      {"5", "invalid type: integer `5`, expected struct AppSettings",
       "invalid type: integer `5`, expected struct AppSettings at line 1 column 1"},
      {"null", "invalid type: null, expected struct AppSettings",
       "invalid type: null, expected struct AppSettings at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct AppSettings",
       "invalid type: boolean `true`, expected struct AppSettings at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct AppSettings)",
       R"(invalid type: string "x", expected struct AppSettings at line 1 column 3)"},
      // Kinds.
      {R"({"theme": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"theme": 1})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"composerSendShortcut": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 29"},
      {R"({"defaultEngine": 7})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string at line 1 column 19"},
      {R"({"remoteBackendHost": []})", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 22"},
      {R"({"geminiEnabled": null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"opencodeEnabled": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"opencodeEnabled": "true"})", R"(invalid type: string "true", expected a boolean)",
       R"(invalid type: string "true", expected a boolean at line 1 column 26)"},
      {R"({"experimentalUnifiedExecEnabled": 1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"codeFontSize": 256})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"codeFontSize": -1})", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {R"({"codeFontSize": 11.0})", "invalid type: floating point `11.0`, expected u8",
       "invalid type: floating point `11.0`, expected u8 at line 1 column 21"},
      {R"({"codeFontSize": "12"})", R"(invalid type: string "12", expected u8)",
       R"(invalid type: string "12", expected u8 at line 1 column 21)"},
      {R"({"webServicePort": 65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"webServicePort": -1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"webServicePort": true})", "invalid type: boolean `true`, expected u16",
       "invalid type: boolean `true`, expected u16 at line 1 column 23"},
      {R"({"webServicePort": null})", "invalid type: null, expected u16",
       "invalid type: null, expected u16 at line 1 column 23"},
      {R"({"codexWarmTtlSeconds": 1e300})", "invalid type: floating point `1e+300`, expected u16",
       "invalid type: floating point `1e+300`, expected u16 at line 1 column 29"},
      {R"({"codexWarmTtlSeconds": 0.25})", "invalid type: floating point `0.25`, expected u16",
       "invalid type: floating point `0.25`, expected u16 at line 1 column 28"},
      {R"({"uiScale": true})", "invalid type: boolean `true`, expected f64",
       "invalid type: boolean `true`, expected f64 at line 1 column 16"},
      {R"({"uiScale": null})", "invalid type: null, expected f64",
       "invalid type: null, expected f64 at line 1 column 16"},
      {R"({"uiScale": "a\"\n\u0007\u00a0é"})", R"(invalid type: string "a\"\n\u{7}\u{a0}é", expected f64)",
       R"(invalid type: string "a\"\n\u{7}\u{a0}é", expected f64 at line 1 column 33)"},
      {R"({"customSkillDirectories": null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"customSkillDirectories": [1]})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"workspaceGroups": {}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 20"},
      // Enums.
      {R"({"backendMode": null})", "invalid type: null, expected string or map", "expected value at line 1 column 17"},
      {R"({"backendMode": 1})", "invalid type: integer `1`, expected string or map",
       "expected value at line 1 column 17"},
      {R"({"backendMode": "Remote"})", "unknown variant `Remote`, expected `local` or `remote`",
       "unknown variant `Remote`, expected `local` or `remote` at line 1 column 24"},
      {R"({"backendMode": " local"})", "unknown variant ` local`, expected `local` or `remote`",
       "unknown variant ` local`, expected `local` or `remote` at line 1 column 24"},
      {R"({"backendMode": {"local": 1}})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 27"},
      {R"({"backendMode": {}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 18"},
      {R"({"codexUnifiedExecPolicy": "forceenabled"})",
       "unknown variant `forceenabled`, expected one of `inherit`, `forceEnabled`, `forceDisabled`",
       "unknown variant `forceenabled`, expected one of `inherit`, `forceEnabled`, `forceDisabled` at line 1 column 41"},
      {R"({"codexUnifiedExecPolicy": null})", "invalid type: null, expected string or map",
       "expected value at line 1 column 28"},
      // Nested records.
      {R"({"emailInbound": null})", "invalid type: null, expected struct EmailInboundSettings",
       "invalid type: null, expected struct EmailInboundSettings at line 1 column 21"},
      {R"({"emailSender": "x"})", R"(invalid type: string "x", expected struct EmailSenderSettings)",
       R"(invalid type: string "x", expected struct EmailSenderSettings at line 1 column 19)"},
      {R"({"emailSender": {"provider": "QQ"}})",
       "unknown variant `QQ`, expected one of `126`, `163`, `qq`, `custom`",
       "unknown variant `QQ`, expected one of `126`, `163`, `qq`, `custom` at line 1 column 33"},
      {R"({"emailSender": {"security": "tls"}})",
       "unknown variant `tls`, expected one of `ssl_tls`, `start_tls`, `none`",
       "unknown variant `tls`, expected one of `ssl_tls`, `start_tls`, `none` at line 1 column 34"},
      {R"({"emailSender": {"smtpPort": 70000}})", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16 at line 1 column 34"},
      {R"({"emailSender": {"smtpPort": 465.0}})", "invalid type: floating point `465.0`, expected u16",
       "invalid type: floating point `465.0`, expected u16 at line 1 column 34"},
      {R"({"emailSender": {"enabled": null}})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"emailInbound": {"allowedSenders": null}})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"emailInbound": {"username": null}})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 34"},
      {R"({"openAppTargets": [{"id": "x", "kind": "app"}]})", "missing field `label`",
       "missing field `label` at line 1 column 46"},
      {R"({"openAppTargets": [{"kind": "app"}]})", "missing field `id`", "missing field `id` at line 1 column 35"},
      {R"({"openAppTargets": [{"id": "x", "label": "X", "kind": "a", "args": null}]})",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence at line 1 column 71"},
      {R"({"openAppTargets": [null]})", "invalid type: null, expected struct OpenAppTarget",
       "invalid type: null, expected struct OpenAppTarget at line 1 column 24"},
      {R"({"workspaceGroups": [{"id": "a"}]})", "missing field `name`", "missing field `name` at line 1 column 32"},
      {R"({"workspaceGroups": [{"id": "a", "name": "b", "sortOrder": -1}]})",
       "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 61"},
      {R"({"workspaceGroups": [{"id": "a", "name": "b", "sortOrder": 4294967296}]})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {R"({"workspaceGroups": [{"id": "a", "name": "b", "sortOrder": 1.5}]})",
       "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 62"},
      {R"({"workspaceGroups": [5]})", "invalid type: integer `5`, expected struct WorkspaceGroup",
       "invalid type: integer `5`, expected struct WorkspaceGroup at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto from_value = app_settings_from_value(parsed(c.doc));
    // The check is fatal because the next line reads the error, which exists only after a failed
    // decode. One document that decodes unexpectedly therefore ends the test, and the cases after
    // it don't run.
    ASSERT_FALSE(from_value.ok()) << c.doc;
    EXPECT_EQ(from_value.error(), c.from_value) << c.doc;
    auto from_text = parse_app_settings_text(c.doc);
    ASSERT_FALSE(from_text.ok()) << c.doc;
    EXPECT_EQ(from_text.error(), c.from_text) << c.doc;
  }
}

// The decoder's key table, in order: each key's kind shows in what it does
// with null and with an object, from both sources.
TEST(SettingsDecoding, EveryKeyOfTheTableHasItsKind) {
  // The N kinds accept null where their plain counterparts refuse it. List and Record differ in
  // what `{}` does: a record takes it as all defaults, a list rejects it. Lenient accepts both
  // probes.
  enum Kind { Bool, NBool, Text, NText, U8, U16, F64, List, Record, Enum, Lenient };
  // The order matters as much as the kinds, because an entry's index is compared with the
  // matcher's result below. A new field must be entered here at the same place it has in the field
  // table.
  const std::pair<const char*, Kind> keys[] = {
      {"codexBin", NText}, {"claudeBin", NText}, {"codexArgs", NText}, {"terminalShellPath", NText},
      {"geminiEnabled", Bool}, {"opencodeEnabled", Bool}, {"sessionAttributionMode", Lenient}, {"backendMode", Enum},
      {"remoteBackendHost", Text}, {"remoteBackendToken", NText}, {"webServicePort", U16},
      {"webServiceToken", NText}, {"systemProxyEnabled", Bool}, {"systemProxyUrl", NText},
      {"defaultAccessMode", Text}, {"composerModelShortcut", NText}, {"composerAccessShortcut", NText},
      {"composerReasoningShortcut", NText}, {"interruptShortcut", NText}, {"composerCollaborationShortcut", NText},
      {"newAgentShortcut", NText}, {"newWorktreeAgentShortcut", NText}, {"newCloneAgentShortcut", NText},
      {"archiveThreadShortcut", NText}, {"closeCurrentSessionShortcut", NText},
      {"toggleProjectsSidebarShortcut", NText}, {"toggleGitSidebarShortcut", NText},
      {"toggleGlobalSearchShortcut", NText}, {"toggleDebugPanelShortcut", NText}, {"toggleTerminalShortcut", NText},
      {"cycleAgentNextShortcut", NText}, {"cycleAgentPrevShortcut", NText}, {"cycleWorkspaceNextShortcut", NText},
      {"cycleWorkspacePrevShortcut", NText}, {"lastComposerModelId", NText}, {"lastComposerReasoningEffort", NText},
      {"uiScale", F64}, {"theme", Text}, {"lightThemePresetId", Text}, {"darkThemePresetId", Text},
      {"customThemePresetId", Text}, {"customSkillDirectories", List}, {"userMsgColor", Text},
      {"usageShowRemaining", Bool}, {"showMessageAnchors", Bool}, {"showSidebarProviderLabels", Bool},
      {"performanceCompatibilityModeEnabled", Bool}, {"canvasWidthMode", Text}, {"layoutMode", Text},
      {"uiFontFamily", Text}, {"codeFontFamily", Text}, {"codeFontSize", U8}, {"notificationSoundsEnabled", Bool},
      {"notificationSoundId", Text}, {"notificationSoundCustomPath", Text}, {"systemNotificationEnabled", Bool},
      {"emailSender", Record}, {"emailInbound", Record}, {"preloadGitDiffs", Bool},
      {"detachedExternalChangeAwarenessEnabled", Bool}, {"detachedExternalChangeWatcherEnabled", Bool},
      {"experimentalCollabEnabled", Bool}, {"experimentalCollaborationModesEnabled", Bool},
      {"codexModeEnforcementEnabled", Bool}, {"experimentalSteerEnabled", Bool}, {"petEnabled", Bool},
      {"codexUnifiedExecPolicy", Enum}, {"experimentalUnifiedExecEnabled", NBool},
      {"chatCanvasUseNormalizedRealtime", Bool}, {"chatCanvasUseUnifiedHistoryLoader", Bool},
      {"chatCanvasUsePresentationProfile", Bool}, {"dictationEnabled", Bool}, {"dictationModelId", Text},
      {"dictationPreferredLanguage", NText}, {"dictationHoldKey", Text}, {"composerEditorPreset", Text},
      {"composerSendShortcut", Text}, {"composerFenceExpandOnSpace", Bool}, {"composerFenceExpandOnEnter", Bool},
      {"composerFenceLanguageTags", Bool}, {"composerFenceWrapSelection", Bool},
      {"composerFenceAutoWrapPasteMultiline", Bool}, {"composerFenceAutoWrapPasteCodeLike", Bool},
      {"composerListContinuation", Bool}, {"composerCodeBlockCopyUseModifier", Bool}, {"workspaceGroups", List},
      {"openAppTargets", List}, {"selectedOpenAppId", Text}, {"runtimeRestoreThreadsOnlyOnLaunch", Bool},
      {"runtimeForceCleanupOnExit", Bool}, {"runtimeOrphanSweepOnLaunch", Bool}, {"codexMaxHotRuntimes", U8},
      {"codexMaxWarmRuntimes", U8}, {"codexWarmTtlSeconds", U16}, {"codexAutoCompactionThresholdPercent", U16},
      {"codexAutoCompactionEnabled", Bool}, {"browserAgentEnabled", Bool}, {"browserAgentPreferBuiltIn", Bool},
      {"browserAgentAllowExternalProviderFallback", Bool}, {"defaultEngine", NText}};
  ASSERT_EQ(std::size(keys), kAppSettingsKeyCount);
  // Gives the words that follow "expected" in a message. The two records need the key as well as
  // the kind, since each message names its own struct.
  auto expected_part = [](const std::string& key, Kind kind) -> std::string {
    switch (kind) {
      case Bool: case NBool: return "a boolean";
      case Text: case NText: return "a string";
      case U8: return "u8";
      case U16: return "u16";
      case F64: return "f64";
      case List: return "a sequence";
      case Record: return key == "emailSender" ? "struct EmailSenderSettings" : "struct EmailInboundSettings";
      default: return "string or map";
    }
  };
  // Checks one document from both sources: "" for success, else the
  // parsed-value text and the file text without its position.
  auto check = [](const std::string& doc, const std::string& value_error, const std::string& text_error) {
    auto v = app_settings_from_value(parsed(doc));
    EXPECT_EQ(v ? std::string() : v.error(), value_error) << doc;
    auto t = parse_app_settings_text(doc);
    std::string got = t ? std::string() : t.error().substr(0, t.error().rfind(" at line 1 column "));
    EXPECT_EQ(got, text_error) << doc;
  };
  for (size_t i = 0; i < std::size(keys); ++i) {
    const std::string key = keys[i].first;
    const Kind kind = keys[i].second;
    // Ties the list to the matcher: entry `i` must resolve to index `i`. Together with the size
    // check above, this covers the whole table with no gaps.
    EXPECT_EQ(match_app_settings_field(key), i) << key;
    const std::string null_doc = "{\"" + key + "\": null}", map_doc = "{\"" + key + "\": {}}";
    // Null separates the nullable kinds from the rest. Enums need a branch of their own because
    // the two decoders word the refusal differently: the parsed-value decoder names the null it
    // found, while the file decoder stops at the first byte of the value.
    if (kind == NText || kind == NBool || kind == Lenient)
      check(null_doc, "", "");
    else if (kind == Enum)
      check(null_doc, "invalid type: null, expected string or map", "expected value");
    else
      check(null_doc, "invalid type: null, expected " + expected_part(key, kind),
            "invalid type: null, expected " + expected_part(key, kind));
    // An empty object is a complete record, since each of the email fields has a default. An enum
    // does take an object, but needs exactly one key in it, so the failure concerns the number of
    // keys and not the kind.
    if (kind == Record || kind == Lenient)
      check(map_doc, "", "");
    else if (kind == Enum)
      check(map_doc, "invalid value: map, expected map with a single key", "expected value");
    else
      check(map_doc, "invalid type: map, expected " + expected_part(key, kind),
            "invalid type: map, expected " + expected_part(key, kind));
  }
}

TEST(SettingsDecoding, ParsedValueReportsTheFirstFailingKeyInByteOrder) {
  auto r = app_settings_from_value(parsed(R"({"uiScale": "x", "theme": 1})"));
  ASSERT_FALSE(r.ok());
  // Both values are wrong, and the parsed object is walked in sorted key order, so `theme` fails
  // before `uiScale` although it was written second. The file decoder meets `uiScale` first and
  // stops there, at column 15, the closing quote of its value.
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string");
  // The file reports the first in text order.
  auto t = parse_app_settings_text(R"({"uiScale": "x", "theme": 1})");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), R"(invalid type: string "x", expected f64 at line 1 column 15)");
}

TEST(SettingsDecoding, FileOnlyFailures) {
  // Empty input is at column 0 because no byte has been read, and the column restarts after a
  // newline. A byte order mark is not skipped. Invalid UTF-8 fails even under an unknown key, and
  // without a position. A duplicate is reported at the end of the second key, before its value is
  // read: in the first `theme` case that key fills columns 19 to 25. It counts even when both
  // values are null.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\": \xFF}", "stream did not contain valid UTF-8"},
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme` at line 1 column 25"},
      {R"({"codexBin": null, "codexBin": null})", "duplicate field `codexBin` at line 1 column 29"},
      {R"({"emailSender": {"provider": "126", "provider": "163"}})", "duplicate field `provider` at line 1 column 46"},
      {R"({"openAppTargets": [{"id": "a", "label": "b", "kind": "c", "command": null, "command": null}]})",
       "duplicate field `command` at line 1 column 85"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"theme\": \"dim\",}", "trailing comma at line 1 column 17"},
      {R"({"uiScale": 1e400})", "number out of range at line 1 column 17"},
      {R"({"composerModelShortcut": nul})", "expected ident at line 1 column 30"},
      {R"({"future": [1,}})", "expected value at line 1 column 15"},
      {"{\"theme\"", "EOF while parsing an object at line 1 column 8"},
  };
  for (const auto& [doc, expected] : cases) {
    auto r = parse_app_settings_text(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error(), expected) << doc;
  }
}

TEST(SettingsDecoding, NestingLimitOfTheFile) {
  // The record counts as the first level; 127 levels pass, the 128th fails.
  auto nest = [](int levels) {
    // The record itself is one level, so `levels - 1` arrays are added: `nest(127)` holds 126
    // arrays and `nest(128)` holds 127. The argument must be at least 1. The attribution key suits
    // this test because it accepts an array as its value, while an unknown key would be skipped
    // without a depth limit.
    return std::string(R"({"sessionAttributionMode": )") + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_app_settings_text(nest(127)).ok());
  auto r = parse_app_settings_text(nest(128));
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, which leaves the exact column open.
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << r.error();
}

// ------------------------------------------------------------ array shapes

TEST(SettingsArrayShape, TopLevelArray) {
  // In array shape an element's position selects the field, in declared order. Null at position 0
  // clears `codexBin`, the text goes to `claudeBin`, and the positions past the end keep their
  // defaults.
  AppSettings s = decode_both(R"([null, "claude"])");
  EXPECT_EQ(s.codex_bin, std::nullopt);
  EXPECT_EQ(s.claude_bin, "claude");
  EXPECT_EQ(s.gemini_enabled, true);

  s = decode_both(R"(["a", "b", "c", "d", false])");
  EXPECT_EQ(s.codex_args, "c");
  EXPECT_EQ(s.terminal_shell_path, "d");
  EXPECT_FALSE(s.gemini_enabled);
  EXPECT_EQ(s.theme, "system");

  // Element 15 is composerModelShortcut: null keeps null, a shorter array
  // leaves the default text.
  std::string fifteen = "[" + std::string("null,null,null,null,true,false,null,\"local\",\"h\",null,1,null,false,null,\"m\"");
  // The text holds positions 0 to 14 and no closing bracket, so each use can end it differently.
  // Closing it at once leaves position 15 absent and gives the default shortcut. Adding a null
  // first makes the position present and clears it.
  EXPECT_EQ(decode_both(fifteen + "]").composer_model_shortcut, "cmd+shift+m");
  EXPECT_EQ(decode_both(fifteen + ",null]").composer_model_shortcut, std::nullopt);

  // 100 elements pass (the input-only key at position 67 included); 101 fail.
  json::Value full = json::Value::array();
  AppSettings d;
  // The written value supplies the default of each field by name, and the loop then puts them in
  // declared order. The input-only key is missing from that value, so `true` is put in its place;
  // without it the later elements would shift by one field.
  json::Value dv = serialize_app_settings_value(d);
  for (const auto& f : json::RecordDesc<AppSettings>::fields())
    full.push_back(f.name == "experimentalUnifiedExecEnabled" ? json::Value(true) : dv[std::string(f.name)]);
  ASSERT_EQ(full.size(), 100u);
  AppSettings decoded = decode_both(json::dump_compact(full));
  EXPECT_EQ(decoded.experimental_unified_exec_enabled, true);
  // The substituted `true` is the one intended difference from the defaults. Clearing it lets a
  // single comparison show that the other 99 positions reached their own fields.
  decoded.experimental_unified_exec_enabled.reset();
  EXPECT_EQ(decoded, d);

  full.push_back(1);
  auto v = app_settings_from_value(full);
  ASSERT_FALSE(v.ok());
  // The parsed-value decoder can count the elements and reports the length. The file decoder finds
  // more input where the closing bracket was due, so its message speaks of trailing characters;
  // only the start of that message is compared below.
  EXPECT_EQ(v.error(), "invalid length 101, expected fewer elements in array");
  auto t = parse_app_settings_text(json::dump_compact(full));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().rfind("trailing characters at line 1 column ", 0), 0u) << t.error();
  // An element of the wrong kind names its field's expectation.
  auto bad = app_settings_from_value(parsed(R"([null, null, null, null, "yes"])"));
  ASSERT_FALSE(bad.ok());
  // Position 4 is `geminiEnabled`, so the message asks for a boolean. It names no index or key.
  EXPECT_EQ(bad.error(), R"(invalid type: string "yes", expected a boolean)");
}

TEST(SettingsArrayShape, EmailRecords) {
  AppSettings s = decode_both(R"({"emailSender": [], "emailInbound": []})");
  // Empty arrays work for nested records just as at the top level and leave a default-constructed
  // record.
  EXPECT_EQ(s.email_sender, EmailSenderSettings{});
  EXPECT_EQ(s.email_inbound, EmailInboundSettings{});

  s = decode_both(R"({"emailSender": [true, "qq"]})");
  EXPECT_TRUE(s.email_sender.enabled);
  EXPECT_EQ(s.email_sender.provider, EmailSenderProvider::Qq);
  // Two elements set `enabled` and the provider. The SMTP port is beyond the end of the array and
  // keeps 465: choosing a provider does not change the port.
  EXPECT_EQ(s.email_sender.smtp_port, 465);

  s = decode_both(R"({"emailInbound": [true, "126", "imap", 143, "start_tls", "u", "", ["a", "a"], 0, false, -5, true]})");
  EXPECT_EQ(s.email_inbound.imap_port, 143);
  EXPECT_EQ(s.email_inbound.security, EmailInboundSecurity::StartTls);
  // All twelve positions are given here. An explicit empty folder replaces the default `INBOX`,
  // and the interval of 0 and the window of -5 are kept, so an odd value is not taken as absent.
  EXPECT_EQ(s.email_inbound.mailbox_folder, "");
  EXPECT_EQ(s.email_inbound.allowed_senders, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(s.email_inbound.poll_interval_seconds, 0u);
  EXPECT_EQ(s.email_inbound.action_window_hours, -5);
  EXPECT_TRUE(s.email_inbound.debug_storage_enabled);

  // Object shape: an empty object and a partial one keep the defaults.
  s = decode_both(R"({"emailInbound": {"enabled": true, "futureKey": {"x": 1}}})");
  EXPECT_TRUE(s.email_inbound.enabled);
  // An unknown key inside a nested record is skipped with its whole value, as at the top level,
  // and the keys not given keep their defaults.
  EXPECT_EQ(s.email_inbound.imap_port, 993);
  EXPECT_EQ(s.email_inbound.poll_interval_seconds, 300u);
  EXPECT_TRUE(s.email_inbound.read_only_mode);
  EXPECT_EQ(s.email_inbound.action_window_hours, 24);
  EXPECT_EQ(decode_both(R"({"emailSender": {"provider": {"qq": null}}})").email_sender.provider,
            EmailSenderProvider::Qq);

  // The sender record has nine positions and the inbound record twelve, so ten and thirteen
  // elements are one too many. The file decoder points at the extra element: in the ten-element
  // case that `1` is at column 66.
  const FailureCase failures[] = {
      {R"({"emailSender": [null]})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"emailInbound": [false, "custom", "", 70000]})", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16 at line 1 column 44"},
      {R"({"emailSender": [false, "custom", "", "", "", 1, "none", "", "", 1]})",
       "invalid length 10, expected fewer elements in array", "trailing characters at line 1 column 66"},
      {R"({"emailSender": [false, "custom", "", "", "", 1, "none", "", "",]})",
       "", "trailing comma at line 1 column 65"},
      {R"({"emailInbound": [false, "custom", "", 1, "none", "", "", [], 1, true, 1, false, 1]})",
       "invalid length 13, expected fewer elements in array", "trailing characters at line 1 column 82"},
      {R"({"emailSender": [false, 5]})", "invalid type: integer `5`, expected string or map",
       "expected value at line 1 column 25"},
  };
  for (const auto& c : failures) {
    // An empty parsed-value text marks a document that can't be turned into a value first. The
    // trailing comma is a syntax error, so `parsed` would record a failure of its own, and only
    // the file decoder is tried.
    if (*c.from_value) {
      auto v = app_settings_from_value(parsed(c.doc));
      ASSERT_FALSE(v.ok()) << c.doc;
      EXPECT_EQ(v.error(), c.from_value) << c.doc;
    }
    auto t = parse_app_settings_text(c.doc);
    ASSERT_FALSE(t.ok()) << c.doc;
    EXPECT_EQ(t.error(), c.from_text) << c.doc;
  }
}

TEST(SettingsArrayShape, OpenAppTargetsAndWorkspaceGroups) {
  const OpenAppTarget vscode{"vscode", "VS Code", "app", "Visual Studio Code", std::nullopt, {}};
  // Id, label and kind are required; the other three may be left off. Four elements, and the same
  // four followed by an explicit null and an empty list, must therefore give equal targets.
  EXPECT_EQ(decode_both(R"({"openAppTargets": [["vscode", "VS Code", "app", "Visual Studio Code"]]})").open_app_targets,
            std::vector<OpenAppTarget>{vscode});
  EXPECT_EQ(
      decode_both(R"({"openAppTargets": [["vscode", "VS Code", "app", "Visual Studio Code", null, []]]})").open_app_targets,
      std::vector<OpenAppTarget>{vscode});
  EXPECT_EQ(decode_both(R"({"openAppTargets": [["x", "X", "app"]]})").open_app_targets,
            (std::vector<OpenAppTarget>{{"x", "X", "app", std::nullopt, std::nullopt, {}}}));
  // Object shape: an unknown spelling is ignored.
  EXPECT_EQ(decode_both(R"({"openAppTargets": [{"id": "x", "label": "X", "kind": "terminal", "appname": "Y"}]})")
                .open_app_targets,
            (std::vector<OpenAppTarget>{{"x", "X", "terminal", std::nullopt, std::nullopt, {}}}));

  // The three groups leave off both optional elements, give only the sort order, and give null for
  // the sort order so that the last element can be set. Null is needed there because a position
  // can't be skipped.
  EXPECT_EQ(decode_both(R"({"workspaceGroups": [["g", "G"], ["h", "H", 4], ["i", "I", null, "/c"]]})").workspace_groups,
            (std::vector<WorkspaceGroup>{{"g", "G", std::nullopt, std::nullopt},
                                         {"h", "H", 4u, std::nullopt},
                                         {"i", "I", std::nullopt, "/c"}}));

  // A short array fails only when a required element is missing, yet the message names the full
  // size: 6 for a target, 4 for a group. It is reported at the closing bracket, column 30 for
  // `["x", "X"]`. A null in a required position is a type error and not a missing field.
  const FailureCase failures[] = {
      {R"({"openAppTargets": [["x", "X"]]})", "invalid length 2, expected struct OpenAppTarget with 6 elements",
       "invalid length 2, expected struct OpenAppTarget with 6 elements at line 1 column 30"},
      {R"({"openAppTargets": [[]]})", "invalid length 0, expected struct OpenAppTarget with 6 elements",
       "invalid length 0, expected struct OpenAppTarget with 6 elements at line 1 column 22"},
      {R"({"openAppTargets": [["x", "X", "a", null, null, [], 1]]})",
       "invalid length 7, expected fewer elements in array", "trailing characters at line 1 column 53"},
      {R"({"openAppTargets": [["x", "X", null]]})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"workspaceGroups": [["a"]]})", "invalid length 1, expected struct WorkspaceGroup with 4 elements",
       "invalid length 1, expected struct WorkspaceGroup with 4 elements at line 1 column 26"},
      {R"({"workspaceGroups": [["a", "b", 1, "c", 2]]})", "invalid length 5, expected fewer elements in array",
       "trailing characters at line 1 column 41"},
  };
  // Unlike the email table, each document here is valid JSON, so both decoders are asked for every
  // case.
  for (const auto& c : failures) {
    auto v = app_settings_from_value(parsed(c.doc));
    ASSERT_FALSE(v.ok()) << c.doc;
    EXPECT_EQ(v.error(), c.from_value) << c.doc;
    auto t = parse_app_settings_text(c.doc);
    ASSERT_FALSE(t.ok()) << c.doc;
    EXPECT_EQ(t.error(), c.from_text) << c.doc;
  }
}

}  // namespace
}  // namespace velto::settings
