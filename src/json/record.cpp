#include "json/record.hpp"

namespace velto::json {

void read_record(Source& s, const RecordReadPlan& plan, void* record) {
  const auto shape = s.begin_record(plan.name);
  const size_t n = plan.field_count;
  std::vector<std::string_view> names;
  auto all_names = [&] {
    if (names.empty())
      for (size_t i = 0; i < n; ++i) names.push_back(plan.field_name(plan.fields, i));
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
        if (plan.field_name(plan.fields, i) == key) {
          idx = i;
          break;
        }
      if (idx == n) {
        if (plan.deny_unknown) s.fail("unknown field `" + key + "`, expected " + alternatives_text(all_names()));
        s.skip();
        continue;
      }
      if (seen[idx]) s.fail("duplicate field `" + std::string(plan.field_name(plan.fields, idx)) + "`");
      seen[idx] = true;
      plan.read_field(plan.fields, idx, s, record);
    }
    for (size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      switch (plan.field_presence(plan.fields, i)) {
        case Presence::Required:
          end_then_fail("missing field `" + std::string(plan.field_name(plan.fields, i)) + "`");
          break;
        case Presence::Optional:
          plan.set_none(plan.fields, i, record);
          break;
        default:
          break;
      }
    }
    s.end_record(shape);
    return;
  }

  for (size_t i = 0; i < n; ++i) {
    if (s.record_next_element()) {
      plan.read_field(plan.fields, i, s, record);
      continue;
    }
    for (size_t j = i; j < n; ++j) {
      Presence p = plan.field_presence(plan.fields, j);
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
