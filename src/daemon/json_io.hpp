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

// Appends the compact text of `v`. Throws when the value cannot be written
// (for example a string that is not valid UTF-8).
void append_compact(std::string& out, const Json& v);
std::string dump_compact(const Json& v);
// Appends `s` as a JSON string literal (throws on invalid UTF-8).
void append_string_literal(std::string& out, std::string_view s);

}  // namespace velto::daemon
