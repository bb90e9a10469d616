/*
 * Reads and writes records by walking a table of type-erased fields, so one engine serves all
 * record types. The table keeps each field beside its ready-made key text, and both writers go
 * through it in declaration order, leaving out omitted fields. Reading takes either an object,
 * matched by key, or an array, matched by position, and then settles the fields that were not
 * given according to their presence. The record passed in must already hold its defaults, because
 * a defaulted field that is absent is left untouched.
 */
#include "json/record.hpp"

#include <cassert>
#include <cstring>
#include <memory>

namespace velto::json {

// A reader given by read_with gets the whole record, while the ordinary one gets just the member.
// The const_cast is needed because at() serves the writers too and returns a const pointer;
// read_record passes a mutable record.
void FieldBase::read(Source& s, void* record) const {
  if (custom_read)
    call_reader(custom_read, s, record);
  else
    ops->read(s, const_cast<void*>(at(record)));
}

// is_absent is null for members that are neither optionals nor vectors, so the omit flags have no
// effect on those.
bool FieldBase::omitted(const void* record) const {
  if (never_written) return true;
  return (omit_none || omit_empty) && ops->is_absent && ops->is_absent(at(record));
}

void FieldTable::reserve(size_t n) {
  fields_.reserve(n);
  name_texts_.reserve(n);
}

void FieldTable::add(const FieldBase& f) {
  // Keys are matched by name alone (find tries the expected field first).
  for ([[maybe_unused]] const FieldBase& other : fields_) assert(other.name != f.name && "a field name given twice");
  // Both vectors grow together, so one index serves the field and its key text. The name is stored
  // as a view, so its characters must outlive the table.
  fields_.push_back(f);
  std::string& text = name_texts_.emplace_back();
  write_escaped(text, f.name);
  text += ": ";
}

namespace {

// Field names are short: compared in place, eight bytes at a time.
bool same_bytes(const char* a, const char* b, size_t n) {
  // The caller has already checked that the lengths are equal. Going through memcpy allows
  // unaligned names; an 11-byte name takes one 8-byte comparison and three single ones.
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return false;
  return true;
}

}  // namespace

size_t FieldTable::find(std::string_view key, size_t hint) const {
  const size_t n = fields_.size();
  auto same = [&](size_t i) {
    const std::string_view name = fields_[i].name;
    return name.size() == key.size() && same_bytes(name.data(), key.data(), key.size());
  };
  // The hint may equal n once the last field has been read, so it is checked against the range
  // before use.
  if (hint < n && same(hint)) return hint;
  for (size_t i = 0; i < n; ++i)
    if (i != hint && same(i)) return i;
  return n;
}

void write_record(Writer& w, const FieldTable& fields, const void* record) {
  w.begin_object();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldBase& f = fields[i];
    if (f.omitted(record)) continue;
    w.key_text(fields.name_text(i));
    f.ops->write(w, f.at(record));
  }
  w.end_object();
}

Value record_to_value(const FieldTable& fields, const void* record) {
  Value o = Value::object();
  for (const FieldBase& f : fields) {
    if (f.omitted(record)) continue;
    o[std::string(f.name)] = f.ops->to_value(f.at(record));
  }
  return o;
}

void read_record(Source& s, const RecordReadPlan& plan, void* record) {
  const auto shape = s.begin_record(plan.name);
  const FieldTable& fields = *plan.fields;
  const size_t n = fields.size();
  std::vector<std::string_view> names;
  auto all_names = [&] {
    if (names.empty())
      for (size_t i = 0; i < n; ++i) names.push_back(fields[i].name);
    return names;
  };
  // A record error found after the closing bracket was read: in the text
  // source the bracket is consumed first, so the position points past it.
  auto end_then_fail = [&](std::string message) {
    // A failure from end_record itself is dropped, so that the record's own message is the one
    // reported.
    try {
      s.end_record(shape);
    } catch (DecodeFailure&) {
    }
    s.fail(std::move(message));
  };

  if (shape == Source::Shape::Object) {
    // Which fields were given: on the stack for all but the largest records.
    constexpr size_t kSmall = 64;
    bool small_seen[kSmall] = {};
    std::unique_ptr<bool[]> large_seen;
    bool* seen = small_seen;
    if (n > kSmall) {
      // make_unique value-initialises the array, so all flags start as false, as they do in
      // small_seen.
      large_seen = std::make_unique<bool[]>(n);
      seen = large_seen.get();
    }
    std::string_view key;
    size_t expected = 0;  // stored files and most clients give the fields in order
    while (s.next_key_view(key)) {
      const size_t idx = fields.find(key, expected);
      if (idx == n) {
        if (plan.deny_unknown)
          s.fail("unknown field `" + std::string(key) + "`, expected " + alternatives_text(all_names()));
        // The value must be consumed before the next key can be read. The expected index stays as
        // it was, so an unknown key does not disturb the in-order match.
        s.skip();
        continue;
      }
      if (seen[idx]) s.fail("duplicate field `" + std::string(fields[idx].name) + "`");
      seen[idx] = true;
      expected = idx + 1;
      fields[idx].read(s, record);
    }
    // Goes in declaration order, so with several required fields missing the first one declared is
    // named.
    for (size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      switch (fields[i].presence) {
        case Presence::Required:
          end_then_fail("missing field `" + std::string(fields[i].name) + "`");
          break;
        case Presence::Optional: {
          // An optional field given no value: reading null sets it to none.
          NullSource null_source;
          // Goes through the field's own read, so a reader given by read_with also runs, on a
          // null.
          fields[i].read(null_source, record);
          break;
        }
        default:
          break;
      }
    }
    s.end_record(shape);
    return;
  }

  // Elements are matched to fields by position. When they run out, a remaining required or
  // optional field is an error, while defaulted ones keep their values. With four fields, the last
  // two optional, an array of two stops at i = 2 and reports "invalid length 2", expecting 4
  // elements.
  for (size_t i = 0; i < n; ++i) {
    if (s.record_next_element()) {
      fields[i].read(s, record);
      continue;
    }
    for (size_t j = i; j < n; ++j) {
      Presence p = fields[j].presence;
      if (p == Presence::Required || p == Presence::Optional) {
        std::string what = "struct " + std::string(plan.name) + " with " + std::to_string(n) +
                           (n == 1 ? " element" : " elements");
        end_then_fail("invalid length " + std::to_string(j) + ", expected " + what);
      }
    }
    break;
  }
  // Elements beyond the last field are not read by the loop, so the source still stands before
  // them when end_record is called.
  s.end_record(shape);
}

}  // namespace velto::json
