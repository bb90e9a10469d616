// The daemon's own methods: ping, the active engine and the web service status.

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/replies.hpp"

namespace velto::daemon {

// Adds three small handlers to the method table. Ping answers without reading the state, and the
// engine query turns the active engine into its name. The web status handler keeps the service
// locked while it refreshes the status and builds its reply.
void register_core_methods(MethodTable& table) {
  table.add("ping", [](DaemonState&, const Json&) -> awaitable<MethodResult> { co_return ok_result(); });

  table.add("get_active_engine", [](DaemonState& state, const Json&) -> awaitable<MethodResult> {
    auto engine = co_await get_active_engine(state);
    co_return Json(std::string(engine_type_name(engine)));
  });

  table.add("get_web_server_status", [](DaemonState& state, const Json&) -> awaitable<MethodResult> {
    auto web = co_await state.web_service.lock();
    auto status = refresh_web_service_status(*web);
    co_return record_result(status);
  });
}

}  // namespace velto::daemon
