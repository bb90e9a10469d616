/*
 * Runs two tables through the ignore rules and the wildcard matcher, with no files on disk. A row
 * of the first table is parsed as a whole ignore file and asked about one path, so it covers line
 * handling and matching together. A row of the second goes straight to wildmatch, with no line
 * parsing before it. Failed rows are reported with their inputs and the loop goes on.
 */
#include "listing/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>

using velto::listing::IgnoreMatch;
using velto::listing::IgnoreRules;
using velto::listing::wildmatch;

namespace {

// `rules` may hold several lines parted by line feeds, and the last one that matches decides.
// `is_dir` has to be given, since nothing is looked up on disk: "build/" ignores "build" only when
// it is true.
struct PatternCase {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

// None and Whitelist are different answers: None says that no line matched, Whitelist that a
// negated line had the last word, as for keep.log under "*.log" and then "!keep.log".
constexpr IgnoreMatch N = IgnoreMatch::None;
constexpr IgnoreMatch I = IgnoreMatch::Ignore;
constexpr IgnoreMatch W = IgnoreMatch::Whitelist;

const PatternCase kPatternCases[] = {
    // Names without a slash match at any depth.
    {"*.log", "a.log", false, I},
    {"*.log", "deep/er/a.log", false, I},
    {"*.log", "a.logx", false, N},
    {"*.log", "a.log", true, I},
    {"node", "x/node", true, I},
    {"a*", "dir/abc", false, I},
    {"a?c", "x/abc", false, I},
    {"a?c", "x/ac", false, N},
    {"*", "anything/at/all", false, I},
    // A leading or inner slash anchors to the folder of the file.
    {"/build", "build", true, I},
    {"/build", "src/build", true, N},
    {"/*.c", "a.c", false, I},
    {"/*.c", "d/a.c", false, N},
    {"foo/bar", "foo/bar", false, I},
    {"foo/bar", "x/foo/bar", false, N},
    {"doc/*.txt", "doc/a.txt", false, I},
    {"doc/*.txt", "doc/sub/a.txt", false, N},
    // A trailing slash matches folders only.
    {"build/", "build", true, I},
    {"build/", "build", false, N},
    {"build/", "x/build", true, I},
    {"a/b/", "a/b", true, I},
    {"a/b/", "a/b", false, N},
    // Double asterisks.
    {"**/foo", "foo", false, I},
    {"**/foo", "a/b/foo", false, I},
    {"**/foo/bar", "x/foo/bar", false, I},
    {"foo/**", "foo/a", false, I},
    {"foo/**", "foo/a/b", false, I},
    {"foo/**", "foo", true, N},
    {"a/**/b", "a/b", false, I},
    {"a/**/b", "a/x/b", false, I},
    {"a/**/b", "a/x/y/b", false, I},
    {"a/**/b", "a/xb", false, N},
    {"a**b", "axxb", false, I},
    {"***.txt", "q/r.txt", false, I},
    // Negation and the last matching line.
    {"*.log\n!keep.log", "keep.log", false, W},
    {"*.log\n!keep.log", "x.log", false, I},
    {"!keep.log\n*.log", "keep.log", false, I},
    {"build/\n!build/", "build", true, W},
    // Comments, escapes, blank lines.
    {"#comment", "#comment", false, N},
    {"\\#hash", "#hash", false, I},
    {"\\!bang", "!bang", false, I},
    {"\n\n   \n!\n", "x", false, N},
    {"a\\*b", "a*b", false, I},
    {"a\\*b", "axb", false, N},
    // Trailing spaces go unless escaped; a CR before the line feed goes too.
    {"foo   ", "foo", false, I},
    {"foo\\ ", "foo ", false, I},
    {"foo\\ ", "foo", false, N},
    {"foo\\  ", "foo ", false, I},
    {"*.tmp\r\n", "a.tmp", false, I},
    {"a b", "a b", false, I},
    // Classes.
    {"[abc].txt", "a.txt", false, I},
    {"[abc].txt", "d.txt", false, N},
    {"[!a]x", "bx", false, I},
    {"[!a]x", "ax", false, N},
    {"[^a]x", "ax", false, N},
    {"[a-c]z", "bz", false, I},
    {"[a-c]z", "dz", false, N},
    {"[[:digit:]]x", "7x", false, I},
    {"[[:digit:]]x", "ax", false, N},
    {"[]]x", "]x", false, I},
    // Case matters.
    {"README", "readme", false, N},
};

TEST(IgnoreRules, PatternTable) {
  for (const auto& c : kPatternCases) {
    IgnoreRules rules = IgnoreRules::parse(c.rules);
    std::string path = c.path;
    EXPECT_EQ(rules.match(path, c.is_dir), c.expected)
        << "rules " << ::testing::PrintToString(std::string(c.rules)) << " path " << c.path << " dir " << c.is_dir;
  }
}

// With `pathname` set, a slash is matched by neither `*`, `?` nor a class; without it, `*` takes
// "foo/bar" whole.
struct WildCase {
  const char* pattern;
  const char* text;
  bool pathname;
  bool expected;
};

const WildCase kWildCases[] = {
    {"foo", "foo", true, true},
    {"foo", "bar", true, false},
    {"", "", true, true},
    {"???", "foo", true, true},
    {"*f", "foo", true, false},
    {"*", "foo/bar", true, false},
    {"*", "foo/bar", false, true},
    {"**", "foo/bar", true, true},
    {"foo/**/bar", "foo/bar", true, true},
    {"foo/**/bar", "foo/baz/qux/bar", true, true},
    {"foo/**/**/bar", "foo/bar", true, true},
    {"foo**bar", "foo/baz/bar", true, false},
    {"foo/*/bar", "foo/baz/bar", true, true},
    {"foo/*/bar", "foo/b/a/bar", true, false},
    {"**/bar*", "deep/foo/bar/baz", true, false},
    {"**/bar/*", "deep/foo/bar/baz", true, true},
    {"*/bar/**", "deep/foo/bar/baz/x", true, false},
    {"[!a-z]", "A", true, true},
    {"[a-]x", "-x", true, true},
    {"[\\]]", "]", true, true},
    {"[[:alpha:][:digit:]]", "5", true, true},
    {"[[:nope:]]", "a", true, false},
    {"a[/]b", "a/b", true, false},
    {"a?b", "a/b", true, false},
    {"a?b", "a/b", false, true},
    {"*.c", ".c", true, true},
    {"\\", "\\", true, false},
};

TEST(Wildmatch, Table) {
  for (const auto& c : kWildCases)
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected)
        << c.pattern << " vs " << c.text << " pathname " << c.pathname;
}

TEST(IgnoreRules, EmptyRulesMatchNothing) {
  // Comment and blank lines leave no rule behind, so the parsed set counts as empty although its
  // text was not.
  IgnoreRules rules = IgnoreRules::parse("# only comments\n\n");
  EXPECT_TRUE(rules.empty());
  EXPECT_EQ(rules.match(std::string("x"), false), IgnoreMatch::None);
}

}  // namespace
