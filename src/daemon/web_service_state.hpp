#pragma once
// The web service's part of the daemon state and its status record. The web
// service module fills in the running server; this holds what status reads need.

#include "json/record.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::web {
class WebServerHandle;
}

namespace velto::daemon {

inline constexpr uint16_t kDefaultWebServicePort = 3080;
inline constexpr const char* kWebServiceExitedUnexpectedly = "web service exited unexpectedly";

struct RunningWebServer {
  uint16_t port = 0;
  std::vector<std::string> addresses;  // URLs under which the service is reached
  std::string access_token;            // the web access token in force
  // True once the serving task has ended (on its own or otherwise).
  std::function<bool()> task_finished;
  // The server itself; dropping it shuts the server down.
  std::shared_ptr<web::WebServerHandle> handle;
};

struct WebServiceState {
  std::optional<RunningWebServer> server;
  uint16_t configured_port = kDefaultWebServicePort;
  std::string rpc_endpoint;               // the daemon's own listen address
  std::optional<std::string> daemon_token;
  std::optional<std::string> last_error;
};

struct WebServiceStatus {
  bool running = false;
  std::string rpc_endpoint;
  uint16_t web_port = 0;
  std::vector<std::string> addresses;
  std::optional<std::string> web_access_token;
  std::optional<std::string> last_error;
};

// Notices a server whose serving task ended on its own (recording it as stopped
// with "web service exited unexpectedly") and builds the status.
WebServiceStatus refresh_web_service_status(WebServiceState& state);

}  // namespace velto::daemon

template <>
struct velto::json::RecordDesc<velto::daemon::WebServiceStatus> {
  using R = velto::daemon::WebServiceStatus;
  static constexpr std::string_view name = "WebServiceStatus";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::running>("running").required(),
                                field<&R::rpc_endpoint>("rpcEndpoint").required(),
                                field<&R::web_port>("webPort").required(),
                                field<&R::addresses>("addresses").required(),
                                field<&R::web_access_token>("webAccessToken").optional(),
                                field<&R::last_error>("lastError").optional().omit_if_none()};
    return f;
  }
};
