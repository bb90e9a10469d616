// The `[features]` line edits of config.toml over a table of layouts, the
// model read, and the unified exec override of an arguments text.
#include "appserver/launch_args.hpp"
#include "appserver/unified_exec_args.hpp"
#include "codex/config_toml.hpp"

#include <gtest/gtest.h>

namespace velto::codex {
namespace {

// Tables of config.toml texts drive the line edits, the switch reader, the checked edits and the
// model reader, and a last test covers the same switch inside an arguments text. The plain set and
// remove functions map text to text, while the checked edits return a Result because they may
// refuse. A nullopt input text stands for a file that does not exist. Line ends, blank lines and
// comments are part of the expected strings, so a changed layout fails a row just as a wrong value
// does.
struct SetCase {
  const char* name;
  std::optional<std::string> before;
  bool value;
  std::string after;
};

// A new key goes right before the next header, below any blank line that closed the table: with `x
// = 1`, a blank line and `[other]`, the key lands between the blank line and `[other]`. A text
// without the table gets one appended after one blank line, and `a = 1\n\n` already ends in one,
// so no second is added. A replaced line loses its indent and its comment. A single CRLF turns the
// ends of the whole text into CRLF.
TEST(CodexConfigToml, SetKeepsLayout) {
  const SetCase cases[] = {
      {"missing file", std::nullopt, true, "[features]\nunified_exec = true\n"},
      {"only a model line", "model = \"gpt\"\n", false, "model = \"gpt\"\n\n[features]\nunified_exec = false\n"},
      {"no final line feed", "model = \"gpt\"", true, "model = \"gpt\"\n\n[features]\nunified_exec = true\n"},
      {"replaces indented line with comment", "[features]\n  unified_exec = true  # on\nother = 1\n", false,
       "[features]\nunified_exec = false\nother = 1\n"},
      {"comments elsewhere stay", "# top\nmodel = \"m\" # why\n\n[features]\n# keep me\nx = 1\n\n[other]\ny = 2\n",
       true, "# top\nmodel = \"m\" # why\n\n[features]\n# keep me\nx = 1\n\nunified_exec = true\n[other]\ny = 2\n"},
      {"header with a comment", "[features] # switches\nx = 1\n", true,
       "[features] # switches\nx = 1\nunified_exec = true\n"},
      {"header with inner blanks", "[ features ]\nunified_exec = false\n", true, "[ features ]\nunified_exec = true\n"},
      {"key in another table stays", "[profiles.a]\nunified_exec = false\n", true,
       "[profiles.a]\nunified_exec = false\n\n[features]\nunified_exec = true\n"},
      {"key inside an inline table stays", "features = { unified_exec = false }\n", true,
       "features = { unified_exec = false }\n\n[features]\nunified_exec = true\n"},
      {"inline table inside features stays", "[features]\nsub = { unified_exec = false }\n", true,
       "[features]\nsub = { unified_exec = false }\nunified_exec = true\n"},
      {"CRLF kept", "model = \"m\"\r\n[features]\r\nx = 1\r\n", true,
       "model = \"m\"\r\n[features]\r\nx = 1\r\nunified_exec = true\r\n"},
      {"mixed ends become CRLF", "a = 1\r\nb = 2\n", false, "a = 1\r\nb = 2\r\n\r\n[features]\r\nunified_exec = false\r\n"},
      {"only the first line replaced", "[features]\nunified_exec = true\nunified_exec = true\n", false,
       "[features]\nunified_exec = false\nunified_exec = true\n"},
      {"trailing blank line kept", "a = 1\n\n", true, "a = 1\n\n[features]\nunified_exec = true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_unified_exec_switch(c.before, c.value), c.after) << c.name;
}

// Removal takes out both switch lines of the `[features] # note` row, whereas setting replaces
// only the first of two. The header stays even when its table becomes empty. A text without a
// final line feed gets none: `[features]\nunified_exec = true` becomes `[features]`. Mixed line
// ends become CRLF even when there is no switch to remove.
TEST(CodexConfigToml, RemoveKeepsLayout) {
  const std::pair<std::string, std::string> cases[] = {
      {"[features]\nunified_exec = true\n", "[features]\n"},
      {"[features]\nunified_exec = true", "[features]"},
      {"[features]\r\n# c\r\nunified_exec = false # x\r\nx = 1\r\n", "[features]\r\n# c\r\nx = 1\r\n"},
      {"a = 1\n[other]\nunified_exec = true\n", "a = 1\n[other]\nunified_exec = true\n"},
      {"[features] # note\n  unified_exec=true\nunified_exec = false\n[x]\n", "[features] # note\n[x]\n"},
      {"a = 1\r\nb = 2\n", "a = 1\r\nb = 2\r\n"},
      {"a = 1\n\n", "a = 1\n\n"},
      {"[features]\nunified_exec = true\n\n[x]\n", "[features]\n\n[x]\n"},
  };
  for (const auto& [before, after] : cases) EXPECT_EQ(remove_unified_exec_switch(before), after) << before;
}

// The reader also answers for text that TOML itself rejects: in the last row `[features]` appears
// twice, and the first switch, false, wins.
TEST(CodexConfigToml, ReadSwitch) {
  struct ReadCase {
    const char* text;
    // Tells whether the key stands in the features table, whatever its value. `unified_exec = 1`
    // gives true here and no value below, which keeps a wrongly typed switch apart from an absent
    // one.
    bool explicit_set;
    std::optional<bool> value;
  };
  const ReadCase cases[] = {
      {"", false, std::nullopt},
      {"[features]\nunified_exec = true # on\n", true, true},
      {"[features]\r\nunified_exec=false\r\n", true, false},
      {"[features]\nunified_exec = \"true\"\n", true, std::nullopt},
      {"[features]\nunified_exec = 1\n", true, std::nullopt},
      {"[other]\nunified_exec = true\n", false, std::nullopt},
      // A top-level dotted key is the features table too (edits write it that way).
      {"features.unified_exec = true\n", true, true},
      {"features . unified_exec = false\n[x]\n", true, false},
      {"[x]\nfeatures.unified_exec = true\n", false, std::nullopt},
      {"[\"features\"]\nunified_exec = true\n", true, true},
      {"[features]\n# unified_exec = true\n", false, std::nullopt},
      {"[features]\nunified_exec = false\n[x]\n[features]\nunified_exec = true\n", true, false},
  };
  for (const auto& c : cases) {
    auto s = read_unified_exec_switch(c.text);
    EXPECT_EQ(s.explicit_set, c.explicit_set) << c.text;
    EXPECT_EQ(s.value, c.value) << c.text;
  }
}

// The edits the commands make: a file that does not parse is never edited, an
// edit whose result would not parse (or would change anything but the switch)
// is refused, and a features table written with dotted keys or a quoted header
// is edited where it stands.
TEST(CodexConfigToml, CheckedEditsNeverBreakTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<bool> value;  // none: restore the default
    std::string want;           // the new text, or the start of the error
    // Picks the comparison: the whole text when true, only the start of the error when false,
    // since the detail after the prefix varies.
    bool ok;
  };
  const std::string parse = "Failed to parse config.toml: ";
  const std::string refused = "Refusing to edit config.toml: ";
  const Case cases[] = {
      {"missing file", std::nullopt, true, "[features]\nunified_exec = true\n", true},
      {"plain table", "model = \"m\"\n[features]\nx = 1\n", false,
       "model = \"m\"\n[features]\nx = 1\nunified_exec = false\n", true},
      {"unclosed array", "model = [unclosed\n", true, parse, false},
      {"unclosed array, restore", "model = [unclosed\n[features]\nunified_exec = true\n", std::nullopt, parse, false},
      {"duplicate key", "a = 1\na = 2\n", true, parse, false},
      {"dotted keys", "model = \"m\"\nfeatures.web_search_request = true\n\n[tui]\nx = 1\n", true,
       "model = \"m\"\nfeatures.web_search_request = true\nfeatures.unified_exec = true\n\n[tui]\nx = 1\n", true},
      {"dotted switch replaced", "features.unified_exec = true # on\nfeatures.y = 2\n", false,
       "features.unified_exec = false\nfeatures.y = 2\n", true},
      {"dotted switch removed", "features.unified_exec = true\nfeatures.y = 2\n", std::nullopt, "features.y = 2\n", true},
      {"quoted header", "[\"features\"]\nweb = true\n", true, "[\"features\"]\nweb = true\nunified_exec = true\n", true},
      {"single-quoted header", "['features']\nunified_exec = true\n", false, "['features']\nunified_exec = false\n",
       true},
      {"inline table", "features = { web = true }\n", true, refused, false},
      {"features not a table", "features = 1\n", true, refused, false},
      {"header inside a multi-line string", "note = \"\"\"\n[features]\n\"\"\"\n", true, refused, false},
      {"switch inside a multi-line string", "[features]\nnote = '''\nunified_exec = true\n'''\n", std::nullopt,
       refused, false},
  };
  for (const auto& c : cases) {
    // Starts as an error so that a branch which failed to assign it could not pass for a success.
    // The set edit yields a plain string and the remove edit an optional one; this type holds
    // both.
    Result<std::optional<std::string>> got = err(std::string("unset"));
    if (c.value) {
      auto r = edit_unified_exec_switch(c.before, *c.value);
      if (r)
        got = std::optional<std::string>(*r);
      else
        got = err(r.error());
    } else {
      // Rows that restore the default must give a text, because `before` is dereferenced without a
      // check.
      got = edit_remove_unified_exec_switch(*c.before);
    }
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      ASSERT_TRUE(got->has_value()) << c.name;
      // The first star opens the Result, the second the optional inside it.
      EXPECT_EQ(**got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // With a start position of 0, rfind can match only at index 0, so this is a starts-with
      // test.
      EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << c.name << ": " << got.error();
    }
  }
  // The parse error names the place.
  auto broken = edit_unified_exec_switch(std::string("model = [unclosed\n"), true);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos) << broken.error();
  // Nothing to remove: no text, whether the file parses or not.
  auto untouched = edit_remove_unified_exec_switch("model = [unclosed\n");
  // The search for the switch comes before the parse. This broken text has no switch and succeeds
  // with nothing to write, while the "unclosed array, restore" row has one and gets the parse
  // error.
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(untouched->has_value());
}

// Only a top-level string counts, trimmed, and a blank one is the same as none. The last row has a
// good model line above a broken one and still gives nothing, so the whole text has to parse.
TEST(CodexConfigToml, Model) {
  EXPECT_EQ(config_model_from_text("model = \"  gpt  \"\n"), "gpt");
  EXPECT_EQ(config_model_from_text("[profiles.a]\nmodel = \"gpt\"\n"), std::nullopt);
  EXPECT_EQ(config_model_from_text("model = 5\n"), std::nullopt);
  EXPECT_EQ(config_model_from_text("model = \"  \"\n"), std::nullopt);
  EXPECT_EQ(config_model_from_text("model = \"x\"\n[[[ broken\n"), std::nullopt);
}

TEST(CodexUnifiedExecArgs, Override) {
  using appserver::apply_unified_exec_policy;
  // A forced value first strips the earlier setting of the same key, then adds its own at the end,
  // so the line never carries two that disagree.
  EXPECT_EQ(apply_unified_exec_policy("-c features.unified_exec=false --foo", true),
            "--foo -c features.unified_exec=true");
  // Without a policy the user's own setting stays and only the outer blanks go.
  EXPECT_EQ(apply_unified_exec_policy("  -c features.unified_exec=false --foo ", std::nullopt),
            "-c features.unified_exec=false --foo");
  EXPECT_EQ(apply_unified_exec_policy("   ", true), std::nullopt);
  EXPECT_EQ(apply_unified_exec_policy("--config=features.unified_exec=true --config x=1 -c", false),
            "--config x=1 -c -c features.unified_exec=false");
  // A text that cannot be split into words comes back as it was, with no override added.
  EXPECT_EQ(apply_unified_exec_policy("\"unclosed", true), "\"unclosed");
  auto quoted = apply_unified_exec_policy("--name 'a b' \"it's\"", true);
  ASSERT_TRUE(quoted);
  // The words are quoted anew. A single quote cannot stand inside single quotes, so `it's` becomes
  // 'it', then "'" in double quotes, then 's', which the shell joins into one word.
  EXPECT_EQ(*quoted, "--name 'a b' 'it'\"'\"'s' -c features.unified_exec=true");
  auto again = appserver::parse_codex_args(*quoted);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"--name", "a b", "it's", "-c", "features.unified_exec=true"}));
  // An empty word needs its quotes, or it would vanish when the line is split again.
  EXPECT_EQ(appserver::shell_quote_word(""), "''");
}

}  // namespace
}  // namespace velto::codex
