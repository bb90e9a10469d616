#pragma once
// Paths as texts, compared the way session files record them: trimmed,
// backslashes as slashes, the extended-length prefixes folded, no trailing
// slash. Letter case is kept: two paths that differ only in case are two
// folders here.

#include <string>
#include <string_view>

namespace velto {

// The comparison form of a path text ("" for a blank one or "/").
std::string normalize_path_text(std::string_view path);

// True when `path` is `base` or lies below it, both in comparison form (invalid
// UTF-8 replaced first). False when either form is empty.
bool path_is_same_or_under(std::string_view path, std::string_view base);

// The order std::filesystem::path gives two paths (component by component),
// without taking either apart: a separator sorts before every other byte.
bool path_order_less(std::string_view a, std::string_view b);

}  // namespace velto
