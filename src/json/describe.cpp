// How decoding messages describe values.

#include "json/record.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velto::json {

std::string describe_float(double d) { return "floating point `" + format_float(d) + "`"; }

// Walks the text by code point and keeps readable characters as they are, so the result stays on
// one line. For example, a tab between a and b gives string "a\tb", with the backslash and the t
// written out.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  int32_t i = 0;
  // ICU's U8_NEXT works with int32_t offsets, so the length is narrowed once here.
  const int32_t len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {  // not valid UTF-8 (cannot happen for decoded text); show the byte
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", p[start]);
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool escape = false;
    if (c != ' ') {
      switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
          escape = true;
          break;
        default:
          escape = u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
      }
    }
    if (escape) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Copies the source bytes from start up to i, which U8_NEXT has already moved past the
      // character, so nothing is re-encoded.
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned numbers have a case of their own because values above the int64_t maximum would not
    // survive the signed read below.
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_float: return describe_float(v.get<double>());
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unit";
  }
}

std::string alternatives_text(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

Value Codec<double>::to_value(double v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::string DecodeFailure::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace velto::json
