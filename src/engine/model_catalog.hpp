#pragma once
// The model lists of the engines: Codex's and Gemini's built-in lists (Gemini
// also takes in a configured model), Claude's from the model variables of the
// environment and of ~/.claude/settings.json, and OpenCode's from the output of
// `opencode models`. Every list is rebuilt on each request.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_status.hpp"
#include "platform/process.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::engine {

std::vector<EngineModelInfo> codex_model_catalog();

// The configured Gemini model: "gemini" -> "env" -> "GEMINI_MODEL" of
// `config.json` in `app_data_dir` (when given), else the GEMINI_MODEL variable;
// trimmed, none when blank or absent.
std::optional<std::string> configured_gemini_model(const std::optional<std::filesystem::path>& app_data_dir);
// The Gemini list with the configured model (if any) first and default.
std::vector<EngineModelInfo> gemini_model_catalog(const std::optional<std::string>& configured_model);
// The same, reading the configuration from the application data directory.
// Blocking (small file reads); call it off the runtime thread.
std::vector<EngineModelInfo> gemini_model_catalog();

// ANTHROPIC_MODEL, ANTHROPIC_DEFAULT_SONNET_MODEL, ANTHROPIC_DEFAULT_OPUS_MODEL,
// ANTHROPIC_DEFAULT_HAIKU_MODEL, ANTHROPIC_REASONING_MODEL: from the environment,
// overridden by the string values of the top-level "env" object of
// `<home>/.claude/settings.json`. Blocking (small file read).
using ClaudeModelOverrides = std::array<std::optional<std::string>, 5>;
ClaudeModelOverrides read_claude_model_overrides(const std::optional<std::filesystem::path>& home);
std::vector<EngineModelInfo> claude_model_catalog(const ClaudeModelOverrides& values);

// The command of a probe of `bin` (no arguments yet; console policy applied).
platform::Command cli_probe_command(const std::string& bin);

// "openai/gpt-5.3-codex" -> "OpenAI/Gpt-5.3-Codex".
std::string format_opencode_model_name(std::string_view provider, std::string_view model);
std::vector<EngineModelInfo> parse_opencode_models_output(std::string_view output);

inline constexpr auto kOpenCodeModelsLimit = std::chrono::seconds(30);

// Runs `<bin> models` (PATH = `search_path` when given) under a 30 s limit.
// Errors: "opencode models failed: <stderr>", "Failed to execute opencode
// models: <error>", "Timeout listing OpenCode models".
awaitable<Result<std::vector<EngineModelInfo>>> list_opencode_models(std::string bin,
                                                                     std::optional<std::string> search_path);

}  // namespace velto::engine
