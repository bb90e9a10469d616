#pragma once
// How much of a child's output one turn keeps, whatever the child prints.
//
// - One output line: 16 MiB. The longest lines the engines write are a whole
//   answer or a tool's result in one event, far below that. A longer line is
//   read and dropped as it comes (never held whole) and the turn goes on.
// - The answer text kept for the final message: 8 MiB, over ten times the
//   longest answer a model writes in one turn. Past it the turn still
//   streams every delta but keeps no further copy.
// - Non-JSON output and standard error kept for the failure text: 1 MiB.
//   Enough for any error report; more is noise a user would not read.

#include <cstddef>

namespace velto::engine {

inline constexpr size_t kTurnLineCap = size_t{16} << 20;
inline constexpr size_t kTurnAnswerCap = size_t{8} << 20;
inline constexpr size_t kTurnDiagnosticsCap = size_t{1} << 20;
// What a probe of a command line (a version, a help text, a model list) may
// print: 4 MiB, far above any of them; past it the probe fails.
inline constexpr size_t kProbeOutputCap = size_t{4} << 20;

}  // namespace velto::engine
