/*
 * Leaves the table as it is: the registration function has an empty body.
 */
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"

namespace velto::daemon {

void register_listing_methods(MethodTable& table) {}

}  // namespace velto::daemon
