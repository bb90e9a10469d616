/*
 * These helpers judge a refused tool call from its texts alone, and they share no state beyond
 * their arguments. A refusal is first recognised by phrases in the error text, then the tool name
 * is sorted into a class. For a shell tool the command text is taken from the JSON input, checked
 * for shell operators and split into words, so that a plain one-target file command can count as a
 * file change. Text that cannot be read this way yields an empty optional or false, and a refused
 * shell call then stays a command execution.
 */
#include "claude/approval.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>

namespace velto::claude {

namespace {

bool ap_is_word_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ap_one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// True when the text after `pos` begins with one Unicode white-space
// character; its length goes to `len`.
bool ap_white_space_at(std::string_view s, size_t pos, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  }
  // The lead byte gives the UTF-8 length: 0xE3 means three bytes, as in the ideographic space E3
  // 80 80. A character cut off by the end of the text is not white space.
  size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (pos + n > s.size()) return false;
  std::string_view ch = s.substr(pos, n);
  len = n;
  // The character is white space exactly when trimming leaves nothing of it, which keeps this test
  // in step with trim_white_space.
  return !ch.empty() && trim_white_space(ch).empty();
}

}  // namespace

bool is_permission_denied_text(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return false;
  std::string lower = ascii_lower(t);
  // Phrases must be lower case, since they are searched in the lowered text. Singular and plural
  // need their own entries: "requires approval" does not contain "require approval".
  static constexpr std::array<std::string_view, 14> kPhrases = {
      "requires approval",    "requested permissions", "haven't granted it yet",      "have not granted it yet",
      "permission denied",    "requires permission",   "blocked for security",        "blocked. for security",
      "allowed working directories", "may only write to files",
      // Today's `claude` for a command of several parts ("… the following
      // parts require approval") and for one it never lets a rule allow.
      "require approval", "requires manual approval",
      // Today's `claude`: "rm in '<path>' needs approval. ... Claude Code asks
      // before a shell command creates, changes or removes files there."
      "needs approval",
      // Today's `claude` for a command whose options run or change files
      // ("find with '-delete' … cannot be auto-allowed by a Bash(find:*)
      // prefix rule").
      "cannot be auto-allowed"};
  for (auto p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::optional<ApprovalToolClass> classify_approval_tool(std::string_view tool_name) {
  std::string lower = ascii_lower(trim_white_space(tool_name));
  // Separators are dropped so that spellings meet: "Notebook_Edit" and "notebook-edit" both become
  // "notebookedit".
  std::string n;
  for (char c : lower)
    if (c != ' ' && c != '-' && c != '_') n += c;
  if (n.empty()) return std::nullopt;
  if (n == "askuserquestion") return ApprovalToolClass::UserInput;
  // These words match anywhere in the name and are tried before the file names, so "write_stdin"
  // is a command execution although it begins with "write".
  for (std::string_view w : {"bash", "exec", "command", "shell", "terminal", "stdin", "native"})
    if (n.find(w) != std::string::npos) return ApprovalToolClass::CommandExecution;
  // Matched whole only, because "run" also occurs inside unrelated words such as "prune".
  if (n == "run") return ApprovalToolClass::CommandExecution;
  if (ap_one_of(n, {"edit", "write", "delete", "remove", "unlink", "rewrite", "multiedit", "createfile", "deletefile",
                    "removefile", "notebookedit", "createdirectory"}))
    return ApprovalToolClass::FileChange;
  return std::nullopt;
}

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // built.
    word.clear();
  };
  while (i < s.size()) {
    char c = s[i];
    if (ap_is_word_space(c)) {
      end_word();
      ++i;
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Quoted text joins the current word instead of ending it: a'b c'd is the single word "ab
      // cd".
      word += s.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // An escaped quote does not close the string. A backslash as the very last character is
        // taken as itself, and the open quote then fails the whole split.
        if (s[i] == '\\' && i + 1 < s.size()) {
          word += s[i + 1];
          i += 2;
        } else if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          word += s[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) {
        word += c;
        ++i;
        continue;
      }
      size_t len = 1;
      char next = s[i + 1];
      if (next == '"' || next == '\'' || next == '\\') {
        word += next;
        i += 2;
      } else if (ap_white_space_at(s, i + 1, len)) {
        word += s.substr(i + 1, len);
        i += 1 + len;
      } else {
        word += c;
        ++i;
      }
    } else {
      word += c;
      ++i;
    }
  }
  end_word();
  return words;
}

