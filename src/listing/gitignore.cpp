/*
 * Turns the text of an ignore file into an ordered list of patterns and says what that list
 * decides about one path. parse hands each line to add_line, which strips the markers and sorts
 * the pattern into a kind, so that plain names and "*.ext" forms are compared bytewise while the
 * rest go through wildmatch. match runs the list backwards and stops at the first hit, which lets
 * the last matching line win. The rules do not know their folder: the caller passes paths relative
 * to it.
 */
#include "listing/gitignore.hpp"

#include <cctype>
#include <cstring>

namespace velto::listing {

namespace {

// The two aborts cut backtracking short: kAbortAll means no other starting point in the text can
// help, kAbortToStarStar that a single "*" ran into "/" and just an enclosing star that may cross
// "/" can go on.
enum : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(const unsigned char* name, size_t len, unsigned char c) {
  auto is = [&](const char* s) { return len == std::strlen(s) && std::memcmp(name, s, len) == 0; };
  if (is("alnum")) return std::isalnum(c);
  if (is("alpha")) return std::isalpha(c);
  if (is("blank")) return c == ' ' || c == '\t';
  if (is("cntrl")) return std::iscntrl(c);
  if (is("digit")) return std::isdigit(c);
  if (is("graph")) return std::isgraph(c);
  if (is("lower")) return std::islower(c);
  if (is("print")) return std::isprint(c);
  if (is("punct")) return std::ispunct(c);
  if (is("space")) return std::isspace(c);
  if (is("upper")) return std::isupper(c);
  if (is("xdigit")) return std::isxdigit(c);
  return false;
}

bool known_class(const unsigned char* name, size_t len) {
  static const char* const kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                       "lower", "print", "punct", "space", "upper", "xdigit"};
  for (const char* n : kNames)
    if (len == std::strlen(n) && std::memcmp(name, n, len) == 0) return true;
  return false;
}

// git's wildmatch, case-sensitive.
int dowild(const unsigned char* p, const unsigned char* text, bool pathname) {
  const unsigned char* pattern = p;
  unsigned char p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    unsigned char t_ch = *text;
    // Text used up with pattern left over: a star further out that swallows more text leaves even
    // less, so all levels give up. A "*" is let through since it may match nothing.
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // Literal match with the next pattern character.
        p_ch = *++p;
        // A backslash that ends the pattern leaves NUL in p_ch; t_ch is not NUL here, so the
        // comparison fails before the loop could step past the terminator.
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          const unsigned char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if (!pathname) {
            match_slash = true;
          } else if ((prev_p < pattern || *prev_p == '/') &&
                     (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may match no folder at all: try the rest right here.
            if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          // A trailing "**" matches everything, a trailing "*" only without further "/".
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One "*" followed by "/" matches up to the next folder separator.
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const unsigned char*>(slash);
          break;  // the loop's increment consumes the "/"
        }
        while (true) {
          if (t_ch == '\0') break;
          if (!is_glob_special(*p)) {
            // Skip ahead to the next occurrence of the literal that follows.
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          int matched = dowild(p, text, pathname);
          if (matched != kNoMatch) {
            // A star that may cross "/" ignores an inner kAbortToStarStar and moves on; a match or
            // kAbortAll ends the search at once, and a single "*" passes on either abort.
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        unsigned char prev_ch = 0;
        bool matched = false;
        // The body runs before the test for "]", so a "]" right after the opening or the negation
        // is a member: "[]a]" matches "]" and "a".
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            // A range cannot be the left end of another: in "[a-c-e]" the second "-" is an
            // ordinary member.
            p_ch = 0;  // so that prev_ch becomes 0
          } else if (p_ch == '[' && p[1] == ':') {
            const unsigned char* s = p += 2;
            while ((p_ch = *p) && p_ch != ']') p++;
            if (!p_ch) return kAbortAll;
            // Length of the class name without its closing colon: for "[:digit:]" p - s is 6, so i
            // is 5. It is -1 when "]" follows "[:" directly.
            long i = long(p - s) - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]": an ordinary "[" inside the set.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            if (!known_class(s, size_t(i))) return kAbortAll;
            if (class_matches(s, size_t(i), t_ch)) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        // With pathname set, even a negated set such as "[!a]" refuses "/".
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
    }
  }
  return *text ? kNoMatch : kMatch;
}

size_t simple_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !is_glob_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// git's trimming: trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  // Start of the current run of unescaped spaces, cleared by other characters. Thus a backslash
  // followed by two spaces keeps the first, escaped space and loses the second.
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

}  // namespace

bool wildmatch(const char* pattern, const char* text, bool pathname) {
  return dowild(reinterpret_cast<const unsigned char*>(pattern), reinterpret_cast<const unsigned char*>(text),
                 pathname) == kMatch;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) rules.add_line(text.substr(start));
      break;
    }
    rules.add_line(text.substr(start, nl - start));
    start = nl + 1;
  }
  return rules;
}

