/*
 * Maps each method name to an entry with one of two kinds of body; registration fills the map, and
 * lookups return pointers into it without locking.
 */
#include "daemon/method_table.hpp"

#include <algorithm>

namespace velto::daemon {

void MethodTable::add(std::string name, MethodBody body) {
  methods_.insert_or_assign(std::move(name), Entry{std::move(body), {}});
}

// Replaces an earlier entry of that name whole, so no entry holds both kinds.
void MethodTable::add_with_context(std::string name, ContextMethodBody body) {
  methods_.insert_or_assign(std::move(name), Entry{{}, std::move(body)});
}

const MethodTable::Entry* MethodTable::find_entry(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

// Null for unknown names and for context bodies alike.
const MethodBody* MethodTable::find(std::string_view name) const {
  auto* e = find_entry(name);
  return e && e->body ? &e->body : nullptr;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, entry] : methods_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velto::daemon
