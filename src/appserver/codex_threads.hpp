#pragma once
// Thread operations and the turn start of a user message on a connected
// app-server session. Each returns the app-server's whole reply object (an
// "error" reply included) or an error text; the daemon finds the session.

#include "appserver/collaboration.hpp"
#include "appserver/session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::appserver {

inline constexpr std::chrono::milliseconds kThreadRequestTimeout{300000};
inline constexpr std::string_view kThreadCreatePendingId = "__thread-create-pending__";

awaitable<Result<Json>> start_thread_on(std::shared_ptr<AppServerSession> session);
// On a runtime that followed another (the former ended, or was restarted or
// replaced), a thread this one has not opened may have been open in the
// former only: it is resumed here first, so the request that follows finds it.
// Fails only when the resume got no answer (the runtime ended meanwhile, say):
// the request that would follow is not sent then.
awaitable<Status> open_thread_taken_over(std::shared_ptr<AppServerSession> session, const std::string& thread_id,
                                       std::chrono::milliseconds limit);
awaitable<Result<Json>> resume_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id);
awaitable<Result<Json>> fork_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id,
                                       std::optional<std::string> message_id);
awaitable<Result<Json>> archive_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id,
                                          std::chrono::milliseconds limit = kThreadRequestTimeout);
awaitable<Result<Json>> list_threads_on(std::shared_ptr<AppServerSession> session, std::optional<std::string> cursor,
                                        std::optional<uint32_t> limit,
                                        std::chrono::milliseconds time_limit = kThreadRequestTimeout);

std::optional<std::string> thread_id_from_response(const Json& reply);
std::optional<std::string> parent_thread_id(const Json& reply);
std::optional<std::string> error_message_of_response(const Json& reply);
// The turn of a thread reply (its `result.thread.turns`, else `thread.turns`)
// that holds the user message with this id, and the turn before it.
struct MessageTurn {
  std::string turn_id;
  std::optional<std::string> previous_turn_id;  // none for the first turn
};
std::optional<MessageTurn> find_turn_of_message(const Json& reply, std::string_view message_id);
// "fork target message <id> not found in codex thread <thread>".
std::string fork_message_not_found(std::string_view message_id, std::string_view thread_id);
// "\nroot_keys=[...]; result_keys=[...]; has_error=<bool>".
std::string describe_thread_start_reply(const Json& reply);

// ---- the turn start

struct UserMessageRequest {
  std::string thread_id;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> access_mode;
  std::vector<std::string> images;
  std::optional<std::string> preferred_language;
  std::optional<std::string> custom_spec_root;
  std::optional<Json> collaboration_mode;
  // The model of the workspace's `config.toml`: the last choice for the
  // collaboration mode's model after the turn's and the thread's.
  std::optional<std::string> configured_model;
  bool mode_enforcement = true;
};

// The model a turn's collaboration mode names: the turn's own, else the
// thread's, else the configured one (each when not blank); none when no model
// is known, and the turn then goes without a collaboration mode (the
// app-server refuses a mode without a model).
std::optional<std::string> collaboration_model(const std::optional<std::string>& turn_model,
                                               const std::optional<std::string>& thread_model,
                                               const std::optional<std::string>& configured_model);

struct TurnExecutionPolicy {
  Json sandbox_policy;
  std::string approval_policy;
  std::optional<std::string> override_reason;
};

awaitable<Result<Json>> send_user_message_on(std::shared_ptr<AppServerSession> session, UserMessageRequest request);

std::chrono::milliseconds initial_turn_start_timeout();
TurnExecutionPolicy build_turn_sandbox_policy(const std::string& access_mode, const std::string& workspace_path,
                                              const std::optional<std::string>& custom_spec_root,
                                              const std::string& effective_mode, bool mode_enforcement);
Json build_turn_reasoning(const std::optional<std::string>& effort);
void fallback_policy_instructions(Json& input, const std::string& effective_mode);
std::optional<std::string> preferred_language_code(const std::optional<std::string>& text);
std::optional<std::string> absolute_path_or_none(const std::optional<std::string>& text);
bool is_thread_not_found_error(std::string_view text);
bool is_collaboration_capability_error(const Json& reply);
Json build_user_input_items(const std::string& text, const std::vector<std::string>& images);
// The image texts worth naming to the app-server: remote ones as they are,
// local paths only when they are image files (the rest are skipped with a
// warning on stderr).
std::vector<std::string> readable_local_images(const std::vector<std::string>& images, const std::string& workspace);

}  // namespace velto::appserver
