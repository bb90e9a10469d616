/*
 * Compares paths as text, without asking the file system: one part normalizes the spelling to test
 * containment, the other orders paths as std::filesystem::path does but builds path objects only
 * for the unusual cases.
 */
#include "common/path_text.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <filesystem>

namespace velto {

std::string normalize_path_text(std::string_view path) {
  std::string s(trim_white_space(path));
  std::replace(s.begin(), s.end(), '\\', '/');
  // The longer prefix is tested first, since "//?/" matches it too: \\?\UNC\srv\share becomes
  // //srv/share.
  if (s.starts_with("//?/UNC/"))
    s = "//" + s.substr(8);
  else if (s.starts_with("//?/"))
    s = s.substr(4);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool path_is_same_or_under(std::string_view path, std::string_view base) {
  const std::string p = normalize_path_text(lossy_utf8(path));
  const std::string b = normalize_path_text(lossy_utf8(base));
  if (p.empty() || b.empty()) return false;
  if (p == b) return true;
  // The separator test keeps /a/bc from counting as under /a/b.
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

bool path_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  auto plain_at = [](std::string_view s, size_t at) {
    // A run of separators or a "." component is read the long way.
    if (at < s.size() && s[at] == '/' && at + 1 < s.size() && (s[at + 1] == '/' || s[at + 1] == '.')) return false;
    if (at < s.size() && s[at] == '/' && at > 0 && s[at - 1] == '/') return false;
    if (at > 0 && s[at - 1] == '/' && at < s.size() && s[at] == '.') return false;
    return true;
  };
  if (i == 0 || !plain_at(a, i) || !plain_at(b, i))
    return std::filesystem::path(a) < std::filesystem::path(b);
  if (i == a.size() || i == b.size()) {
    // One is the other with more after it; a trailing separator is read the long way.
    if ((i < a.size() && a[i] == '/') || (i < b.size() && b[i] == '/'))
      return std::filesystem::path(a) < std::filesystem::path(b);
    return a.size() < b.size();
  }
  // A separator ends the component, and the shorter component sorts first: /a/b comes before /a-b,
  // though "-" is the smaller byte.
  if (a[i] == '/') return true;
  if (b[i] == '/') return false;
  // Compared unsigned, so that bytes of 128 and above sort after ASCII.
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

}  // namespace velto