void IgnoreRules::add_line(std::string_view line) {
  // The CR has to go first, as it would otherwise stand behind the trailing spaces and shield them
  // from trimming.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Tested before "!" and escapes are handled, so "\#x" and "!#x" are patterns about a name
  // beginning with "#".
  if (line.empty() || line.front() == '#') return;
  line = trim_trailing_spaces(line);
  Pattern pat;
  if (!line.empty() && line.front() == '!') {
    pat.negate = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pat.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  // The trailing "/" is gone by now, so "build/" still matches at any depth, while "/build" and
  // "a/b" are tied to the rules' folder.
  const bool has_slash = line.find('/') != std::string_view::npos;
  if (!has_slash) {
    size_t lit = simple_length(line);
    if (lit == line.size()) {
      pat.kind = Kind::BasenameLiteral;
      pat.text = std::string(line);
    } else if (line.front() == '*' && simple_length(line.substr(1)) == line.size() - 1) {
      // "*.log" is kept as ".log"; a bare "*" becomes an empty tail, which fits every name.
      pat.kind = Kind::BasenameSuffix;
      pat.text = std::string(line.substr(1));
    } else {
      pat.kind = Kind::BasenameGlob;
      pat.text = std::string(line);
    }
  } else {
    if (line.front() == '/') line.remove_prefix(1);
    pat.kind = Kind::PathGlob;
    pat.text = std::string(line);
  }
  patterns_.push_back(std::move(pat));
}

// path[len] must be NUL because the glob kinds pass on the bare pointer. Judges the entry itself:
// "build/" does not hit the file "build/x", so callers must stop at an ignored folder or carry its
// verdict down.
IgnoreMatch IgnoreRules::match(const char* path, size_t len, bool is_dir) const {
  const char* base = path;
  for (size_t i = len; i > 0; --i) {
    if (path[i - 1] == '/') {
      base = path + i;
      break;
    }
  }
  const size_t base_len = size_t(path + len - base);
  for (size_t i = patterns_.size(); i > 0; --i) {
    const Pattern& pat = patterns_[i - 1];
    if (pat.dir_only && !is_dir) continue;
    bool hit = false;
    switch (pat.kind) {
      case Kind::BasenameLiteral:
        hit = base_len == pat.text.size() && std::memcmp(base, pat.text.data(), base_len) == 0;
        break;
      case Kind::BasenameSuffix:
        hit = base_len >= pat.text.size() &&
              std::memcmp(base + base_len - pat.text.size(), pat.text.data(), pat.text.size()) == 0;
        break;
      case Kind::BasenameGlob:
        hit = wildmatch(pat.text.c_str(), base, false);
        break;
      case Kind::PathGlob:
        hit = wildmatch(pat.text.c_str(), path, true);
        break;
    }
    // Whitelist differs from None: it settles the matter, so a caller stops before asking weaker
    // sources.
    if (hit) return pat.negate ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace velto::listing
