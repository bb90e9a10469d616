// The compaction threshold, the /context report parser, the probe throttle,
// the transcript copy of the probe and the proactive compaction decision.
#include "claude/context.hpp"
#include "claude/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

namespace cl = velto::claude;
namespace en = velto::engine;
namespace fs = std::filesystem;

TEST(ClaudeContext, CompactThreshold) {
  // An empty value stands for a variable that is not set, an empty want for compaction switched
  // off. These differ from the default of 150000.
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  };
  // Text that is no whole number, or does not fit 64 bits, falls back to 150000, whereas a
  // readable number of zero or less switches the threshold off. So "-5" gives none but "-" gives
  // the default, and the largest int64 is accepted where a 20-digit number is not. Outer blanks
  // and one plus sign are allowed.
  const std::vector<Case> cases = {
      {std::nullopt, 150000},
      {"", 150000},
      {" 200000 ", 200000},
      {"\t80000\n", 80000},
      {"+7", 7},
      {"+80000", 80000},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+", 150000},
      {"-", 150000},
      {"1e5", 150000},
      {"80k", 150000},
      {"12345678901234567890", 150000},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::nullopt},
      {"+-5", 150000},
      {"5 5", 150000},
      {std::string("\xff\xfe", 2), 150000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "<unset>");
    // Only a view is passed; it points into the case's own string, which outlives the call.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(cl::compact_threshold_from(v), c.want);
  }
  ::setenv("SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS", " 4242 ", 1);
  // The value goes through the same rules as the table above, here with its blanks trimmed.
  EXPECT_EQ(cl::compact_threshold_tokens(), 4242);
  ::setenv("SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS", "0", 1);
  EXPECT_EQ(cl::compact_threshold_tokens(), std::nullopt);  // read again at every call
  ::unsetenv("SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS");
  EXPECT_EQ(cl::compact_threshold_tokens(), 150000);
}

TEST(ClaudeContext, TokenCounts) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Halves round up, so 0.5 gives 1 and 2.5 gives 3. The suffix may be k, K or M, but the word
  // "tokens" counts in lower case only and is removed even when doubled. 2^63, one more than an
  // int64 holds, is capped at the largest value, while a number a thousand times as big gives
  // none.
  const std::vector<Case> cases = {
      {"12.3k tokens", 12300}, {"1,234", 1234},        {"1.5M", 1500000},     {"0.4", 0},
      {"0.5", 1},              {"2.5", 3},             {" 7 tokenstokens ", 7}, {"45.2K", 45200},
      {"-5", std::nullopt},    {"many", std::nullopt}, {"k", std::nullopt},   {"12 Tokens", std::nullopt},
      {"", std::nullopt},      {"inf", std::nullopt},  {"nan", std::nullopt}, {"0x10", std::nullopt},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"9223372036854775809000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cl::parse_token_count(c.text), c.want);
  }
}

