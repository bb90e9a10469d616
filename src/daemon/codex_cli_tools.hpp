#pragma once
// The doctor reports of the engine command lines and the command-line
// installer (plan and run with streamed progress).

namespace velto::daemon {

class MethodTable;

// codex_doctor, claude_doctor, cli_install_plan, cli_install_run.
void register_codex_doctor_methods(MethodTable& table);

}  // namespace velto::daemon
