// Line edits of the `[features]` table of `config.toml`. A line is kept or
// replaced whole; everything the edit does not touch keeps its bytes.

#include "codex/config_toml.hpp"

#include "common/text.hpp"

#include <toml++/toml.h>

#include <vector>

namespace velto::codex {

namespace {

// The text's lines: split at "\n", a "\r" before it dropped; a last line
// without "\n" counts. `ended` says whether the text ended with "\n".
struct ConfigLines {
  std::vector<std::string> lines;
  bool ended = false;
};

ConfigLines split_config_lines(std::string_view text) {
  ConfigLines out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.lines.emplace_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    pos = nl + 1;
  }
  out.ended = !text.empty() && text.back() == '\n';
  return out;
}

std::string_view config_line_separator(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The table name of a header line ("[name]", also with blanks inside the
// brackets or a comment after them), or none for any other line.
std::optional<std::string> config_header_name(std::string_view line) {
  std::string_view t = trim_white_space(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close != std::string_view::npos) {
    size_t hash = t.find('#', close);
    if (hash != std::string_view::npos) t = trim_white_space(t.substr(0, hash));
  }
  if (t.size() < 2 || t.back() != ']') return std::nullopt;
  return std::string(trim_white_space(t.substr(1, t.size() - 2)));
}

bool config_line_is_unified_exec(std::string_view line) {
  size_t eq = line.find('=');
  std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
  return trim_white_space(key) == "unified_exec";
}

// Classifies every line: header (opening `[features]` or not), or a key line
// of the features table that sets `unified_exec`.
enum class ConfigLineKind { other, features_header, other_header, unified_exec };

std::vector<ConfigLineKind> classify_config_lines(const std::vector<std::string>& lines) {
  std::vector<ConfigLineKind> kinds(lines.size(), ConfigLineKind::other);
  bool in_features = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = config_header_name(lines[i])) {
      in_features = *name == "features";
      kinds[i] = in_features ? ConfigLineKind::features_header : ConfigLineKind::other_header;
      continue;
    }
    std::string_view t = trim_white_space(lines[i]);
    if (!in_features || t.empty() || t.front() == '#') continue;
    if (config_line_is_unified_exec(t)) kinds[i] = ConfigLineKind::unified_exec;
  }
  return kinds;
}

std::string join_config_lines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

}  // namespace

UnifiedExecSwitch read_unified_exec_switch(std::string_view text) {
  auto split = split_config_lines(text);
  auto kinds = classify_config_lines(split.lines);
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != ConfigLineKind::unified_exec) continue;
    std::string_view line = split.lines[i];
    size_t eq = line.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    size_t hash = value.find('#');
    if (hash != std::string_view::npos) value = value.substr(0, hash);
    value = trim_white_space(value);
    UnifiedExecSwitch out{true, std::nullopt};
    if (value == "true") out.value = true;
    if (value == "false") out.value = false;
    return out;
  }
  return {};
}

std::string set_unified_exec_switch(const std::optional<std::string>& text, bool enabled) {
  const std::string new_line = enabled ? "unified_exec = true" : "unified_exec = false";
  if (!text) return "[features]\n" + new_line + "\n";
  std::string_view sep = config_line_separator(*text);
  auto split = split_config_lines(*text);
  auto& lines = split.lines;
  auto kinds = classify_config_lines(lines);

  bool replaced = false;
  bool has_features = false;
  size_t insert_at = lines.size();
  bool in_features = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kinds[i] == ConfigLineKind::features_header) {
      has_features = true;
      in_features = true;
      insert_at = i + 1;
      continue;
    }
    if (kinds[i] == ConfigLineKind::other_header) {
      if (in_features) insert_at = i;
      in_features = false;
      continue;
    }
    if (kinds[i] == ConfigLineKind::unified_exec) {
      lines[i] = new_line;
      replaced = true;
      break;
    }
    if (in_features) insert_at = i + 1;
  }
  if (!replaced) {
    if (has_features) {
      // After the table's last line (its trailing blank lines included).
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), new_line);
    } else {
      if (!lines.empty() && !trim_white_space(lines.back()).empty()) lines.emplace_back();
      lines.emplace_back("[features]");
      lines.push_back(new_line);
    }
  }
  // Every line, the last included, ends with the separator.
  std::string out = join_config_lines(lines, sep);
  if (!lines.empty()) out += sep;
  return out;
}

std::string remove_unified_exec_switch(std::string_view text) {
  std::string_view sep = config_line_separator(text);
  auto split = split_config_lines(text);
  auto kinds = classify_config_lines(split.lines);
  std::vector<std::string> kept;
  for (size_t i = 0; i < split.lines.size(); ++i)
    if (kinds[i] != ConfigLineKind::unified_exec) kept.push_back(std::move(split.lines[i]));
  std::string out = join_config_lines(kept, sep);
  if (split.ended && !kept.empty()) out += sep;
  return out;
}

std::optional<std::string> config_model_from_text(std::string_view text) {
  toml::table table;
#if TOML_EXCEPTIONS
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  table = std::move(parsed).table();
#endif
  const toml::node* node = table.get("model");
  if (!node || !node->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(node->as_string()->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velto::codex
