#pragma once
// A quick reader for the commonest request line, an object holding only
// "id" (an unsigned integer) and "method" (a string without escapes): such a
// line needs no JSON value built. Anything else is left to the full parser.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::daemon {

struct PlainRequest {
  std::optional<uint64_t> id;
  std::string_view method;  // points into the scanned line
};

// The request in `line` (already trimmed, valid UTF-8) when it has the plain
// shape, else none. A line it reads means exactly what the full parser makes
// of it: every other shape, duplicate keys, numbers that are not plain
// unsigned integers and strings with escapes are not read here.
std::optional<PlainRequest> scan_plain_request(std::string_view line);

}  // namespace velto::daemon
