/*
 * Learns how full a session's context window is by running "/context" in a separate claude process
 * and parsing the printed report. The probe prefers a temporary copy of the transcript under a
 * fresh id, removes that copy afterwards, and turns any failure into an empty result. A cooldown
 * table in the session limits how often a probe is started. The parsed report can then be
 * converted to a usage update. Reading the compaction threshold from the environment and sending
 * compaction status events are also done here.
 */
#include "claude/context.hpp"

#include "claude/command.hpp"
#include "claude/stream_convert.hpp"
#include "claude_history/claude_home.hpp"
#include "common/text.hpp"
#include "engine/output_limits.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "storage/file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velto::claude {

namespace {

namespace fs = std::filesystem;

// A transcript larger than this is not copied; the probe then resumes the
// session itself (with --no-session-persistence it writes nothing there).
constexpr size_t kProbeTranscriptLimit = size_t(256) << 20;

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<int64_t> ctx_parse_i64(std::string_view t) {
  // A sign alone is refused, because no digits remain after it is removed.
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest value fits.
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, so with v at -922337203685477580 a digit 8 still fits and gives the minimum, while a
    // digit 9 is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out of
  // range.
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// A decimal floating-point number filling the whole text (an exponent is
// allowed; hexadecimal forms are not).
std::optional<double> ctx_parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // strtod would accept hexadecimal input such as "0x1p3", so its marker letters are refused
  // beforehand.
  for (char c : t)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
  std::string s(t);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Refuses text with no number at all and text with something left after the number, such as
  // "12abc".
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  // strtod skips leading white space by itself, so that has to be refused separately. Infinity and
  // NaN can still come out; the callers test for them.
  if (std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  return v;
}

// Removes the suffix as often as it occurs, so "5%%" becomes "5". The suffix must not be empty, or
// the loop would never end.
std::string_view ctx_strip_trailing(std::string_view t, std::string_view suffix) {
  while (t.size() >= suffix.size() && t.substr(t.size() - suffix.size()) == suffix) t.remove_suffix(suffix.size());
  return t;
}

std::string_view ctx_strip_leading(std::string_view t, char c) {
  while (!t.empty() && t.front() == c) t.remove_prefix(1);
  return t;
}

// No upper bound is applied: a value above 100 is passed on as it is.
std::optional<double> ctx_percent(std::string_view t) {
  auto v = ctx_parse_float(t);
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

// Takes the text after the label, for example "45.2k / 200k (23%)", and yields 45200 used, 200000
// total and 23 percent. The report is written only once all three have parsed, so a malformed line
// leaves earlier values and the accepted flag alone.
void ctx_parse_tokens_line(std::string_view rest, ContextReport& r, bool& accepted) {
  rest = trim_white_space(rest);
  rest = trim_white_space(ctx_strip_trailing(rest, "**"));
  size_t open = rest.find('(');
  if (open == std::string_view::npos) return;
  std::string_view pct = rest.substr(open + 1);
  pct = trim_white_space(ctx_strip_trailing(pct, ")"));
  pct = ctx_strip_trailing(pct, "%");
  auto percent = ctx_percent(pct);
  if (!percent) return;
  std::string_view counts = rest.substr(0, open);
  size_t slash = counts.find('/');
  if (slash == std::string_view::npos) return;
  auto used = parse_token_count(counts.substr(0, slash));
  std::string_view total_text = trim_white_space(counts.substr(slash + 1));
  total_text = trim_white_space(ctx_strip_trailing(total_text, "tokens"));
  auto total = parse_token_count(total_text);
  // A total of zero is refused, as a window of no size makes the report meaningless; zero used
  // tokens are fine.
  if (!used || !total || *total <= 0) return;
  r.used_tokens = *used;
  r.total_tokens = *total;
  r.used_percent = *percent;
  accepted = true;
}

// Splits a row such as "| read | files | 1.2k |" into "read", "files" and "1.2k". The outer bars
// are removed first, as they would otherwise produce empty cells at both ends. An empty cell in
// the middle is kept, so the columns hold their positions.
std::vector<std::string> ctx_table_cells(std::string_view line) {
  line = ctx_strip_leading(line, '|');
  while (!line.empty() && line.back() == '|') line.remove_suffix(1);
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    std::string_view cell = line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    cells.emplace_back(trim_white_space(cell));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

// Writes a new file (never an existing one), readable by the owner only.
bool ctx_write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes creation fail if the name exists, and O_NOFOLLOW refuses a link in its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may store only part of the bytes, so the loop goes on from what is done. An
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      std::error_code ec;
      fs::remove(path, ec);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so a failure here also removes the file.
  if (::close(fd) != 0) {
    std::error_code ec;
    fs::remove(path, ec);
    return false;
  }
  return true;
}

std::string ctx_replace_all(const std::string& text, const std::string& from, const std::string& to) {
  // An empty search string would match at every position without advancing, and the loop would not
  // end.
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

// Unset, badly encoded or unparsable values give the default, whereas a number of zero or less
// gives none. So "abc" and "0" have different results, and callers must handle none separately.
std::optional<int64_t> compact_threshold_from(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return kDefaultCompactThresholdTokens;
  auto parsed = ctx_parse_i64(trim_white_space(*value));
  if (!parsed) return kDefaultCompactThresholdTokens;
  if (*parsed > 0) return *parsed;
  return std::nullopt;
}

std::optional<int64_t> compact_threshold_tokens() {
  auto v = platform::env_get("SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS");
  if (!v) return compact_threshold_from(std::nullopt);
  return compact_threshold_from(std::string_view(*v));
}

// Reads counts as the report prints them: "12.5k" gives 12500, "1,234 tokens" gives 1234 and "1M"
// gives 1000000. Fractions left after scaling are rounded to the nearest whole number.
std::optional<int64_t> parse_token_count(std::string_view text) {
  std::string_view t = trim_white_space(text);
  t = trim_white_space(ctx_strip_trailing(t, "tokens"));
  std::string s;
  for (char c : t)
    if (c != ',') s += c;
  double factor = 1;
  if (!s.empty() && (s.back() == 'm' || s.back() == 'M')) {
    s.pop_back();
    factor = 1e6;
  } else if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) {
    s.pop_back();
    factor = 1e3;
  }
  auto v = ctx_parse_float(trim_white_space(s));
  if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) return std::nullopt;
  double product = *v * factor;
  // 2^63 is exact as a double but one more than int64_t can hold. Anything above it is refused,
  // and a result of exactly 2^63 becomes the largest int64_t, because casting it would be
  // undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isinf(product) || product > kTwo63) return std::nullopt;
  double rounded = std::round(product);
  if (rounded >= kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rounded);
}

// Walks the text line by line and remembers the latest "### " heading, which decides how table
// rows are read. Unknown sections and unreadable rows are skipped, so additions to the report do
// no harm. Only a valid tokens line is required; without one the result is none, whatever the
// tables held.
std::optional<ContextReport> parse_context_report(std::string_view text) {
  ContextReport r;
  bool accepted = false;
  std::optional<std::string> section;
  std::vector<engine::ContextToolUsage> tools;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.substr(0, 11) == "**Tokens:**") {
      ctx_parse_tokens_line(line.substr(11), r, accepted);
      continue;
    }
    if (line.substr(0, 4) == "### ") {
      section = std::string(trim_white_space(line.substr(4)));
      continue;
    }
    // A row containing "---" is taken for the rule under a table header.
    if (line.empty() || line.front() != '|' || line.find("---") != std::string_view::npos) continue;
    auto cells = ctx_table_cells(line);
    // Both tables read up to the third cell, so shorter rows must be dropped before indexing.
    if (cells.size() < 3 || !section) continue;
    if (*section == "MCP Tools") {
      if (ascii_lower(cells[0]) == "tool") continue;
      // In this table the second column is the server and the third the token count; the category
      // table has tokens second and percent third.
      if (auto tokens = parse_token_count(cells[2])) {
        engine::ContextToolUsage u;
        u.name = cells[0];
        if (!cells[1].empty()) u.server = cells[1];
        u.tokens = *tokens;
        tools.push_back(std::move(u));
      }
    } else if (*section == "Estimated usage by category") {
      if (ascii_lower(cells[0]) == "category") continue;
      if (auto tokens = parse_token_count(cells[1])) {
        engine::ContextCategoryUsage u;
        u.name = cells[0];
        u.tokens = *tokens;
        // An unreadable percentage leaves the field empty but keeps the row, as the token count is
        // what qualifies it.
        u.percent = ctx_percent(ctx_strip_trailing(cells[2], "%"));
        r.category_usages.push_back(std::move(u));
      }
    }
  }
  if (!accepted) return std::nullopt;
  // Largest first; the stable sort keeps tools with equal counts in the order of the report.
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.tokens > b.tokens; });
  // Must be set before the resize, which would hide that tools were cut off.
  r.tool_usages_truncated = tools.size() > 3;
  if (tools.size() > 3) tools.resize(3);
  r.tool_usages = std::move(tools);
  return r;
}

