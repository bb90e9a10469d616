#pragma once
// The two JSON sources that records decode from: JSON text (decoded while it
// is read, errors carry " at line L column C") and a parsed value (errors carry
// no position). Readers report a failure by throwing DecodeFailure, which the
// entry points (decode_text_with / decode_value_with) turn into an error text;
// it never leaves this layer's entry points.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::json {

using Value = nlohmann::json;

struct DecodeFailure {
  std::string message;
  size_t line = 0;  // 0: no position (yet)
  size_t column = 0;
  std::string text() const;
};

class Source {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, End };
  virtual ~Source() = default;

  virtual bool is_text() const = 0;
  // The kind of the next value, without consuming it (text: skips white space).
  virtual Kind peek_kind() = 0;

  // Scalars. Each fails with "invalid type: <found>, expected <what>".
  virtual std::string read_string() = 0;
  virtual bool read_bool() = 0;
  virtual uint64_t read_unsigned(std::string_view width, uint64_t max) = 0;
  virtual int64_t read_signed(std::string_view width, int64_t min, int64_t max) = 0;
  virtual double read_f64() = 0;
  // For optional fields: consumes a null and returns true, or returns false
  // leaving the value in place.
  virtual bool read_null_or_value() = 0;
  // Reads any value (the parsed-value form).
  virtual Value read_any() = 0;
  // Reads and drops one value.
  virtual void skip() = 0;
  // An enum's variant: a string, or the one-entry {"variant": null} form.
  // Fails with the unknown-variant error naming `variants` in order.
  virtual std::string read_variant(const std::vector<std::string_view>& variants) = 0;

  // Lists: begin_seq, then next_element() before each element until false, then end_seq.
  virtual void begin_seq() = 0;
  virtual bool next_element() = 0;
  virtual void end_seq() = 0;
  // Maps: begin_map, then next_key() before each value until false, then end_map.
  virtual void begin_map() = 0;
  virtual bool next_key(std::string& key) = 0;
  // Like next_key, without a copy: the key stays valid until the source is
  // next used. Records read their keys this way.
  virtual bool next_key_view(std::string_view& key) = 0;
  virtual void end_map() = 0;

  // Records: "{" gives the object shape, "[" the array shape; anything else
  // fails with "invalid type: <found>, expected struct <name>".
  enum class Shape { Object, Array };
  virtual Shape begin_record(std::string_view struct_name) = 0;
  // Array shape: true when another element is present.
  virtual bool record_next_element() = 0;
  // Ends a record in the given shape. `array_fields_done` is true when every
  // field was read from the array (extra elements are then an error).
  virtual void end_record(Shape shape) = 0;

  // Fails with the message, positioned where the reader stands.
  [[noreturn]] virtual void fail(std::string message) = 0;
  // Fails with "invalid type: <description of the next value>, expected <expected>".
  [[noreturn]] virtual void fail_invalid_type(std::string_view expected) = 0;
};

// A source that holds just a null (used to reset optional fields to none).
class NullSource;

// Decodes with `fn` from the text. Invalid UTF-8 fails with
// "stream did not contain valid UTF-8"; text left after the value fails with
// "trailing characters".
Status decode_text_with(std::string_view text, const std::function<void(Source&)>& fn);
Status decode_value_with(const Value& value, const std::function<void(Source&)>& fn);

// Parses JSON text into a parsed value: unsigned, signed and float numbers, a
// repeated key keeps the last value, at most 128 nested arrays/objects.
Result<Value> parse(std::string_view text);

// How messages describe a found value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

class NullSource final : public Source {
 public:
  bool is_text() const override { return false; }
  Kind peek_kind() override { return Kind::Null; }
  std::string read_string() override { fail_invalid_type("a string"); }
  bool read_bool() override { fail_invalid_type("a boolean"); }
  uint64_t read_unsigned(std::string_view w, uint64_t) override { fail_invalid_type(w); }
  int64_t read_signed(std::string_view w, int64_t, int64_t) override { fail_invalid_type(w); }
  double read_f64() override { fail_invalid_type("f64"); }
  bool read_null_or_value() override { return true; }
  Value read_any() override { return nullptr; }
  void skip() override {}
  std::string read_variant(const std::vector<std::string_view>&) override { fail_invalid_type("string or map"); }
  void begin_seq() override { fail_invalid_type("a sequence"); }
  bool next_element() override { return false; }
  void end_seq() override {}
  void begin_map() override { fail_invalid_type("a map"); }
  bool next_key(std::string&) override { return false; }
  bool next_key_view(std::string_view&) override { return false; }
  void end_map() override {}
  Shape begin_record(std::string_view name) override { fail_invalid_type("struct " + std::string(name)); }
  bool record_next_element() override { return false; }
  void end_record(Shape) override {}
  [[noreturn]] void fail(std::string message) override { throw DecodeFailure{std::move(message)}; }
  [[noreturn]] void fail_invalid_type(std::string_view expected) override {
    throw DecodeFailure{"invalid type: null, expected " + std::string(expected)};
  }
};

}  // namespace velto::json
