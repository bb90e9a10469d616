// Line edits of the `[features]` table of `config.toml`. A line is kept or
// replaced whole; everything the edit does not touch keeps its bytes.

#include "codex/config_toml.hpp"

#include "common/text.hpp"

#include <toml++/toml.h>

#include <sstream>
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
  std::string_view name = trim_white_space(t.substr(1, t.size() - 2));
  // A name written as one quoted key (["features"], ['features']) is the same
  // table; only plain text inside the quotes is read this way.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    std::string_view inner = name.substr(1, name.size() - 2);
    if (inner.find_first_of("\"'\\") == std::string_view::npos) return std::string(inner);
  }
  return std::string(name);
}

std::string_view config_line_key(std::string_view line) {
  size_t eq = line.find('=');
  return trim_white_space(eq == std::string_view::npos ? line : line.substr(0, eq));
}

bool config_line_is_unified_exec(std::string_view line) { return config_line_key(line) == "unified_exec"; }

// The part of a top-level key after "features." ("features . x" too), or none
// when the key does not name something in the features table.
std::optional<std::string_view> config_features_dotted_rest(std::string_view line) {
  std::string_view key = config_line_key(line);
  if (!key.starts_with("features")) return std::nullopt;
  std::string_view rest = trim_white_space(key.substr(8));
  if (rest.empty() || rest.front() != '.') return std::nullopt;
  return trim_white_space(rest.substr(1));
}

// Classifies every line: header (opening the features table or not), a key
// line of the features table that sets `unified_exec`, or a top-level dotted
// `features.` key (which defines the features table without a header).
enum class ConfigLineKind { other, features_header, other_header, unified_exec, dotted_unified_exec, dotted_features };

std::vector<ConfigLineKind> classify_config_lines(const std::vector<std::string>& lines) {
  std::vector<ConfigLineKind> kinds(lines.size(), ConfigLineKind::other);
  bool in_features = false;
  bool top_level = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = config_header_name(lines[i])) {
      in_features = *name == "features";
      top_level = false;
      kinds[i] = in_features ? ConfigLineKind::features_header : ConfigLineKind::other_header;
      continue;
    }
    std::string_view t = trim_white_space(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    if (top_level) {
      if (auto rest = config_features_dotted_rest(t))
        kinds[i] = *rest == "unified_exec" ? ConfigLineKind::dotted_unified_exec : ConfigLineKind::dotted_features;
      continue;
    }
    if (in_features && config_line_is_unified_exec(t)) kinds[i] = ConfigLineKind::unified_exec;
  }
  return kinds;
}

bool config_sets_unified_exec(ConfigLineKind k) {
  return k == ConfigLineKind::unified_exec || k == ConfigLineKind::dotted_unified_exec;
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
    if (!config_sets_unified_exec(kinds[i])) continue;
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
  // A features table made of top-level dotted keys gets the switch as one more
  // such key, after the last of them (a header would define the table twice).
  std::optional<size_t> last_dotted;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kinds[i] == ConfigLineKind::dotted_unified_exec) {
      lines[i] = "features." + new_line;
      replaced = true;
      break;
    }
    if (kinds[i] == ConfigLineKind::dotted_features) {
      last_dotted = i;
      continue;
    }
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
    if (last_dotted && !has_features) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*last_dotted + 1), "features." + new_line);
    } else if (has_features) {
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
    if (!config_sets_unified_exec(kinds[i])) kept.push_back(std::move(split.lines[i]));
  std::string out = join_config_lines(kept, sep);
  if (split.ended && !kept.empty()) out += sep;
  return out;
}

namespace {

std::string config_parse_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return std::string(e.description()) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// The document, or the parser's description of the first error and its place.
Result<toml::table> parse_config_toml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return err(config_parse_error_text(e));
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return err(config_parse_error_text(parsed.error()));
  return std::move(parsed).table();
#endif
}

std::string config_document_text(const toml::table& table) {
  std::ostringstream out;
  out << toml::toml_formatter(table);
  return out.str();
}

// Checks a line edit against the parsed documents: the new text must parse
// and hold exactly the old document with the switch set (`enabled`) or gone
// (none). Anything else (a line that was not what it looked like, a table
// defined twice) refuses the edit.
Status check_unified_exec_edit(const std::optional<toml::table>& before, std::string_view after_text,
                               std::optional<bool> enabled) {
  auto after = parse_config_toml(after_text);
  if (!after) return err(std::string(kConfigEditRefusedPrefix) + "the edited file would not parse: " + after.error());
  toml::table expected = before ? *before : toml::table{};
  toml::node* features = expected.get("features");
  if (features && !features->is_table())
    return err(std::string(kConfigEditRefusedPrefix) + "`features` is not a table");
  if (enabled) {
    if (!features) features = &expected.insert_or_assign("features", toml::table{}).first->second;
    features->as_table()->insert_or_assign("unified_exec", *enabled);
  } else if (features) {
    features->as_table()->erase("unified_exec");
  }
  if (config_document_text(*after) != config_document_text(expected))
    return err(std::string(kConfigEditRefusedPrefix) + "the line edit would change more than `unified_exec`");
  return {};
}

Result<std::optional<toml::table>> parse_existing_config(const std::optional<std::string>& text) {
  if (!text) return std::optional<toml::table>();
  auto parsed = parse_config_toml(*text);
  if (!parsed) return err(std::string(kConfigParseFailedPrefix) + parsed.error());
  return std::optional<toml::table>(std::move(*parsed));
}

}  // namespace

Result<std::string> edit_unified_exec_switch(const std::optional<std::string>& text, bool enabled) {
  auto before = parse_existing_config(text);
  if (!before) return std::move(before).take_error();
  std::string after = set_unified_exec_switch(text, enabled);
  if (auto st = check_unified_exec_edit(*before, after, enabled); !st) return std::move(st).take_error();
  return after;
}

Result<std::optional<std::string>> edit_remove_unified_exec_switch(std::string_view text) {
  std::string after = remove_unified_exec_switch(text);
  if (after == text) return std::optional<std::string>();
  std::optional<std::string> old(text);
  auto before = parse_existing_config(old);
  if (!before) return std::move(before).take_error();
  if (auto st = check_unified_exec_edit(*before, after, std::nullopt); !st) return std::move(st).take_error();
  return std::optional<std::string>(std::move(after));
}

std::optional<std::string> config_model_from_text(std::string_view text) {
  auto parsed = parse_config_toml(text);
  if (!parsed) return std::nullopt;
  const toml::table& table = *parsed;
  const toml::node* node = table.get("model");
  if (!node || !node->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(node->as_string()->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velto::codex
