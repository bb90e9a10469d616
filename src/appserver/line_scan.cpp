/*
 * Checks whether a JSON line is already, byte for byte, in the form the daemon's writer gives, and
 * notes where the id, method and routing members sit, without building a tree. A refusal does not
 * mean bad JSON, only that the line has to go through the parser. The reordering pass reuses the
 * same token checks to rewrite a line whose only difference is key order or repeated keys. The
 * noted members are views into the line, so the line must outlive the scan result. Both passes
 * borrow buffers of the LineScanner, so one scanner cannot serve two calls at once.
 */
#include "appserver/line_scan.hpp"

#include "json/special_bytes.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::appserver {

namespace {

// Where a value sits, as far as the noted members go.
enum class Where : uint8_t { elsewhere, top, params, turn, thread };

// Deeper lines are left to the parser, which knows its own limit.
constexpr int kMaxDepth = 100;


inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Recursive descent over the line. Each method starts with p_ on the first byte of its token and,
// on success, leaves it just past the last one. After a false, p_ and the noted members are left
// half done and must be discarded.
class Scan {
 public:
  Scan(std::string_view line, LineScan& out, std::string& scratch)
      : p_(line.data()), end_(line.data() + line.size()), out_(out), scratch_(scratch) {}

  bool run() {
    if (p_ == end_) return false;
    if (*p_ == '{') out_.is_object = true;
    // The value has to fill the whole line, so a trailing newline is refused. Blanks between
    // tokens are refused as well: in `{"a": 1}` the blank reaches number(), which fails.
    return value(Where::top, 0) && p_ == end_;
  }

