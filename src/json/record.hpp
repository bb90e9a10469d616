#pragma once
// Records described once, as a table of fields, from which come every codec:
// decoding from JSON text (a stored file) and from a parsed value (request
// params), in the object and the array shape; the pretty text writer in field
// order; the compact text writer in field order; the parsed-value writer.
//
// Describing a record:
//
//   struct LaunchScriptEntry { std::string id; std::string script;
//                              std::optional<std::string> icon, label; };
//   template <> struct velto::json::RecordDesc<LaunchScriptEntry> {
//     static constexpr std::string_view name = "LaunchScriptEntry";
//     static const FieldList<LaunchScriptEntry>& fields() {
//       static const FieldList<LaunchScriptEntry> f{
//           field<&LaunchScriptEntry::id>("id").required(),
//           field<&LaunchScriptEntry::script>("script").required(),
//           field<&LaunchScriptEntry::icon>("icon").optional(),
//           field<&LaunchScriptEntry::label>("label").optional()};
//       return f;
//     }
//   };
//
// Presence: `required()`, `optional()` (std::optional member: null or absent key
// gives none; a missing array element is an error), `defaulted()` (the default:
// an absent key or missing element keeps the value the default-constructed
// record holds), `optional_defaulted()` (null gives none, absent keeps the
// default). `omit_if_none()` leaves an empty optional out when writing;
// `omit_if_empty()` leaves an empty list out. `read_with(fn)` replaces the
// field's reader (lenient fields); fn is `void(Source&, R&)`.
//
// Enums: specialise EnumDesc<E> with `name` and `values` (variant, wire text)
// in declaration order; they then read, write and describe themselves.

#include "common/result.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace velto::json {

using Value = nlohmann::json;

template <class R>
struct RecordDesc;  // specialise per record
template <class E>
struct EnumDesc;  // specialise per enum

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordDesc<T>::name)>> : std::true_type {};
template <class T, class = void>
struct is_enum_desc : std::false_type {};
template <class T>
struct is_enum_desc<T, std::void_t<decltype(EnumDesc<T>::values)>> : std::true_type {};

// ---------------------------------------------------------------- enums

template <class E>
std::string_view enum_text(E v) {
  for (const auto& [variant, text] : EnumDesc<E>::values)
    if (variant == v) return text;
  return {};
}

template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [variant, t] : EnumDesc<E>::values)
    if (t == text) return variant;
  return std::nullopt;
}

// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string alternatives_text(const std::vector<std::string_view>& names);

template <class E>
std::vector<std::string_view> enum_texts() {
  std::vector<std::string_view> out;
  for (const auto& [variant, t] : EnumDesc<E>::values) out.push_back(t);
  return out;
}

// ---------------------------------------------------------------- codecs

// Codec<T> knows how to read T from a Source, write it to a Writer and convert
// it to a parsed value. Specialisations exist for the scalar kinds, optional,
// vector, string maps, Value, enums and records.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static void read(Source& s, std::string& out) { out = s.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static void read(Source& s, bool& out) { out = s.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else return "integer";
}

