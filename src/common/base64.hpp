#pragma once
// Base64 in the standard alphabet with "=" padding. Decoding is strict: the
// length is a multiple of four, padding appears only at the end and only as
// much as the last group needs, and the bits left over in the last character
// are zero, so every byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

namespace velto {

std::string base64_encode(std::string_view bytes);
// Appends the text of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);
// The length of the text of `n` bytes.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
// None when `text` is not canonical base64.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace velto
