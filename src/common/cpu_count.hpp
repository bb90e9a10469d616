#pragma once

namespace velto {

// The processors this process may run on (its affinity mask), at least 1:
// the most threads a scan of cached files can keep busy.
unsigned usable_cpu_count();

}  // namespace velto
