#pragma once
// The daemon's logging facade: records with a level, a target (the area that
// wrote them, e.g. "velto_daemon::session_management") and a text. A record
// is made only when its level passes the level filter and goes to the sink
// installed, if any. The filter starts closed and the daemon never opens it,
// and installs no sink: these records are written nowhere unless a test (or a
// future diagnostics switch) asks for them.

#include <functional>
#include <string>
#include <string_view>

namespace velto::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetSessionManagement = "velto_daemon::session_management";
inline constexpr std::string_view kTargetLocalUsage = "velto_daemon::local_usage";

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Records up to and including `level` pass; Off lets none through.
void set_max_level(Level level);
Level max_level();
// Replaces the sink (none: records are dropped).
void set_sink(Sink sink);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view text);
inline void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }

}  // namespace velto::log
