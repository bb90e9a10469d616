/*
 * Maps the application settings and their nested records to and from JSON through one static field
 * table per record, each tying a JSON key to a struct member. The text and value codecs are thin
 * calls into the generic record layer, which finds the table through `RecordDesc<...>::fields()`,
 * so reading and writing share the same key names. Two keys depart from the plain pattern: the
 * attribution mode goes through a lenient reader, and one key is read but left out of output. The
 * order of the settings table is also the numbering handed out by the key lookup.
 */
#include "settings/app_settings.hpp"

#include "common/text.hpp"

namespace velto::settings {

// Total function: whatever the value is, it yields a mode and reports no error. The text is
// trimmed and then compared exactly, so " workspace-only " gives WorkspaceOnly, while
// "Workspace-Only", null, 7 or an object give Related.
WorkspaceSessionAttributionMode attribution_mode_from_value(const json::Value& v) {
  // The type test must come first, because get_ref throws when the value does not hold a string.
  // The reference avoids a copy and stays valid for the comparison, since `v` owns the text.
  if (v.is_string() && trim_white_space(v.get_ref<const std::string&>()) == "workspace-only")
    return WorkspaceSessionAttributionMode::WorkspaceOnly;
  // Related is also the member's initialiser in AppSettings, so an unknown text and an absent key
  // end in the same mode.
  return WorkspaceSessionAttributionMode::Related;
}

// Serves as the initialiser of AppSettings::open_app_targets, so each default-constructed record
// gets a fresh vector that it owns and may change without affecting another record.
std::vector<OpenAppTarget> default_open_app_targets() {
  auto app = [](const char* id, const char* label, const char* app_name) {
    // Aggregate initialisation goes by position: id, label, kind, app_name, command, args.
    // Reordering the members of OpenAppTarget would silently swap texts here, since the first
    // three are all strings. The command stays null and the argument list empty.
    return OpenAppTarget{id, label, "app", std::string(app_name), std::nullopt, {}};
  };
  // The ids matter beyond display: the default of selected_open_app_id is "vscode", which must
  // remain the id of one of these entries for a default record to select an existing target.
  // Finder is written out in full because its kind is "finder" and it has no application name,
  // which the helper cannot express.
  return {
      app("vscode", "VS Code", "Visual Studio Code"),
      app("cursor", "Cursor", "Cursor"),
      app("zed", "Zed", "Zed"),
      app("ghostty", "Ghostty", "Ghostty"),
      app("antigravity", "Antigravity", "Antigravity"),
      OpenAppTarget{"finder", "Finder", "finder", std::nullopt, std::nullopt, {}},
  };
}

// The braces run every member initialiser, including the nested mail records and the call to
// default_open_app_targets, so a default is changed in the struct and not here.
AppSettings default_app_settings() { return AppSettings{}; }

// Linear scan over the settings table, comparing whole names. "codexBin" gives 0, "defaultEngine"
// gives 99, and "codexbin" or an empty key gives 100.
size_t match_app_settings_field(std::string_view key) {
  const auto& fields = json::RecordDesc<AppSettings>::fields();
  // Returns the first match, so a key name entered twice in the table would leave the later entry
  // unreachable through this lookup.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key) return i;
  // The not-found result is the constant, not fields().size(). The two must stay equal: if the
  // table grew to 101 entries with the constant left at 100, the last key's own index would look
  // like "not found".
  return kAppSettingsKeyCount;
}

// Which keys appear, and in what order, is decided by the table and its never_written flags, so a
// new setting needs no change in this function.
std::string serialize_app_settings_pretty(const AppSettings& settings) { return json::to_pretty_text(settings); }

json::Value serialize_app_settings_value(const AppSettings& settings) { return json::to_value(settings); }

// Hands back the decoder's result untouched, error or record. The start-up normalisation is part
// of read_settings, so a caller that decodes text directly does not get it from here.
Result<AppSettings> parse_app_settings_text(std::string_view text) { return json::decode_text<AppSettings>(text); }

// Counterpart for JSON that is already parsed. It uses the same table as the text decoder, so a
// key added there is accepted by both.
Result<AppSettings> app_settings_from_value(const json::Value& value) {
  return json::decode_value<AppSettings>(value);
}

namespace {

// The attribution mode accepts any well-formed value; only a syntax error fails.
void read_attribution_mode(json::Source& s, AppSettings& r) {
  // read_any takes in the complete value whatever its type, which lets a wrong type such as
  // `"sessionAttributionMode": 7` become Related instead of failing the entire settings decode.
  r.session_attribution_mode = attribution_mode_from_value(s.read_any());
}

// A field that is read like any other but never written.
template <class R>
json::FieldDesc<R> input_only(json::FieldDesc<R> f) {
  // The descriptor was passed by value, so the flag is set on a copy. Only the returned descriptor
  // carries it, and that is the one that must go into the table.
  f.never_written = true;
  return f;
}

}  // namespace

}  // namespace velto::settings

