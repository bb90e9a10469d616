#pragma once
// Small text helpers of the daemon front door.

#include <string>
#include <string_view>

namespace velto::daemon {

// True when `cp` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Trims characters with the Unicode White_Space property at both ends of UTF-8
// text (invalid sequences are left alone and stop the trim).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace velto::daemon
