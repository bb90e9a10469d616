/*
 * Checks the proxy settings and writes them into the process's proxy variables. The first
 * successful apply records the variables as they were, and each later one computes its result from
 * that record, so switching the proxy off brings the recorded values back. Validation runs before
 * the lock and before any change; the target values are then worked out in full and written one by
 * one.
 */
#include "settings/proxy.hpp"

#include "platform/environment.hpp"
#include "settings/proxy_url.hpp"
#include "common/text.hpp"

#include <map>

namespace velto::settings {
namespace {

// Equal when A-Z and a-z are compared without case and every other byte exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Status validate_proxy_settings(const AppSettings& settings) {
  if (!settings.system_proxy_enabled) return {};
  // A missing URL is treated like a blank one.
  std::string_view url =
      settings.system_proxy_url ? trim_white_space(*settings.system_proxy_url) : std::string_view();
  if (url.empty()) return err(std::string(kProxyUrlRequired));
  // A NUL cannot go into an environment variable: refuse it here, before
  // anything changes, like any other unusable URL.
  if (url.find('\0') != std::string_view::npos || !proxy_url_acceptable(url))
    return err(std::string(kInvalidProxyUrlPrefix) + std::string(kProxyUrlBuilderError));
  return {};
}

// With an empty list, "localhost, ::1,,LOCALHOST" adds "localhost" and "::1"; the spelling that
// came first is kept.
void push_no_proxy_entry(std::vector<std::string>& list, std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_white_space(piece);
    if (!piece.empty()) {
      bool repeat = false;
      for (const auto& entry : list) repeat = repeat || equals_ignore_ascii_case(entry, piece);
      if (!repeat) list.emplace_back(piece);
    }
    // Tested after the piece is handled, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

Status ProxyEnvironment::apply(const AppSettings& settings) {
  if (auto st = validate_proxy_settings(settings); !st) return st;

  std::lock_guard lock(mutex_);
  // Recorded once only: a later recording would take the proxy's own values for the original ones.
  if (!snapshot_) {
    Snapshot s;
    for (size_t i = 0; i < kProxyVariables.size(); ++i) s[i] = platform::env_get(kProxyVariables[i]);
    snapshot_ = std::move(s);
  }
  // The values the eight variables end up with: the recorded ones, then the
  // proxy's own when it is on. Each variable is then changed once.
  std::map<std::string_view, std::optional<std::string>> target;
  for (size_t i = 0; i < kProxyVariables.size(); ++i) target[kProxyVariables[i]] = (*snapshot_)[i];
  if (settings.system_proxy_enabled) {
    // The dereference relies on the validation above, which fails when the proxy is on without a
    // URL.
    std::string url(trim_white_space(*settings.system_proxy_url));
    for (auto name : kProxyUrlVariables) target[name] = url;
    std::vector<std::string> bypass;
    // The indexes 3 and 7 follow the order of kProxyVariables and must change with it. Existing
    // bypass entries come first, then the loopback names unless already listed.
    if ((*snapshot_)[3]) push_no_proxy_entry(bypass, *(*snapshot_)[3]);  // NO_PROXY
    if ((*snapshot_)[7]) push_no_proxy_entry(bypass, *(*snapshot_)[7]);  // no_proxy
    push_no_proxy_entry(bypass, kLoopbackNoProxy);
    std::string joined;
    for (const auto& entry : bypass) {
      if (!joined.empty()) joined.push_back(',');
      joined += entry;
    }
    target["NO_PROXY"] = joined;
    target["no_proxy"] = joined;
  }
  for (auto name : kProxyVariables) {
    const auto& value = target[name];
    // No value means the variable was absent when recorded, so it is removed rather than set to an
    // empty text.
    if (value)
      platform::env_set(name, *value);
    else
      platform::env_unset(name);
  }
  return {};
}

std::optional<ProxyEnvironment::Snapshot> ProxyEnvironment::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

ProxyEnvironment& process_proxy_environment() {
  static ProxyEnvironment env;
  return env;
}

Status apply_proxy_settings(const AppSettings& settings) { return process_proxy_environment().apply(settings); }

}  // namespace velto::settings