namespace velto::json {

using settings::AppSettings;
using settings::EmailInboundSettings;
using settings::EmailSenderSettings;
using settings::OpenAppTarget;
using settings::WorkspaceGroup;

const FieldList<EmailSenderSettings>& RecordDesc<EmailSenderSettings>::fields() {
  using S = EmailSenderSettings;
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe. Returning a reference to it lets callers keep using the table without copying it.
  static const FieldList<S> f{
      field<&S::enabled>("enabled"),
      field<&S::provider>("provider"),
      field<&S::sender_email>("senderEmail"),
      field<&S::sender_name>("senderName"),
      field<&S::smtp_host>("smtpHost"),
      field<&S::smtp_port>("smtpPort"),
      field<&S::security>("security"),
      field<&S::username>("username"),
      field<&S::recipient_email>("recipientEmail"),
  };
  return f;
}

// The JSON names are spelled out by hand and are independent of the member names: renaming a
// member leaves stored files readable, while changing a quoted key makes existing files miss it.
const FieldList<EmailInboundSettings>& RecordDesc<EmailInboundSettings>::fields() {
  using S = EmailInboundSettings;
  static const FieldList<S> f{
      field<&S::enabled>("enabled"),
      field<&S::provider>("provider"),
      field<&S::imap_host>("imapHost"),
      field<&S::imap_port>("imapPort"),
      field<&S::security>("security"),
      field<&S::username>("username"),
      field<&S::mailbox_folder>("mailboxFolder"),
      field<&S::allowed_senders>("allowedSenders"),
      field<&S::poll_interval_seconds>("pollIntervalSeconds"),
      field<&S::read_only_mode>("readOnlyMode"),
      field<&S::action_window_hours>("actionWindowHours"),
      field<&S::debug_storage_enabled>("debugStorageEnabled"),
  };
  return f;
}

const FieldList<WorkspaceGroup>& RecordDesc<WorkspaceGroup>::fields() {
  using G = WorkspaceGroup;
  // The id and name are marked required, since an empty text from the member initialiser would not
  // identify a group. The other two are std::optional members and can hold null.
  static const FieldList<G> f{
      field<&G::id>("id").required(),
      field<&G::name>("name").required(),
      field<&G::sort_order>("sortOrder").optional_defaulted(),
      field<&G::copies_folder>("copiesFolder").optional_defaulted(),
  };
  return f;
}

const FieldList<OpenAppTarget>& RecordDesc<OpenAppTarget>::fields() {
  using T = OpenAppTarget;
  // `args` is a plain vector, so unlike appName and command it has no null state: "no arguments"
  // is the empty list.
  static const FieldList<T> f{
      field<&T::id>("id").required(),
      field<&T::label>("label").required(),
      field<&T::kind>("kind").required(),
      field<&T::app_name>("appName").optional_defaulted(),
      field<&T::command>("command").optional_defaulted(),
      field<&T::args>("args"),
  };
  return f;
}

// To add a setting, add the member with its default, add its entry here, and raise both key counts
// in the header; an input-only key raises only kAppSettingsKeyCount.
const FieldList<AppSettings>& RecordDesc<AppSettings>::fields() {
  using A = AppSettings;
  using settings::input_only;
  using settings::read_attribution_mode;
  // Positions count from 0, so sessionAttributionMode is 6; inserting an entry shifts the index of
  // each one after it. The std::optional members carry optional_defaulted(), which the plain
  // members, such as the composerSendShortcut string, do not. With 100 entries and one wrapped in
  // input_only, 99 are written.
  static const FieldList<A> f{
      field<&A::codex_bin>("codexBin").optional_defaulted(),
      field<&A::claude_bin>("claudeBin").optional_defaulted(),
      field<&A::codex_args>("codexArgs").optional_defaulted(),
      field<&A::terminal_shell_path>("terminalShellPath").optional_defaulted(),
      field<&A::gemini_enabled>("geminiEnabled"),
      field<&A::opencode_enabled>("opencodeEnabled"),
      field<&A::session_attribution_mode>("sessionAttributionMode").read_with(read_attribution_mode),
      field<&A::backend_mode>("backendMode"),
      field<&A::remote_backend_host>("remoteBackendHost"),
      field<&A::remote_backend_token>("remoteBackendToken").optional_defaulted(),
      field<&A::web_service_port>("webServicePort"),
      field<&A::web_service_token>("webServiceToken").optional_defaulted(),
      field<&A::system_proxy_enabled>("systemProxyEnabled"),
      field<&A::system_proxy_url>("systemProxyUrl").optional_defaulted(),
      field<&A::default_access_mode>("defaultAccessMode"),
      field<&A::composer_model_shortcut>("composerModelShortcut").optional_defaulted(),
      field<&A::composer_access_shortcut>("composerAccessShortcut").optional_defaulted(),
      field<&A::composer_reasoning_shortcut>("composerReasoningShortcut").optional_defaulted(),
      field<&A::interrupt_shortcut>("interruptShortcut").optional_defaulted(),
      field<&A::composer_collaboration_shortcut>("composerCollaborationShortcut").optional_defaulted(),
      field<&A::new_agent_shortcut>("newAgentShortcut").optional_defaulted(),
      field<&A::new_worktree_agent_shortcut>("newWorktreeAgentShortcut").optional_defaulted(),
      field<&A::new_clone_agent_shortcut>("newCloneAgentShortcut").optional_defaulted(),
      field<&A::archive_thread_shortcut>("archiveThreadShortcut").optional_defaulted(),
      field<&A::close_current_session_shortcut>("closeCurrentSessionShortcut").optional_defaulted(),
      field<&A::toggle_projects_sidebar_shortcut>("toggleProjectsSidebarShortcut").optional_defaulted(),
      field<&A::toggle_git_sidebar_shortcut>("toggleGitSidebarShortcut").optional_defaulted(),
      field<&A::toggle_global_search_shortcut>("toggleGlobalSearchShortcut").optional_defaulted(),
      field<&A::toggle_debug_panel_shortcut>("toggleDebugPanelShortcut").optional_defaulted(),
      field<&A::toggle_terminal_shortcut>("toggleTerminalShortcut").optional_defaulted(),
      field<&A::cycle_agent_next_shortcut>("cycleAgentNextShortcut").optional_defaulted(),
      field<&A::cycle_agent_prev_shortcut>("cycleAgentPrevShortcut").optional_defaulted(),
      field<&A::cycle_workspace_next_shortcut>("cycleWorkspaceNextShortcut").optional_defaulted(),
      field<&A::cycle_workspace_prev_shortcut>("cycleWorkspacePrevShortcut").optional_defaulted(),
      field<&A::last_composer_model_id>("lastComposerModelId").optional_defaulted(),
      field<&A::last_composer_reasoning_effort>("lastComposerReasoningEffort").optional_defaulted(),
      field<&A::ui_scale>("uiScale"),
      field<&A::theme>("theme"),
      field<&A::light_theme_preset_id>("lightThemePresetId"),
      field<&A::dark_theme_preset_id>("darkThemePresetId"),
      field<&A::custom_theme_preset_id>("customThemePresetId"),
      field<&A::custom_skill_directories>("customSkillDirectories"),
      field<&A::user_msg_color>("userMsgColor"),
      field<&A::usage_show_remaining>("usageShowRemaining"),
      field<&A::show_message_anchors>("showMessageAnchors"),
      field<&A::show_sidebar_provider_labels>("showSidebarProviderLabels"),
      field<&A::performance_compatibility_mode_enabled>("performanceCompatibilityModeEnabled"),
      field<&A::canvas_width_mode>("canvasWidthMode"),
      field<&A::layout_mode>("layoutMode"),
      field<&A::ui_font_family>("uiFontFamily"),
      field<&A::code_font_family>("codeFontFamily"),
      field<&A::code_font_size>("codeFontSize"),
      field<&A::notification_sounds_enabled>("notificationSoundsEnabled"),
      field<&A::notification_sound_id>("notificationSoundId"),
      field<&A::notification_sound_custom_path>("notificationSoundCustomPath"),
      field<&A::system_notification_enabled>("systemNotificationEnabled"),
      field<&A::email_sender>("emailSender"),
      field<&A::email_inbound>("emailInbound"),
      field<&A::preload_git_diffs>("preloadGitDiffs"),
      field<&A::detached_external_change_awareness_enabled>("detachedExternalChangeAwarenessEnabled"),
      field<&A::detached_external_change_watcher_enabled>("detachedExternalChangeWatcherEnabled"),
      field<&A::experimental_collab_enabled>("experimentalCollabEnabled"),
      field<&A::experimental_collaboration_modes_enabled>("experimentalCollaborationModesEnabled"),
      field<&A::codex_mode_enforcement_enabled>("codexModeEnforcementEnabled"),
      field<&A::experimental_steer_enabled>("experimentalSteerEnabled"),
      field<&A::pet_enabled>("petEnabled"),
      field<&A::codex_unified_exec_policy>("codexUnifiedExecPolicy"),
      input_only(field<&A::experimental_unified_exec_enabled>("experimentalUnifiedExecEnabled").optional_defaulted()),
      field<&A::chat_canvas_use_normalized_realtime>("chatCanvasUseNormalizedRealtime"),
      field<&A::chat_canvas_use_unified_history_loader>("chatCanvasUseUnifiedHistoryLoader"),
      field<&A::chat_canvas_use_presentation_profile>("chatCanvasUsePresentationProfile"),
      field<&A::dictation_enabled>("dictationEnabled"),
      field<&A::dictation_model_id>("dictationModelId"),
      field<&A::dictation_preferred_language>("dictationPreferredLanguage").optional_defaulted(),
      field<&A::dictation_hold_key>("dictationHoldKey"),
      field<&A::composer_editor_preset>("composerEditorPreset"),
      field<&A::composer_send_shortcut>("composerSendShortcut"),
      field<&A::composer_fence_expand_on_space>("composerFenceExpandOnSpace"),
      field<&A::composer_fence_expand_on_enter>("composerFenceExpandOnEnter"),
      field<&A::composer_fence_language_tags>("composerFenceLanguageTags"),
      field<&A::composer_fence_wrap_selection>("composerFenceWrapSelection"),
      field<&A::composer_fence_auto_wrap_paste_multiline>("composerFenceAutoWrapPasteMultiline"),
      field<&A::composer_fence_auto_wrap_paste_code_like>("composerFenceAutoWrapPasteCodeLike"),
      field<&A::composer_list_continuation>("composerListContinuation"),
      field<&A::composer_code_block_copy_use_modifier>("composerCodeBlockCopyUseModifier"),
      field<&A::workspace_groups>("workspaceGroups"),
      field<&A::open_app_targets>("openAppTargets"),
      field<&A::selected_open_app_id>("selectedOpenAppId"),
      field<&A::runtime_restore_threads_only_on_launch>("runtimeRestoreThreadsOnlyOnLaunch"),
      field<&A::runtime_force_cleanup_on_exit>("runtimeForceCleanupOnExit"),
      field<&A::runtime_orphan_sweep_on_launch>("runtimeOrphanSweepOnLaunch"),
      field<&A::codex_max_hot_runtimes>("codexMaxHotRuntimes"),
      field<&A::codex_max_warm_runtimes>("codexMaxWarmRuntimes"),
      field<&A::codex_warm_ttl_seconds>("codexWarmTtlSeconds"),
      field<&A::codex_auto_compaction_threshold_percent>("codexAutoCompactionThresholdPercent"),
      field<&A::codex_auto_compaction_enabled>("codexAutoCompactionEnabled"),
      field<&A::browser_agent_enabled>("browserAgentEnabled"),
      field<&A::browser_agent_prefer_built_in>("browserAgentPreferBuiltIn"),
      field<&A::browser_agent_allow_external_provider_fallback>("browserAgentAllowExternalProviderFallback"),
      field<&A::default_engine>("defaultEngine").optional_defaulted(),
  };
  return f;
}

}  // namespace velto::json
