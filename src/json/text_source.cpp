// Decoding from JSON text while it is read. Error positions follow one rule:
// the column counts the bytes of the line consumed so far; "peek" errors point
// at the byte that was looked at.

#include "json/source.hpp"
#include "json/special_bytes.hpp"
#include "json/record.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velto::json {

// Walks a cursor over UTF-8 text and hands out one JSON value, element or key at a time, throwing
// at the first malformed byte or unwanted type. decode_text_with builds the reading source and a
// thin wrapper around it; the caller's function sees only the wrapper, which consumes the colon
// owed after a key before it passes a read on. Both work on one shared position, depth budget and
// stack of first-item flags, so begin and end calls must pair up and a key must be followed by a
// read or skip of its value.
std::string describe_float(double d);

namespace {

// enter() fails when the budget reaches zero, so 127 containers can be open at once and opening
// the 128th fails. This also bounds the recursion of read_any.
constexpr int kDepthLimit = 128;

enum class NumKind { U64, I64, F64 };
// Only the member selected by `kind` is meaningful; the others stay zero. As parse_number fills
// it, U64 holds integers without a minus sign, I64 only negative ones, and F64 the rest, including
// `-0`.
struct Number {
  NumKind kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const {
    switch (kind) {
      case NumKind::U64: return "integer `" + std::to_string(u) + "`";
      case NumKind::I64: return "integer `" + std::to_string(i) + "`";
      default: return describe_float(f);
    }
  }
};

// The length of the run of bytes that a string copies as they are: up to the
// first quote, backslash or control character (or `n`). Eight bytes at a time.
size_t plain_run(const char* p, size_t n) {
  size_t i = 0;
  // The lowest set bit of the mask belongs to the earliest byte only when the first byte loads as
  // the lowest. On other byte orders the plain loop below does all the work.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t hit = json_special_bytes(w);
      // Only the lowest hit is exact, hence the count of trailing zeros. A quote in the third byte
      // sets bit 23, and 23 >> 3 gives index 2.
      if (hit) return i + static_cast<size_t>(std::countr_zero(hit) >> 3);
    }
  }
  // Handles the tail of fewer than eight bytes that the word loop cannot load without reading past
  // `n`.
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

// The decimal exponent of the first significant digit of a well-formed JSON
// number (0 for "1.5", 2 for "0.012e4"), saturated far beyond the float range;
// 0 when every digit is zero. Tells an overflow from an underflow.
int64_t first_digit_exponent(std::string_view txt) {
  constexpr int64_t kFar = int64_t{1} << 40;
  if (!txt.empty() && txt[0] == '-') txt.remove_prefix(1);
  size_t e = txt.find_first_of("eE");
  std::string_view mantissa = txt.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = txt.substr(e + 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    // Capping after each digit keeps exp * 10 far from int64 overflow, however many digits the
    // exponent has.
    for (char c : ex) exp = std::min(kFar, exp * 10 + (c - '0'));
    if (negative) exp = -exp;
  }
  size_t point = mantissa.find('.');
  int64_t integer_digits = static_cast<int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  int64_t index = 0;  // of the digit, the point not counted
  for (char c : mantissa) {
    if (c == '.') continue;
    // For "0.012e4" there is one integer digit and the 1 has index 2, so the result is 1 - 1 - 2 +
    // 4 = 2.
    if (c != '0') return integer_digits - 1 - index + exp;
    ++index;
  }
  return 0;
}

// Moves i_ forward through the text; readers look at a byte first and then consume it. The value
// readers do not expect a colon: next_key and next_key_view only note that one is due, and
// before_value must consume it before the value is read.
class TextSource final : public Source {
 public:
  // Keeps a view, not a copy, so the text must outlive the source and the keys that next_key_view
  // returns from it.
  explicit TextSource(std::string_view text) : s_(text) {}

  bool is_text() const override { return true; }

