/*
 * Walks once over the text with a single position, pos_, which every reading step moves forward.
 * parse calls parse_call until the text ends, and parse_call takes names from identifier and
 * values from string_list and string_literal. A failure travels up as an empty optional without
 * moving pos_ back, so an object is good for one parse.
 */
#pragma once
// A strict reader of the rules files these tests produce: calls of the form
// name(key = value, ...) whose values are strings or lists of strings, with
// the string escapes of the rules language. Anything else is a parse error,
// so a value that broke out of its string shows up as one.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::rules::testing {

// A key that the call leaves out stays empty here, and a repeated key keeps its last value.
struct ParsedRule {
  std::string function;
  std::vector<std::string> pattern;
  std::string decision;
};

class RulesParser {
 public:
  // The text is not copied and must outlive the parser. Passing a temporary string works only when
  // parse is called in the same expression.
  explicit RulesParser(std::string_view text) : text_(text) {}

  // The rules in order, or none when the text does not parse.
  std::optional<std::vector<ParsedRule>> parse() {
    std::vector<ParsedRule> rules;
    for (;;) {
      skip_space();
      // Text with nothing but blanks and comments gives an empty list, which is not the same as no
      // result.
      if (pos_ == text_.size()) return rules;
      auto rule = parse_call();
      if (!rule) return std::nullopt;
      rules.push_back(std::move(*rule));
    }
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  // Blanks before c are skipped even when c is not found. string_literal calls this only for its
  // opening quote, since blanks inside a string count.
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string> identifier() {
    skip_space();
    size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }
  std::optional<std::string> string_literal() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      // A raw line break or NUL inside a string is an error; this exposes a token that was written
      // without escaping.
      if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ == text_.size()) return std::nullopt;
      switch (text_[pos_++]) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> string_list() {
    if (!eat('[')) return std::nullopt;
    std::vector<std::string> out;
    if (eat(']')) return out;
    for (;;) {
      auto s = string_literal();
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
      if (eat(']')) return out;
      if (!eat(',')) return std::nullopt;
      // Accepts one trailing comma, as in ["a",]. A second comma fails, because a string must
      // follow.
      if (eat(']')) return out;
    }
  }
  std::optional<ParsedRule> parse_call() {
    ParsedRule rule;
    auto name = identifier();
    if (!name || !eat('(')) return std::nullopt;
    rule.function = *name;
    for (;;) {
      // Reached at the start for name() and again after a comma, which is how the trailing comma
      // of a block is allowed.
      if (eat(')')) return rule;
      auto key = identifier();
      if (!key || !eat('=')) return std::nullopt;
      if (*key == "pattern") {
        auto list = string_list();
        if (!list) return std::nullopt;
        rule.pattern = std::move(*list);
      } else if (*key == "decision") {
        auto s = string_literal();
        if (!s) return std::nullopt;
        rule.decision = std::move(*s);
      } else {
        // Even keys the rules language knows, such as match, end the parse here, because the
        // appended blocks hold only these two.
        return std::nullopt;
      }
      if (eat(')')) return rule;
      if (!eat(',')) return std::nullopt;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace velto::rules::testing
