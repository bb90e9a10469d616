#include "daemon/json_io.hpp"

#include "common/text.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

#include <vector>

namespace velto::daemon {

void make_appended_utf8(std::string& out, size_t start) {
  const std::string_view appended = std::string_view(out).substr(start);
  if (is_valid_utf8(appended)) return;
  std::string lossy = lossy_utf8(appended);
  out.resize(start);
  out += lossy;
}

void release_value(Json& v) {
  // The non-empty containers in pre-order: each comes before those it holds,
  // so emptying them from the back empties the innermost first, and each
  // container meets only empty containers and scalars among its elements.
  // Scalars are never listed: an array of millions of numbers costs one entry.
  const auto holds_items = [](const Json& j) { return j.is_structured() && !j.empty(); };
  std::vector<Json*> containers;
  std::vector<Json*> pending;
  if (holds_items(v)) pending.push_back(&v);
  while (!pending.empty()) {
    Json* j = pending.back();
    pending.pop_back();
    containers.push_back(j);
    if (j->is_array()) {
      for (auto& e : j->get_ref<Json::array_t&>())
        if (holds_items(e)) pending.push_back(&e);
    } else {
      for (auto& [key, e] : j->get_ref<Json::object_t&>())
        if (holds_items(e)) pending.push_back(&e);
    }
  }
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    if ((*it)->is_array())
      (*it)->get_ref<Json::array_t&>().clear();
    else
      (*it)->get_ref<Json::object_t&>().clear();
  }
  v = Json();
}

Result<Json> parse_json_line(std::string_view text) { return json::parse(text); }

void append_compact(std::string& out, const Json& v) {
  const size_t start = out.size();
  json::dump_compact_to(out, v);
  make_appended_utf8(out, start);
}

std::string dump_compact(const Json& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

void append_string_literal(std::string& out, std::string_view s) {
  const size_t start = out.size();
  json::write_escaped(out, s);
  make_appended_utf8(out, start);
}

}  // namespace velto::daemon