 protected:
  bool value(Where where, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      // Only containers raise the depth: the outermost one has depth 1.
      case '{': return object(where, depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    // The length is compared first so that memcmp does not read past the end of a cut-off line.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Past the bytes that need no look: stops at a quote, a backslash or a
  // control byte, or within the last few bytes of the text.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // SSE2 has no unsigned byte comparison, so the minimum stands in for one. For 0x0a the minimum
    // with 0x1f is 0x0a itself, a control byte; for 0xc3, part of a UTF-8 character, it is 0x1f
    // and differs, so the byte is plain.
    const __m128i space_less_one = _mm_set1_epi8(0x1f);
    while (end_ - p_ >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, space_less_one), x);  // x <= 0x1f
      const __m128i special =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        // Bit i of the mask is byte i, so the count of trailing zeros is the distance to the first
        // special byte: mask 0x08 moves p_ by 3.
        p_ += __builtin_ctz(mask);
        return;
      }
      p_ += 16;
    }
#endif
    // Takes the rest eight bytes at a time, or the whole text without SSE2. A word with a special
    // byte is not stepped over; string() finds the byte itself.
    uint64_t w;
    while (end_ - p_ >= 8 && (std::memcpy(&w, p_, 8), !json::json_special_bytes(w))) p_ += 8;
  }

  // A string from its opening quote; only the escapes the writer uses.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      skip_plain();
      // Looks at up to eight bytes singly, then returns to the fast skip if all were plain.
      // Reaching the end of the text here means the closing quote is absent.
      const char* stop = end_ - p_ >= 8 ? p_ + 8 : end_;
      while (p_ < stop && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == stop) {
        if (p_ == end_) return false;
        continue;
      }
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a raw control byte
      escaped = true;
      // A backslash as the last byte has no partner to read.
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': p_ += 2; break;
        case 'u': {
          // Only a control byte without a short form, as \u00xx in lower case.
          if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1') ||
              !is_lower_hex(p_[5]))
            return false;
          const int v = (p_[4] - '0') * 16 + (is_digit(p_[5]) ? p_[5] - '0' : p_[5] - 'a' + 10);
          if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
          p_ += 6;
          break;
        }
        default: return false;
      }
    }
  }

  // Accepts a number only when reading and writing it again would give the same text; valid JSON
  // in another spelling is refused.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero, as in "01", is not JSON.
      if (p_ != end_ && is_digit(*p_)) return false;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      // An integer reads back as itself when it fits its 64-bit type; "-0"
      // and anything larger become floats.
      const char* digits = negative ? start + 1 : start;
      // An unsigned value may go up to 18446744073709551615; beyond that from_chars reports an
      // error and the number is refused.
      uint64_t u = 0;
      auto r = std::from_chars(digits, p_, u);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      if (!negative) return true;
      // The negative range reaches one further than the positive: -9223372036854775808 passes,
      // -9223372036854775809 does not.
      return u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    // Many spellings read as one double, so the value is written again and compared. "1.5" and
    // "1.50" are the same number, and at most one of them can match.
    scratch_.clear();
    json::append_float(scratch_, d);
    return scratch_ == std::string_view(start, static_cast<size_t>(p_ - start));
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // After a comma another value must follow: in `[1,]` the bracket reaches number() and fails.
      // Array elements lie outside the noted places, so objects among them leave no notes.
      if (!value(Where::elsewhere, depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Tells where a member's value sits. The path counts, not the name alone: "turn" matters only
  // directly in the top-level "params", so an "id" nested deeper is not taken for the turn's.
  static Where inner(Where where, std::string_view key) {
    if (where == Where::top && key == "params") return Where::params;
    if (where == Where::params) {
      if (key == "turn") return Where::turn;
      if (key == "thread") return Where::thread;
    }
    return Where::elsewhere;
  }

  // The field that notes this member, or null when it is not noted. A value has at least one byte,
  // so an empty view in LineScan means the member was absent.
  std::string_view* slot(Where where, std::string_view key) {
    switch (where) {
      case Where::top:
        if (key == "id") return &out_.id;
        if (key == "method") return &out_.method;
        if (key == "params") return &out_.params;
        if (key == "result") return &out_.result;
        if (key == "error") return &out_.error;
        return nullptr;
      case Where::params:
        if (key == "threadId") return &out_.params_thread_id;
        if (key == "thread_id") return &out_.params_thread_id_snake;
        if (key == "turnId") return &out_.params_turn_id;
        if (key == "turn_id") return &out_.params_turn_id_snake;
        if (key == "turn") return &out_.params_turn;
        if (key == "thread") return &out_.params_thread;
        return nullptr;
      case Where::turn:
        if (key == "threadId") return &out_.turn_thread_id;
        if (key == "thread_id") return &out_.turn_thread_id_snake;
        if (key == "id") return &out_.turn_id;
        return nullptr;
      case Where::thread:
        if (key == "id") return &out_.thread_id;
        return nullptr;
      case Where::elsewhere: return nullptr;
    }
    return nullptr;
  }

  bool object(Where where, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* key_start = p_ + 1;
      bool escaped = false;
      if (!string(escaped)) return false;
      // A key with an escape would need its text to be ordered: left to the parser.
      if (escaped) return false;
      // p_ is already past the closing quote, hence the 1 taken off: for `"id"` the length is 2.
      std::string_view key(key_start, static_cast<size_t>(p_ - 1 - key_start));
      // Keys come out in byte order, each once (a repeated key keeps its last value).
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const char* value_start = p_;
      if (!value(inner(where, key), depth)) return false;
      if (where != Where::elsewhere) {
        // Set after the value was walked, so the view covers its whole raw text, quotes and nested
        // members included. The flag tells a caller that a noted string's raw bytes are not its
        // decoded text.
        if (std::string_view* s = slot(where, key)) {
          *s = std::string_view(value_start, static_cast<size_t>(p_ - value_start));
          if (*value_start == '"' && s->find('\\') != std::string_view::npos) out_.escaped_member = true;
        }
      }
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  const char* p_;
  const char* end_;
  LineScan& out_;
  std::string& scratch_;
};

bool is_object_text(std::string_view v) { return !v.empty() && v.front() == '{'; }

// Decides by presence, so a member that is there with the value null still hides the other
// spelling.
std::string_view first_present(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

// Writes the daemon's form of a line that differs from it only in the order
// of object keys or in repeated keys (the last value of a key stays): each
// object's members are written as they come and put in order when it closes.
class Reorder : private Scan {
 public:
  // The base is constructed before dummy_, so the Scan constructor may only bind the reference.
  // The string, literal and number checks used below do not write to it.
  Reorder(std::string_view line, std::string& out, std::string& scratch, std::string& region,
          std::vector<LineScanner::Member>& members)
      : Scan(line, dummy_, scratch), out_text_(out), region_(region), members_(members) {}

  // `out` is cleared before the line is read, so the line must not be a view into it.
  bool run() {
    out_text_.clear();
    members_.clear();
    return p_ != end_ && emit(0) && p_ == end_;
  }

 private:
  bool emit(int depth) {
    if (p_ == end_) return false;
    const char* start = p_;
    switch (*p_) {
      case '{': return emit_object(depth + 1);
      case '[': return emit_array(depth + 1);
      case '"': {
        bool escaped = false;
        if (!string(escaped)) return false;
        break;
      }
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (!number()) return false;
    }
    // Scalars that pass the checks are copied byte for byte; objects and arrays have written
    // themselves and returned above.
    out_text_.append(start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool emit_array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out_text_.push_back('[');
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_text_.push_back(']');
      return true;
    }
    for (;;) {
      if (!emit(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_text_.push_back(',');
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out_text_.push_back(']');
      return true;
    }
  }

  bool emit_object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out_text_.push_back('{');
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_text_.push_back('}');
      return true;
    }
    // One vector serves as a stack for all open objects. This object's entries start here, and
    // nested objects have removed theirs by the time they return.
    const size_t first_member = members_.size();
    // Offsets rather than pointers, because the output string may reallocate as it grows.
    const size_t region_start = out_text_.size();
    std::string_view previous;
    bool ordered = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* key_start = p_;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      std::string_view key(key_start + 1, static_cast<size_t>(p_ - 2 - key_start));
      // Equal keys also clear the flag, so a repeated key goes through the rewrite even when the
      // order is otherwise right.
      if (members_.size() > first_member && !(previous < key)) ordered = false;
      previous = key;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const size_t member_start = out_text_.size();
      out_text_.append(key_start, static_cast<size_t>(p_ - key_start));  // the quoted key and the colon
      if (!emit(depth)) return false;
      // Entered only now, as the length is known once the value is written. The index records
      // arrival, since std::sort does not keep equal keys in order.
      members_.push_back(LineScanner::Member{key, member_start, out_text_.size() - member_start,
                                             members_.size() - first_member});
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_text_.push_back(',');
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    if (!ordered) {
      auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first_member);
      // By key, and among equal keys in the order they came: the last one stays.
      std::sort(begin, members_.end(), [](const LineScanner::Member& a, const LineScanner::Member& b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
      });
      // The members go back over the same stretch in a new order, so their text is copied aside
      // first. Nested objects are finished by then, which leaves the one buffer free.
      region_.assign(out_text_, region_start, std::string::npos);
      out_text_.resize(region_start);
      bool wrote = false;
      for (auto it = begin; it != members_.end(); ++it) {
        // Skips all but the last of equal keys. `{"b":1,"a":2,"b":3}` has members at 0, 6 and 12
        // of the region; sorted they are a, b, b, the first b is passed over, and `{"a":2,"b":3}`
        // results.
        if (it + 1 != members_.end() && (it + 1)->key == it->key) continue;
        if (wrote) out_text_.push_back(',');
        out_text_.append(region_, it->offset - region_start, it->length);
        wrote = true;
      }
    }
    // Hands the stack back to the enclosing object. Failures return without this, which is why
    // run() clears the vector at its start.
    members_.resize(first_member);
    out_text_.push_back('}');
    return true;
  }

  LineScan dummy_;
  std::string& out_text_;
  std::string& region_;
  std::vector<LineScanner::Member>& members_;
};

}  // namespace

// On failure `out` is emptied, so no partly written line is left. Blanks, other escapes or other
// number spellings still make it fail.
bool LineScanner::reorder(std::string_view line, std::string& out) {
  Reorder r(line, out, scratch_, region_, members_);
  if (r.run()) return true;
  out.clear();
  return false;
}

bool LineScanner::scan(std::string_view line, LineScan& scan) {
  scan = LineScan{};
  Scan s(line, scan, scratch_);
  if (!s.run()) {
    // A scan that stops midway may have noted some members and not others, so all of them are
    // dropped.
    scan = LineScan{};
    return false;
  }
  scan.canonical = true;
  return true;
}

std::optional<std::string_view> scanned_text(std::string_view value) {
  // Absent members, numbers, null and containers give none. The text between the quotes is
  // returned raw, with escapes still in it.
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  return value.substr(1, value.size() - 2);
}

std::optional<std::string_view> scanned_method(const LineScan& scan) { return scanned_text(scan.method); }

// Looks in params, then in its turn, then in its thread. A thread id in params that is present but
// not a string skips the turn and goes straight to the thread's id.
std::optional<std::string_view> scanned_thread_id(const LineScan& scan) {
  if (!is_object_text(scan.params)) return std::nullopt;
  std::string_view found = first_present(scan.params_thread_id, scan.params_thread_id_snake);
  // The members of "turn" are noted only when it is an object.
  if (found.empty()) found = first_present(scan.turn_thread_id, scan.turn_thread_id_snake);
  if (auto t = scanned_text(found)) return t;
  return scanned_text(scan.thread_id);
}

// Needs no check of params, since these members are noted only inside an object. A params turn id
// that is not a string gives none, without a look at the turn.
std::optional<std::string_view> scanned_turn_id(const LineScan& scan) {
  std::string_view found = first_present(scan.params_turn_id, scan.params_turn_id_snake);
  if (found.empty()) found = scan.turn_id;
  return scanned_text(found);
}

// Unlike scanned_thread_id, this does not consult the thread id inside "turn".
std::optional<std::string_view> scanned_pool_thread_id(const LineScan& scan) {
  if (!is_object_text(scan.params)) return std::nullopt;
  std::string_view found = first_present(scan.params_thread_id, scan.params_thread_id_snake);
  if (!found.empty() && found.front() == '"') return scanned_text(found);
  return scanned_text(scan.thread_id);
}

std::optional<std::string_view> scanned_pool_turn_id(const LineScan& scan) {
  if (!is_object_text(scan.params)) return std::nullopt;
  std::string_view found = first_present(scan.params_turn_id, scan.params_turn_id_snake);
  // A value that is not a string falls through to the turn's own id. For params
  // `{"turn":{"id":"t1"},"turnId":null}` the result is `t1`, where scanned_turn_id gives none.
  if (!found.empty() && found.front() == '"') return scanned_text(found);
  return scanned_text(scan.turn_id);
}

}  // namespace velto::appserver