void emit_compaction_status(engine::ClaudeSession& session, const std::string& turn_id, const std::string& status,
                            const std::optional<nlohmann::json>& extra) {
  nlohmann::json params = nlohmann::json::object();
  params["type"] = "system";
  params["subtype"] = status;
  params["source"] = "auto_compact_retry";
  // Extra fields are copied last, so one named "type", "subtype" or "source" replaces the value
  // set above. Anything but a JSON object is ignored.
  if (extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) params[it.key()] = it.value();
  engine::RawEngineEvent event;
  event.workspace_id = session.workspace_id;
  event.params = std::move(params);
  event.engine = EngineType::Claude;
  emit_claude_event(session, turn_id, std::move(event));
}

std::chrono::milliseconds context_probe_cooldown() {
  // Read from the environment once per process; a later change of the variable has no effect.
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_CONTEXT_PROBE_COOLDOWN_MS", std::chrono::seconds(120));
  return limit;
}

// Answers and records in one step: a Run answer starts the cooldown at once, so a probe that then
// fails also blocks the next one until the time has passed.
ContextProbeDecision should_skip_context_probe(engine::ClaudeSession& session, const std::string& session_id) {
  const auto now = std::chrono::steady_clock::now();
  const auto cooldown = context_probe_cooldown();
  auto& times = session.tables.probe_times;
  // Dropping expired entries first means that whatever is still in the table is on cooldown, and
  // it keeps the table from growing with old sessions.
  std::erase_if(times, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - e.second) >= cooldown;
  });
  if (times.count(session_id)) return ContextProbeDecision::SkipCooldown;
  times[session_id] = now;
  return ContextProbeDecision::Run;
}