TEST(ClaudeContext, ContextReport) {
  // Mixes line endings, indentation and a stray "**" with unusable rows: "lots" is no count and
  // "short" has too few cells. Five tools remain, more than the three that are kept.
  const std::string report =
      "  ## Context Usage\r\n"
      "**Tokens:** 45.2k / 200k tokens (23%)**\r\n"
      "### MCP Tools\n"
      "| Tool | Server | Tokens |\n"
      "|------|--------|--------|\n"
      "| a | s1 | 5k |\n"
      "| b |  | 1k |\n"
      "| c | s1 | 9k |\n"
      "| d | s2 | 1k |\n"
      "| e | s3 | 3k |\n"
      "| f | s3 | lots |\n"
      "| short | row |\n"
      "### Estimated usage by category\n"
      "| Category | Tokens | Percentage |\n"
      "| --- | --- | --- |\n"
      "| System prompt | 3k | 1.5% |\n"
      "| Free space | 150k | n/a |\n"
      "### Other\n"
      "| x | 1k | 1% |\n";
  auto r = cl::parse_context_report(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->used_tokens, 45200);
  EXPECT_EQ(r->total_tokens, 200000);
  // The percentage is taken from the line as printed; 45.2k of 200k would work out at 22.6.
  EXPECT_DOUBLE_EQ(r->used_percent, 23);
  ASSERT_EQ(r->tool_usages.size(), 3u);
  // Sorted by tokens, largest first: c with 9k, a with 5k, e with 3k. Tools b and d, at 1k each,
  // fall off, which sets the truncated flag.
  EXPECT_EQ(r->tool_usages[0].name, "c");
  EXPECT_EQ(r->tool_usages[1].name, "a");
  EXPECT_EQ(r->tool_usages[2].name, "e");
  EXPECT_EQ(r->tool_usages[2].server, "s3");
  EXPECT_TRUE(r->tool_usages_truncated);
  // The row under "### Other" is not counted, so the next heading ends the table. A percentage
  // that cannot be read, as in "n/a", leaves that field empty but keeps the row.
  ASSERT_EQ(r->category_usages.size(), 2u);
  EXPECT_EQ(r->category_usages[0].name, "System prompt");
  EXPECT_EQ(r->category_usages[0].tokens, 3000);
  EXPECT_EQ(r->category_usages[0].percent, 1.5);
  EXPECT_EQ(r->category_usages[1].percent, std::nullopt);

  // Exactly three tools are not cut; equal counts keep the report's order.
  auto three = cl::parse_context_report(
      "**Tokens:** 1k / 2k (50%)\n### MCP Tools\n| b | | 1k |\n| a | x | 1k |\n| c | x | 2k |\n");
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->tool_usages_truncated);
  ASSERT_EQ(three->tool_usages.size(), 3u);
  // Tool c leads with 2k; b and a tie at 1k and b comes first in the report. An empty server cell
  // becomes no value, not an empty string.
  EXPECT_EQ(three->tool_usages[1].name, "b");
  EXPECT_EQ(three->tool_usages[1].server, std::nullopt);

  // Lines that are not usable leave no report; a later valid line wins.
  for (const char* bad : {"**Tokens:** 45.2k / 200k tokens", "**Tokens:** 45.2k / 0 (1%)", "**Tokens:** 45.2k (1%)",
                          "**Tokens:** 1k / 2k (-1%)", "no tokens at all", ""})
    EXPECT_FALSE(cl::parse_context_report(bad)) << bad;
  // The second line replaces the first, and the unreadable third does not wipe out what was found
  // before it.
  auto later = cl::parse_context_report("**Tokens:** 1k / 2k (50%)\n**Tokens:** 3k / 4k (75%)\n**Tokens:** bad\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->used_tokens, 3000);
}

std::shared_ptr<en::ClaudeSession> ctx_session(const fs::path& home, const fs::path& ws) {
  en::EngineConfig config;
  config.home_dir = home.string();
  return en::new_claude_session("w1", ws, config);
}

TEST(ClaudeContext, ProbeThrottlePerSessionId) {
  // The folders need not exist, since the throttle works from the times kept in the session.
  auto s = ctx_session("/nonexistent", "/nonexistent");
  // Asking has a side effect: a Run answer notes the time for that id, which is why the same
  // question right after it is refused, while "B" has a clock of its own.
  EXPECT_EQ(cl::should_skip_context_probe(*s, "A"), cl::ContextProbeDecision::Run);
  EXPECT_EQ(cl::should_skip_context_probe(*s, "A"), cl::ContextProbeDecision::SkipCooldown);
  EXPECT_EQ(cl::should_skip_context_probe(*s, "B"), cl::ContextProbeDecision::Run);
  // An entry as old as the cooldown is forgotten.
  s->tables.probe_times["A"] = std::chrono::steady_clock::now() - cl::context_probe_cooldown();
  EXPECT_EQ(cl::should_skip_context_probe(*s, "A"), cl::ContextProbeDecision::Run);
  EXPECT_FALSE(s->tables.probe_times.count("gone"));
}

