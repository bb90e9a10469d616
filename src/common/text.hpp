#pragma once
// Text helpers shared by every module. "White space" is Unicode White_Space.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

bool is_unicode_white_space(char32_t cp);

// Removes Unicode white space from the ends of a UTF-8 text. A byte sequence
// that is not valid UTF-8 stops the trim at that end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// The words of a text split at Unicode white space; runs of white space and
// white space at the ends give no empty words.
std::vector<std::string> split_white_space(std::string_view text);

// Lower-cases the ASCII letters A to Z; every other byte stays.
std::string ascii_lower(std::string_view text);

// True when the texts are equal with ASCII letters compared without regard to case.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart). Every file name or path that enters a listing, a
// reply or a message goes through this one conversion.
std::string lossy_utf8(std::string_view bytes);
// Appends the lossy text of `bytes` to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);
// The lossy text of a path.
std::string lossy_path_text(const std::filesystem::path& path);

// Compares a secret offered by a client with the expected one in time that
// depends only on the expected text's length, never on where they differ.
bool constant_time_equal(std::string_view offered, std::string_view expected);

// Milliseconds since the epoch of an RFC 3339 date and time with its offset
// ("Z" or "+hh:mm"); none for anything else.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

// The debug form of a present text in diagnostic lines: Some("...") with '"'
// and '\\' escaped.
std::string debug_some_text(std::string_view s);

// Removes the terminal control sequences (colours, cursor moves) of a text:
// every ESC "[" ... final character (U+0040..U+007E); an unterminated one runs
// to the end. Other escapes are kept.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace velto
