#include "rules/prefix_rules.hpp"

#include "common/text.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_set>

namespace velto::rules {

namespace fs = std::filesystem;

namespace {

// The text without its Unicode white space (the text is valid UTF-8).
std::string without_rule_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_unicode_white_space(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// The value after the first "=" of a rule line, trimmed, trailing commas removed.
std::optional<std::string_view> rule_line_value(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view v = trim_white_space(line.substr(eq + 1));
  while (!v.empty() && v.back() == ',') v.remove_suffix(1);
  return v;
}

// The current rules text: empty when the file does not exist. Links are
// followed (the user may keep the file elsewhere); anything but a regular
// file, a file over the cap and text that is not UTF-8 are refused, so the
// write that follows can never drop what it could not read.
Result<std::string> read_rules_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return err(platform::os_error_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kRulesFileNotRegularPrefix) + path.string());
  if (static_cast<uint64_t>(st.st_size) > kRulesFileMaxBytes)
    return err(std::string(kRulesFileTooLargePrefix) + path.string());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(platform::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kRulesFileMaxBytes) return err(std::string(kRulesFileTooLargePrefix) + path.string());
  }
  if (!is_valid_utf8(out)) return err(std::string(storage::kInvalidUtf8));
  return out;
}

// Where the new content goes: the file itself, or the file a link names, so
// that replacing it keeps the user's link.
fs::path rules_write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

}  // namespace

std::string escape_rule_token(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 2);
  for (char c : token) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

fs::path rules_lock_path(const fs::path& rules_file) {
  fs::path lock = rules_file;
  lock.replace_extension("lock");
  return lock;
}

std::string rule_pattern_text(const std::vector<std::string>& tokens) {
  std::string out = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += escape_rule_token(tokens[i]);
    out += '"';
  }
  out += ']';
  return out;
}

bool has_equal_allow_rule(std::string_view text, std::string_view pattern) {
  const std::string wanted = without_rule_white_space(pattern);
  bool inside = false, pattern_equal = false, allowed = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim_white_space(line);
    if (t.starts_with("prefix_rule(")) {
      inside = true;
      pattern_equal = allowed = false;
      continue;
    }
    if (!inside) continue;
    if (t.starts_with("pattern")) {
      if (auto v = rule_line_value(t); v && without_rule_white_space(*v) == wanted) pattern_equal = true;
    } else if (t.starts_with("decision")) {
      if (auto v = rule_line_value(t);
          v && (v->find("\"allow\"") != std::string_view::npos || v->find("'allow'") != std::string_view::npos))
        allowed = true;
    } else if (t.starts_with(")")) {
      if (pattern_equal && allowed) return true;
      inside = false;
    }
  }
  return false;
}

Status append_prefix_rule(const fs::path& rules_file, const std::vector<std::string>& tokens,
                          const storage::LockTiming& timing) {
  if (tokens.empty()) return err(std::string(kEmptyCommandPattern));
  // A NUL cannot be written into a string of the rules language in a way that
  // every reader takes the same: refuse it before touching anything.
  for (const std::string& token : tokens)
    if (token.find('\0') != std::string::npos) return err(std::string(kRuleTokenHasNul));

  if (fs::path parent = rules_file.parent_path(); !parent.empty()) {
    if (auto made = storage::create_private_dirs(parent); !made) return made;
  }
  auto lock = storage::StorageLock::acquire_file(rules_lock_path(rules_file), timing);
  if (!lock) {
    if (lock.error().starts_with(storage::kLockTimeoutPrefix)) return err(std::string(kRulesLockTimeout));
    return std::move(lock).take_error();
  }

  auto existing = read_rules_text(rules_file);
  if (!existing) return std::move(existing).take_error();
  const std::string pattern = rule_pattern_text(tokens);
  if (has_equal_allow_rule(*existing, pattern)) return {};

  std::string text = std::move(*existing);
  if (!text.empty()) {
    if (text.back() != '\n') text += '\n';
    text += '\n';
  }
  text += "prefix_rule(\n    pattern = " + pattern + ",\n    decision = \"allow\",\n)\n";

  storage::AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_existing_mode = true;
  return storage::write_file_atomic(rules_write_target(rules_file), text, options);
}

}  // namespace velto::rules

namespace velto::rules {

namespace {

// A small reader of the rules language: string literals (either quote, with
// the escapes the writer uses), lists, names, "=", "(", ")" and ","; "#"
// starts a comment outside strings.
struct RuleReader {
  std::string_view text;
  size_t pos = 0;

