#include "common/path_text.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace velto {

std::string normalize_path_text(std::string_view path) {
  std::string s(trim_white_space(path));
  std::replace(s.begin(), s.end(), '\\', '/');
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
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

}  // namespace velto
