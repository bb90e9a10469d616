#pragma once
// Lenient reading of the JSON that the `gemini` command line writes: members
// looked up without failing, texts that count only when they are not blank.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velto::gemini {

using Json = nlohmann::json;

// The member `key` of an object (null pointer when `v` is no object or lacks it).
const Json* gj_member(const Json& v, std::string_view key);
const Json* gj_member(const Json* v, std::string_view key);

// The value of the first of `keys` that exists (whatever its value).
const Json* gj_first_present(const Json& v, std::initializer_list<std::string_view> keys);

// The text of a string value when it is not blank, trimmed.
std::optional<std::string> gj_nonblank_text(const Json* v);

// The first of `keys` whose value is a string that is not blank, trimmed.
std::optional<std::string> gemini_first_non_empty_str(const Json& v, std::initializer_list<std::string_view> keys);

// The string value of `v`, or the empty text for any other value.
std::string_view gj_string_or_empty(const Json* v);

// Compact JSON text ("" when it cannot be written).
std::string gj_compact(const Json& v);

}  // namespace velto::gemini
