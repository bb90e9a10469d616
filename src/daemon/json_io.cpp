#include "daemon/json_io.hpp"

#include "json/source.hpp"
#include "json/writer.hpp"

namespace velto::daemon {

Result<Json> parse_json_line(std::string_view text) { return json::parse(text); }

void append_compact(std::string& out, const Json& v) { json::dump_compact_to(out, v); }

std::string dump_compact(const Json& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

void append_string_literal(std::string& out, std::string_view s) { json::write_escaped(out, s); }

}  // namespace velto::daemon
