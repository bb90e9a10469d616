/*
 * Masks secrets with one marker test used at two levels: on the whole line, to decide whether it
 * is rebuilt at all, and on each word, to decide which words are replaced. A line without a marker
 * therefore keeps its spacing byte for byte, while one with a marker is split and joined again.
 */
#include "common/redact.hpp"

#include "common/text.hpp"

#include <vector>

namespace velto {

namespace {

bool redact_has_marker(std::string_view text) {
  std::string l = ascii_lower(text);
  for (const char* s : {"token=", "apikey=", "api_key=", "authorization:"}) {
    if (l.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string redact_secret_word(std::string_view word) {
  return redact_has_marker(word) ? std::string(kRedacted) : std::string(word);
}

namespace {

// Unicode white space splits words; invalid UTF-8 bytes stay inside words.
std::vector<std::string> redact_split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A lead byte cut short by the end of the text is taken as a single byte, so the index never
    // passes the end.
    if (i + len > text.size()) len = 1;
    std::string_view piece = text.substr(i, len);
    bool space = trim_white_space(piece).empty() && is_valid_utf8(piece);
    if (space) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.append(piece);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

std::string redact_secret_words(std::string_view text) {
  std::string out;
  for (const auto& w : redact_split_words(text)) {
    if (!out.empty()) out += ' ';
    out += redact_secret_word(w);
  }
  return out;
}

std::string redact_captured_line(std::string_view text) {
  return redact_has_marker(text) ? redact_secret_words(text) : std::string(text);
}

}  // namespace velto
