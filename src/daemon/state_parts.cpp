#include "daemon/state_parts.hpp"

// The runtime pool lives in runtime/pool.hpp; nothing is left to stand in here.
