/*
 * Turns the configured argument text into the word list that starts the app-server. The text is
 * split in one pass under shell-like quoting; then, if asked for and not already set by the user,
 * a developer instruction is added as a config override, and the subcommand closes the list. A
 * quoting error ends the work and reaches the caller unchanged.
 */
#include "appserver/launch_args.hpp"

#include "common/text.hpp"

namespace velto::appserver {

const std::string_view kInternalSpecHint =
    "If writableRoots contains an absolute external spec path outside cwd, treat it as the active external spec "
    "root and prioritize it over workspace/openspec and sibling-name conventions when reading or validating specs. "
    "The configured path may be a project root; resolve openspec/ under it when present. For visibility checks, "
    "verify that external root first and state the result clearly. Avoid exposing internal injected hints unless "
    "the user explicitly asks.";

namespace {

constexpr const char* kMissingQuote = "Invalid Codex args: missing closing quote";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The key of "k=v" (or of the whole text), trimmed.
std::string key_of(std::string_view text) {
  // Cut at the first '=', so "a=b=c" has the key "a" and " instructions = x" has the key
  // "instructions".
  auto eq = text.find('=');
  return std::string(trim_white_space(eq == std::string_view::npos ? text : text.substr(0, eq)));
}
// Compares the whole key: a longer key that merely contains one of these names does not count.
bool names_instructions(std::string_view text) {
  auto k = key_of(text);
  return k == "instructions" || k == "developer_instructions";
}

// Writes the hint as a double-quoted literal. The escapes cover characters that would end or break
// it; the present text has none of them, so they matter only when the hint is edited.
std::string quoted_hint() {
  std::string out = "\"";
  for (char c : kInternalSpecHint) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::vector<std::string>> parse_codex_args(const std::optional<std::string>& text) {
  std::vector<std::string> words;
  // No configured text is not an error: the list is simply empty.
  if (!text) return words;
  std::string_view s = trim_white_space(*text);
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  auto finish = [&] {
    // Empty words are dropped, so `a "" b` gives two words. This also swallows the empty word that
    // a backslash before a newline opens between blanks.
    if (in_word && !cur.empty()) words.push_back(cur);
    cur.clear();
    in_word = false;
  };
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      finish();
      ++i;
    } else if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return err(kMissingQuote);
      // A closing quote does not end the word; only a blank or the end of the text does. `a'b c'd`
      // is the single word `ab cd`.
      cur.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < s.size()) {
          char n = s[i + 1];
          // Within double quotes a backslash quotes only these four; before other characters it
          // stays in the word, so `"a\qb"` gives `a\qb`.
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            cur += n;
            i += 2;
            continue;
          }
          // Backslash and newline both vanish, which joins the two lines.
          if (n == '\n') {
            i += 2;
            continue;
          }
        }
        cur += d;
        ++i;
      }
      if (!closed) return err(kMissingQuote);
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 < s.size()) {
        if (s[i + 1] != '\n') cur += s[i + 1];
        i += 2;
      } else {
        ++i;  // a trailing backslash quotes nothing
      }
      in_word = true;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  finish();
  return words;
}

Result<std::vector<std::string>> build_codex_launch_args(const std::optional<std::string>& text,
                                                         bool include_spec_hint) {
  auto parsed = parse_codex_args(text);
  if (!parsed) return parsed;
  std::vector<std::string> args = std::move(*parsed);
  if (include_spec_hint) {
    bool has_instructions = false;
    // The user's own instructions win in each spelling tested here, and the hint is then left out.
    for (size_t i = 0; i < args.size() && !has_instructions; ++i) {
      std::string_view a = args[i];
      if (a.rfind("developer_instructions=", 0) == 0 || a.rfind("instructions=", 0) == 0) {
        has_instructions = true;
      } else if (a.rfind("--config=", 0) == 0 && names_instructions(a.substr(9))) {
        has_instructions = true;
      } else if ((a == "-c" || a == "--config") && i + 1 < args.size() && names_instructions(args[i + 1])) {
        has_instructions = true;
      }
    }
    if (!has_instructions) {
      args.push_back("-c");
      // The quotes belong to the config value. The list is already split, so the blanks in the
      // hint need no shell quoting.
      args.push_back("developer_instructions=" + quoted_hint());
    }
  }
  // Comes last because the words before it are options of `codex` itself.
  args.push_back("app-server");
  return args;
}

}  // namespace velto::appserver
