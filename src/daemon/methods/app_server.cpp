// The Codex app-server session glue: the event sink, the session lookup and
// the answer to a server request.

#include "appserver/messages.hpp"
#include "claude/approval_decision.hpp"
#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "runtime/pool.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"

namespace velto::daemon {

// Each callback holds its own copy of the sender, so the sink does not depend on the caller's
// reference. Parsed messages are wrapped in an event, while text is handed on as text, without
// being parsed here.
appserver::AppServerEventSink app_server_event_sink(const EventSender& sender) {
  return appserver::AppServerEventSink(
      [sender](const std::string& workspace_id, Json message) {
        return sender.send(AppServerEvent{workspace_id, std::move(message)});
      },
      [sender](const std::string& workspace_id, std::string_view message) {
        return sender.send_app_server_text(workspace_id, message);
      });
}

// The map is locked just for the lookup. The caller gets shared ownership, so the session stays
// alive even if its map entry goes while the caller is still using it.
awaitable<Result<std::shared_ptr<AppServerSession>>> get_workspace_session(DaemonState& state,
                                                                           const std::string& runtime_key) {
  auto sessions = co_await state.sessions.lock();
  auto it = sessions->find(runtime_key);
  if (it == sessions->end()) co_return err("workspace not connected");
  co_return it->second;
}

namespace {

// The decision on a Claude turn's approval request, when a turn of the
// workspace's Claude session waits on that request id.
awaitable<std::optional<Result<Json>>> answer_claude_approval_request(DaemonState& state,
                                                                      const std::string& workspace_id,
                                                                      const Json& request_id, const Json& result) {
  // An empty optional means "not a Claude request" and sends the caller on to the Codex session. A
  // filled one, error or not, is the final reply.
  if (!state.engine_manager) co_return std::nullopt;
  auto session = co_await state.engine_manager->get_claude_session(workspace_id);
  if (!session) co_return std::nullopt;
  // A request of a running turn is answered once: the first answer is taken.
  if (claude::claude_approval_answered(*session, request_id))
    co_return Result<Json>(err(std::string(claude::kApprovalAlreadyAnswered)));
  auto turn = claude::claude_approval_turn(*session, request_id);
  // A request whose turn stopped or gave up waiting: the answer reaches nobody.
  if (!turn && claude::claude_request_settled(*session, request_id))
    co_return Result<Json>(err(std::string(claude::kApprovalNoLongerPending)));
  if (!turn) co_return std::nullopt;
  // Read only once a waiting turn is found, so a result meant for Codex is never judged as a
  // Claude decision. An unknown decision returns an error before anything is delivered to the
  // turn.
  auto decision = claude::read_claude_approval_decision(result);
  if (!decision) co_return Result<Json>(err(std::string(claude::kUnknownApprovalDecision)));
  claude::deliver_claude_approval(*session, *turn, request_id, *decision);
  co_return Result<Json>(Json{{"ok", true}});
}

}  // namespace

// Offers the answer to the workspace's Claude session first, then to its Codex session. The
// "workspace not connected" error therefore appears only when no Claude request matched.
awaitable<Result<Json>> respond_to_server_request(DaemonState& state, const std::string& workspace_id,
                                                  const Json& request_id, Json result) {
  // The result is lent here, not moved, because the Codex path below still needs it when Claude
  // does not take the answer.
  if (auto answered = co_await answer_claude_approval_request(state, workspace_id, request_id, result))
    co_return std::move(*answered);
  auto session = co_await get_workspace_session(state, appserver::codex_runtime_key(workspace_id, std::nullopt));
  if (!session) co_return std::move(session).take_error();
  auto written = co_await (*session)->answer_server_request(request_id, std::move(result));
  if (!written) co_return std::move(written).take_error();
  // The runtime pool hears of the answer only after it was written without error. With no text
  // form of the id, or no pool, this step is skipped and the reply is still ok.
  if (auto key = server_request_id_text(request_id); key && state.runtime_pool)
    runtime::note_codex_request_answered(*state.runtime_pool, workspace_id, *key);
  co_return Json{{"ok", true}};
}

namespace {

awaitable<MethodResult> respond_to_server_request_method(DaemonState& state, const Json& params) {
  auto workspace_id = required_string_param(params, "workspaceId");
  if (!workspace_id) co_return std::move(workspace_id).take_error();
  auto request_id = optional_value_param(params, "requestId");
  // A requestId of another type counts as absent: 7 and "7" pass, while true, null or an object
  // gives "missing requestId".
  if (!request_id || !(request_id->is_number() || request_id->is_string())) co_return err("missing requestId");
  auto result = optional_value_param(params, "result");
  if (!result) co_return err(missing_param_text("result"));
  co_return co_await respond_to_server_request(state, *workspace_id, *request_id, std::move(*result));
}

}  // namespace

void register_app_server_methods(MethodTable& table) {
  table.add("respond_to_server_request", respond_to_server_request_method);
}

}  // namespace velto::daemon
