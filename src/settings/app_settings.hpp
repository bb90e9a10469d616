#pragma once
// The application settings record (`settings.json`, `get_app_settings`,
// `update_app_settings`) and its nested records. Each record is described once
// as a field table (see json/record.hpp); every codec comes from that table.
//
// Every member's initialiser is the key's value when absent, so a
// default-constructed record is the all-default record.

#include "common/result.hpp"
#include "json/record.hpp"
#include "settings/settings_enums.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::settings {

// Outgoing mail settings (`emailSender`). Stored and returned, never used.
struct EmailSenderSettings {
  bool enabled = false;
  EmailSenderProvider provider = EmailSenderProvider::Custom;
  std::string sender_email;
  std::string sender_name;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  EmailSenderSecurity security = EmailSenderSecurity::SslTls;
  std::string username;
  std::string recipient_email;
  friend bool operator==(const EmailSenderSettings&, const EmailSenderSettings&) = default;
};

// Incoming mail settings (`emailInbound`). Stored and returned, never used.
struct EmailInboundSettings {
  bool enabled = false;
  EmailSenderProvider provider = EmailSenderProvider::Custom;
  std::string imap_host;
  uint16_t imap_port = 993;
  EmailInboundSecurity security = EmailInboundSecurity::SslTls;
  std::string username;
  std::string mailbox_folder = "INBOX";
  std::vector<std::string> allowed_senders;
  uint64_t poll_interval_seconds = 300;
  bool read_only_mode = true;
  int64_t action_window_hours = 24;
  bool debug_storage_enabled = false;
  friend bool operator==(const EmailInboundSettings&, const EmailInboundSettings&) = default;
};

// One named group of workspaces (an element of `workspaceGroups`).
struct WorkspaceGroup {
  std::string id;
  std::string name;
  std::optional<uint32_t> sort_order;
  std::optional<std::string> copies_folder;
  friend bool operator==(const WorkspaceGroup&, const WorkspaceGroup&) = default;
};

// One application in which a workspace can be opened (an element of `openAppTargets`).
struct OpenAppTarget {
  std::string id;
  std::string label;
  std::string kind;
  std::optional<std::string> app_name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  friend bool operator==(const OpenAppTarget&, const OpenAppTarget&) = default;
};

// The six targets of a fresh installation: vscode, cursor, zed, ghostty,
// antigravity, finder.
std::vector<OpenAppTarget> default_open_app_targets();

inline constexpr std::string_view kDefaultUiFontFamily =
    "Monaco, \"SF Pro Text\", \"SF Pro Display\", -apple-system, \"Helvetica Neue\", sans-serif";
inline constexpr std::string_view kDefaultCodeFontFamily = "Monaco, \"SF Mono\", \"SFMono-Regular\", Menlo, monospace";

