/*
 * Turns the recorded output of a tool call into plain answers: its text, whether it worked and how
 * many lines it changed. The success test parses the text as JSON and looks for an exit code
 * first, then flattens the output member and searches it for known phrases. Both line counters run
 * on one line splitter, and the word searches share one finder that lowers the text but not the
 * needle, so needles must be written in lower case. A parser kept for each thread is the one thing
 * that outlives a call.
 */
#include "local_codex/tool_output.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cstring>
#include <algorithm>

namespace velto::local_codex {

namespace {

std::string tool_minify(JsonElement value) {
  try {
    return simdjson::minify(value);
  } catch (...) {
    return {};
  }
}

// Splits at "\n", dropping a "\r" right before each "\n".
template <class F>
void tool_for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  // The `<=` gives an empty text, and the place after a final newline, one last empty line: "a\n"
  // yields "a" and then "".
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

char tool_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `at(i)` for each place `i` where `needle` (lower case) occurs in
// `text`, ASCII letters compared without regard to case, in order, until it
// returns true; that place, or npos. Allocates nothing.
template <class At>
size_t tool_find_ci_where(std::string_view text, std::string_view needle, At&& at) {
  // An empty needle counts as found once, at 0. It has to leave here because needle[0] is read
  // below.
  if (needle.empty()) return at(size_t{0}) ? 0 : std::string_view::npos;
  // A longer needle must leave before `last` is worked out, since the unsigned subtraction would
  // wrap round.
  if (text.size() < needle.size()) return std::string_view::npos;
  const char lo = needle[0];
  const char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - 'a' + 'A') : lo;
  const char* base = text.data();
  const size_t last = text.size() - needle.size();  // the last place a match can start
  // The next place of the first letter in each case, found with memchr and
  // kept until passed, so long texts without the word are crossed quickly.
  auto next_of = [&](char c, size_t from) -> size_t {
    // A hit at `last` makes the caller ask for `last + 1`, which ends the search for that letter.
    if (from > last) return std::string_view::npos;
    const void* p = std::memchr(base + from, c, last - from + 1);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
  };
  size_t next_lo = next_of(lo, 0);
  // When the first character has no other case, one cursor covers it and this one stays at npos.
  size_t next_up = lo == up ? std::string_view::npos : next_of(up, 0);
  for (;;) {
    const size_t i = std::min(next_lo, next_up);
    if (i == std::string_view::npos) return i;
    // The first character has already matched, so comparing starts at 1; `i <= last` keeps `i + k`
    // inside the text.
    size_t k = 1;
    while (k < needle.size() && tool_lower(base[i + k]) == needle[k]) ++k;
    if (k == needle.size() && at(i)) return i;
    // Just the cursor that gave `i` moves on, so places come in rising order. For "file" in "File
    // file" the cursors start at 5 (lower) and 0 (upper); if `at` refuses 0, the upper one runs
    // out and 5 is tried.
    if (i == next_lo) next_lo = next_of(lo, i + 1);
    if (i == next_up) next_up = next_of(up, i + 1);
  }
}

size_t tool_find_ci(std::string_view text, std::string_view needle) {
  return tool_find_ci_where(text, needle, [](size_t) { return true; });
}

bool tool_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (tool_lower(text[i]) != prefix[i]) return false;
  return true;
}

// "file changed" or "files changed" anywhere in the line, in one pass.
bool tool_reports_files_changed(std::string_view line) {
  // The callback refuses a "file" with other words after it and the search goes on: in "file.txt:
  // 2 files changed" the second one matches.
  return tool_find_ci_where(line, "file", [&](size_t i) {
           std::string_view rest = line.substr(i + 4);
           return tool_starts_with_ci(rest, " changed") || tool_starts_with_ci(rest, "s changed");
         }) != std::string_view::npos;
}

bool tool_contains_ci(std::string_view text, std::string_view needle) {
  return tool_find_ci(text, needle) != std::string_view::npos;
}

