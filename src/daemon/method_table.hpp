#pragma once
// The dispatch table: every area registers its methods (name and body) at start-up;
// dispatch looks the name up. A body returns a JSON result or an error text, which
// becomes the reply's "message" unchanged.

#include "common/async.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::daemon {

struct DaemonState;
using Json = nlohmann::json;

using MethodResult = Result<Json>;
using MethodBody = std::function<awaitable<MethodResult>(DaemonState& state, const Json& params)>;

class MethodTable {
 public:
  void add(std::string name, MethodBody body);
  const MethodBody* find(std::string_view name) const;
  size_t size() const { return methods_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, MethodBody, Hash, std::equal_to<>> methods_;
};

}  // namespace velto::daemon
