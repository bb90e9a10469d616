#include "daemon/json_io.hpp"

#include "common/text.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

#include <stdexcept>

namespace velto::daemon {

namespace {

constexpr const char* kTextNotUtf8 = "text is not valid UTF-8";

// Every line the daemon writes is valid UTF-8, as every line it reads must be:
// text that would break that (a file name or command output in another
// encoding) makes the value unwritable.
void check_appended(std::string& out, size_t start) {
  if (is_valid_utf8(std::string_view(out).substr(start))) return;
  out.resize(start);
  throw std::runtime_error(kTextNotUtf8);
}

}  // namespace

Result<Json> parse_json_line(std::string_view text) { return json::parse(text); }

void append_compact(std::string& out, const Json& v) {
  const size_t start = out.size();
  json::dump_compact_to(out, v);
  check_appended(out, start);
}

std::string dump_compact(const Json& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

void append_string_literal(std::string& out, std::string_view s) {
  const size_t start = out.size();
  json::write_escaped(out, s);
  check_appended(out, start);
}

}  // namespace velto::daemon
