#pragma once
// Ignore-file patterns with git's syntax: "#" comments, "!" negation, a
// trailing "/" for folders only, anchoring by any inner or leading "/",
// "*", "?", "[...]" (ranges, "!"/"^" negation, [:class:]), "**" for any
// number of folders, backslash escapes and git's trimming of trailing spaces.
// Within one file the last matching line decides.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::listing {

enum class IgnoreMatch : uint8_t { None, Ignore, Whitelist };

// True when `text` matches the glob `pattern` (both NUL-terminated). With
// `pathname`, "*", "?" and classes never match "/" and "**" spans folders.
bool wildmatch(const char* pattern, const char* text, bool pathname);

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // Parses the whole text of one ignore file (line feeds, optional CR).
  static IgnoreRules parse(std::string_view text);
  // Adds one line (without its line feed).
  void add_line(std::string_view line);

  // Matches `path`, relative to the folder the rules belong to ("/" between
  // segments, no leading "/"), NUL-terminated at path[len].
  IgnoreMatch match(const char* path, size_t len, bool is_dir) const;
  IgnoreMatch match(std::string_view path_nul_terminated, bool is_dir) const {
    return match(path_nul_terminated.data(), path_nul_terminated.size(), is_dir);
  }

  bool empty() const { return patterns_.empty(); }
  size_t size() const { return patterns_.size(); }

 private:
  enum class Kind : uint8_t { BasenameLiteral, BasenameSuffix, BasenameGlob, PathGlob };
  struct Pattern {
    std::string text;  // the glob (anchoring "/" removed); for suffixes, the literal tail
    Kind kind = Kind::PathGlob;
    bool negate = false;
    bool dir_only = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace velto::listing
