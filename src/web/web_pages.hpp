#pragma once
// The web service's own pages (root, redirect, login, assets missing) and the
// bridge script injected into the front end's index.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::web {

// The global names and shell commands the bridge script uses, in one place:
// (role, name). The front-end build calls the desktop shell's IPC through these.
const std::vector<std::pair<std::string_view, std::string_view>>& bridge_script_names();

const std::string& root_page();
std::string render_redirect_page();
std::string render_login_page();
const std::string& assets_missing_page();

// The bridge script with the storage key and the name table filled in.
std::string render_bridge_script();
// `index` with "<script>" + script + "</script>" before its first "</head>",
// or at its end when it has none.
std::string inject_bridge_script(std::string index);

}  // namespace velto::web
