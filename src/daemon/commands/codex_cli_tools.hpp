#pragma once
// The doctor reports of the engine command lines and the command-line
// installer (plan and run with streamed progress).

#include "settings/app_settings.hpp"

#include "common/async.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velto::daemon {

class MethodTable;

// The doctor reports (never fail: every problem is inside the report). A
// parameter that was given, even blank, overrides the setting.
awaitable<nlohmann::json> run_codex_doctor(std::optional<std::string> bin_param, bool bin_given,
                                           std::optional<std::string> args_param, bool args_given,
                                           settings::AppSettings settings);
awaitable<nlohmann::json> run_claude_doctor(std::optional<std::string> bin_param, settings::AppSettings settings);
nlohmann::json diagnose_binary_resolution(const std::string& name, const std::optional<std::string>& configured,
                                          const nlohmann::json& report);
std::string classify_network_error(const std::optional<std::string>& text);

// Installer output: words holding "token=", "apikey=", "api_key=" or
// "authorization:" (any case) become "[REDACTED]"; white space folds to one blank.
std::string redact_installer_secrets(std::string_view word);
std::string redact_output_lines(std::string_view text);
std::optional<std::string> sanitize_installer_line(std::string_view line);
std::optional<std::string> summarize_installer_output(std::string_view text);
bool is_wsl_path(std::string_view path);

// codex_doctor, claude_doctor, cli_install_plan, cli_install_run.
void register_codex_doctor_methods(MethodTable& table);

}  // namespace velto::daemon