// Copies the session's transcript to a sibling file under a new id, so the probe can resume the
// copy. None means no copy was made, and the caller then falls back to the session itself. On
// success the caller must delete the file.
std::optional<ContextProbeClone> clone_session_for_context_probe(const engine::ClaudeSession& session,
                                                                 const std::string& session_id) {
  // The id names a file: only a plain one is looked up.
  if (!is_safe_session_id(session_id)) return std::nullopt;
  std::optional<fs::path> home;
  // A configured home wins, matching the CLAUDE_HOME that the probe process is given, so both look
  // in the same place.
  if (session.config.home_dir)
    home = fs::path(*session.config.home_dir);
  else
    home = claude_history::resolve_claude_home();
  if (!home) return std::nullopt;
  fs::path folder =
      *home / "projects" / claude_history::encode_claude_project_dir(session.workspace_path.string());
  auto read = platform::read_regular_file(folder / (session_id + ".jsonl"), kProbeTranscriptLimit,
                                          platform::LinkPolicy::NoFollow);
  if (!read.ok() || !is_valid_utf8(read.bytes)) return std::nullopt;
  // A name the session listings skip while the copy exists.
  std::string fresh = claude_history::new_context_probe_copy_id();
  // The id is replaced throughout the text as well as in the file name, so the copy's records
  // agree with the id it is resumed by.
  std::string copy = ctx_replace_all(read.bytes, session_id, fresh);
  fs::path target = folder / (fresh + ".jsonl");
  if (!ctx_write_new_file(target, copy)) return std::nullopt;
  return ContextProbeClone{fresh, target};
}

