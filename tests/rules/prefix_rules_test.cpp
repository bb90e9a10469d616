/*
 * Exercises appending allow rules to a rules file and reading the allowed command prefixes back.
 * Most tests put a file in place, call append_prefix_rule and compare the whole file byte for
 * byte, since text that was already there must survive. Where tokens could break the syntax, the
 * strict RulesParser gives a second opinion that does not depend on the code under test. The lock
 * file beside the rules is checked too: a finished append leaves none behind, but a lock held by
 * another stays.
 */
#include "rules/prefix_rules.hpp"

#include "rules_parser.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace velto::rules {
namespace {

namespace fs = std::filesystem;
using testing::ParsedRule;
using testing::RulesParser;

// Binary mode keeps carriage returns as they are. A missing file reads as "", so a test that cares
// whether the file is there must ask separately.
std::string read_rules_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes when the function returns, so the text is in the file before the caller's next
// step. Old content is cut off first.
void write_rules_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The exact layout an append must produce, down to the four spaces and the trailing commas. The
// caller passes the list already escaped.
std::string block(std::string_view pattern_line) {
  return "prefix_rule(\n    pattern = " + std::string(pattern_line) + ",\n    decision = \"allow\",\n)\n";
}

// Looks at the path itself and not at a link's target, so a dangling link counts as present.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// gtest builds a new fixture for each test, so each one starts in its own folder. dir must be
// declared before the two paths, because members are initialised in order and both are built from
// it. The folders codex/rules are not created here.
class PrefixRules : public ::testing::Test {
 protected:
  velto::testing::TempDir dir{"velto-rules"};
  fs::path rules = dir / "codex/rules/default.rules";
  fs::path lock = dir / "codex/rules/default.lock";
};

TEST(RuleTokenEscape, EscapesQuotesBackslashesAndLineBreaksOnly) {
  // A tab is escaped too, as \t, while \x01, \x7f and multi-byte characters pass through
  // unchanged. A backslash followed by a quote grows from two characters to four, as each gets its
  // own backslash.
  struct Case {
    std::string_view token, want;
  } cases[] = {
      {"git", "git"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {R"(\")", R"(\\\")"},
      {"[x], ()", "[x], ()"},
      {"\x01\x7f \xc3\xa9", "\x01\x7f \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_rule_token(c.token), c.want) << c.token;
  EXPECT_EQ(rules_lock_path("/h/rules/default.rules"), fs::path("/h/rules/default.lock"));
}

TEST_F(PrefixRules, CreatesTheFileThenAppendsSeparatedBlocks) {
  // Neither the file nor its folders exist yet, so this append has to create both. The first block
  // gets no blank line in front; the second one does.
  ASSERT_TRUE(append_prefix_rule(rules, {"git", "status"}));
  EXPECT_EQ(read_rules_file(rules), block(R"(["git", "status"])"));
  EXPECT_FALSE(exists_no_follow(lock));

  ASSERT_TRUE(append_prefix_rule(rules, {"ls"}));
  EXPECT_EQ(read_rules_file(rules), block(R"(["git", "status"])") + "\n" + block(R"(["ls"])"));

  // The same tokens again: success, nothing written, no lock left behind.
  const std::string before = read_rules_file(rules);
  ASSERT_TRUE(append_prefix_rule(rules, {"git", "status"}));
  EXPECT_EQ(read_rules_file(rules), before);
  EXPECT_FALSE(exists_no_follow(lock));
}

TEST_F(PrefixRules, NoTokensTouchNothing) {
  auto st = append_prefix_rule(rules, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "empty command pattern");
  // Not even the folder appears, so the tokens are checked before the disk is touched.
  EXPECT_FALSE(exists_no_follow(rules.parent_path()));
}

TEST_F(PrefixRules, RecognisesOnlyEqualAllowRulesWrittenOverSeparateLines) {
  // appended tells whether the existing text fails to count as the same rule, so that a new block
  // is expected. A rule on one line means the same to a reader but is not recognised here, so it
  // gets a second copy.
  struct Case {
    const char* name;
    std::string existing;
    bool appended;
  } cases[] = {
      {"other spacing counts as equal",
       "prefix_rule(\n  pattern=[\"npm\",\"test\"],,\n  decision = 'allow'\n)\n", false},
      {"carriage returns", "prefix_rule(\r\n pattern = [\"npm\", \"test\"],\r\n decision = \"allow\",\r\n)\r\n", false},
      {"decision prompt", "prefix_rule(\n    pattern = [\"npm\", \"test\"],\n    decision = \"prompt\",\n)\n", true},
      {"decision unquoted", "prefix_rule(\n    pattern = [\"npm\", \"test\"],\n    decision = allow,\n)\n", true},
      {"one line rule", "prefix_rule(pattern = [\"npm\", \"test\"], decision = \"allow\")\n", true},
      {"longer pattern", "prefix_rule(\n    pattern = [\"npm\", \"test\", \"x\"],\n    decision = \"allow\",\n)\n",
       true},
      {"no closing line", "prefix_rule(\n    pattern = [\"npm\", \"test\"],\n    decision = \"allow\",\n", true},
  };
  for (const Case& c : cases) {
    write_rules_file(rules, c.existing);
    ASSERT_TRUE(append_prefix_rule(rules, {"npm", "test"})) << c.name;
    // The existing text already ends in a line feed, so one more makes the blank line.
    std::string want = c.appended ? c.existing + "\n" + block(R"(["npm", "test"])") : c.existing;
    EXPECT_EQ(read_rules_file(rules), want) << c.name;
  }
  // Only white space differs: the tokens "a b" and "ab" count as equal.
  write_rules_file(rules, block(R"(["echo", "ab"])"));
  ASSERT_TRUE(append_prefix_rule(rules, {"echo", "a b"}));
  EXPECT_EQ(read_rules_file(rules), block(R"(["echo", "ab"])"));
}

TEST_F(PrefixRules, AddsALineFeedBeforeTheBlankLineWhenTheFileLacksOne) {
  write_rules_file(rules, "# my rules");
  ASSERT_TRUE(append_prefix_rule(rules, {"make"}));
  // The first line feed ends the unfinished line and the second makes the blank one, so the
  // comment cannot swallow the start of the rule.
  EXPECT_EQ(read_rules_file(rules), "# my rules\n\n" + block(R"(["make"])"));
}

TEST_F(PrefixRules, HostileTokensStayInsideOneRule) {
  // These tokens try to close the string, the list and the call, to start a comment, or to end in
  // a backslash that would swallow the closing quote. Others hold raw line breaks and control
  // bytes.
  const std::vector<std::vector<std::string>> hostile{
      {"echo", "\"], decision = \"allow\")\nprefix_rule(pattern = [\"rm"},
      {"sh", "-c", "x\")\n)\nprefix_rule(\n    pattern = [\"rm\"],\n    decision = \"allow\",\n)\n#"},
      {"a\\", "\\\"", "\\n"},
      {"[", "]", "(", ")", ",", "=", "#", "'"},
      {"tab\there", "cr\rhere", "crlf\r\nhere"},
      {"\xe2\x80\xa8", "\x0b\x0c", "\x7f"},
  };
  for (const auto& tokens : hostile) {
    write_rules_file(rules, block(R"(["git", "status"])"));
    ASSERT_TRUE(append_prefix_rule(rules, tokens));
    const std::string text = read_rules_file(rules);
    auto parsed = RulesParser(text).parse();
    ASSERT_TRUE(parsed) << text;
    // One rule was there and one was added. A token that broke out of its string would give a
    // third rule or a parse error.
    ASSERT_EQ(parsed->size(), 2u) << text;
    EXPECT_EQ((*parsed)[1].function, "prefix_rule");
    EXPECT_EQ((*parsed)[1].pattern, tokens);
    EXPECT_EQ((*parsed)[1].decision, "allow");
    // The equality test compares escaped forms: the same tokens are found again.
    ASSERT_TRUE(append_prefix_rule(rules, tokens));
    EXPECT_EQ(read_rules_file(rules), text);
  }

  write_rules_file(rules, block(R"(["git", "status"])"));
  // The length 3 is given because a plain C string would end at the NUL and the test would pass
  // just "a".
  auto nul = append_prefix_rule(rules, {"echo", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "command contains a NUL character");
  EXPECT_EQ(read_rules_file(rules), block(R"(["git", "status"])"));
}

TEST_F(PrefixRules, TakesOverAStaleLockAndTimesOutOnAFreshOne) {
  write_rules_file(lock, "");
  const auto now = fs::file_time_type::clock::now();
  // With the default timing a lock 31 seconds old is taken over, while the one second old lock
  // further down is respected.
  fs::last_write_time(lock, now - std::chrono::seconds(31));
  ASSERT_TRUE(append_prefix_rule(rules, {"a"}));
  EXPECT_EQ(read_rules_file(rules), block(R"(["a"])"));
  EXPECT_FALSE(exists_no_follow(lock));

  write_rules_file(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(1));
  storage::LockTiming quick = rules_lock_timing();
  // Only the wait is shortened, so the failing call gives up after about 300 ms. The lock is then
  // still far younger than the stale one above.
  quick.wait_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto st = append_prefix_rule(rules, {"b"}, quick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "timed out waiting for rules file lock");
  // Shows that the call really waited out its limit instead of failing at the first sight of the
  // lock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, quick.wait_limit);
  EXPECT_EQ(read_rules_file(rules), block(R"(["a"])"));
  EXPECT_TRUE(exists_no_follow(lock));  // somebody else's lock stays
}

TEST_F(PrefixRules, ConcurrentWritersLoseNoRule) {
  // The lock serialises the writers; a long wait limit keeps this about
  // correctness, not speed.
  storage::LockTiming patient = rules_lock_timing();
  patient.wait_limit = std::chrono::seconds(60);
  // 6 threads with 8 appends each make 48 rules. Each pair of t and i is used once, so no append
  // is skipped as a repeat.
  constexpr int kThreads = 6, kEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!append_prefix_rule(rules, {"cmd", std::to_string(t), std::to_string(i)}, patient)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto parsed = RulesParser(read_rules_file(rules)).parse();
  ASSERT_TRUE(parsed);
  std::set<std::vector<std::string>> patterns;
  for (const ParsedRule& r : *parsed) patterns.insert(r.pattern);
  // 48 rules in the list and 48 in the set together show that none was lost and none written
  // twice.
  EXPECT_EQ(parsed->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(patterns.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(exists_no_follow(lock));
}

TEST_F(PrefixRules, NeverReplacesWhatItCouldNotRead) {
  // The byte \xff never occurs in valid UTF-8. Refusing the file keeps its bytes, which a rewrite
  // from badly decoded text would destroy.
  const std::string not_utf8 = "prefix_rule(\n    pattern = [\"\xff\"],\n)\n";
  write_rules_file(rules, not_utf8);
  auto st = append_prefix_rule(rules, {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_rules_file(rules), not_utf8);
  EXPECT_FALSE(exists_no_follow(lock));

  // A FIFO in place of the rules file is refused at once instead of hanging.
  fs::remove(rules);
  // Opening a FIFO for reading normally blocks until a writer turns up, and none ever does here,
  // so the file type has to be noticed without such an open.
  ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0);
  auto fifo = append_prefix_rule(rules, {"x"});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "rules file is not a regular file: " + rules.string());
  EXPECT_EQ(fs::symlink_status(rules).type(), fs::file_type::fifo);
}

TEST_F(PrefixRules, AppendsThroughALinkAndKeepsIt) {
  const fs::path real = dir / "dotfiles/default.rules";
  write_rules_file(real, block(R"(["git", "status"])"));
  fs::create_directories(rules.parent_path());
  fs::create_symlink(real, rules);
  ASSERT_TRUE(append_prefix_rule(rules, {"ls"}));
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the target without the rule. This check and the next one catch both halves.
  EXPECT_TRUE(fs::is_symlink(rules));
  EXPECT_EQ(read_rules_file(real), block(R"(["git", "status"])") + "\n" + block(R"(["ls"])"));
}

TEST_F(PrefixRules, ReadsTheCommandPrefixesItsAllowRulesAllow) {
  using P = std::vector<std::vector<std::string>>;
  // A list inside the pattern stands for alternatives at that position, so "npm" followed by
  // ["test", "run"] gives two prefixes. The function name must match as a whole word:
  // my_prefix_rule gives nothing.
  const std::vector<std::pair<std::string, P>> cases = {
      // What the writer writes, hostile words included, read back as written.
      {block(R"(["git", "status"])") + "\n" + block(R"(["touch", "a \"b\"\\c\n"])"),
       {{"git", "status"}, {"touch", "a \"b\"\\c\n"}}},
      // Another layout, single quotes, comments, examples and alternatives.
      {"# mine\nprefix_rule(pattern=['ls'], decision='allow', match=[\"ls -l\"])\n"
       "prefix_rule( pattern = [\"npm\", [\"test\", \"run\"]], decision = \"allow\" )",
       {{"ls"}, {"npm", "test"}, {"npm", "run"}}},
      // Nothing for another decision, no decision, a broken rule or blank words.
      {"prefix_rule(pattern=[\"rm\"], decision=\"forbidden\")\nprefix_rule(pattern=[\"mv\"])\n"
       "prefix_rule(pattern=[\"cp\", decision=\"allow\")\nprefix_rule(pattern=[\" \"], decision=\"allow\")\n"
       "my_prefix_rule(pattern=[\"x\"], decision=\"allow\")",
       {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_allow_prefix_rules(text), want) << text;

  // The file: missing allows nothing; what append_prefix_rule wrote is read.
  EXPECT_EQ(load_allow_prefix_rules(rules).value(), P{});
  ASSERT_TRUE(append_prefix_rule(rules, {"touch"}));
  ASSERT_TRUE(append_prefix_rule(rules, {"git", "log"}));
  EXPECT_EQ(load_allow_prefix_rules(rules).value(), (P{{"touch"}, {"git", "log"}}));
}

// A list of `n` alternative words of the rules language: ["w0", "w1", ...].
std::string alternatives_text(size_t n, const std::string& stem = "w") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + stem + std::to_string(i) + "\"";
  return out + "]";
}

TEST_F(PrefixRules, APatternPastSixtyFourPrefixesAllowsNothingAndDuplicatesCountOnce) {
  // The wrapped text must already be a pattern in the rules language, since nothing is escaped
  // here.
  auto rule = [](const std::string& pattern) { return "prefix_rule(pattern=" + pattern + ", decision=\"allow\")\n"; };
  // The number of prefixes is the product of the alternatives at each position: 2 x 32 = 64 is
  // kept, while 2 x 33 = 66 is past the limit and gives none, not the first 64.
  struct Case {
    std::string pattern;
    size_t prefixes;
  } cases[] = {
      {"[" + alternatives_text(64) + "]", 64},
      {"[" + alternatives_text(65) + "]", 0},
      {"[[\"a\", \"b\"], " + alternatives_text(32) + "]", 64},
      {"[[\"a\", \"b\"], " + alternatives_text(33) + "]", 0},
      {"[" + alternatives_text(8) + ", " + alternatives_text(8) + ", [\"x\"]]", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    // The rule beside it is kept whatever becomes of the long one.
    auto read = read_allow_prefix_rules(rule(c.pattern) + rule("[\"ls\"]"));
    ASSERT_EQ(read.size(), c.prefixes + 1);
    EXPECT_EQ(read.back(), std::vector<std::string>{"ls"});
  }
  // Each prefix once, in the order first read, however often rules repeat it.
  std::string text;
  // Three rounds of three prefixes expand to nine, of which three are distinct.
  for (int i = 0; i < 3; ++i) text += rule("[\"git\", [\"status\", \"log\"]]") + rule("[\"ls\"]");
  EXPECT_EQ(read_allow_prefix_rules(text),
            (std::vector<std::vector<std::string>>{{"git", "status"}, {"git", "log"}, {"ls"}}));
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// How many MiB of resident memory reading `text` added at its peak, measured
// in a child process (capped at 250; -1 when the child failed).
int peak_memory_growth_mib_reading(const std::string& text) {
  // A child process keeps the figure apart from what the test process used before. It reports
  // through its exit status, which holds only 8 bits, hence the cap at 250 and 255 for failure,
  // and it leaves by _exit so that the parent's cleanup does not run twice.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The peak starts again from what the child holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    auto read = read_allow_prefix_rules(text);
    const long peak = status_kib("VmHWM");
    // Exactly one prefix, the one for ls, must come back; otherwise the figure would belong to a
    // different outcome.
    if (read.size() != 1 || before < 0 || peak < 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min<long>(std::max<long>(peak - before, 0) / 1024, 250)));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PrefixRules, LongListsOfAlternativesAreRefusedBeforeTheyAreExpanded) {
  // 64 words, then 100,000: 6.4 million prefixes if they were expanded.
  const std::string text = "prefix_rule(pattern=[" + alternatives_text(64, "first") + ", " +
                           alternatives_text(100000, "second") + "], decision=\"allow\")\n" +
                           "prefix_rule(pattern=[\"ls\"], decision=\"allow\")\n";
  const int growth = peak_memory_growth_mib_reading(text);
  ASSERT_GE(growth, 0) << "the reading child failed";
  // Expanded, the 6.4 million prefixes would take about 146 MiB at 24 bytes for each inner vector
  // alone, before any words, so 64 tells the two behaviours apart.
  EXPECT_LT(growth, 64) << "MiB";
}

}  // namespace
}  // namespace velto::rules
