#include "json/record.hpp"

namespace velto::json {

void FieldBase::read(Source& s, void* record) const {
  if (custom_read)
    call_reader(custom_read, s, record);
  else
    ops->read(s, const_cast<void*>(at(record)));
}

bool FieldBase::omitted(const void* record) const {
  if (never_written) return true;
  return (omit_none || omit_empty) && ops->is_absent && ops->is_absent(at(record));
}

void FieldTable::reserve(size_t n) {
  fields_.reserve(n);
  name_texts_.reserve(n);
}

void FieldTable::add(const FieldBase& f) {
  fields_.push_back(f);
  std::string& text = name_texts_.emplace_back();
  write_escaped(text, f.name);
  text += ": ";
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
    try {
      s.end_record(shape);
    } catch (DecodeFailure&) {
    }
    s.fail(std::move(message));
  };

  if (shape == Source::Shape::Object) {
    std::vector<bool> seen(n, false);
    std::string key;
    while (s.next_key(key)) {
      size_t idx = n;
      for (size_t i = 0; i < n; ++i)
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      if (idx == n) {
        if (plan.deny_unknown) s.fail("unknown field `" + key + "`, expected " + alternatives_text(all_names()));
        s.skip();
        continue;
      }
      if (seen[idx]) s.fail("duplicate field `" + std::string(fields[idx].name) + "`");
      seen[idx] = true;
      fields[idx].read(s, record);
    }
    for (size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      switch (fields[i].presence) {
        case Presence::Required:
          end_then_fail("missing field `" + std::string(fields[i].name) + "`");
          break;
        case Presence::Optional: {
          // An optional field given no value: reading null sets it to none.
          NullSource null_source;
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
  s.end_record(shape);
}

}  // namespace velto::json
