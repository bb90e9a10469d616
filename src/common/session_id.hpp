#pragma once
// The one check of an engine session id that names a file or lands on an
// engine's command line: it must not be empty, must not begin with "-" (a
// program would read it as an option), and must not hold "/", "\\", NUL or
// "..". Bodies refuse an id that fails it before any lookup, in their own
// error style.

#include <string_view>

namespace velto {

bool is_safe_session_id(std::string_view id);

}  // namespace velto
