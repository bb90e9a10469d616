#pragma once
// Text writers: pretty (two-space indent, no final line feed) and compact.
// Both write straight into one growing buffer, in the order they are called.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::json {

using Value = nlohmann::json;

class Writer {
 public:
  enum class Style { Pretty, Compact };
  explicit Writer(Style style) : style_(style) { out_.reserve(128); }

  void begin_object();
  void key(std::string_view k);  // before each member's value
  // The same with k already quoted and followed by ": " (the compact style
  // leaves the space out).
  void key_text(std::string_view quoted);
  void end_object();
  void begin_array();
  void element();  // before each element
  void end_array();

  void string(std::string_view s);
  void boolean(bool b);
  void unsigned_integer(uint64_t v);
  void signed_integer(int64_t v);
  void floating(double d);  // non-finite: null
  void null();
  void value(const Value& v);  // a parsed value, keys in its own (byte) order

  // Room for `more` further items like the one that took `item_bytes`, so a
  // long list grows the buffer once instead of doubling its way up.
  void expect_items(size_t item_bytes, size_t more);
  size_t size() const { return out_.size(); }

  std::string take() && { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void before_item();
  void close(char bracket);
  Style style_;
  std::string out_;
  // One byte per open container, non-zero once it holds an item; the short
  // string keeps ordinary nesting depths off the heap.
  std::string has_items_;
};

// About the length of the compact text of `v` (escapes and number digits
// aside), so that a large text gets its room once.
size_t compact_size_hint(const Value& v);
// A parsed value as compact text (the reply and notification line form).
std::string dump_compact(const Value& v);
void dump_compact_to(std::string& out, const Value& v);
// A parsed value as pretty text.
std::string dump_pretty(const Value& v);

// Appends s as a JSON string literal.
void write_escaped(std::string& out, std::string_view s);
// The same without the quotes around it (a literal written in parts).
void write_escaped_chars(std::string& out, std::string_view s);

// A value that stands for compact JSON text already written (keys in byte
// order, checked to be valid UTF-8 by its writer): the text moves in, and the
// writers copy it as it stands. A large reply built straight from its source skips the value tree
// this way. (It is a pair of a marker no parsed text can hold and the text.)
Value written_value(std::string text);
// The text of such a value; none for every other value.
std::optional<std::string_view> written_text(const Value& v);
// The text moved out of such a value (left empty); none for any other value.
std::optional<std::string> take_written_text(Value& v);
// The shortest decimal text that reads back to d, always with a fraction or an exponent.
std::string format_float(double d);
// The same text appended to out.
void append_float(std::string& out, double d);

}  // namespace velto::json
