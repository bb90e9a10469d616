/*
 * Fills the dispatch table by running the areas' registration functions one after another on the
 * same table.
 */
#include "daemon/methods.hpp"

#include "daemon/methods/gemini.hpp"

#include "daemon/method_table.hpp"

namespace velto::daemon {

// Order matters where two areas add the same name: the table replaces the entry, so the later call
// wins.
void register_all_methods(MethodTable& table) {
  register_core_methods(table);
  register_settings_methods(table);
  register_workspace_methods(table);
  register_file_methods(table);
  register_listing_methods(table);
  register_skills_methods(table);
  register_engine_methods(table);
  register_web_methods(table);
  register_app_server_methods(table);
  register_codex_methods(table);
  register_claude_history_methods(table);
  register_claude_pty_methods(table);
  register_git_read_methods(table);
  register_git_write_methods(table);
  register_workspace_lifecycle_methods(table);
  register_engine_turn_methods(table);
  register_local_codex_methods(table);
  register_engine_control_methods(table);
  register_engine_compact_methods(table);
  register_opencode_methods(table);
  register_catalog_store_methods(table);
  // Does more than add names: it also sets the OpenCode catalog source and the owner lookup's
  // lister.
  register_catalog_list_methods(table);
  register_gemini_methods(table);
}

}  // namespace velto::daemon
