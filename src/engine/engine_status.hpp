#pragma once
// What the daemon knows about one engine's command line: its status (installed,
// version, where it lives, its models, its capability flags) and the model
// entries of the catalogues. Plain values, written to clients as JSON objects.

#include "json/record.hpp"
#include "records/engine_type.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::engine {

using Json = nlohmann::json;

// "Claude Code", "Codex", "Gemini", "OpenCode": the names of the longer
// "... is not installed. Please install it first." refusal (the short form
// uses engine_display_name of the records module).
std::string_view engine_product_name(EngineType e);

struct EngineFeatures {
  bool reasoning_effort = false;
  bool collaboration_mode = false;
  bool image_input = false;
  bool session_resume = false;
  bool tools_control = false;
  bool streaming = false;
  bool mcp = false;
};

// The fixed capability row of an engine.
EngineFeatures engine_features(EngineType e);

struct EngineModelInfo {
  std::string id;
  std::string model;
  std::string display_name;
  bool is_default = false;
  std::string description;
  std::string source = "unknown";
  // The vendor the entry belongs to; kept in memory only, never written.
  std::optional<std::string> provider;

  // A new entry: `model` equal to `id`, empty description, source "unknown".
  static EngineModelInfo make(std::string id, std::string display_name);
  // Sets the source; a text that is blank after trimming becomes "unknown".
  void set_source(std::string_view text);
};

struct EngineStatus {
  EngineType engine_type = EngineType::Codex;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> bin_path;
  std::optional<std::string> home_dir;
  std::vector<EngineModelInfo> models;
  std::optional<std::string> default_model;
  EngineFeatures features;
  std::optional<std::string> error;
};

// The id of the first default model, when there is one.
std::optional<std::string> first_default_model_id(const std::vector<EngineModelInfo>& models);

// A status that says "not installed" with `error`: every optional null, no
// models, every feature false.
EngineStatus not_installed_status(EngineType e, std::string error);

// The status of an engine switched off in the settings: not installed, with the
// engine's own capability row and its fixed refusal text.
EngineStatus disabled_engine_status(EngineType e);

inline constexpr std::string_view kGeminiDisabledText = "Gemini CLI is disabled in CLI validation settings";
inline constexpr std::string_view kOpenCodeDisabledText = "OpenCode CLI is disabled in CLI validation settings";

}  // namespace velto::engine

template <>
struct velto::json::RecordDesc<velto::engine::EngineFeatures> {
  using R = velto::engine::EngineFeatures;
  static constexpr std::string_view name = "EngineFeatures";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::reasoning_effort>("reasoningEffort").required(),
                                field<&R::collaboration_mode>("collaborationMode").required(),
                                field<&R::image_input>("imageInput").required(),
                                field<&R::session_resume>("sessionResume").required(),
                                field<&R::tools_control>("toolsControl").required(),
                                field<&R::streaming>("streaming").required(),
                                field<&R::mcp>("mcp").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::engine::EngineModelInfo> {
  using R = velto::engine::EngineModelInfo;
  static constexpr std::string_view name = "EngineModelInfo";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::id>("id").required(),
                                field<&R::model>("model").required(),
                                field<&R::display_name>("displayName").required(),
                                field<&R::is_default>("isDefault").required(),
                                field<&R::description>("description").required(),
                                field<&R::source>("source").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::engine::EngineStatus> {
  using R = velto::engine::EngineStatus;
  static constexpr std::string_view name = "EngineStatus";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::engine_type>("engineType").required(),
                                field<&R::installed>("installed").required(),
                                field<&R::version>("version").optional(),
                                field<&R::bin_path>("binPath").optional(),
                                field<&R::home_dir>("homeDir").optional(),
                                field<&R::models>("models").required(),
                                field<&R::default_model>("defaultModel").optional(),
                                field<&R::features>("features").required(),
                                field<&R::error>("error").optional()};
    return f;
  }
};
