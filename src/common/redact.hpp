#pragma once
// Secrets in text captured from child processes (installer output, an engine's
// standard error, lines it wrote that are not protocol): the text is split at
// runs of Unicode white space, every word that holds "token=", "apikey=",
// "api_key=" or "authorization:" (ASCII letters compared in lower case)
// becomes "[REDACTED]", and the words are joined with single spaces.

#include <string>
#include <string_view>

namespace velto {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// One word: "[REDACTED]" or the word unchanged.
std::string redact_secret_word(std::string_view word);

// A whole text, word by word (line breaks and repeated blanks do not survive).
std::string redact_secret_words(std::string_view text);

// A captured line forwarded to clients: unchanged when it holds no secret
// marker at all, else `redact_secret_words` of it.
std::string redact_captured_line(std::string_view text);

}  // namespace velto
