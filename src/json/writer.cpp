/*
 * Turns values into JSON text appended to a string, either through Writer, which tracks open
 * containers for commas and indents, or through dump_compact_to, which recurses without that
 * state. Both share write_escaped for strings and append_float for doubles. With Writer, the
 * caller announces each item by key, key_text or element before writing its value, since the value
 * methods add no separators themselves. Text wrapped by written_value is recognised by its marker
 * and copied unchanged by both paths.
 */
#include "json/writer.hpp"

#include "json/special_bytes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::json {

namespace {

// For each byte: 0 when it is written as is, else the letter after the
// backslash ('u' for the \u00XX form).
constexpr auto kJsonEscapeOf = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  // These overwrite the 'u' that the loop set for five control characters, so they must follow it.
  // Bytes from 0x7f up keep 0 and are copied raw, which leaves UTF-8 sequences whole.
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();


// ",\n" then enough spaces for the indents the pretty writer uses most.
constexpr size_t kJsonMaxFastIndent = 64;
constexpr char kJsonBreak[] =
    ",\n                                                                ";
// Keeps the literal and the limit in step: before_item and close copy up to that many spaces from
// it without another check.
static_assert(sizeof kJsonBreak - 1 == 2 + kJsonMaxFastIndent);

// Shortest round-trip digits (no point, trailing zeros dropped) and the decimal
// exponent of the first digit, for a finite non-zero d.
size_t json_shortest_digits(double d, char* digits, int& exp10) {
  // For 150 the text is "1.5e+02", which gives the digits "15" and the exponent 2.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const char* p = buf;
  size_t n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // parse.
  if (p < r.ptr) std::from_chars(p[1] == '+' ? p + 2 : p + 1, r.ptr, exp10);
  return n;
}

}  // namespace

// Writes plain decimals while the first digit's exponent lies in -5 to 15 and exponent form
// outside that, so 1e15 becomes "1000000000000000.0" and 1e16 becomes "1e+16".
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  // The digits are made from the absolute value, so the sign is written here. Doing it before the
  // zero test gives "-0.0" for negative zero.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0", 3);
    return;
  }
  // The shortest form of a double has at most 17 significant digits, so 32 bytes are enough.
  char digits[32];
  int e = 0;
  const size_t n = json_shortest_digits(d, digits, e);
  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      // Number of digits before the point. For 1500 the digits are "15" and e is 3, so whole is 4
      // and two zeros plus ".0" follow; for 12.5 the digits "125" are split after whole = 2.
      const size_t whole = static_cast<size_t>(e) + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out.append(".0", 2);
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, n - whole);
      }
    } else {
      out.append("0.", 2);
      // For 0.00012 the digits are "12" and e is -4, so three zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  // The exponent of a double has at most three digits; it is written without padding, as in
  // "1.5e-7".
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
  out.append(buf, r.ptr);
}

