/*
 * Rewrites an arguments text in one pass: split it into words, copy those that do not set the key,
 * add the wanted setting, and join the words again. Quoting each word on the way out keeps the
 * word boundaries that the split found.
 */
#include "appserver/unified_exec_args.hpp"

#include "appserver/launch_args.hpp"
#include "common/text.hpp"

#include <vector>

namespace velto::appserver {

namespace {

constexpr std::string_view kUnifiedExecConfigKey = "features.unified_exec";

// Compares only what stands before the first "=", trimmed: "features.unified_exec = true" and the
// bare key match, "features.unified_exec_x=1" does not.
bool unified_exec_override_word(std::string_view word) {
  size_t eq = word.find('=');
  std::string_view key = eq == std::string_view::npos ? word : word.substr(0, eq);
  return trim_white_space(key) == kUnifiedExecConfigKey;
}

bool shell_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
}

}  // namespace

std::string shell_quote_word(std::string_view word) {
  // Without the quotes an empty word would vanish when the words are joined.
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && shell_safe_char(c);
  if (safe) return std::string(word);
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, the quote is added
  // in double quotes, and the quoting is opened again.
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::optional<std::string> apply_unified_exec_policy(std::string_view args, std::optional<bool> override_value) {
  std::string_view trimmed = trim_white_space(args);
  if (trimmed.empty()) return std::nullopt;
  if (!override_value) return std::string(trimmed);
  auto words = parse_codex_args(std::string(trimmed));
  if (!words) return std::string(trimmed);
  std::vector<std::string> kept;
  const auto& in = *words;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    if ((w == "-c" || w == "--config") && i + 1 < in.size() && unified_exec_override_word(in[i + 1])) {
      // Skips the value too, so that it is not kept as a stray word.
      ++i;
      continue;
    }
    // 9 is the length of "--config=".
    if (w.starts_with("--config=") && unified_exec_override_word(std::string_view(w).substr(9))) continue;
    kept.push_back(w);
  }
  // With true, "-c features.unified_exec=false --model x" becomes "--model x -c
  // features.unified_exec=true".
  kept.emplace_back("-c");
  kept.push_back(std::string(kUnifiedExecConfigKey) + (*override_value ? "=true" : "=false"));
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote_word(kept[i]);
  }
  return out;
}

}  // namespace velto::appserver
