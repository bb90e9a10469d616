#pragma once
// The process's limit on open descriptors.

#include <cstdint>

namespace velto::platform {

// Raises the soft limit on open descriptors to the hard limit, so that many
// clients, child processes and open files do not run out of descriptors at the
// usual soft default of 1024. Returns the soft limit in force afterwards (0 when
// it cannot be read). Failures leave the limit as it was.
uint64_t raise_open_file_limit();

}  // namespace velto::platform
