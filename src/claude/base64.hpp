#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict on
// input: padding must be present and canonical and unused trailing bits zero.

#include <optional>
#include <string>
#include <string_view>

namespace velto::claude {

std::string base64_encode(std::string_view bytes);
// The decoded bytes, or none when the text is not canonical base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace velto::claude