namespace {

// Whether the shell would read more than one plain command from the text:
// a separator, pipe, redirection or substitution outside quotes (inside
// single quotes every character is itself; inside double quotes only a
// substitution still acts).
bool ap_has_shell_operator(std::string_view s) {
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // This must come before the backslash test, because a backslash inside single quotes escapes
    // nothing and the next single quote still closes.
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    // Tested before the double-quote branch, so "$(x)" in double quotes counts as an operator
    // while ";" there does not.
    if (c == '`' || (c == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{'))) return true;
    if (in_double) {
      if (c == '"') in_double = false;
      continue;
    }
    if (c == '\'') in_single = true;
    else if (c == '"') in_double = true;
    else if (c == ';' || c == '|' || c == '&' || c == '>' || c == '<' || c == '\n') return true;
  }
  return false;
}

}  // namespace

bool is_single_path_file_command(std::string_view command) {
  // The raw text has to be checked before splitting, since the split removes quotes and a quoted
  // ";" would then look like a bare one. An unclosed quote passes here and is rejected by the
  // split.
  if (ap_has_shell_operator(command)) return false;
  auto words = split_shell_words(command);
  if (!words || words->empty()) return false;
  std::string_view first = words->front();
  // A program given by path is judged by its last part, so /bin/rm counts as rm.
  if (auto slash = first.rfind('/'); slash != std::string_view::npos) first = first.substr(slash + 1);
  std::string program = ascii_lower(trim_white_space(first));
  // Options are accepted only in these exact spellings; any other option, such as -v, makes the
  // whole command fail the test.
  auto accepts = [&](const std::string& opt) {
    if (program == "rm") return ap_one_of(opt, {"-f", "-r", "-rf", "-fr"});
    if (program == "mkdir") return opt == "-p";
    return false;
  };
  size_t targets = 0;
  bool options_done = false;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (!options_done) {
      // After the first "--" every word is a target, so "rm -- -x" has one target, "-x".
      if (w == "--") {
        options_done = true;
        continue;
      }
      if (!w.empty() && w[0] == '-') {
        if (!accepts(w)) return false;
        continue;
      }
    }
    ++targets;
  }
  // "mkdir" alone has no target and "rm a b" has two, so both give false.
  return targets == 1 && ap_one_of(program, {"rm", "mkdir", "rmdir", "touch", "unlink"});
}

std::optional<std::string> extract_command_text(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  // "command" wins over "cmd", which is tried only when "command" is absent, neither text nor
  // array, or an array that joins to nothing. A non-text element ends the search at once.
  for (const char* key : {"command", "cmd"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      std::string joined;
      for (const auto& part : *it) {
        if (!part.is_string()) return std::nullopt;
        if (!joined.empty()) joined += ' ';
        joined += part.get<std::string>();
      }
      if (!joined.empty()) return joined;
    }
  }
  return std::nullopt;
}

std::string approval_call_key(std::string_view tool_name, const std::optional<nlohmann::json>& input) {
  std::string key(trim_white_space(tool_name));
  key += '\n';
  // Object keys are kept sorted by nlohmann::json, so member order does not change the key. The
  // replace handler matters because dump would otherwise throw on invalid UTF-8.
  if (input) key += input->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return key;
}

RefusedToolClass is_command_execution_tool(const std::optional<nlohmann::json>& input, std::string_view tool_name,
                                           std::string_view raw_error) {
  if (!is_permission_denied_text(raw_error)) return RefusedToolClass::Neither;
  std::string n = ascii_lower(trim_white_space(tool_name));
  if (ap_one_of(n, {"edit", "write", "delete", "remove", "unlink", "rewrite", "multiedit", "applypatch", "createfile",
                    "deletefile", "removefile", "notebookedit", "createdirectory"}))
    return RefusedToolClass::FileChange;
  if (classify_approval_tool(tool_name) != ApprovalToolClass::CommandExecution) return RefusedToolClass::Neither;
  if (input) {
    // A refused Bash call of "rm a.txt" becomes a file change, while "rm a.txt | cat" falls
    // through to command execution.
    if (auto cmd = extract_command_text(*input); cmd && is_single_path_file_command(*cmd))
      return RefusedToolClass::FileChange;
  }
  return RefusedToolClass::CommandExecution;
}

}  // namespace velto::claude
