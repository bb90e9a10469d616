/*
 * Adds nothing to the method table it is given.
 */
#include "daemon/codex_cli_tools.hpp"

#include "daemon/method_table.hpp"

namespace velto::daemon {

void register_codex_doctor_methods(MethodTable&) {}

}  // namespace velto::daemon
