// docs/methods.md names every notification the daemon can send: the
// notification lines themselves and the methods of the messages that an
// "app-server-event" carries. The names come from the code twice over: from
// the builders of every engine event kind, raw event and daemon event, and
// from a scan of the sources for the forms that write a notification's method.
// A Codex app-server's own notifications pass through unchanged and are named
// in the reference as far as today's app-server sends them.

#include "daemon/events.hpp"
#include "engine/event_notification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace velto::daemon {
namespace {

namespace fs = std::filesystem;
using engine::EngineEvent;

const fs::path kSource = fs::path(VELTO_SOURCE_DIR);

// The names in the first column of the tables of the "## Notifications" section.
std::set<std::string> documented_notifications() {
  std::ifstream in(kSource / "docs" / "methods.md");
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  std::set<std::string> names;
  std::string line;
  bool in_section = false;
  const std::regex row(R"(^\| `([^`]+)`)");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Notifications";
    std::smatch m;
    if (in_section && std::regex_search(line, m, row)) names.insert(m[1]);
  }
  return names;
}

std::string method_of(const Json& message) { return message.value("method", std::string()); }

template <size_t... I>
void add_default_kinds(std::set<std::string>& out, std::index_sequence<I...>) {
  (out.insert(method_of(
       engine::engine_event_to_notification(EngineEvent(std::variant_alternative_t<I, EngineEvent>{}), "t", "i", "u")
           .message)),
   ...);
}

// What the builders make of every kind of engine event, with the tool names
// and raw events that pick another method.
std::set<std::string> built_methods() {
  std::set<std::string> out;
  add_default_kinds(out, std::make_index_sequence<engine::kEngineEventKinds>{});
  auto built = [&](EngineEvent e) { out.insert(method_of(engine::engine_event_to_notification(e, "t", "i", "u").message)); };
  for (const char* tool : {"", "bash", "apply_patch"}) {
    built(engine::ToolOutputDelta{"w", "t1", "x", std::string(tool)});
    built(engine::ApprovalRequest{"w", tool, std::nullopt, Json(1), std::nullopt});
  }
  for (auto type : {EngineType::Claude, EngineType::Codex, EngineType::Gemini, EngineType::OpenCode})
    built(engine::RawEngineEvent{"w", Json::object(), type});
  const Json claude_raw[] = {
      {{"source", "claude_permission_denied"}, {"blockedMethod", "item/tool/requestUserInput"}},
      {{"subtype", "compacting"}},
      {{"subtype", "compact_boundary"}},
      {{"subtype", "compaction_failed"}},
  };
  for (const auto& params : claude_raw) built(engine::RawEngineEvent{"w", params, EngineType::Claude});
  // The notification lines themselves.
  for (const DaemonEvent& e : {DaemonEvent(AppServerEvent{"w", Json{{"method", "x"}}}),
                               DaemonEvent(CliInstallerEvent{Json::object()})}) {
    auto line = daemon_event_to_notification(e);
    if (line) out.insert(method_of(Json::parse(*line)));
  }
  out.erase("");
  return out;
}

// Method names written where the sources build a notification: {"method", "x"},
// a builder's or sender's argument, or a notification line written as text.
std::set<std::string> scanned_methods() {
  const std::regex forms[] = {
      std::regex(R"re(\{"method", *"([^"]+)"\})re"),
      std::regex(R"re(evn_notification\("([^"]+)")re"),
      std::regex(R"re(emit_app_server_event\([^;]*?, *"([^"]+)")re"),
      std::regex(R"re(\{"method":"([^"]+)")re"),
      std::regex(R"re(notification_head\("([^"]+)"\))re"),
  };
  // A notification method has at least two parts ("turn/started",
  // "claude-pty-exit"); single words in these forms are other values.
  const std::regex method_shape(R"(^[A-Za-z]+([/-][A-Za-z]+)+$)");
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    std::string s;
    while (std::getline(in, s)) {
      if (s.find("method") == std::string::npos && s.find("notification") == std::string::npos &&
          s.find("emit_app_server_event") == std::string::npos)
        continue;
      for (const auto& form : forms)
        for (auto it = std::sregex_iterator(s.begin(), s.end(), form); it != std::sregex_iterator(); ++it) {
          std::string name = (*it)[1];
          if (std::regex_match(name, method_shape)) out.insert(name + "  (" + entry.path().filename().string() + ")");
        }
    }
  }
  return out;
}

TEST(NotificationReference, EveryNotificationTheDaemonCanSendIsDocumented) {
  const auto documented = documented_notifications();
  ASSERT_GT(documented.size(), 20u) << "no notification tables found under \"## Notifications\"";
  const auto built = built_methods();
  EXPECT_GT(built.size(), 15u);
  for (const auto& name : built)
    EXPECT_TRUE(documented.count(name)) << "docs/methods.md has no row \"| `" << name << "` |\" under ## Notifications";
  const auto scanned = scanned_methods();
  EXPECT_GT(scanned.size(), 15u);
  for (const auto& found : scanned) {
    std::string name = found.substr(0, found.find("  ("));
    EXPECT_TRUE(documented.count(name)) << "docs/methods.md has no row \"| `" << name << "` |\" under ## Notifications; "
                                        << "the daemon sends it from " << found.substr(name.size() + 2);
  }
}

}  // namespace
}  // namespace velto::daemon
