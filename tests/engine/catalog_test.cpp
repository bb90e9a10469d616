// Model catalogues, the Gemini home folder and the status records' JSON form.
#include "engine/detection.hpp"
#include "engine/model_catalog.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velto::engine {
namespace {

namespace fs = std::filesystem;

// Sets (or removes) environment variables for one test and restores them.
class CatalogEnvGuard {
 public:
  // The old value is saved at the first set of a name only. A test that sets GEMINI_MODEL twice
  // would otherwise save its own first value and leave that behind at the end.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) saved_[name] = platform::env_get(name);
    if (value) platform::env_set(name, *value);
    else platform::env_unset(name);
  }
  // A saved nullopt means the variable did not exist, so it is removed again rather than left as
  // an empty string.
  ~CatalogEnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) platform::env_set(name, *value);
      else platform::env_unset(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the text is on disk before the caller reads it back.
void catalog_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Marks the default model with a trailing "*", so one comparison checks both the order of the list
// and which entry is the default.
std::vector<std::string> catalog_ids(const std::vector<EngineModelInfo>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id + (m.is_default ? "*" : ""));
  return out;
}

TEST(EngineCatalog, GeminiListTakesInTheConfiguredModel) {
  EXPECT_EQ(catalog_ids(gemini_model_catalog(std::nullopt)),
            (std::vector<std::string>{"gemini-2.5-pro*", "gemini-2.5-flash"}));
  // A configured model that is already built in moves to the front and is not listed twice.
  EXPECT_EQ(catalog_ids(gemini_model_catalog("gemini-2.5-flash")),
            (std::vector<std::string>{"gemini-2.5-flash*", "gemini-2.5-pro"}));
  // An id outside the built-in list goes in front of both built-in entries, takes the default mark
  // from gemini-2.5-pro and has its id as display name.
  auto custom = gemini_model_catalog("gemini-3-ultra");
  EXPECT_EQ(catalog_ids(custom), (std::vector<std::string>{"gemini-3-ultra*", "gemini-2.5-pro", "gemini-2.5-flash"}));
  EXPECT_EQ(custom[0].description, "Configured in Gemini vendor settings");
  EXPECT_EQ(custom[0].display_name, "gemini-3-ultra");

  testing::TempDir dir;
  CatalogEnvGuard env;
  // The blanks around the value are there to be trimmed, as are those around " from-file " below.
  env.set("GEMINI_MODEL", " gemini-2.5-flash ");
  EXPECT_EQ(configured_gemini_model(dir.path()), "gemini-2.5-flash");  // no config.json
  catalog_write(dir / "config.json", R"({"gemini":{"env":{"GEMINI_MODEL":"   "}}})");
  EXPECT_EQ(configured_gemini_model(dir.path()), "gemini-2.5-flash");  // blank file value passed over
  catalog_write(dir / "config.json", R"({"gemini":{"env":{"GEMINI_MODEL":" from-file "}}})");
  EXPECT_EQ(configured_gemini_model(dir.path()), "from-file");
  // A file that does not parse counts as having no value; with the variable removed too, nothing
  // is configured.
  catalog_write(dir / "config.json", "{not json");
  env.set("GEMINI_MODEL", std::nullopt);
  EXPECT_EQ(configured_gemini_model(dir.path()), std::nullopt);
}

TEST(EngineCatalog, ClaudeListComesFromTheModelVariables) {
  testing::TempDir home;
  CatalogEnvGuard env;
  // The machine running the test may have these set, so they are cleared before the empty case is
  // checked.
  for (auto v : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                 "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_REASONING_MODEL"})
    env.set(v, std::nullopt);
  EXPECT_TRUE(claude_model_catalog(read_claude_model_overrides(home.path())).empty());

  env.set("ANTHROPIC_DEFAULT_OPUS_MODEL", " opus-x ");
  auto only_opus = claude_model_catalog(read_claude_model_overrides(home.path()));
  ASSERT_EQ(only_opus.size(), 1u);
  EXPECT_EQ(only_opus[0].id, "settings-opus");
  EXPECT_EQ(only_opus[0].model, "opus-x");
  EXPECT_TRUE(only_opus[0].is_default);  // the first entry becomes default
  EXPECT_EQ(only_opus[0].source, "settings-override");
  EXPECT_EQ(first_default_model_id(only_opus), "settings-opus");

  // The settings file overrides the environment; non-strings and blanks do not.
  env.set("ANTHROPIC_MODEL", "env-main");
  // Main and Sonnet both name main-m. Opus holds a number and Haiku only blanks, so neither
  // counts: Opus keeps opus-x from the environment and Haiku, unset there, gets no entry.
  catalog_write(home / ".claude/settings.json",
                R"({"env":{"ANTHROPIC_MODEL":"main-m","ANTHROPIC_DEFAULT_SONNET_MODEL":"main-m",)"
                R"("ANTHROPIC_DEFAULT_OPUS_MODEL":5,"ANTHROPIC_DEFAULT_HAIKU_MODEL":"  "}})");
  auto list = claude_model_catalog(read_claude_model_overrides(home.path()));
  // The Sonnet slot duplicates the main model and is dropped.
  EXPECT_EQ(catalog_ids(list), (std::vector<std::string>{"settings-main*", "settings-opus"}));
  EXPECT_EQ(list[0].model, "main-m");
  EXPECT_EQ(list[1].model, "opus-x");
  EXPECT_EQ(list[0].description, "Use the default model configured by ANTHROPIC_MODEL");
}

