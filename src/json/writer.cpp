#include "json/writer.hpp"

#include <charconv>

namespace velto::json {

std::string format_float(double d);

void write_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::before_item() {
  if (has_items_.empty()) return;
  if (style_ == Style::Pretty) {
    out_ += has_items_.back() ? ",\n" : "\n";
    out_.append(has_items_.size() * 2, ' ');
  } else if (has_items_.back()) {
    out_.push_back(',');
  }
  has_items_.back() = true;
}

void Writer::begin_object() {
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  before_item();
  write_escaped(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
}

void Writer::end_object() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) {
    out_.push_back('\n');
    out_.append(has_items_.size() * 2, ' ');
  }
  out_.push_back('}');
}

void Writer::begin_array() {
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::element() { before_item(); }

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) {
    out_.push_back('\n');
    out_.append(has_items_.size() * 2, ' ');
  }
  out_.push_back(']');
}

void Writer::string(std::string_view s) { write_escaped(out_, s); }
void Writer::boolean(bool b) { out_ += b ? "true" : "false"; }

void Writer::unsigned_integer(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::signed_integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::floating(double d) { out_ += format_float(d); }
void Writer::null() { out_ += "null"; }

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: unsigned_integer(v.get<uint64_t>()); break;
    case Value::value_t::number_integer: signed_integer(v.get<int64_t>()); break;
    case Value::value_t::number_float: floating(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) {
        element();
        value(e);
      }
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default: null(); break;
  }
}

void dump_compact_to(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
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
    case Value::value_t::number_float: out += format_float(v.get<double>()); break;
    case Value::value_t::string: write_escaped(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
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
    default: out += "null"; break;
  }
}

std::string dump_compact(const Value& v) {
  std::string out;
  out.reserve(128);
  dump_compact_to(out, v);
  return out;
}

std::string dump_pretty(const Value& v) {
  Writer w(Writer::Style::Pretty);
  w.value(v);
  return std::move(w).take();
}

}  // namespace velto::json
