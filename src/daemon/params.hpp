#pragma once
// The shared parameter getters of every method arm. Each reads one key of the
// request's params by fixed acceptance rules; none trims or converts kinds
// ("5" is not a number, true is not "true"). Required getters fail with the
// texts below; optional ones give none for a missing key, a null, or a value of
// another kind.

#include "common/result.hpp"
#include "records/engine_type.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::daemon {

using Json = nlohmann::json;

// "missing `<key>`", "missing or invalid `<key>`", "invalid `<key>`".
std::string missing_param_text(std::string_view key);
std::string missing_or_invalid_param_text(std::string_view key);
std::string invalid_param_text(std::string_view key);

// A JSON string, as it stands (empty accepted).
Result<std::string> required_string_param(const Json& params, std::string_view key);
// Several required strings at once, in the order named; the first missing one is the error.
template <size_t N>
Result<std::array<std::string, N>> required_string_params(const Json& params, const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    auto v = required_string_param(params, keys[i]);
    if (!v) return std::move(v).take_error();
    out[i] = std::move(*v);
  }
  return out;
}
// A client text that becomes a path, a file name, a program argument or an
// environment value: a string as above that holds no NUL byte. A NUL is
// refused with `invalid_text` (the method's own invalid-path text) before any
// other check, since every check that compares the text would see a longer
// path than the system call that follows.
Result<std::string> required_path_param(const Json& params, std::string_view key, std::string_view invalid_text);
// The same for an optional one: none for a missing key, a null or another kind.
Result<std::optional<std::string>> optional_path_param(const Json& params, std::string_view key,
                                                       std::string_view invalid_text);
Result<bool> required_bool_param(const Json& params, std::string_view key);
// The array's string elements in order; other elements are skipped.
Result<std::vector<std::string>> required_array_param(const Json& params, std::string_view key);
// A string naming an engine (trimmed, ASCII case ignored); else "invalid `<key>`".
Result<EngineType> required_engine_type_param(const Json& params, std::string_view key);

std::optional<std::string> optional_string_param(const Json& params, std::string_view key);
std::optional<bool> optional_bool_param(const Json& params, std::string_view key);
std::optional<int64_t> optional_i64_param(const Json& params, std::string_view key);
std::optional<uint32_t> optional_u32_param(const Json& params, std::string_view key);
std::optional<uint64_t> optional_u64_param(const Json& params, std::string_view key);
// 0..65535 gives the value; absent or null is no value; anything else (a
// negative, fractional or float-written number, one beyond 65535, a string, a
// boolean, an array or an object) is "invalid `<key>`".
Result<std::optional<uint16_t>> optional_u16_param(const Json& params, std::string_view key);
// Any value, null included; none only when the key is missing.
std::optional<Json> optional_value_param(const Json& params, std::string_view key);
std::optional<std::vector<std::string>> optional_array_param(const Json& params, std::string_view key);

}  // namespace velto::daemon
