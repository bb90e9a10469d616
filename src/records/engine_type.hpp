#pragma once
// The four engines, shared by every module: their wire texts, their display
// names and the tolerant parser of engine names that users and settings give.

#include "json/record.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace velto {

enum class EngineType { Claude, Codex, Gemini, OpenCode };

// "claude", "codex", "gemini", "opencode".
std::string_view engine_type_name(EngineType e);

// "Claude", "Codex", "Gemini", "OpenCode": how messages name an engine.
std::string_view engine_display_name(EngineType e);

// Trims Unicode white space, lower-cases ASCII letters and accepts exactly one
// of the four names; anything else (absent, empty, unknown) gives none.
std::optional<EngineType> parse_engine_type(std::string_view text);

}  // namespace velto

template <>
struct velto::json::EnumDesc<velto::EngineType> {
  static constexpr std::string_view name = "EngineType";
  static constexpr std::array<std::pair<velto::EngineType, std::string_view>, 4> values{
      {{velto::EngineType::Claude, "claude"},
       {velto::EngineType::Codex, "codex"},
       {velto::EngineType::Gemini, "gemini"},
       {velto::EngineType::OpenCode, "opencode"}}};
};
