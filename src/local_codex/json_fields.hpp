#pragma once
// Tolerant readers of the fields of parsed session-file lines (simdjson DOM):
// the first usable value of a list of keys wins, values of the wrong kind are
// passed over.

#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velto::local_codex {

using JsonElement = simdjson::dom::element;
using JsonObject = simdjson::dom::object;

// The value under `key`, when the object has it.
std::optional<JsonElement> json_field(JsonObject object, std::string_view key);
// The object under `key`, when present and an object.
std::optional<JsonObject> json_object_field(JsonObject object, std::string_view key);
// The element as an object, when it is one.
std::optional<JsonObject> json_as_object(JsonElement element);
// The text under `key`, when present and a string (unchanged).
std::optional<std::string_view> json_text_field(JsonObject object, std::string_view key);

// The first key whose value is a text that is not blank, trimmed.
std::optional<std::string> first_nonblank_text_field(JsonObject object, std::initializer_list<std::string_view> keys);

// The first key the object has decides: its value as a signed 64-bit integer
// (saturating; a trimmed decimal text; anything else 0). No key present: 0.
int64_t first_present_integer_field(JsonObject object, std::initializer_list<std::string_view> keys);

// A number as a signed 64-bit integer: integers keep their value (unsigned
// above the maximum give the maximum), fractions truncate toward zero and
// saturate. None for other kinds.
std::optional<int64_t> json_number_as_i64(JsonElement element);

// A trimmed decimal text with an optional sign within the signed range.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

// A string's own text; any other value's compact JSON text.
std::string value_text_or_json(JsonElement element);

// The first of `first` and `second` whose value is an object.
std::optional<JsonObject> first_object_field(JsonObject object, std::string_view first, std::string_view second);

}  // namespace velto::local_codex