struct AppSettings {
  std::optional<std::string> codex_bin;
  std::optional<std::string> claude_bin;
  std::optional<std::string> codex_args;
  std::optional<std::string> terminal_shell_path;
  bool gemini_enabled = true;
  bool opencode_enabled = false;
  WorkspaceSessionAttributionMode session_attribution_mode = WorkspaceSessionAttributionMode::Related;
  BackendMode backend_mode = BackendMode::Local;
  std::string remote_backend_host = "127.0.0.1:4732";
  std::optional<std::string> remote_backend_token;
  uint16_t web_service_port = 3080;
  std::optional<std::string> web_service_token;
  bool system_proxy_enabled = false;
  std::optional<std::string> system_proxy_url;
  std::string default_access_mode = "full-access";
  // Keyboard shortcuts: absent gives the default text, an explicit null stays null.
  std::optional<std::string> composer_model_shortcut = "cmd+shift+m";
  std::optional<std::string> composer_access_shortcut = "cmd+shift+a";
  std::optional<std::string> composer_reasoning_shortcut = "cmd+shift+r";
  std::optional<std::string> interrupt_shortcut = "ctrl+shift+c";
  std::optional<std::string> composer_collaboration_shortcut = "shift+tab";
  std::optional<std::string> new_agent_shortcut = "cmd+n";
  std::optional<std::string> new_worktree_agent_shortcut = "cmd+shift+n";
  std::optional<std::string> new_clone_agent_shortcut = "cmd+alt+n";
  std::optional<std::string> archive_thread_shortcut = "cmd+ctrl+a";
  std::optional<std::string> close_current_session_shortcut = "cmd+w";
  std::optional<std::string> toggle_projects_sidebar_shortcut = "cmd+shift+p";
  std::optional<std::string> toggle_git_sidebar_shortcut = "cmd+shift+g";
  std::optional<std::string> toggle_global_search_shortcut = "cmd+o";
  std::optional<std::string> toggle_debug_panel_shortcut = "cmd+shift+d";
  std::optional<std::string> toggle_terminal_shortcut = "cmd+shift+t";
  std::optional<std::string> cycle_agent_next_shortcut = "cmd+ctrl+down";
  std::optional<std::string> cycle_agent_prev_shortcut = "cmd+ctrl+up";
  std::optional<std::string> cycle_workspace_next_shortcut = "cmd+shift+down";
  std::optional<std::string> cycle_workspace_prev_shortcut = "cmd+shift+up";
  std::optional<std::string> last_composer_model_id;
  std::optional<std::string> last_composer_reasoning_effort;
  double ui_scale = 1.0;
  std::string theme = "system";
  std::string light_theme_preset_id = "vscode-light-modern";
  std::string dark_theme_preset_id = "vscode-dark-modern";
  std::string custom_theme_preset_id = "vscode-dark-modern";
  std::vector<std::string> custom_skill_directories;
  std::string user_msg_color;
  bool usage_show_remaining = false;
  bool show_message_anchors = true;
  bool show_sidebar_provider_labels = false;
  bool performance_compatibility_mode_enabled = false;
  std::string canvas_width_mode = "narrow";
  std::string layout_mode = "default";
  std::string ui_font_family = std::string(kDefaultUiFontFamily);
  std::string code_font_family = std::string(kDefaultCodeFontFamily);
  uint8_t code_font_size = 11;
  bool notification_sounds_enabled = true;
  std::string notification_sound_id = "default";
  std::string notification_sound_custom_path;
  bool system_notification_enabled = true;
  EmailSenderSettings email_sender;
  EmailInboundSettings email_inbound;
  bool preload_git_diffs = true;
  bool detached_external_change_awareness_enabled = true;
  bool detached_external_change_watcher_enabled = true;
  bool experimental_collab_enabled = false;
  bool experimental_collaboration_modes_enabled = false;
  bool codex_mode_enforcement_enabled = true;
  bool experimental_steer_enabled = false;
  bool pet_enabled = false;
  CodexUnifiedExecPolicy codex_unified_exec_policy = CodexUnifiedExecPolicy::Inherit;
  // Accepted on input, never written.
  std::optional<bool> experimental_unified_exec_enabled;
  bool chat_canvas_use_normalized_realtime = false;
  bool chat_canvas_use_unified_history_loader = false;
  bool chat_canvas_use_presentation_profile = false;
  bool dictation_enabled = false;
  std::string dictation_model_id = "base";
  std::optional<std::string> dictation_preferred_language;
  std::string dictation_hold_key = "alt";
  std::string composer_editor_preset = "default";
  std::string composer_send_shortcut = "enter";
  bool composer_fence_expand_on_space = false;
  bool composer_fence_expand_on_enter = false;
  bool composer_fence_language_tags = false;
  bool composer_fence_wrap_selection = false;
  bool composer_fence_auto_wrap_paste_multiline = false;
  bool composer_fence_auto_wrap_paste_code_like = false;
  bool composer_list_continuation = false;
  bool composer_code_block_copy_use_modifier = false;
  std::vector<WorkspaceGroup> workspace_groups;
  std::vector<OpenAppTarget> open_app_targets = default_open_app_targets();
  std::string selected_open_app_id = "vscode";
  bool runtime_restore_threads_only_on_launch = true;
  bool runtime_force_cleanup_on_exit = true;
  bool runtime_orphan_sweep_on_launch = true;
  uint8_t codex_max_hot_runtimes = 1;
  uint8_t codex_max_warm_runtimes = 2;
  uint16_t codex_warm_ttl_seconds = 7200;
  uint16_t codex_auto_compaction_threshold_percent = 92;
  bool codex_auto_compaction_enabled = true;
  bool browser_agent_enabled = true;
  bool browser_agent_prefer_built_in = true;
  bool browser_agent_allow_external_provider_fallback = true;
  std::optional<std::string> default_engine;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The record with every field at its default (the value of an absent key).
AppSettings default_app_settings();

// Number of keys the decoders know (100) and the writers put out (99).
inline constexpr size_t kAppSettingsKeyCount = 100;
inline constexpr size_t kAppSettingsWrittenKeyCount = 99;

// The position (0 to 99) of a key in the decoder's order, or 100 for any other
// text. Exact, case-sensitive match.
size_t match_app_settings_field(std::string_view key);

// The file text: pretty JSON, the 99 written keys in declared order, two-space
// indent, no final line feed.
std::string serialize_app_settings_pretty(const AppSettings& settings);
// The reply value: a JSON object of the 99 written keys (byte-ordered).
json::Value serialize_app_settings_value(const AppSettings& settings);
// Decodes `settings.json` text; errors end with " at line L column C".
Result<AppSettings> parse_app_settings_text(std::string_view text);
// Decodes a parsed value (the `settings` parameter); errors carry no position.
Result<AppSettings> app_settings_from_value(const json::Value& value);


// Reads `settings.json` (see settings_file.cpp): a missing file gives the
// defaults; a read or decode error is returned; the decoded record is given the
// start-up normalisation.
Result<AppSettings> read_settings(const std::filesystem::path& path);
// Stores the record exactly as given, under the file's lock, atomically, 0600.
Status write_settings(const std::filesystem::path& path, const AppSettings& settings);

// Proxy settings (see proxy.cpp). Validation changes nothing; applying sets the
// proxy variables of the process environment from the record.
Status validate_proxy_settings(const AppSettings& settings);
Status apply_proxy_settings(const AppSettings& settings);

}  // namespace velto::settings

namespace velto::json {

template <>
struct RecordDesc<settings::EmailSenderSettings> {
  static constexpr std::string_view name = "EmailSenderSettings";
  static const FieldList<settings::EmailSenderSettings>& fields();
};
template <>
struct RecordDesc<settings::EmailInboundSettings> {
  static constexpr std::string_view name = "EmailInboundSettings";
  static const FieldList<settings::EmailInboundSettings>& fields();
};
template <>
struct RecordDesc<settings::WorkspaceGroup> {
  static constexpr std::string_view name = "WorkspaceGroup";
  static const FieldList<settings::WorkspaceGroup>& fields();
};
template <>
struct RecordDesc<settings::OpenAppTarget> {
  static constexpr std::string_view name = "OpenAppTarget";
  static const FieldList<settings::OpenAppTarget>& fields();
};
template <>
struct RecordDesc<settings::AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static const FieldList<settings::AppSettings>& fields();
};

}  // namespace velto::json
