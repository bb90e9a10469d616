/*
 * Connects the daemon's terminal calls with the claude_terminal engine in both directions.
 * Requests go through an adapter that unpacks each record into a call on ct::Registry and turns
 * the results of open and attach into reply JSON; output and exit events come back through a sink
 * that repacks them as daemon reports. The base class refuses the five terminal operations, and
 * the adapter overrides them all. The factory at the end joins the parts: limits, sink, engine
 * registry, then the adapter that callers hold.
 */
#include "daemon/commands/claude_terminals.hpp"

#include "claude_terminal/registry.hpp"
#include "daemon/request_records.hpp"
#include "platform/environment.hpp"

#include <charconv>

namespace velto::daemon {

namespace ct = claude_terminal;

// The base versions refuse with one fixed text, so a registry that overrides only
// detach_connection still answers a request with an error.
Result<Json> ClaudeTerminalRegistry::open_terminal(const ClaudePtyOpenRequest&, const std::string&,
                                                   const std::string&, const std::optional<std::string>&) {
  return err(std::string(ct::kStateUnavailable));
}
Result<Json> ClaudeTerminalRegistry::attach_terminal(const ClaudePtyAttachRequest&, const std::string&) {
  return err(std::string(ct::kStateUnavailable));
}
Status ClaudeTerminalRegistry::write_terminal(const ClaudePtyWriteRequest&, const std::string&) {
  return err(std::string(ct::kStateUnavailable));
}
Status ClaudeTerminalRegistry::resize_terminal(const ClaudePtyResizeRequest&, const std::string&) {
  return err(std::string(ct::kStateUnavailable));
}
Status ClaudeTerminalRegistry::close_terminal(const ClaudePtyCloseRequest&, const std::string&) {
  return err(std::string(ct::kStateUnavailable));
}
// With no terminals held there is nothing to end, so a workspace removal passes through without an
// error.
void ClaudeTerminalRegistry::drop_workspace_terminals(const std::string&) {}

namespace {

// Hands the registry's reports to the terminal-channel connections.
class DaemonTerminalSink final : public ct::EventSink {
 public:
  explicit DaemonTerminalSink(std::shared_ptr<ClaudePtyEventSink> sink) : sink_(std::move(sink)) {}
  void on_output(const std::string& connection_id, const ct::OutputEvent& e) override {
    // The records are filled by position, so the order here must follow the order in which their
    // fields are declared.
    sink_->notify_claude_pty_output(
        ClaudePtyOutputReport{connection_id, e.workspace_id, e.terminal_id, e.session_id, e.data_b64, e.seq});
  }
  bool backlogged(const std::string& connection_id) override { return sink_->claude_pty_backlogged(connection_id); }
  // An exit that comes without a connection id is passed on as well; who receives it is left to
  // the sink.
  void on_exit(const std::optional<std::string>& connection_id, const ct::ExitEvent& e) override {
    sink_->notify_claude_pty_exit(connection_id,
                                  ClaudePtyExitRecord{e.workspace_id, e.terminal_id, e.session_id, e.reason, e.exit_code});
  }

 private:
  std::shared_ptr<ClaudePtyEventSink> sink_;
};

// Shared by open and attach. A client needs sessionId and leaseToken from here, because the
// attach, write, resize and close requests carry both.
Json terminal_snapshot_json(const ct::AttachResult& r) {
  Json replay = Json::array();
  for (const auto& c : r.replay) replay.push_back(Json{{"dataB64", c.data_b64}, {"seq", c.seq}});
  Json out = Json::object();
  out["currentSeq"] = r.current_seq;
  // Absent values leave out their key instead of giving null: no exit means no "exit", and an exit
  // without a code gives only its "reason".
  if (r.exit) {
    Json exit = Json::object();
    if (r.exit->exit_code) exit["exitCode"] = *r.exit->exit_code;
    exit["reason"] = r.exit->reason;
    out["exit"] = std::move(exit);
  }
  out["leaseToken"] = r.lease_token;
  out["replay"] = std::move(replay);
  out["sessionId"] = r.session_id;
  return out;
}

class DaemonTerminalRegistry final : public ClaudeTerminalRegistry {
 public:
  explicit DaemonTerminalRegistry(std::shared_ptr<ct::Registry> r) : r_(std::move(r)) {}

  void detach_connection(const std::string& connection_id) override { r_->detach_connection(connection_id); }

  Result<Json> open_terminal(const ClaudePtyOpenRequest& q, const std::string& connection_id,
                             const std::string& workspace_path, const std::optional<std::string>& claude_bin) override {
    // The workspace path and the program come from the caller's arguments, not from the request
    // record.
    ct::OpenRequest request{q.workspace_id, q.terminal_id, q.cols, q.rows, q.model, workspace_path, claude_bin};
    auto r = r_->open(request, connection_id);
    if (!r) return std::move(r).take_error();
    return terminal_snapshot_json(*r);
  }
  Result<Json> attach_terminal(const ClaudePtyAttachRequest& q, const std::string& connection_id) override {
    auto r = r_->attach(q.session_id, q.lease_token, q.after_seq, connection_id);
    if (!r) return std::move(r).take_error();
    return terminal_snapshot_json(*r);
  }
  Status write_terminal(const ClaudePtyWriteRequest& q, const std::string& connection_id) override {
    return r_->write(q.session_id, q.lease_token, q.data_b64, connection_id);
  }
  Status resize_terminal(const ClaudePtyResizeRequest& q, const std::string& connection_id) override {
    return r_->resize(q.session_id, q.lease_token, q.cols, q.rows, connection_id);
  }
  Status close_terminal(const ClaudePtyCloseRequest& q, const std::string& connection_id) override {
    return r_->close(q.session_id, q.lease_token, connection_id);
  }
  void drop_workspace_terminals(const std::string& workspace_id) override {
    r_->drop_workspace_terminals(workspace_id);
  }

 private:
  std::shared_ptr<ct::Registry> r_;
};

}  // namespace

std::shared_ptr<ClaudeTerminalRegistry> create_claude_terminal_registry(std::shared_ptr<ClaudePtyEventSink> sink,
                                                                        asio::any_io_executor ex) {
  ct::RegistryLimits times;
  // Each limit is passed as its own fallback, so the defaults stay in RegistryLimits.
  times.reaper_period = platform::env_duration_ms("VELTO_CLAUDE_PTY_REAPER_PERIOD_MS", times.reaper_period);
  times.detached_limit = platform::env_duration_ms("VELTO_CLAUDE_PTY_DETACHED_LIMIT_MS", times.detached_limit);
  times.finished_retention = platform::env_duration_ms("VELTO_CLAUDE_PTY_FINISHED_RETENTION_MS", times.finished_retention);
  auto registry = ct::Registry::create(std::move(ex), std::make_shared<DaemonTerminalSink>(std::move(sink)), times);
  return std::make_shared<DaemonTerminalRegistry>(std::move(registry));
}

}  // namespace velto::daemon
