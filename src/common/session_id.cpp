/*
 * Judges an id by its characters alone, without a lookup; ".." is refused anywhere, even inside
 * "a..b".
 */
#include "common/session_id.hpp"

namespace velto {

bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

}  // namespace velto
