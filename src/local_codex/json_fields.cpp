/*
 * Turns simdjson's error codes into optionals, so callers can chain lookups without handling
 * parser errors. Field readers start from json_field and then narrow the value to an object, a
 * string or a number. Returned elements, objects and string views point into the parsed document,
 * so the parser that owns it must stay alive and must not parse again while they are in use; the
 * functions returning std::string hand out copies.
 */
#include "local_codex/json_fields.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velto::local_codex {

std::optional<JsonElement> json_field(JsonObject object, std::string_view key) {
  JsonElement value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<JsonObject> json_as_object(JsonElement element) {
  JsonObject object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  return object;
}

std::optional<JsonObject> json_object_field(JsonObject object, std::string_view key) {
  auto value = json_field(object, key);
  if (!value) return std::nullopt;
  return json_as_object(*value);
}

std::optional<std::string_view> json_text_field(JsonObject object, std::string_view key) {
  auto value = json_field(object, key);
  if (!value) return std::nullopt;
  std::string_view text;
  if (value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<std::string> first_nonblank_text_field(JsonObject object,
                                                     std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto text = json_text_field(object, key);
    if (!text) continue;
    // A blank text counts as missing, so the next key gets its turn: with keys {a, b}, {"a": "  ",
    // "b": " x "} gives "x".
    auto trimmed = trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<int64_t> json_number_as_i64(JsonElement element) {
  switch (element.type()) {
    case simdjson::dom::element_type::INT64: {
      int64_t v = 0;
      if (element.get_int64().get(v) != simdjson::SUCCESS) return std::nullopt;
      return v;
    }
    case simdjson::dom::element_type::UINT64: {
      uint64_t v = 0;
      if (element.get_uint64().get(v) != simdjson::SUCCESS) return std::nullopt;
      // Clamped because a value above the signed maximum has no int64_t form: 9223372036854775808
      // becomes 9223372036854775807.
      return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(v);
    }
    case simdjson::dom::element_type::DOUBLE: {
      double d = 0;
      if (element.get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
      if (std::isnan(d)) return 0;
      // The literal rounds up to 2^63 as a double, one past the largest int64_t, hence ">=":
      // casting a double of that size would be undefined behaviour. NaN is handled above because
      // it fails both comparisons.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(std::trunc(d));
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checked by hand so that a second sign, as in "+-5", or a fraction such as "1.5" is refused;
  // from_chars then only has overflow left to report.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse as unsigned magnitude so the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is maximum + 1, which cannot be cast and negated, so the minimum is returned
    // directly.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

int64_t first_present_integer_field(JsonObject object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto value = json_field(object, key);
    // Only an absent key moves on to the next one. A key that is present but holds null or
    // unreadable text ends the search with 0, even if a later key has a good number.
    if (!value) continue;
    if (auto n = json_number_as_i64(*value)) return *n;
    std::string_view text;
    if (value->get_string().get(text) == simdjson::SUCCESS) return parse_decimal_i64(text).value_or(0);
    return 0;
  }
  return 0;
}

std::string value_text_or_json(JsonElement element) {
  std::string_view text;
  if (element.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return simdjson::minify(element);
}

std::optional<JsonObject> first_object_field(JsonObject object, std::string_view first, std::string_view second) {
  if (auto o = json_object_field(object, first)) return o;
  return json_object_field(object, second);
}

}  // namespace velto::local_codex