std::optional<int64_t> tool_parse_digits(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be read and must fit: an empty text or a number past the int64_t range
  // gives nullopt.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string extract_tool_output_text(JsonElement value) {
  switch (value.type()) {
    case simdjson::dom::element_type::STRING: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return {};
      return std::string(text);
    }
    case simdjson::dom::element_type::ARRAY: {
      std::string joined;
      bool first = true;
      simdjson::dom::array items;
      if (value.get_array().get(items) != simdjson::SUCCESS) return {};
      for (JsonElement e : items) {
        // The flag, not the length of `joined`, decides on the separator, so an empty first
        // element still counts: ["", "a"] gives "\na".
        if (!first) joined += '\n';
        first = false;
        joined += extract_tool_output_text(e);
      }
      if (!joined.empty()) return joined;
      return tool_minify(value);
    }
    case simdjson::dom::element_type::OBJECT: {
      JsonObject object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return {};
      for (std::string_view key : {"output", "stdout", "stderr", "text", "message", "result"}) {
        auto v = json_field(object, key);
        if (!v) continue;
        std::string text = extract_tool_output_text(*v);
        // Trimming only judges whether the text is blank; it is returned untrimmed. With an empty
        // "stdout" and "boom" in "stderr", the loop moves on and returns "boom".
        if (!trim_white_space(text).empty()) return text;
      }
      return tool_minify(value);
    }
    default: return tool_minify(value);
  }
}

bool output_indicates_success(std::string_view text) {
  return tool_contains_ci(text, "success. updated the following files:") ||
         tool_contains_ci(text, "process exited with code 0") || tool_contains_ci(text, "exit code: 0");
}

// Gives the integer itself, not a yes or no. Text is tried after numbers, so an exit code stored
// as a string can count too.
std::optional<int64_t> json_value_is_integer(JsonElement value) {
  if (auto n = json_number_as_i64(value)) return n;
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return parse_decimal_i64(text);
  return std::nullopt;
}

bool classify_tool_call_output(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return false;
  // This phrase outranks the rest, even an exit code of 0 in the same text.
  if (tool_contains_ci(trimmed, "verification failed")) return false;
  // The parser owns the document that `root` and the values taken from it point into, so they hold
  // only until the next parse on this thread.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(trimmed);
  JsonElement root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return output_indicates_success(trimmed);
  auto object = json_as_object(root);
  if (!object) return false;
  std::optional<int64_t> code;
  if (auto metadata = json_object_field(*object, "metadata")) {
    auto v = json_field(*metadata, "exit_code");
    // The second spelling is read only when the first is absent. If neither gives an integer, the
    // top-level "exitCode" is tried next.
    if (!v) v = json_field(*metadata, "exitCode");
    if (v) code = json_value_is_integer(*v);
  }
  if (!code) {
    if (auto v = json_field(*object, "exitCode")) code = json_value_is_integer(*v);
  }
  if (code && *code == 0) return true;
  if (auto output = json_field(*object, "output")) return output_indicates_success(extract_tool_output_text(*output));
  return false;
}

int64_t count_patch_changed_lines(std::string_view patch) {
  int64_t count = 0;
  tool_for_each_line(patch, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line[0] != '+' && line[0] != '-')) return;
    // File header lines such as "+++ b/x" are not changes. The blank or tab after the three signs
    // is required, so "+++x" still counts as an added line.
    if (line.size() >= 4 && (line.substr(0, 3) == "+++" || line.substr(0, 3) == "---") &&
        (line[3] == ' ' || line[3] == '\t'))
      return;
    ++count;
  });
  return count;
}

std::optional<int64_t> number_before_word(std::string_view line, std::string_view word) {
  size_t at = tool_find_ci(line, word);
  if (at == std::string_view::npos) return std::nullopt;
  // Walks left from the word to the nearest digit, then to the start of that number: in "2 files
  // changed, 15 insertions(+)" the word "insertion" leads to 15, not 2.
  size_t end = at;
  while (end > 0 && !(line[end - 1] >= '0' && line[end - 1] <= '9')) --end;
  if (end == 0) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
  return tool_parse_digits(line.substr(begin, end - begin));
}

std::optional<int64_t> output_changed_lines(std::string_view text) {
  std::optional<int64_t> summary;
  std::optional<int64_t> per_file;
  tool_for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) return;
    // A missing half counts as 0: "1 file changed, 3 insertions(+)" gives 3, and with "2
    // deletions(-)" added it gives 5. A later summary line replaces an earlier one.
    if (tool_reports_files_changed(line))
      summary = number_before_word(line, "insertion").value_or(0) + number_before_word(line, "deletion").value_or(0);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos || trim_white_space(line.substr(0, bar)).empty()) return;
    std::string_view rest = line.substr(bar + 1);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    // A row with no number right after the bar, such as "a.png | Bin", adds nothing, while "a.cpp
    // | 12 ++--" adds 12.
    if (j == i) return;
    if (auto n = tool_parse_digits(rest.substr(i, j - i))) per_file = per_file.value_or(0) + *n;
  });
  // The summary wins over the per-file sum, because both describe the same changes and adding them
  // would count twice.
  if (summary) return summary;
  return per_file;
}

}  // namespace velto::local_codex