std::string format_float(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

// Shorter strings leave the growth of the buffer to the string's own append.
constexpr size_t kJsonReserveFrom = 4096;

void write_escaped(std::string& out, std::string_view s) {
  // A long text gets its room at once (with some for escapes and what follows
  // it) instead of through repeated doubling, each a copy of all before it.
  if (s.size() >= kJsonReserveFrom && out.capacity() - out.size() < s.size() + 2)
    out.reserve(out.size() + s.size() + s.size() / 8 + 256);
  out.push_back('"');
  write_escaped_chars(out, s);
  out.push_back('"');
}

namespace {

// The first byte from p on that a string cannot hold as it is, or end.
const char* json_next_special(const char* p, const char* const end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: quotes, backslashes and bytes up to 0x1f.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned less-than for bytes, so the maximum with 0x1f is compared to 0x1f:
    // equal exactly when the byte is at most 0x1f. A signed comparison would also catch bytes from
    // 0x80 up.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a mask of
    // 0b1000 returns p + 3. The test for zero is needed because __builtin_ctz is undefined for it.
    if (const int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  // Whole words without anything to escape, then the bytes of the word that
  // has something (or of the short tail).
  uint64_t w;
  while (end - p >= 8 && (std::memcpy(&w, p, 8), !json_special_bytes(w))) p += 8;
  while (p < end && kJsonEscapeOf[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

// Copies the stretches between special bytes in one append each and puts an escape between them:
// a"b goes out as a, then \" and then b. The bytes are not checked to be valid UTF-8.
void write_escaped_chars(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while ((p = json_next_special(p, end)) != end) {
    out.append(run, static_cast<size_t>(p - run));
    const unsigned char c = static_cast<unsigned char>(*p);
    const char letter = kJsonEscapeOf[c];
    if (letter == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', letter};
      out.append(esc, 2);
    }
    // Steps over the escaped byte, which would otherwise be found again on the next turn without
    // end.
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
}

namespace {
// The subtype of the byte value that marks written text.
constexpr std::uint64_t kWrittenTextSubtype = 0x76656c74;  // "velt"

bool json_is_written(const Value& v) {
  if (!v.is_array()) return false;
  const auto& a = v.get_ref<const Value::array_t&>();
  // The order of the tests matters: the size guards the indexing, and get_binary throws on a value
  // that is not binary.
  return a.size() == 2 && a[0].is_binary() && a[0].get_binary().has_subtype() &&
         a[0].get_binary().subtype() == kWrittenTextSubtype && a[1].is_string();
}
}  // namespace

Value written_value(std::string text) {
  Value v = Value::array();
  auto& a = v.get_ref<Value::array_t&>();
  a.reserve(2);
  // The binary payload is empty; the subtype alone is the mark. json_is_written expects the marker
  // at index 0 and the text at index 1.
  a.emplace_back(Value::binary({}, kWrittenTextSubtype));
  a.emplace_back(std::move(text));
  return v;
}

// The view points into v, so it is valid only while v lives and its text is unchanged.
std::optional<std::string_view> written_text(const Value& v) {
  if (!json_is_written(v)) return std::nullopt;
  return std::string_view(v[1].get_ref<const std::string&>());
}

// Only the string is moved out. The marker stays, so v still counts as a written value afterwards.
std::optional<std::string> take_written_text(Value& v) {
  if (!json_is_written(v)) return std::nullopt;
  return std::move(v[1].get_ref<std::string&>());
}

// Writes what separates an item from the one before it. At depth 2 in pretty style the first item
// gets a line feed and four spaces, and later ones a comma in front of that. The root value has no
// open container and gets nothing.
void Writer::before_item() {
  if (has_items_.empty()) return;
  char& has = has_items_.back();
  if (style_ == Style::Pretty) {
    const size_t indent = has_items_.size() * 2;
    const size_t skip = has ? 0 : 1;  // no comma before the first item
    if (indent <= kJsonMaxFastIndent) {
      out_.append(kJsonBreak + skip, 2 - skip + indent);
    } else {
      out_.append(kJsonBreak + skip, 2 - skip);
      out_.append(indent, ' ');
    }
  } else if (has) {
    out_.push_back(',');
  }
  has = 1;
}

void Writer::close(char bracket) {
  // The flag is read before the pop, and the indent below is computed after it, so the bracket
  // lines up with the line that opened the container. An empty container stays on one line as {}
  // or [].
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) {
    const size_t indent = has_items_.size() * 2;
    if (indent <= kJsonMaxFastIndent) {
      out_.append(kJsonBreak + 1, 1 + indent);
    } else {
      out_.push_back('\n');
      out_.append(indent, ' ');
    }
  }
  out_.push_back(bracket);
}

// Does not call before_item: inside another container the caller must already have called key or
// element, or the separator is missing.
void Writer::begin_object() {
  out_.push_back('{');
  has_items_.push_back(0);
}

void Writer::key(std::string_view k) {
  before_item();
  write_escaped(out_, k);
  if (style_ == Style::Pretty)
    out_.append(": ", 2);
  else
    out_.push_back(':');
}

void Writer::key_text(std::string_view quoted) {
  before_item();
  // The compact style cuts the last byte, the space after the colon, so quoted must not be empty
  // and must end in that space.
  out_.append(quoted.data(), style_ == Style::Pretty ? quoted.size() : quoted.size() - 1);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  out_.push_back('[');
  has_items_.push_back(0);
}

void Writer::element() { before_item(); }

void Writer::end_array() { close(']'); }

void Writer::expect_items(size_t item_bytes, size_t more) {
  // A list whose first item is far larger than the rest must not reserve
  // without bound: past this the buffer grows by doubling as usual.
  constexpr size_t kMaxAhead = size_t{64} << 20;
  // Adds an eighth as slack for items somewhat longer than the sample: 100 bytes count as 112, so
  // 1000 more items ask for 112000. Zero returns early, as it would divide by zero below.
  const size_t per_item = item_bytes + item_bytes / 8;
  if (per_item == 0) return;
  // Dividing the cap instead of multiplying first keeps a huge `more` from overflowing the
  // product.
  const size_t ahead = more >= kMaxAhead / per_item ? kMaxAhead : per_item * more;
  if (out_.size() + ahead > out_.capacity()) out_.reserve(out_.size() + ahead);
}

void Writer::string(std::string_view s) { write_escaped(out_, s); }

void Writer::boolean(bool b) {
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void Writer::unsigned_integer(uint64_t v) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::signed_integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::floating(double d) { append_float(out_, d); }
void Writer::null() { out_.append("null", 4); }

// Recurses through the tree, calling key or element before each child. A binary or discarded value
// has no JSON form and is written as null.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: unsigned_integer(v.get<uint64_t>()); break;
    case Value::value_t::number_integer: signed_integer(v.get<int64_t>()); break;
    case Value::value_t::number_float: floating(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      // Must be tested before the loop, which would write the pair as a plain two-element array.
      // The text keeps its compact form even inside pretty output.
      if (auto text = written_text(v)) {
        out_.append(*text);
        break;
      }
      begin_array();
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        element();
        value(e);
      }
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default: null(); break;
  }
}

// Appends to out without clearing it, so a caller can put text in front. The recursion keeps only
// a local flag per container for its commas.
void dump_compact_to(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out.append("null", 4); break;
    case Value::value_t::boolean:
      if (v.get<bool>())
        out.append("true", 4);
      else
        out.append("false", 5);
      break;
    case Value::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Value::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Value::value_t::number_float: append_float(out, v.get<double>()); break;
    case Value::value_t::string: write_escaped(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      if (auto text = written_text(v)) {
        out.append(*text);
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        dump_compact_to(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped(out, k);
        out.push_back(':');
        dump_compact_to(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out.append("null", 4); break;
  }
}

size_t compact_size_hint(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case Value::value_t::array: {
      if (auto text = written_text(v)) return text->size();
      size_t n = 2;
      for (const auto& e : v.get_ref<const Value::array_t&>()) n += compact_size_hint(e) + 1;
      return n;
    }
    case Value::value_t::object: {
      size_t n = 2;
      // Four bytes cover the key's quotes, the colon and a comma. {"ab":true} is counted as 2 + 2
      // + 4 + 5 = 13 for 11 real bytes.
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) n += k.size() + 4 + compact_size_hint(e);
      return n;
    }
    // 24 is the longest text append_float makes: a sign, 17 digits, a point and an exponent such
    // as e-308.
    case Value::value_t::number_float: return 24;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return 20;
    default: return 5;
  }
}

// A lone string is not structured and starts with the small buffer; write_escaped makes room for
// it if it is long.
std::string dump_compact(const Value& v) {
  std::string out;
  // Growing a text of megabytes step by step costs far more than one look at
  // the value: containers get their room at once.
  out.reserve(v.is_structured() ? compact_size_hint(v) + 16 : 128);
  dump_compact_to(out, v);
  return out;
}

std::string dump_pretty(const Value& v) {
  Writer w(Writer::Style::Pretty);
  w.value(v);
  // take is callable only on an rvalue, which makes it plain that the buffer is moved out and the
  // writer is finished.
  return std::move(w).take();
}

}  // namespace velto::json