std::chrono::milliseconds context_probe_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_CONTEXT_PROBE_TIMEOUT_MS", std::chrono::seconds(30));
  return limit;
}

// Runs clone, probe and cleanup in order. The shared pointer keeps the session alive across the
// suspensions, and the reference below depends on it. Failures such as a timeout, a nonzero exit
// or an unreadable report all come back as none.
awaitable<std::optional<ContextReport>> probe_claude_context(std::shared_ptr<engine::ClaudeSession> session_ptr,
                                                            std::string session_id) {
  engine::ClaudeSession& s = *session_ptr;
  // File work goes to the pool, since a transcript can be large and would block the executor.
  auto clone_job = [session_ptr, session_id]() { return clone_session_for_context_probe(*session_ptr, session_id); };
  std::optional<ContextProbeClone> clone = co_await run_blocking(std::move(clone_job));
  const std::string probe_id = clone ? clone->session_id : session_id;
  std::optional<ContextReport> report;
  // The id goes on the command line after --resume.
  if (is_safe_session_id(probe_id)) {
    std::string program = co_await resolve_claude_cli(s);
    platform::Command cmd;
    cmd.program = program;
    cmd.args = {"-p", "/context", "--resume", probe_id, "--no-session-persistence"};
    cmd.cwd = s.workspace_path;
    cmd.stdin_mode = platform::Stdio::null;
    cmd.set_env("CLAUDE_NON_INTERACTIVE", "1");
    if (s.config.home_dir) cmd.set_env("CLAUDE_HOME", *s.config.home_dir);
    cmd.record_kind = "claude-context-probe";
    cmd.max_output_bytes = engine::kProbeOutputCap;
    auto run = co_await platform::run_capture(cmd, context_probe_limit());
    // Output of a run that timed out or failed may be cut short, so it is not parsed.
    if (run && !run->timed_out && run->exit_code && *run->exit_code == 0)
      report = parse_context_report(lossy_utf8(run->out));
  }
  // Runs whether or not a report was obtained, so failed probes leave no copies behind. An error
  // while removing is ignored.
  if (clone) {
    auto remove_job = [path = clone->path]() {
      std::error_code ec;
      fs::remove(path, ec);
    };
    co_await run_blocking(std::move(remove_job));
  }
  co_return report;
}

engine::UsageUpdate context_report_usage(const std::string& workspace_id, const ContextReport& report) {
  engine::UsageUpdate u;
  u.workspace_id = workspace_id;
  u.model_context_window = report.total_tokens;
  u.context_used_tokens = report.used_tokens;
  u.context_used_percent = report.used_percent;
  // Clamped at zero because the reported share may exceed 100: 105 percent used gives 0 remaining,
  // not -5.
  u.context_remaining_percent = std::max(100.0 - report.used_percent, 0.0);
  u.context_usage_source = "context_command";
  u.context_usage_freshness = "estimated";
  // Empty lists leave the field unset, so a receiver can tell no data from a list.
  if (!report.tool_usages.empty()) u.context_tool_usages = report.tool_usages;
  if (!report.category_usages.empty()) u.context_category_usages = report.category_usages;
  u.context_tool_usages_truncated = report.tool_usages_truncated;
  return u;
}

}  // namespace velto::claude
