#include "daemon/method_table.hpp"

namespace velto::daemon {

void MethodTable::add(std::string name, MethodBody body) {
  methods_.insert_or_assign(std::move(name), std::move(body));
}

const MethodBody* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace velto::daemon
