#pragma once
// The dispatch table: every area registers its methods (name and body) at start-up;
// dispatch looks the name up. A body returns a JSON result or an error text, which
// becomes the reply's "message" unchanged.

#include "common/awaitable.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::daemon {

struct DaemonState;
class ClaudeTerminalRegistry;
using Json = nlohmann::json;

using MethodResult = Result<Json>;
using MethodBody = std::function<awaitable<MethodResult>(DaemonState& state, const Json& params)>;

// What a few bodies need beyond the state and the params: the connection that
// sent the request and the Claude terminal registry.
struct RequestContext {
  std::string_view client_version;  // always "daemon-0.3.0"
  std::string_view connection_id;
  ClaudeTerminalRegistry* terminals = nullptr;
};
using ContextMethodBody =
    std::function<awaitable<MethodResult>(DaemonState& state, const Json& params, const RequestContext& ctx)>;

class MethodTable {
 public:
  struct Entry {
    MethodBody body;              // set for plain bodies
    ContextMethodBody with_context;  // set for bodies that need the request context
  };

  void add(std::string name, MethodBody body);
  void add_with_context(std::string name, ContextMethodBody body);
  const Entry* find_entry(std::string_view name) const;
  // The plain body of `name`, when it has one.
  const MethodBody* find(std::string_view name) const;
  size_t size() const { return methods_.size(); }
  bool contains(std::string_view name) const { return find_entry(name) != nullptr; }
  // Every registered name, sorted.
  std::vector<std::string> names() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> methods_;
};

}  // namespace velto::daemon
