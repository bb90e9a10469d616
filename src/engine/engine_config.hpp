#pragma once
// One engine's configured executable, home folder and extra arguments, copied
// whole from the settings into the engine manager and into each new session.

#include <optional>
#include <string>

namespace velto::engine {

// `extra_args` is one text, split at white space by the command builders.
struct EngineConfig {
  std::optional<std::string> executable_path;
  std::optional<std::string> home_dir;
  std::optional<std::string> extra_args;
  bool operator==(const EngineConfig&) const = default;
};

}  // namespace velto::engine