// `usize` fields use this wrapper type so their messages say "usize".
struct Usize {
  uint64_t v = 0;
  Usize() = default;
  Usize(uint64_t x) : v(x) {}
  operator uint64_t() const { return v; }
  friend bool operator==(const Usize&, const Usize&) = default;
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void read(Source& s, T& out) {
    if constexpr (std::is_unsigned_v<T>)
      out = static_cast<T>(s.read_unsigned(integer_name<T>(), std::numeric_limits<T>::max()));
    else
      out = static_cast<T>(
          s.read_signed(integer_name<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.unsigned_integer(v);
    else
      w.signed_integer(v);
  }
  static Value to_value(T v) { return v; }
};

template <>
struct Codec<Usize> {
  static void read(Source& s, Usize& out) { out.v = s.read_unsigned("usize", UINT64_MAX); }
  static void write(Writer& w, Usize v) { w.unsigned_integer(v.v); }
  static Value to_value(Usize v) { return v.v; }
};

template <>
struct Codec<double> {
  static void read(Source& s, double& out) { out = s.read_f64(); }
  static void write(Writer& w, double v) { w.floating(v); }
  static Value to_value(double v);
};

template <>
struct Codec<Value> {
  static void read(Source& s, Value& out) { out = s.read_any(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// Reads into a value just value-initialised for it, which no one else sees
// until the read is done: records then need no value of their own to read into.
template <class T>
void read_fresh(Source& s, T& out) {
  if constexpr (requires { Codec<T>::read_fresh(s, out); })
    Codec<T>::read_fresh(s, out);
  else
    Codec<T>::read(s, out);
}

template <class T>
struct Codec<std::optional<T>> {
  static void read(Source& s, std::optional<T>& out) {
    if (s.read_null_or_value()) {
      out.reset();
    } else {
      T v{};
      read_fresh(s, v);
      out = std::move(v);
    }
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(Source& s, std::vector<T>& out) {
    out.clear();
    s.begin_seq();
    while (s.next_element()) read_fresh(s, out.emplace_back());
    s.end_seq();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (size_t i = 0; i < v.size(); ++i) {
      const size_t before = w.size();
      w.element();
      Codec<T>::write(w, v[i]);
      if (i == 0 && v.size() > 1) w.expect_items(w.size() - before, v.size() - 1);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

template <class M>
struct MapCodec {
  using T = typename M::mapped_type;
  static void read(Source& s, M& out) {
    out.clear();
    s.begin_map();
    std::string key;
    while (s.next_key(key)) {
      T v{};
      Codec<T>::read(s, v);
      out.insert_or_assign(key, std::move(v));
    }
    s.end_map();
  }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const M& m) {
    Value o = Value::object();
    for (const auto& [k, v] : m) o[k] = Codec<T>::to_value(v);
    return o;
  }
};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

template <class E>
struct Codec<E, std::enable_if_t<is_enum_desc<E>::value>> {
  static void read(Source& s, E& out) {
    static const std::vector<std::string_view> texts = enum_texts<E>();
    std::string text = s.read_variant(texts);
    out = *enum_from_text<E>(text);
  }
  static void write(Writer& w, E v) { w.string(enum_text(v)); }
  static Value to_value(E v) { return std::string(enum_text(v)); }
};

// ---------------------------------------------------------------- records

enum class Presence : uint8_t { Required, Optional, Defaulted, OptionalDefaulted };

// What a field does with its member, shared by every member of one type: the
// member is reached through a pointer to it.
struct MemberOps {
  void (*read)(Source&, void* member);
  void (*write)(Writer&, const void* member);
  Value (*to_value)(const void* member);
  bool (*is_absent)(const void* member);  // for omit_if_none / omit_if_empty; may be null
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct MemberOpsOf {
  static void read(Source& s, void* m) { Codec<T>::read(s, *static_cast<T*>(m)); }
  static void write(Writer& w, const void* m) { Codec<T>::write(w, *static_cast<const T*>(m)); }
  static Value to_value(const void* m) { return Codec<T>::to_value(*static_cast<const T*>(m)); }
  static bool is_absent(const void* m) {
    if constexpr (is_optional<T>::value)
      return !static_cast<const T*>(m)->has_value();
    else
      return static_cast<const T*>(m)->empty();
  }
  // Only optionals and lists can be left out when writing.
  static constexpr bool (*absent_check())(const void*) {
    if constexpr (is_optional<T>::value || is_vector<T>::value)
      return &is_absent;
    else
      return nullptr;
  }
  static constexpr MemberOps ops{&read, &write, &to_value, absent_check()};
};

// A pointer to a data member, kept as its bits so the field table needs no
// record or member type; only the member's own type turns it back.
using MemberBits = std::ptrdiff_t;

template <class R, class T>
const void* locate_member(MemberBits bits, const void* record) {
  static_assert(sizeof(T R::*) == sizeof(MemberBits));
  const auto member = std::bit_cast<T R::*>(bits);
  return &(static_cast<const R*>(record)->*member);
}

template <class R>
void call_field_reader(void (*fn)(), Source& s, void* record) {
  reinterpret_cast<void (*)(Source&, R&)>(fn)(s, *static_cast<R*>(record));
}

// One field of a record, with no record type: the table every codec walks.
struct FieldBase {
  std::string_view name;
  Presence presence = Presence::Defaulted;
  bool omit_none = false;      // write nothing when the optional is empty
  bool omit_empty = false;     // write nothing when the list is empty
  bool never_written = false;  // read like any other field, never written
  MemberBits member = 0;
  const void* (*locate)(MemberBits, const void* record) = nullptr;
  const MemberOps* ops = nullptr;
  // A replacement reader given by read_with, called through call_reader.
  void (*custom_read)() = nullptr;
  void (*call_reader)(void (*)(), Source&, void* record) = nullptr;

  bool has_default() const { return presence == Presence::Defaulted || presence == Presence::OptionalDefaulted; }
  const void* at(const void* record) const { return locate(member, record); }
  void read(Source& s, void* record) const;
  bool omitted(const void* record) const;
};

template <class R>
struct FieldDesc : FieldBase {
  FieldDesc& required() { presence = Presence::Required; return *this; }
  FieldDesc& optional() { presence = Presence::Optional; return *this; }
  FieldDesc& defaulted() { presence = Presence::Defaulted; return *this; }
  FieldDesc& optional_defaulted() { presence = Presence::OptionalDefaulted; return *this; }
  FieldDesc& omit_if_none() { omit_none = true; return *this; }
  FieldDesc& omit_if_empty() { omit_empty = true; return *this; }
  FieldDesc& read_with(void (*fn)(Source&, R&)) {
    custom_read = reinterpret_cast<void (*)()>(fn);
    call_reader = &call_field_reader<R>;
    return *this;
  }
};

// The fields of a record in declaration order, with the quoted names the
// writers put before each value.
class FieldTable {
 public:
  size_t size() const { return fields_.size(); }
  const FieldBase& operator[](size_t i) const { return fields_[i]; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  // The quoted name followed by ": ".
  std::string_view name_text(size_t i) const { return name_texts_[i]; }
  // The index of the field named `key`, or size() when none is. `hint` is
  // tried first (the field expected next).
  size_t find(std::string_view key, size_t hint) const;

 protected:
  void reserve(size_t n);
  void add(const FieldBase& f);

 private:
  std::vector<FieldBase> fields_;
  std::vector<std::string> name_texts_;
};

template <class R>
class FieldList : public FieldTable {
 public:
  FieldList(std::initializer_list<FieldDesc<R>> fields) {
    reserve(fields.size());
    for (const FieldDesc<R>& f : fields) add(f);
  }
};

template <class T>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class R, class T>
FieldDesc<R> make_field(T R::* member, std::string_view name) {
  FieldDesc<R> f;
  f.name = name;
  f.presence = is_optional<T>::value ? Presence::Optional : Presence::Defaulted;
  f.member = std::bit_cast<MemberBits>(member);
  f.locate = &locate_member<R, T>;
  f.ops = &MemberOpsOf<T>::ops;
  return f;
}

template <auto Member>
inline FieldDesc<typename member_traits<decltype(Member)>::record> field(std::string_view name) {
  return make_field(Member, name);
}

// Shared engine for every record; works on type-erased field tables.
struct RecordReadPlan {
  std::string_view name;
  bool deny_unknown;
  const FieldTable* fields;
};
void read_record(Source& s, const RecordReadPlan& plan, void* record);
void write_record(Writer& w, const FieldTable& fields, const void* record);
Value record_to_value(const FieldTable& fields, const void* record);

template <class R, class = void>
struct deny_unknown_fields : std::false_type {};
template <class R>
struct deny_unknown_fields<R, std::void_t<decltype(RecordDesc<R>::deny_unknown_fields)>>
    : std::bool_constant<RecordDesc<R>::deny_unknown_fields> {};

template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
  static const RecordReadPlan& plan() {
    static const RecordReadPlan p{RecordDesc<R>::name, deny_unknown_fields<R>::value, &RecordDesc<R>::fields()};
    return p;
  }
  // Absent fields take the defaults of a default-constructed record, whatever
  // `out` held before.
  static void read(Source& s, R& out) {
    R tmp{};
    read_record(s, plan(), &tmp);
    out = std::move(tmp);
  }
  static void read_fresh(Source& s, R& out) { read_record(s, plan(), &out); }
  static void write(Writer& w, const R& r) { write_record(w, RecordDesc<R>::fields(), &r); }
  static Value to_value(const R& r) { return record_to_value(RecordDesc<R>::fields(), &r); }
};

// ---------------------------------------------------------------- entry points

// Decodes T from JSON text (a stored file or a tool's output). Errors carry the
// " at line L column C" suffix. Invalid UTF-8 is refused first.
template <class T>
Result<T> decode_text(std::string_view text) {
  T out{};
  auto st = decode_text_with(text, [&](Source& s) { read_fresh(s, out); });
  if (!st) return std::move(st).take_error();
  return out;
}

// Decodes T from a parsed value (request params). Errors carry no position.
template <class T>
Result<T> decode_value(const Value& v) {
  T out{};
  auto st = decode_value_with(v, [&](Source& s) { read_fresh(s, out); });
  if (!st) return std::move(st).take_error();
  return out;
}

// Pretty text in field order: two-space indent, no final line feed.
template <class T>
std::string to_pretty_text(const T& v) {
  Writer w(Writer::Style::Pretty);
  Codec<T>::write(w, v);
  return std::move(w).take();
}

// Compact text in field order.
template <class T>
std::string to_compact_text(const T& v) {
  Writer w(Writer::Style::Compact);
  Codec<T>::write(w, v);
  return std::move(w).take();
}

// The parsed value (keys in ascending byte order).
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace velto::json
