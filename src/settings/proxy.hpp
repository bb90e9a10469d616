#pragma once
// The proxy settings applied to the daemon's process environment, from which
// every child process started later takes its proxy variables.

#include "common/result.hpp"
#include "settings/app_settings.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::settings {

inline constexpr std::string_view kProxyUrlRequired = "Proxy URL is required when network proxy is enabled.";
inline constexpr std::string_view kInvalidProxyUrlPrefix = "Invalid proxy URL: ";
inline constexpr std::string_view kProxyUrlBuilderError = "builder error";
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";

// The eight variables, in the order they are handled.
inline constexpr std::array<std::string_view, 8> kProxyVariables{
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
// The six that carry the proxy URL.
inline constexpr std::array<std::string_view, 6> kProxyUrlVariables{
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

// Adds the comma-separated entries of `text` to `list`: each trimmed, blank
// ones skipped, and one equal to an entry already there (ASCII letters
// compared without case) skipped.
void push_no_proxy_entry(std::vector<std::string>& list, std::string_view text);

// The proxy variables as the daemon found them, and their application. The
// daemon uses one process-wide instance (`apply_proxy_settings`); tests make
// their own.
class ProxyEnvironment {
 public:
  using Snapshot = std::array<std::optional<std::string>, 8>;  // by kProxyVariables

  // Validates first (changing nothing on failure); then, under one lock,
  // records the eight variables on the first successful call, restores them
  // to that record, and sets them from the settings when the proxy is on.
  Status apply(const AppSettings& settings);

  // The values recorded on the first successful application, if any.
  std::optional<Snapshot> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Snapshot> snapshot_;
};

// The instance behind apply_proxy_settings.
ProxyEnvironment& process_proxy_environment();

}  // namespace velto::settings