  void skip_space() {
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos;
      } else {
        break;
      }
    }
  }
  bool take(char c) {
    skip_space();
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  std::optional<std::string> name() {
    skip_space();
    size_t start = pos;
    while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) ++pos;
    if (pos == start) return std::nullopt;
    return std::string(text.substr(start, pos - start));
  }
  std::optional<std::string> string_literal() {
    skip_space();
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    const char quote = text[pos++];
    std::string out;
    while (pos < text.size()) {
      char c = text[pos++];
      if (c == quote) return out;
      if (c == '\n') return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos >= text.size()) return std::nullopt;
      char e = text[pos++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': case '"': case '\'': out.push_back(e); break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // A pattern element: a word, or a list of alternative words.
  std::optional<std::vector<std::string>> pattern_element() {
    if (auto s = string_literal()) return std::vector<std::string>{std::move(*s)};
    if (!take('[')) return std::nullopt;
    std::vector<std::string> alternatives;
    while (!take(']')) {
      auto s = string_literal();
      if (!s) return std::nullopt;
      alternatives.push_back(std::move(*s));
      take(',');
    }
    if (alternatives.empty()) return std::nullopt;
    return alternatives;
  }
  // Skips one value this reader does not need (a string, a list, a name).
  bool skip_value() {
    if (string_literal()) return true;
    skip_space();
    if (take('[')) {
      int depth = 1;
      while (depth > 0 && pos < text.size()) {
        skip_space();
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
          if (!string_literal()) return false;
          continue;
        }
        if (text[pos] == '[') ++depth;
        if (text[pos] == ']') --depth;
        ++pos;
      }
      return depth == 0;
    }
    return name().has_value();
  }
};

constexpr size_t kMaxRuleAlternatives = 64;

// How many prefixes a pattern stands for, counted without building them:
// none past the cap (a pattern of a few long lists of alternatives would
// otherwise stand for millions).
std::optional<size_t> rule_prefix_count(const std::vector<std::vector<std::string>>& pattern) {
  size_t count = 1;
  for (const auto& alternatives : pattern) {
    if (alternatives.size() > kMaxRuleAlternatives) return std::nullopt;
    count *= alternatives.size();
    if (count > kMaxRuleAlternatives) return std::nullopt;
  }
  return count;
}

// The allowed prefixes, each once, in the order they were first read: the
// set holds their positions in `prefixes`.
struct PrefixHash {
  const std::vector<std::vector<std::string>>* prefixes;
  size_t operator()(size_t i) const {
    size_t h = 0;
    for (const auto& w : (*prefixes)[i]) h = h * 1000003u ^ std::hash<std::string_view>{}(w);
    return h;
  }
};
struct PrefixEqual {
  const std::vector<std::vector<std::string>>* prefixes;
  bool operator()(size_t a, size_t b) const { return (*prefixes)[a] == (*prefixes)[b]; }
};

}  // namespace

std::vector<std::vector<std::string>> read_allow_prefix_rules(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::unordered_set<size_t, PrefixHash, PrefixEqual> seen(16, PrefixHash{&out}, PrefixEqual{&out});
  RuleReader r{text};
  while (r.pos < text.size()) {
    size_t at = text.find("prefix_rule", r.pos);
    if (at == std::string_view::npos) break;
    r.pos = at + std::string_view("prefix_rule").size();
    // Only a call: "prefix_rule(" (spaces allowed before the parenthesis).
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    if (!r.take('(')) continue;
    std::optional<std::vector<std::vector<std::string>>> pattern;
    std::optional<std::string> decision;
    bool ok = true;
    while (ok && !r.take(')')) {
      auto key = r.name();
      if (!key || !r.take('=')) {
        ok = false;
        break;
      }
      if (*key == "pattern") {
        if (!r.take('[')) {
          ok = false;
          break;
        }
        std::vector<std::vector<std::string>> elements;
        while (!r.take(']')) {
          auto e = r.pattern_element();
          if (!e) {
            ok = false;
            break;
          }
          elements.push_back(std::move(*e));
          r.take(',');
        }
        if (ok) pattern = std::move(elements);
      } else if (*key == "decision") {
        decision = r.string_literal();
        if (!decision) ok = false;
      } else if (!r.skip_value()) {
        ok = false;
      }
      r.take(',');
    }
    // A rule allows only when it says so; one this reader cannot read, or
    // one with further conditions, allows nothing.
    if (!ok || !pattern || pattern->empty() || decision != "allow") continue;
    // A pattern that stands for more prefixes than the cap allows nothing.
    if (!rule_prefix_count(*pattern)) continue;
    std::vector<std::vector<std::string>> prefixes{{}};
    for (const auto& alternatives : *pattern) {
      std::vector<std::vector<std::string>> next;
      next.reserve(prefixes.size() * alternatives.size());
      for (const auto& p : prefixes)
        for (const auto& word : alternatives) {
          auto longer = p;
          longer.push_back(word);
          next.push_back(std::move(longer));
        }
      prefixes = std::move(next);
    }
    for (auto& p : prefixes) {
      bool blank = false;
      for (const auto& w : p)
        if (trim_white_space(w).empty()) blank = true;
      if (blank) continue;
      out.push_back(std::move(p));
      if (!seen.insert(out.size() - 1).second) out.pop_back();
    }
  }
  return out;
}

Result<std::vector<std::vector<std::string>>> load_allow_prefix_rules(const fs::path& rules_file) {
  auto text = read_rules_text(rules_file);
  if (!text) return err(text.error());
  return read_allow_prefix_rules(*text);
}

}  // namespace velto::rules
