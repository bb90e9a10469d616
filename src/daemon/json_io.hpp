#pragma once
// The daemon's one door to JSON text: request lines in, reply and notification
// lines out (compact, keys of every object in byte order).

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velto::daemon {

using Json = nlohmann::json;

// Exactly one JSON value (white space around it allowed); at most 128 levels of
// nesting. Fails on anything else.
Result<Json> parse_json_line(std::string_view text);

// Every line the daemon writes is valid UTF-8, as every line it reads must be:
// text in another encoding (a file name, a child's output) is written with
// U+FFFD for each invalid sequence. The writers below do that for what they
// append; a line written some other way gets it for the bytes from `start` on.
// Structural characters are ASCII, so repairing a whole appended text is the
// same as repairing each string in it.
void make_appended_utf8(std::string& out, size_t start);

// Frees a value without the library's own way of destroying containers, which
// first moves every element of a container into a stack of its own: for a
// request holding millions of numbers that doubles the memory the value takes
// and costs seconds. Here containers are emptied in place, innermost first.
// `v` is null afterwards.
void release_value(Json& v);

// Appends the compact text of `v`.
void append_compact(std::string& out, const Json& v);
std::string dump_compact(const Json& v);
// Appends `s` as a JSON string literal.
void append_string_literal(std::string& out, std::string_view s);

}  // namespace velto::daemon