  // ---- positions and errors
  DecodeFailure at(size_t index, std::string msg) const {
    DecodeFailure f{std::move(msg)};
    f.line = 1;
    f.column = 0;
    for (size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++f.line;
        f.column = 0;
      } else {
        ++f.column;
      }
    }
    return f;
  }
  // Takes the bytes consumed so far as the position. peek_error also counts the unread byte at i_,
  // clamped so that at the end of the text both report the same place.
  [[noreturn]] void error(std::string msg) const { throw at(i_, std::move(msg)); }
  [[noreturn]] void peek_error(std::string msg) const { throw at(std::min(i_ + 1, s_.size()), std::move(msg)); }
  [[noreturn]] void fail(std::string message) override { error(std::move(message)); }

  // Runs fn; a failure without a position gets the current one.
  template <class F>
  auto fixed(F&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (DecodeFailure& f) {
      // The failure is caught by reference and rethrown as the same object, so a position written
      // here travels on with it. One that already has a position passes unchanged.
      if (f.line == 0) {
        auto p = at(i_, "");
        f.line = p.line;
        f.column = p.column;
      }
      throw;
    }
  }

  // ---- low level
  int peek_ws() {
    // Indentation comes in runs of spaces: eight at a time.
    while (i_ + 8 <= s_.size()) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      // All eight bytes are equal, so the comparison works in either byte order. Mixed white space
      // and the last few bytes fall to the loop below.
      if (w != 0x2020202020202020ULL) break;
      i_ += 8;
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        return static_cast<unsigned char>(c);
    }
    // Bytes are returned as 0 to 255, so -1 cannot be mistaken for one.
    return -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Has no bounds check: callers must have seen a byte at i_. Beyond the end, the unsigned
  // `s_.size() - i_` in scan_str would wrap to a huge length.
  void eat() { ++i_; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

  // Matches the rest of a literal whose first letter was eaten. The wrong byte is consumed too, so
  // `nulx` fails at column 4. What follows the literal is not examined: `nullx` passes here and
  // the x is left for the next read.
  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      int c = next();
      if (c < 0) error("EOF while parsing a value");
      if (c != *p) error("expected ident");
    }
  }

  int peek_value_start() {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    return c;
  }

  // Call this before eating the bracket, so that the peek position of the error is the bracket
  // itself.
  void enter() {
    if (--depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave() { ++depth_; }

  // ---- strings
  // The four hex digits of a \u escape; a bad digit fails just past itself.
  uint16_t hex4() {
    // Checked up front so the loop can index without further tests. Moving to the end makes a
    // cut-off escape report the end of the text.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) error("invalid escape");
      // Four hex digits fill exactly 16 bits, so nothing is lost: `00e9` goes through 0, 0, 14 and
      // 233.
      v = static_cast<uint16_t>(v * 16 + d);
    }
    return v;
  }

  // After the opening quote.
  std::string parse_str() {
    std::string out;
    scan_str(&out);
    return out;
  }

  // Reads a string after its opening quote into `out`, or, when `out` is null,
  // skips it checking only the syntax (a \u escape needs four hex digits,
  // whatever code unit they name).
  void scan_str(std::string* out) {
    // Marks the first plain byte not yet copied. The run is appended in one piece at the next
    // quote or backslash, and the mark then moves past the escape.
    size_t start = i_;
    for (;;) {
      i_ += plain_run(s_.data() + i_, s_.size() - i_);
      if (i_ >= s_.size()) error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->append(s_.data() + start, i_ - start);
        ++i_;
        return;
      }
      if (c == '\\') {
        if (out) out->append(s_.data() + start, i_ - start);
        ++i_;
        if (out)
          parse_escape(*out);
        else
          ignore_escape();
        start = i_;
        continue;
      }
      // plain_run stops at a quote, a backslash, a control byte or the end, so only a control byte
      // is left here. It is consumed so that the position includes it.
      ++i_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void parse_escape(std::string& out) {
    int c = next();
    if (c < 0) error("EOF while parsing a string");
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: error("invalid escape");
    }
    uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (peek() < 0) error("EOF while parsing a string");
      if (peek() != '\\') {
        eat();
        error("unexpected end of hex escape");
      }
      eat();
      if (peek() < 0) error("EOF while parsing a string");
      if (peek() != 'u') {
        eat();
        error("unexpected end of hex escape");
      }
      eat();
      uint32_t n2 = hex4();
      if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
      n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    append_utf8(out, n);
  }

  void ignore_str() { scan_str(nullptr); }

  void ignore_escape() {
    int c = next();
    if (c < 0) error("EOF while parsing a string");
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
      case 'u': (void)hex4(); return;
      default: error("invalid escape");
    }
  }

  // Skips a number, checking its syntax only: a dropped value may lie beyond
  // the range of every number type.
  void ignore_number() {
    // The grammar must stay in step with parse_number; otherwise the same digits would be
    // well-formed or not depending on whether the value is kept or dropped.
    if (peek() == '-') eat();
    int c = next();
    if (c == '0') {
      // A leading zero ends the integer part: `0`, `0.1` and `0e1` pass, `01` fails.
      if (peek() >= '0' && peek() <= '9') peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') eat();
    } else {
      error("invalid number");
    }
    if (peek() == '.') {
      eat();
      if (peek() < '0' || peek() > '9') peek_error("invalid number");
      while (peek() >= '0' && peek() <= '9') eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      int d = next();
      if (d < '0' || d > '9') error("invalid number");
      while (peek() >= '0' && peek() <= '9') eat();
    }
  }

  // ---- numbers. `c` is the first char ('-' or a digit), not yet consumed.
  Number parse_number() {
    // The syntax is checked by hand before from_chars runs, because from_chars also takes forms
    // that JSON forbids, such as `01` and `1.`.
    size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      eat();
    }
    int c = next();
    if (c < '0' || c > '9') error("invalid number");
    bool is_float = false;
    if (c == '0') {
      int p = peek();
      if (p >= '0' && p <= '9') peek_error("invalid number");
    } else {
      while (peek() >= '0' && peek() <= '9') eat();
    }
    if (peek() == '.') {
      is_float = true;
      eat();
      int p = peek();
      if (p < '0' || p > '9') {
        if (p < 0) error("EOF while parsing a value");
        peek_error("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      eat();
      if (peek() == '+' || peek() == '-') eat();
      int d = next();
      if (d < '0' || d > '9') {
        if (d < 0) error("EOF while parsing a value");
        error("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') eat();
    }
    std::string_view txt = s_.substr(start, i_ - start);
    Number n{};
    if (!is_float) {
      // from_chars takes no minus sign for an unsigned type, so the magnitude is parsed alone and
      // the sign applied afterwards.
      std::string_view digits = neg ? txt.substr(1) : txt;
      uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc()) {
        if (!neg) {
          n.kind = NumKind::U64;
          n.u = u;
          return n;
        }
        // An integer cannot hold a negative zero, so `-0` becomes a float to keep its sign.
        // read_unsigned and read_signed therefore refuse it as an invalid type.
        if (u == 0) {
          n.kind = NumKind::F64;
          n.f = -0.0;
          return n;
        }
        // The negative range reaches one further than the positive one. For a magnitude of
        // 9223372036854775808, 0 - u wraps to the same bits, which convert to INT64_MIN without a
        // signed overflow.
        if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
          n.kind = NumKind::I64;
          n.i = static_cast<int64_t>(0 - u);
          return n;
        }
      }
      // Out of the integer ranges: a float.
    }
    double f = 0;
    auto r = std::from_chars(txt.data(), txt.data() + txt.size(), f);
    // from_chars reports overflow and underflow with the same code, so the exponent has to tell
    // them apart: `1e400` gives 400 and fails, `1e-400` gives -400 and becomes zero with its sign
    // kept.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      if (first_digit_exponent(txt) >= 0) error("number out of range");
      f = neg ? -0.0 : 0.0;
    } else if (!std::isfinite(f)) {
      error("number out of range");
    }
    n.kind = NumKind::F64;
    n.f = f;
    return n;
  }

  // ---- describing an unexpected value (consumes scalars, leaves brackets)
  [[noreturn]] void fail_invalid_type(std::string_view expected) override {
    // The value must still be unread. Scalars are consumed while being described, so read_bool on
    // `5` fails at column 1, just past the digit. A malformed value such as `nulx` fails with its
    // own syntax error instead.
    int c = peek_ws();
    std::string found;
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        eat();
        parse_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        parse_ident("alse");
        found = "boolean `false`";
        break;
      case '"':
        eat();
        found = describe_string(parse_str());
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          found = parse_number().describe();
          break;
        }
        if (c < 0) peek_error("EOF while parsing a value");
        peek_error("expected value");
    }
    error("invalid type: " + found + ", expected " + std::string(expected));
  }

  // ---- Source
  Kind peek_kind() override {
    int c = peek_ws();
    switch (c) {
      case -1: return Kind::End;
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      // Any other byte counts as Number, so this kind does not promise one; a stray byte is
      // rejected with "expected value" when a scalar read follows.
      default: return Kind::Number;
    }
  }

  std::string read_string() override {
    int c = peek_value_start();
    // Tested before anything is eaten, since fail_invalid_type has to read the whole value to
    // describe it.
    if (c != '"') fail_invalid_type("a string");
    eat();
    return parse_str();
  }

  bool read_bool() override {
    int c = peek_value_start();
    if (c == 't') {
      eat();
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      eat();
      parse_ident("alse");
      return false;
    }
    fail_invalid_type("a boolean");
  }

  Number read_number(std::string_view expected) {
    int c = peek_value_start();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    fail_invalid_type(expected);
  }

  uint64_t read_unsigned(std::string_view width, uint64_t max) override {
    Number n = read_number(width);
    // An integer outside the range is an invalid value, while a float is an invalid type even when
    // it is whole. With a max of 255, `256` and `-1` give the first error and `5.0` the second.
    if (n.kind == NumKind::U64) {
      if (n.u <= max) return n.u;
      error("invalid value: " + n.describe() + ", expected " + std::string(width));
    }
    if (n.kind == NumKind::I64) error("invalid value: " + n.describe() + ", expected " + std::string(width));
    error("invalid type: " + n.describe() + ", expected " + std::string(width));
  }

  int64_t read_signed(std::string_view width, int64_t min, int64_t max) override {
    Number n = read_number(width);
    if (n.kind == NumKind::U64) {
      // Needs a max of at least 0, as a negative one would turn into a huge unsigned bound. `min`
      // is not tested for numbers without a minus sign, so it must not be above 0.
      if (n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
      error("invalid value: " + n.describe() + ", expected " + std::string(width));
    }
    if (n.kind == NumKind::I64) {
      if (n.i >= min && n.i <= max) return n.i;
      error("invalid value: " + n.describe() + ", expected " + std::string(width));
    }
    error("invalid type: " + n.describe() + ", expected " + std::string(width));
  }

  double read_f64() override {
    Number n = read_number("f64");
    switch (n.kind) {
      // Magnitudes above 2^53 may be rounded, because a double has 53 significant bits.
      case NumKind::U64: return static_cast<double>(n.u);
      case NumKind::I64: return static_cast<double>(n.i);
      default: return n.f;
    }
  }

  bool read_null_or_value() override {
    // An `n` commits to null, so `nope` throws instead of returning false. At the end of the text
    // the result is false, and the read that follows reports the end.
    if (peek_ws() == 'n') {
      eat();
      parse_ident("ull");
      return true;
    }
    return false;
  }

  Value read_any() override {
    // Calls itself for elements and members. begin_seq and begin_map each take one from the depth
    // budget, which limits how far the recursion goes.
    int c = peek_value_start();
    switch (c) {
      case 'n': eat(); parse_ident("ull"); return nullptr;
      case 't': eat(); parse_ident("rue"); return true;
      case 'f': eat(); parse_ident("alse"); return false;
      case '"': eat(); return parse_str();
      case '[': {
        Value arr = Value::array();
        begin_seq();
        while (next_element()) arr.push_back(read_any());
        end_seq();
        return arr;
      }
      case '{': {
        Value obj = Value::object();
        // Works on the underlying map to reach insert_or_assign: a plain insert would keep the 1
        // of {"a":1,"a":2}, this keeps the 2.
        auto& map = obj.get_ref<Value::object_t&>();
        // Local to this call, so an object nested in the value cannot overwrite the key before it
        // is stored. The shared key_buffer_ would not give that.
        std::string key;
        begin_map();
        while (next_key(key)) {
          // These calls go to this class directly, not through ColonSource, so the colon has to be
          // taken here.
          before_value();
          map.insert_or_assign(key, read_any());
        }
        end_map();
        return obj;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = parse_number();
          switch (n.kind) {
            case NumKind::U64: return n.u;
            case NumKind::I64: return n.i;
            default: return n.f;
          }
        }
        peek_error("expected value");
    }
  }

  void skip() override {
    // Iterative, so nesting depth cannot exhaust the stack.
    std::vector<char> stack;
    // Each round starts at a value. `continue` moves on to the first child of a container just
    // opened, while leaving the switch means a value is complete and the closing loop takes over.
    for (;;) {
      int c = peek_value_start();
      switch (c) {
        case 'n': eat(); parse_ident("ull"); break;
        case 't': eat(); parse_ident("rue"); break;
        case 'f': eat(); parse_ident("alse"); break;
        case '"': eat(); ignore_str(); break;
        case '[':
        case '{': {
          eat();
          // One byte per open bracket, telling the closing loop whether list or object rules
          // apply. depth_ is not charged, so a dropped value may nest deeper than one that is
          // read.
          stack.push_back(static_cast<char>(c));
          int p = peek_ws();
          if (c == '[' && p == ']') {
            eat();
            stack.pop_back();
            break;
          }
          if (c == '{') {
            if (p == '}') {
              eat();
              stack.pop_back();
              break;
            }
            if (p != '"') {
              if (p < 0) peek_error("EOF while parsing an object");
              peek_error("key must be a string");
            }
            // The first key and its colon are taken here, so that the next round begins at the
            // member's value.
            eat();
            ignore_str();
            parse_colon();
          }
          continue;
        }
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            ignore_number();
            break;
          }
          peek_error("expected value");
      }
      // After a value: close containers or move to the next item.
      for (;;) {
        // In `[[1]]`, after the 1, the first `]` pops the inner list and `continue` treats that
        // list as a completed value; the second `]` empties the stack and the value is done. A
        // comma breaks out to read the next item.
        if (stack.empty()) return;
        int p = peek_ws();
        if (stack.back() == '[') {
          if (p == ']') {
            eat();
            stack.pop_back();
            continue;
          }
          if (p == ',') {
            eat();
            // Without this test the next round would meet `]` where a value starts and report
            // "expected value" instead.
            if (peek_ws() == ']') peek_error("trailing comma");
            break;
          }
          if (p < 0) peek_error("EOF while parsing a list");
          peek_error("expected `,` or `]`");
        } else {
          if (p == '}') {
            eat();
            stack.pop_back();
            continue;
          }
          if (p == ',') {
            eat();
            int q = peek_ws();
            if (q == '}') peek_error("trailing comma");
            if (q != '"') {
              if (q < 0) peek_error("EOF while parsing a value");
              peek_error("key must be a string");
            }
            eat();
            ignore_str();
            parse_colon();
            break;
          }
          if (p < 0) peek_error("EOF while parsing an object");
          peek_error("expected `,` or `}`");
        }
      }
    }
  }

  void parse_colon() {
    int c = peek_ws();
    if (c == ':') {
      eat();
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  // Object iteration after "{": reads the next key, or returns false at "}" (not consumed).
  bool next_key_impl(std::string& key, bool first) {
    int c = peek_ws();
    // Only a brace with no comma before it ends the object; after a comma the later test rejects
    // it as a trailing comma.
    if (c == '}') return false;
    if (c == ',' && !first) {
      eat();
      c = peek_ws();
    } else if (!first) {
      if (c < 0) peek_error("EOF while parsing an object");
      peek_error("expected `,` or `}`");
    } else if (c < 0) {
      peek_error("EOF while parsing an object");
    }
    if (c == '"') {
      eat();
      key = parse_str();
      return true;
    }
    if (c == '}') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    peek_error("key must be a string");
  }

  // As next_key_impl, the key as a view: into the text when it has no escape,
  // else into a buffer of the source's own.
  bool next_key_view_impl(std::string_view& key, bool first) {
    // The key whose opening quote is at i_, when it has no escape.
    auto plain_key = [&] {
      const size_t start = i_ + 1;
      const size_t run = plain_run(s_.data() + start, s_.size() - start);
      // i_ has not moved yet. If the run ends at a backslash, a control byte or the end of the
      // text, next_key_impl starts over from the quote and either decodes the key or reports the
      // error.
      if (start + run >= s_.size() || s_[start + run] != '"') return false;
      key = s_.substr(start, run);
      i_ = start + run + 1;
      return true;
    };
    int c = peek_ws();
    if (c == '"' && first) {
      if (plain_key()) return true;
    } else if (c == ',' && !first) {
      const size_t comma = i_;
      eat();
      if (peek_ws() == '"' && plain_key()) return true;
      // With `first` false, next_key_impl expects to read the comma itself. Started after it, it
      // would find the quote and complain about a missing comma.
      i_ = comma;
    }
    if (!next_key_impl(key_buffer_, first)) return false;
    key = key_buffer_;
    return true;
  }

  std::string read_variant(const std::vector<std::string_view>& variants) override {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    auto match = [&](std::string text) {
      for (auto v : variants)
        if (v == text) return text;
      // The name has been consumed, so the position is just past its closing quote.
      error("unknown variant `" + text + "`, expected " + alternatives_text(variants));
    };
    if (c == '"') {
      eat();
      return match(parse_str());
    }
    if (c == '{') {
      // Read by hand, without a first_ entry, because exactly one member is allowed: {"a":null}
      // passes, and a comma after the null fails.
      enter();
      eat();
      int k = peek_ws();
      if (k != '"') fail_invalid_type("variant identifier");
      eat();
      std::string v = match(parse_str());
      parse_colon();
      int n = peek_value_start();
      if (n != 'n') fail_invalid_type("unit");
      eat();
      parse_ident("ull");
      leave();
      int e = peek_ws();
      if (e == '}') {
        eat();
        return v;
      }
      if (e < 0) error("EOF while parsing an object");
      error("expected value");
    }
    peek_error("expected value");
  }

  // ---- sequences and maps
  // Opens a list or an object whose bracket is next.
  void open_container() {
    enter();
    eat();
    first_.push_back(true);
  }

  void begin_seq() override {
    if (peek_value_start() != '[') fail_invalid_type("a sequence");
    open_container();
  }
  bool next_element() override {
    int c = peek_ws();
    // Needs an open container, since back() on an empty vector is undefined. The flag is cleared
    // only once an element is known to follow.
    bool first = first_.back();
    if (c == ']') return false;
    if (c == ',' && !first) {
      eat();
      c = peek_ws();
    } else if (!first) {
      if (c < 0) peek_error("EOF while parsing a list");
      peek_error("expected `,` or `]`");
    } else if (c < 0) {
      peek_error("EOF while parsing a list");
    }
    if (c == ']') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    first_.back() = false;
    return true;
  }
  void end_seq() override {
    // After next_element returned false, `]` comes next. The other branches serve callers that
    // stop early: a record with two fields read from `[1,2,3]` finds the second comma here and
    // fails with "trailing characters".
    first_.pop_back();
    int c = peek_ws();
    if (c == ']') {
      eat();
      leave();
      return;
    }
    if (c == ',') {
      eat();
      if (peek_ws() == ']') peek_error("trailing comma");
      peek_error("trailing characters");
    }
    if (c < 0) peek_error("EOF while parsing a list");
    peek_error("trailing characters");
  }

  void begin_map() override {
    if (peek_value_start() != '{') fail_invalid_type("a map");
    open_container();
  }
  bool next_key(std::string& key) override {
    bool first = first_.back();
    if (!next_key_impl(key, first)) return false;
    first_.back() = false;
    // Leaves the colon to before_value. One flag serves every depth, because it is cleared before
    // the value, and so any nested container, is opened.
    parse_colon_pending_ = true;
    return true;
  }
  bool next_key_view(std::string_view& key) override {
    bool first = first_.back();
    if (!next_key_view_impl(key, first)) return false;
    first_.back() = false;
    parse_colon_pending_ = true;
    return true;
  }
  void end_map() override {
    first_.pop_back();
    int c = peek_ws();
    if (c == '}') {
      eat();
      leave();
      return;
    }
    if (c == ',') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("trailing characters");
  }

  Shape begin_record(std::string_view name) override {
    int c = peek_value_start();
    if (c == '{' || c == '[') {
      open_container();
      return c == '{' ? Shape::Object : Shape::Array;
    }
    fail_invalid_type("struct " + std::string(name));
  }
  bool record_next_element() override { return next_element(); }
  void end_record(Shape shape) override {
    // `shape` must be what begin_record returned, as it decides which closing bracket is required.
    if (shape == Shape::Object)
      end_map();
    else
      end_seq();
  }

  void end_of_text() {
    if (peek_ws() >= 0) peek_error("trailing characters");
  }

  // Map values need the colon first; done lazily before the value is read.
  bool parse_colon_pending_ = false;
  void before_value() {
    // Takes the colon once however often it is called, so a peek_kind followed by a read of the
    // same value consumes a single colon.
    if (parse_colon_pending_) {
      parse_colon_pending_ = false;
      parse_colon();
    }
  }

 private:
  std::string_view s_;
  // Index of the next unread byte; the subtractions from s_.size() rely on it never going beyond
  // the end.
  size_t i_ = 0;
  int depth_ = kDepthLimit;
  // One flag per open container, innermost last, true until its first element or key. It decides
  // whether a comma is required or refused.
  std::vector<bool> first_;
  std::string key_buffer_;
};

// Every value read after a key must first pass the colon. Wrapping the source
// keeps TextSource's readers simple.
class ColonSource final : public Source {
 public:
  explicit ColonSource(TextSource& t) : t_(t) {}
  bool is_text() const override { return true; }
  // Even a peek consumes the colon, because the byte that tells the kind comes after it.
  Kind peek_kind() override { t_.before_value(); return t_.peek_kind(); }
  std::string read_string() override { t_.before_value(); return t_.fixed([&] { return t_.read_string(); }); }
  bool read_bool() override { t_.before_value(); return t_.fixed([&] { return t_.read_bool(); }); }
  uint64_t read_unsigned(std::string_view w, uint64_t m) override {
    t_.before_value();
    return t_.fixed([&] { return t_.read_unsigned(w, m); });
  }
  int64_t read_signed(std::string_view w, int64_t a, int64_t b) override {
    t_.before_value();
    return t_.fixed([&] { return t_.read_signed(w, a, b); });
  }
  double read_f64() override { t_.before_value(); return t_.fixed([&] { return t_.read_f64(); }); }
  // When this returns false the colon is gone but the value remains; the read that follows finds
  // nothing pending and goes straight to the value.
  bool read_null_or_value() override { t_.before_value(); return t_.read_null_or_value(); }
  Value read_any() override { t_.before_value(); return t_.read_any(); }
  void skip() override { t_.before_value(); t_.skip(); }
  std::string read_variant(const std::vector<std::string_view>& v) override {
    t_.before_value();
    return t_.read_variant(v);
  }
  void begin_seq() override { t_.before_value(); t_.fixed([&] { t_.begin_seq(); }); }
  // No colon can be due inside a list, since begin_seq has already taken the one before it.
  bool next_element() override { return t_.next_element(); }
  void end_seq() override { t_.end_seq(); }
  void begin_map() override { t_.before_value(); t_.fixed([&] { t_.begin_map(); }); }
  // Does nothing extra once the previous value was read. If it was not, its colon is taken here
  // and next_key then meets the value where it wants a comma or brace, so unwanted values need
  // skip().
  bool next_key(std::string& k) override { t_.before_value(); return t_.next_key(k); }
  bool next_key_view(std::string_view& k) override { t_.before_value(); return t_.next_key_view(k); }
  void end_map() override { t_.end_map(); }
  Shape begin_record(std::string_view n) override {
    t_.before_value();
    return t_.fixed([&] { return t_.begin_record(n); });
  }
  bool record_next_element() override { return t_.record_next_element(); }
  void end_record(Shape s) override { t_.end_record(s); }
  [[noreturn]] void fail(std::string m) override { t_.fail(std::move(m)); }
  [[noreturn]] void fail_invalid_type(std::string_view e) override {
    t_.before_value();
    t_.fail_invalid_type(e);
  }

  // Only a reference, so the wrapped source must outlive this object.
  TextSource& t_;
};

}  // namespace

Status decode_text_with(std::string_view text, const std::function<void(Source&)>& fn) {
  // Checked once for the whole text, so the string readers can copy runs of bytes without
  // validating them again. This error carries no position.
  if (!is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  TextSource t(text);
  ColonSource s(t);
  // Only DecodeFailure becomes an error result; other exceptions from `fn` pass through to the
  // caller. `fn` must consume one whole value, or end_of_text finds the remainder and fails.
  try {
    fn(s);
    t.end_of_text();
  } catch (DecodeFailure& f) {
    if (f.line == 0) {
      auto p = t.at(0, "");
      (void)p;
    }
    return err(f.text());
  }
  return {};
}

Result<Value> parse(std::string_view text) {
  Value out;
  // Text after the value fails even though `out` is filled by then, so the status must be tested
  // before `out` is returned. Empty text fails with "EOF while parsing a value".
  auto st = decode_text_with(text, [&](Source& s) { out = s.read_any(); });
  if (!st) return std::move(st).take_error();
  return out;
}

}  // namespace velto::json
