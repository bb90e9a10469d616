#pragma once
// File bytes to text for every text file shown to a client: binary files are
// refused, UTF-8 passes unchanged, anything else is decoded in the encoding
// that a byte-order mark names or that charset detection guesses.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace velto::files {

// "<label> appears to be binary" / "<label> is not valid text".
inline constexpr std::string_view kAppearsBinarySuffix = " appears to be binary";
inline constexpr std::string_view kNotValidTextSuffix = " is not valid text";

// Decodes `bytes` as text. `label` starts every error message ("File",
// "Task output artifact", ...).
//   1. any NUL byte: "<label> appears to be binary";
//   2. valid UTF-8: returned unchanged (a UTF-8 byte-order mark stays as U+FEFF);
//   3. otherwise the encoding is guessed over the whole byte sequence, a
//      byte-order mark (EF BB BF, FF FE, FE FF) overriding the guess and being
//      skipped, and the rest is decoded strictly: any malformed sequence gives
//      "<label> is not valid text".
Result<std::string> decode_text_file_bytes(std::string_view bytes, std::string_view label);

// The same for bytes that a size cap cut off at the end: a character that the
// cut split is dropped instead of failing the decode (an incomplete final
// UTF-8 sequence before detection, an incomplete final character of the
// detected encoding after it).
Result<std::string> decode_cut_text_file_bytes(std::string_view bytes, std::string_view label);

// When `bytes` is not valid UTF-8 only because its last sequence is
// incomplete, the bytes without that sequence; otherwise `bytes` unchanged.
std::string_view drop_cut_utf8_tail(std::string_view bytes);

// When `bytes` is not valid UTF-8 only because it starts inside a sequence
// (with up to three continuation bytes), the bytes after them; otherwise
// `bytes` unchanged.
std::string_view drop_cut_utf8_head(std::string_view bytes);

// The encoding the decoder would choose for bytes without a byte-order mark
// (a WHATWG encoding name such as "Shift_JIS" or "windows-1252"). For tests
// and diagnostics.
std::string detect_whatwg_encoding(std::string_view bytes);

}  // namespace velto::files