TEST(ClaudeContext, TranscriptCopyForTheProbe) {
  // The pid keeps test runs at the same time apart, and the removal clears what an earlier process
  // with the same pid may have left.
  fs::path root = fs::temp_directory_path() / ("velto-ctx-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path ws = root / "my ws";
  fs::path project = root / "home" / "projects";
  std::string encoded;
  // Rebuilds the project folder name from the workspace path: whatever is not a letter or digit
  // becomes a dash, so "/tmp/my ws" gives "-tmp-my-ws". The cast matters because isalnum is
  // undefined for negative char values.
  for (char c : ws.string()) encoded += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  project /= encoded;
  fs::create_directories(project);
  const std::string id = "S-1";
  {
    // The id occurs three times, twice back to back, to show that each occurrence is replaced and
    // not just the sessionId field.
    std::ofstream(project / "S-1.jsonl") << "{\"sessionId\":\"S-1\"}\n{\"a\":\"S-1S-1\"}\n";
  }
  auto s = ctx_session(root / "home", ws);
  auto clone = cl::clone_session_for_context_probe(*s, id);
  ASSERT_TRUE(clone);
  EXPECT_NE(clone->session_id, id);
  // 36 characters is the length of a UUID in text form: 32 hex digits and four dashes.
  EXPECT_EQ(clone->session_id.size(), 36u);
  EXPECT_EQ(clone->path, project / (clone->session_id + ".jsonl"));
  std::stringstream copied;
  copied << std::ifstream(clone->path).rdbuf();
  const std::string n = clone->session_id;
  EXPECT_EQ(copied.str(), "{\"sessionId\":\"" + n + "\"}\n{\"a\":\"" + n + n + "\"}\n");
  // Only the owner may read or write the copy, as it holds the conversation.
  EXPECT_EQ(fs::status(clone->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No transcript, a name that is no plain id, or a transcript that is no text: no copy.
  EXPECT_FALSE(cl::clone_session_for_context_probe(*s, "S-2"));
  EXPECT_FALSE(cl::clone_session_for_context_probe(*s, "../S-1"));
  { std::ofstream(project / "S-3.jsonl") << std::string("\xff\xfe", 2); }
  // The name is a plain id and the file exists, so it is the content, bytes that are not valid
  // UTF-8, that prevents the copy.
  EXPECT_FALSE(cl::clone_session_for_context_probe(*s, "S-3"));
  fs::remove_all(root);
}

TEST(ClaudeContext, ProactiveCompactionDecision) {
  using std::chrono::seconds;
  // 600000 ms are the 600 s that the rows below probe from both sides.
  const auto interval = std::chrono::milliseconds(600000);
  struct Case {
    const char* name;
    // post is the context size left by the previous compaction; like since_last, it is empty when
    // there has been none.
    std::optional<int64_t> threshold, context, post;
    std::optional<std::chrono::steady_clock::duration> since_last;
    bool want;
  };
  // Both limits are inclusive: 150000 reaches the threshold and exactly 600 s is long enough.
  // After an earlier compaction the context must also have grown: 170000 - 150000 = 20000 is too
  // little, 25000 is enough. In the last row the growth is only 10, but adding 25000 to post would
  // overflow an int64, so the comparison has to avoid that sum.
  const std::vector<Case> cases = {
      {"first time at the threshold", 150000, 150000, std::nullopt, std::nullopt, true},
      {"below the threshold", 150000, 149999, std::nullopt, std::nullopt, false},
      {"threshold off", std::nullopt, 500000, std::nullopt, std::nullopt, false},
      {"no context known", 150000, std::nullopt, std::nullopt, std::nullopt, false},
      {"grown too little since the last", 150000, 170000, 150000, seconds(601), false},
      {"grown by 25000", 150000, 175000, 150000, seconds(601), true},
      {"grown but within 600 s", 150000, 175000, 150000, seconds(599), false},
      {"exactly 600 s", 150000, 175000, 150000, seconds(600), true},
      {"post near the top", 1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 10,
       seconds(601), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cl::proactive_compaction_due(c.threshold, c.context, c.post, c.since_last, interval), c.want);
  }
}

}  // namespace
