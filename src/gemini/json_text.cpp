/*
 * Lookups and conversions over parsed JSON that answer a wrong shape with a null pointer, an empty
 * optional or empty text. Returned pointers and views point into the caller's document, so they
 * last only while it lives unmodified; trimmed texts are copies.
 */
#include "gemini/json_text.hpp"

#include "common/text.hpp"

namespace velto::gemini {

const Json* gj_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* gj_member(const Json* v, std::string_view key) { return v ? gj_member(*v, key) : nullptr; }

const Json* gj_first_present(const Json& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const Json* m = gj_member(v, k)) return m;
  return nullptr;
}

std::optional<std::string> gj_nonblank_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> gemini_first_non_empty_str(const Json& v, std::initializer_list<std::string_view> keys) {
  // A blank or non-string value does not end the search: {"a":" ","b":"x"} with keys a, b gives
  // "x".
  for (auto k : keys)
    if (auto t = gj_nonblank_text(gj_member(v, k))) return t;
  return std::nullopt;
}

std::string_view gj_string_or_empty(const Json* v) {
  if (!v || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

std::string gj_compact(const Json& v) {
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace velto::gemini
