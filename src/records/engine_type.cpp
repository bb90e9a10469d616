/*
 * Gives engine values their wire and display texts and reads names back, with the wire spellings
 * kept in the header's enum table.
 */
#include "records/engine_type.hpp"

#include "common/text.hpp"

#include <string>

namespace velto {

std::string_view engine_type_name(EngineType e) { return json::enum_text(e); }

std::string_view engine_display_name(EngineType e) {
  switch (e) {
    case EngineType::Claude: return "Claude";
    case EngineType::Codex: return "Codex";
    case EngineType::Gemini: return "Gemini";
    case EngineType::OpenCode: return "OpenCode";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Codex";
}

std::optional<EngineType> parse_engine_type(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return json::enum_from_text<EngineType>(ascii_lower(t));
}


}  // namespace velto
