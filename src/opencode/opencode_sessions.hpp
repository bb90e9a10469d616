#pragma once
// Reading the session table that `opencode session list` prints for a terminal.

#include "common/text.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::daemon {

struct OpenCodeSessionSummary {
  std::string session_id;
  std::string title;
  std::string updated_label;
  std::optional<int64_t> updated_at;  // never set by the list parser
};

// The table rows ("ses_..." ids) in input order; header, rule and other lines skipped.
std::vector<OpenCodeSessionSummary> parse_opencode_session_list(std::string_view text);

}  // namespace velto::daemon

template <>
struct velto::json::RecordDesc<velto::daemon::OpenCodeSessionSummary> {
  using R = velto::daemon::OpenCodeSessionSummary;
  static constexpr std::string_view name = "OpenCodeSessionSummary";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::title>("title").required(),
                                field<&R::updated_label>("updatedLabel").required(),
                                field<&R::updated_at>("updatedAt").optional().omit_if_none()};
    return f;
  }
};
