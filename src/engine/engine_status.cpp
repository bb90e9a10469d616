/*
 * Supplies the fixed name and capability row of each engine and builds the model and status values
 * around them, with the disabled status made from the not-installed one.
 */
#include "engine/engine_status.hpp"

#include "common/text.hpp"

namespace velto::engine {

std::string_view engine_product_name(EngineType e) {
  switch (e) {
    case EngineType::Claude: return "Claude Code";
    case EngineType::Codex: return "Codex";
    case EngineType::Gemini: return "Gemini";
    case EngineType::OpenCode: return "OpenCode";
  }
  return "Codex";
}

EngineFeatures engine_features(EngineType e) {
  switch (e) {
    // The values are positional, in the declaration order of EngineFeatures, so a field inserted
    // there shifts every row; Claude's single false is collaboration_mode.
    case EngineType::Claude: return {true, false, true, true, true, true, true};
    case EngineType::Codex: return {true, true, true, true, true, true, true};
    case EngineType::Gemini: return {false, false, true, true, true, true, true};
    case EngineType::OpenCode: return {false, false, false, true, true, true, false};
  }
  return {};
}

EngineModelInfo EngineModelInfo::make(std::string id, std::string display_name) {
  EngineModelInfo m;
  // The id is copied here before the next line moves it away; swapping the two would leave model
  // with a moved-from string.
  m.model = id;
  m.id = std::move(id);
  m.display_name = std::move(display_name);
  return m;
}

void EngineModelInfo::set_source(std::string_view text) {
  // Trimming only decides whether the text is blank; otherwise it is stored untrimmed.
  source = trim_white_space(text).empty() ? std::string("unknown") : std::string(text);
}

std::optional<std::string> first_default_model_id(const std::vector<EngineModelInfo>& models) {
  for (const auto& m : models)
    if (m.is_default) return m.id;
  return std::nullopt;
}

EngineStatus not_installed_status(EngineType e, std::string error) {
  EngineStatus s;
  s.engine_type = e;
  s.error = std::move(error);
  return s;
}

EngineStatus disabled_engine_status(EngineType e) {
  EngineStatus s = not_installed_status(
      e, std::string(e == EngineType::OpenCode ? kOpenCodeDisabledText : kGeminiDisabledText));
  s.features = engine_features(e);
  return s;
}

}  // namespace velto::engine
