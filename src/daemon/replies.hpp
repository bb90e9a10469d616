#pragma once
// Helpers that shape a body's outcome into the reply value.

#include "common/result.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace velto::daemon {

using Json = nlohmann::json;

// {"ok": true}: the answer of a body that succeeds without a value.
inline Json ok_result() { return Json{{"ok", true}}; }

// A success without a value, or the error text.
inline Result<Json> from_status(const Status& st) {
  if (!st) return err(st.error());
  return ok_result();
}

// A record's JSON form (keys in byte order); an encoder failure is the error.
template <class R>
Result<Json> record_result(const R& record) {
  try {
    return json::to_value(record);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// A body's record result or its error text.
template <class R>
Result<Json> record_result(const Result<R>& r) {
  if (!r) return err(r.error());
  return record_result(*r);
}

}  // namespace velto::daemon
