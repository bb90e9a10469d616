/*
 * Reads single values out of a request's params and hands back typed copies. Each lookup ends in
 * member(), and the integer getters pass what it finds through integer_of(), which keeps sign and
 * size apart so that each getter can check its own range before narrowing. Required getters fail
 * with a text that names the key; optional ones mostly turn an unusable value into none, though
 * the path and 16-bit ones can still fail. No state is kept between calls.
 */
#include "daemon/params.hpp"

#include "platform/beneath.hpp"

#include <limits>

namespace velto::daemon {

namespace {

// The pointer aims into `params` and holds only while that value lives unchanged. Null means that
// the key is absent or `params` is no object; a key holding JSON null gives a real pointer, so
// callers can tell the two apart.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return &*it;
}

// Integers only (never floats); the value as a 128-bit-ish pair.
struct IntValue {
  bool negative;
  uint64_t magnitude;  // for negative values: the absolute value
};

std::optional<IntValue> integer_of(const Json& v) {
  // Unsigned is asked first because is_number_integer() is true for unsigned values too, and
  // reading 2^63 or more as int64_t would lose the value.
  if (v.is_number_unsigned()) return IntValue{false, v.get<uint64_t>()};
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return IntValue{false, static_cast<uint64_t>(i)};
    // Adding 1 before negating avoids overflow at the smallest int64_t: -2^63 becomes 2^63-1, and
    // the unsigned + 1 then gives 2^63. For -5 it is 4 + 1 = 5.
    return IntValue{true, static_cast<uint64_t>(-(i + 1)) + 1};
  }
  return std::nullopt;
}

std::vector<std::string> string_elements(const Json& arr) {
  std::vector<std::string> out;
  out.reserve(arr.size());
  for (const auto& e : arr)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

std::string missing_param_text(std::string_view key) { return "missing `" + std::string(key) + "`"; }
std::string missing_or_invalid_param_text(std::string_view key) {
  return "missing or invalid `" + std::string(key) + "`";
}
std::string invalid_param_text(std::string_view key) { return "invalid `" + std::string(key) + "`"; }

Result<std::string> required_string_param(const Json& params, std::string_view key) {
  // Params that are not an object give "missing"; within an object, an absent key and a wrong kind
  // share "missing or invalid".
  if (!params.is_object()) return err(missing_param_text(key));
  const Json* v = member(params, key);
  if (!v || !v->is_string()) return err(missing_or_invalid_param_text(key));
  return v->get<std::string>();
}

Result<std::string> required_path_param(const Json& params, std::string_view key, std::string_view invalid_text) {
  auto v = required_string_param(params, key);
  if (v && platform::contains_nul(*v)) return err(std::string(invalid_text));
  return v;
}

Result<std::optional<std::string>> optional_path_param(const Json& params, std::string_view key,
                                                       std::string_view invalid_text) {
  auto v = optional_string_param(params, key);
  // An empty optional skips the NUL test and is returned as success, so only a string that is
  // present can fail.
  if (v && platform::contains_nul(*v)) return err(std::string(invalid_text));
  return v;
}

Result<bool> required_bool_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return err(missing_param_text(key));
  const Json* v = member(params, key);
  if (!v || !v->is_boolean()) return err(missing_or_invalid_param_text(key));
  return v->get<bool>();
}

Result<std::vector<std::string>> required_array_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  // Here a value of the wrong kind also reads as "missing". An array without strings still
  // succeeds, with an empty list.
  if (!v || !v->is_array()) return err(missing_param_text(key));
  return string_elements(*v);
}

Result<EngineType> required_engine_type_param(const Json& params, std::string_view key) {
  auto text = required_string_param(params, key);
  // The string getter's error is passed on as it stands; "invalid" is left for a string that names
  // no engine.
  if (!text) return std::move(text).take_error();
  auto engine = parse_engine_type(*text);
  if (!engine) return err(invalid_param_text(key));
  return *engine;
}

std::optional<std::string> optional_string_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> optional_bool_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> optional_i64_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  auto i = integer_of(*v);
  if (!i) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!i->negative) {
    // 2^63 and above give none instead of wrapping to a negative number.
    if (i->magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(i->magnitude);
  }
  // A magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned directly. A
  // larger one cannot occur, as integer_of() takes negatives from an int64_t.
  if (i->magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(i->magnitude);
}

std::optional<uint32_t> optional_u32_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  auto i = integer_of(*v);
  if (!i || i->negative || i->magnitude > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(i->magnitude);
}

std::optional<uint64_t> optional_u64_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  auto i = integer_of(*v);
  if (!i || i->negative) return std::nullopt;
  return i->magnitude;
}

Result<std::optional<uint16_t>> optional_u16_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  // Only an absent or null value takes the caller's default. Anything else that
  // is not a 16-bit number is refused, never read as absent: a port of -5, 2^32
  // or "8080" must not start a service on the default port.
  if (!v || v->is_null()) return std::optional<uint16_t>();
  auto i = integer_of(*v);
  if (!i || i->negative || i->magnitude > std::numeric_limits<uint16_t>::max()) return err(invalid_param_text(key));
  return std::optional<uint16_t>(static_cast<uint16_t>(i->magnitude));
}

std::optional<Json> optional_value_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::vector<std::string>> optional_array_param(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  // None and an empty list differ: [1, "a"] gives one element, [1] gives an empty list, and "a"
  // gives none.
  if (!v || !v->is_array()) return std::nullopt;
  return string_elements(*v);
}

}  // namespace velto::daemon