TEST(EngineCatalog, OpenCodeModelsOutput) {
  // Each dash-separated piece of the model name gets a capital first letter. The provider is
  // respelled for openai and opencode, while anthropic stays as it is.
  EXPECT_EQ(format_opencode_model_name("openai", "gpt-5.3-codex"), "OpenAI/Gpt-5.3-Codex");
  EXPECT_EQ(format_opencode_model_name("anthropic", "claude-sonnet-4"), "anthropic/Claude-Sonnet-4");
  // The empty piece between two dashes is kept, so the double dash survives.
  EXPECT_EQ(format_opencode_model_name("opencode", "x--2025-mini"), "OpenCode/X--2025-Mini");

  auto one = parse_opencode_models_output("anthropic/claude-sonnet-4\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].display_name, "anthropic/Claude-Sonnet-4");
  EXPECT_TRUE(one[0].is_default);
  EXPECT_EQ(one[0].provider, "anthropic");

  // Both texts hold a heading, a CRLF ending, an indented line with a trailing note and a blank
  // line. The coloured one adds terminal escape codes, which must not end up in the ids.
  const std::string plain = "header line\r\n  openai/gpt-5.4 (beta)\nanthropic/claude-x\nopenai/gpt-5.3-codex\n\n";
  const std::string coloured =
      "\x1b[1mheader line\x1b[0m\r\n  \x1b[32mopenai/gpt-5.4\x1b[0m (beta)\nanthropic/claude-x\x1b[K\nopenai/gpt-5.3-codex\n\n";
  for (const auto& text : {plain, coloured}) {
    auto list = parse_opencode_models_output(text);
    // gpt-5.3-codex becomes the default although another openai model comes first; the output
    // order is kept.
    EXPECT_EQ(catalog_ids(list),
              (std::vector<std::string>{"openai/gpt-5.4", "anthropic/claude-x", "openai/gpt-5.3-codex*"}));
  }
  // Without that model an openai entry is preferred to an earlier one from another provider. With
  // neither, as in the single anthropic line above, the first entry is the default.
  EXPECT_EQ(catalog_ids(parse_opencode_models_output("x/a\nopenai/b\n")),
            (std::vector<std::string>{"x/a", "openai/b*"}));
  // The text ends inside an escape sequence, which must neither yield an entry nor run past the
  // end.
  EXPECT_TRUE(parse_opencode_models_output("no models here\n\x1b[").empty());
}

TEST(EngineCatalog, GeminiHomeFolder) {
  CatalogEnvGuard env;
  const fs::path home = "/home/u";
  // An empty value counts as unset. A tilde is expanded only when alone or followed by a slash or
  // backslash, so "~x" stays a plain relative path.
  const std::vector<std::pair<std::optional<std::string>, std::optional<fs::path>>> cases = {
      {std::nullopt, home / ".gemini"}, {"", home / ".gemini"},      {"~", home},
      {"~\\gem", home / "gem"},         {"~/gem/x", home / "gem/x"}, {"/opt/g", fs::path("/opt/g")},
      {"~x", fs::path("~x")},
  };
  for (const auto& [value, expected] : cases) {
    env.set("GEMINI_CLI_HOME", value);
    EXPECT_EQ(resolve_gemini_home(home), expected) << value.value_or("<unset>");
  }
  env.set("GEMINI_CLI_HOME", std::nullopt);
  // With neither the variable nor a home folder there is nothing to build the path from.
  EXPECT_EQ(resolve_gemini_home(std::nullopt), std::nullopt);
}

TEST(EngineCatalog, StatusRecordsJsonForm) {
  auto off = disabled_engine_status(EngineType::OpenCode);
  // Absent values are written as null, not left out, and the keys come in alphabetical order, so
  // the whole text can be compared.
  EXPECT_EQ(json::to_value(off).dump(),
            R"({"binPath":null,"defaultModel":null,"engineType":"opencode","error":"OpenCode CLI is disabled in CLI validation settings","features":{"collaborationMode":false,"imageInput":false,"mcp":false,"reasoningEffort":false,"sessionResume":true,"streaming":true,"toolsControl":true},"homeDir":null,"installed":false,"models":[],"version":null})");
  auto m = EngineModelInfo::make("a", "A");
  // A blank source is replaced by "unknown".
  m.set_source("   ");
  // The provider is set to show that it does not appear in the JSON form.
  m.provider = "x";
  EXPECT_EQ(json::to_value(m).dump(),
            R"({"description":"","displayName":"A","id":"a","isDefault":false,"model":"a","source":"unknown"})");
}

}  // namespace
}  // namespace velto::engine
