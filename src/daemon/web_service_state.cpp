/*
 * Builds the web service's status, first moving a server whose task has ended into the stopped
 * state, so a status read may change the state it is given.
 */
#include "daemon/web_service_state.hpp"

namespace velto::daemon {

WebServiceStatus refresh_web_service_status(WebServiceState& state) {
  if (state.server && state.server->task_finished && state.server->task_finished()) {
    // Copied before the reset destroys the record, so the stopped status still reports this port.
    state.configured_port = state.server->port;
    state.server.reset();
    state.last_error = kWebServiceExitedUnexpectedly;
  }
  WebServiceStatus st;
  st.rpc_endpoint = state.rpc_endpoint;
  st.last_error = state.last_error;
  if (state.server) {
    st.running = true;
    st.web_port = state.server->port;
    st.addresses = state.server->addresses;
    st.web_access_token = state.server->access_token;
  } else {
    st.running = false;
    st.web_port = state.configured_port;
  }
  return st;
}

}  // namespace velto::daemon
