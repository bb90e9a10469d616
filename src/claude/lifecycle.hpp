#pragma once
// The turn chain around one Claude message: before the turn, a proactive
// /compact still running in the session is cancelled (its child ended) and
// awaited; a turn refused for an over-long prompt is compacted once and run
// again; after a successful turn whose context reached the threshold, the
// session is compacted so that the next turn starts small. A send and a
// compaction of one session never overlap.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/send_message_params.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velto::claude {

inline constexpr std::string_view kCompactPrompt = "/compact";
inline constexpr std::string_view kAutoCompactFailedPrefix = "Prompt is too long and automatic /compact failed: ";
inline constexpr std::string_view kRetryAfterCompactFailedPrefix =
    "Prompt is too long. Retried once after /compact but still failed: ";
// The context growth since the last proactive compaction that allows another.
inline constexpr int64_t kProactiveCompactGrowthTokens = 25000;

// The least time between two proactive compactions: 600 s
// (`VELTO_CLAUDE_PROACTIVE_COMPACT_INTERVAL_MS` overrides it, read once).
std::chrono::milliseconds proactive_compact_interval();

// Whether a proactive compaction is due: a threshold and a context size that
// reached it, 25000 tokens of growth since the last compaction left it, and
// the interval passed since the last one started.
bool proactive_compaction_due(std::optional<int64_t> threshold, std::optional<int64_t> context,
                              std::optional<int64_t> post_compaction,
                              std::optional<std::chrono::steady_clock::duration> since_last,
                              std::chrono::milliseconds interval);

// The turn with its compaction; the error text never begins with the
// prompt-too-long marker.
// Ends the proactive compaction that runs in the session after a turn, if
// any (a turn sent meanwhile does not wait for it).
awaitable<void> cancel_proactive_claude_compaction(engine::ClaudeSession& session);

awaitable<Result<std::string>> run_claude_turn_lifecycle(std::shared_ptr<engine::ClaudeSession> session,
                                                         engine::SendMessageParams request, std::string turn_id);

}  // namespace velto::claude
