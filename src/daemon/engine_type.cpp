/*
 * Maps the engine enum to its lower-case names and back, so each name it writes parses to the same
 * engine.
 */
#include "daemon/engine_type.hpp"

#include "common/text.hpp"

#include <string>

namespace velto::daemon {

std::string_view engine_type_name(EngineType e) {
  switch (e) {
    case EngineType::Claude: return "claude";
    case EngineType::Codex: return "codex";
    case EngineType::Gemini: return "gemini";
    case EngineType::OpenCode: return "opencode";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "codex";
}

std::optional<EngineType> parse_engine_type(std::string_view text) {
  // " Codex " becomes "codex" here and matches.
  auto t = trim_white_space(text);
  std::string lower = ascii_lower(t);
  if (lower == "claude") return EngineType::Claude;
  if (lower == "codex") return EngineType::Codex;
  if (lower == "gemini") return EngineType::Gemini;
  if (lower == "opencode") return EngineType::OpenCode;
  return std::nullopt;
}

}  // namespace velto::daemon
