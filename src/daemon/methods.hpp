#pragma once
// One registration function per area. Each lives in daemon/methods/<area>.cpp.

namespace velto::daemon {

class MethodTable;

void register_core_methods(MethodTable& table);       // ping, get_active_engine, web-service status ...
void register_settings_methods(MethodTable& table);   // get_app_settings, update_app_settings
void register_workspace_methods(MethodTable& table);  // list_workspaces, listings, path commands
void register_file_methods(MethodTable& table);       // file reads/writes, spec and absolute files
void register_listing_methods(MethodTable& table);    // workspace file listings and directory children
void register_skills_methods(MethodTable& table);     // skills_list, remember_approval_rule
void register_engine_methods(MethodTable& table);     // engine detection, status, models and selection
void register_web_methods(MethodTable& table);        // start_web_server, stop_web_server
void register_app_server_methods(MethodTable& table);  // answers to the Codex app-server's requests
void register_codex_methods(MethodTable& table);       // Codex threads, turns, config.toml, login, doctor, installer
void register_codex_login_methods(MethodTable& table);  // codex_login, codex_login_cancel
void register_codex_cli_methods(MethodTable& table);    // doctors, installer, launch profile preview
void register_claude_history_methods(MethodTable& table);  // Claude session history: list, load, fork, delete
void register_claude_pty_methods(MethodTable& table);  // the Claude terminal methods of the "claude-pty" channel
void register_git_read_methods(MethodTable& table);   // git status, diffs, log, branches, history, root scan
void register_git_write_methods(MethodTable& table);   // git changes, remotes, GitHub, worktree workspaces
void register_workspace_lifecycle_methods(MethodTable& table);  // add, connect, remove workspaces; workspace settings
void register_engine_turn_methods(MethodTable& table);  // engine_send_message(_sync), engine_prewarm
void register_local_codex_methods(MethodTable& table);  // Codex session files: deletion and thread rewind
void register_engine_control_methods(MethodTable& table);  // engine_interrupt, engine_interrupt_turn
void register_engine_compact_methods(MethodTable& table);  // thread_compact (Claude and Codex threads)
void register_opencode_methods(MethodTable& table);        // opencode_session_list
void register_catalog_store_methods(MethodTable& table);   // session folders, archive state, thread titles
void register_catalog_list_methods(MethodTable& table);  // session catalog: listing, summary, archive evidence, deletion

// Registers every area's methods.
void register_all_methods(MethodTable& table);

}  // namespace velto::daemon
