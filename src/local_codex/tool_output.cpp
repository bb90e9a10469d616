#include "local_codex/tool_output.hpp"

#include "common/text.hpp"

#include <charconv>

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
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

std::optional<int64_t> tool_parse_digits(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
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
        if (!trim_white_space(text).empty()) return text;
      }
      return tool_minify(value);
    }
    default: return tool_minify(value);
  }
}

bool output_indicates_success(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("success. updated the following files:") != std::string::npos ||
         lower.find("process exited with code 0") != std::string::npos ||
         lower.find("exit code: 0") != std::string::npos;
}

std::optional<int64_t> json_value_is_integer(JsonElement value) {
  if (auto n = json_number_as_i64(value)) return n;
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return parse_decimal_i64(text);
  return std::nullopt;
}

bool classify_tool_call_output(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return false;
  if (ascii_lower(trimmed).find("verification failed") != std::string::npos) return false;
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(trimmed);
  JsonElement root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return output_indicates_success(trimmed);
  auto object = json_as_object(root);
  if (!object) return false;
  std::optional<int64_t> code;
  if (auto metadata = json_object_field(*object, "metadata")) {
    auto v = json_field(*metadata, "exit_code");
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
    if (line.size() >= 4 && (line.substr(0, 3) == "+++" || line.substr(0, 3) == "---") &&
        (line[3] == ' ' || line[3] == '\t'))
      return;
    ++count;
  });
  return count;
}

std::optional<int64_t> number_before_word(std::string_view line, std::string_view word) {
  const std::string lower = ascii_lower(line);
  size_t at = lower.find(word);
  if (at == std::string::npos) return std::nullopt;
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
    const std::string lower = ascii_lower(line);
    if (lower.find("file changed") != std::string::npos || lower.find("files changed") != std::string::npos)
      summary = number_before_word(line, "insertion").value_or(0) + number_before_word(line, "deletion").value_or(0);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos || trim_white_space(line.substr(0, bar)).empty()) return;
    std::string_view rest = line.substr(bar + 1);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    if (j == i) return;
    if (auto n = tool_parse_digits(rest.substr(i, j - i))) per_file = per_file.value_or(0) + *n;
  });
  if (summary) return summary;
  return per_file;
}

}  // namespace velto::local_codex
