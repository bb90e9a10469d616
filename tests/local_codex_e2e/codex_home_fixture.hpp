#pragma once
// A generated Codex home for the local Codex session tests: live and archived
// sessions of one workspace, a session of another workspace, a managed provider
// home, malformed and oversized lines, a file that is not valid UTF-8 and a
// folder link that loops back.

#include "e2e/harness.hpp"

#include <filesystem>
#include <string>

namespace velto::e2e::local_codex_fixture {

namespace fs = std::filesystem;

inline std::string lcf_line(const Json& j) { return j.dump() + "\n"; }

inline Json lcf_meta(const std::string& id, const std::string& cwd, const std::string& ts) {
  return Json{{"timestamp", ts},
              {"type", "session_meta"},
              {"payload", {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"model_provider", "openai"}}}};
}

inline Json lcf_user(const std::string& text, const std::string& ts) {
  return Json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", text}}}};
}

inline Json lcf_agent(const std::string& text, const std::string& ts) {
  return Json{{"timestamp", ts},
              {"type", "response_item"},
              {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}}};
}

struct GeneratedCodexHome {
  fs::path codex_home;   // <root>/codex
  fs::path project;      // the workspace folder
  fs::path other;        // another workspace's folder
  // The managed provider home's session file, relative to HOME, and its text.
  std::string provider_file = ".velto/codex-provider-homes/work/sessions/2025/05/05/rollout-2025-05-05T10-00-00-p1.jsonl";
  std::string provider_text;
  std::string s1_history;  // the three-turn session that is rewound

  fs::path live(const std::string& name) const { return codex_home / "sessions/2025/05/01" / name; }
  fs::path archived(const std::string& name) const { return codex_home / "archived_sessions" / name; }
};

// Writes the home below `root`; the provider home's file is for HOME.
inline GeneratedCodexHome generate_codex_home(const fs::path& root) {
  GeneratedCodexHome g;
  g.codex_home = root / "codex";
  g.project = root / "project";
  g.other = root / "other";
  fs::create_directories(g.project);
  fs::create_directories(g.other);
  const std::string p = g.project.string();

  g.s1_history = lcf_line(lcf_meta("s1", p, "2025-05-01T10:00:00Z")) + lcf_line(lcf_user("first", "2025-05-01T10:00:01Z")) +
                 lcf_line(lcf_agent("one", "2025-05-01T10:00:02Z")) + lcf_line(lcf_user("second", "2025-05-01T10:01:00Z")) +
                 lcf_line(lcf_agent("two", "2025-05-01T10:01:02Z")) + lcf_line(lcf_user("third", "2025-05-01T10:02:00Z")) +
                 lcf_line(lcf_agent("three", "2025-05-01T10:02:02Z"));
  write_file(g.live("rollout-2025-05-01T10-00-00-s1.jsonl"), g.s1_history);
  write_file(g.archived("rollout-2025-05-01T10-00-00-s1.jsonl"), lcf_line(lcf_meta("s1", p, "2025-04-01T10:00:00Z")));
  // The archived copy is the older file.
  fs::last_write_time(g.archived("rollout-2025-05-01T10-00-00-s1.jsonl"),
                      fs::last_write_time(g.live("rollout-2025-05-01T10-00-00-s1.jsonl")) - std::chrono::hours(24));

  // Malformed and oversized lines around a valid session.
  std::string s2 = lcf_line(lcf_meta("s2", p + "/sub", "2025-05-02T10:00:00Z")) + "{\"truncated\": \n" + "not json at all\n" +
                   "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" + std::string(600000, 'x') +
                   "\"}}\n" + lcf_line(lcf_user("visible", "2025-05-02T10:00:01Z"));
  write_file(g.live("rollout-2025-05-02T10-00-00-s2.jsonl"), s2);

  // A session of another workspace, and a file with bytes that are not UTF-8.
  write_file(g.live("rollout-2025-05-03T10-00-00-s3.jsonl"),
             lcf_line(lcf_meta("s3", g.other.string(), "2025-05-03T10:00:00Z")) + lcf_line(lcf_user("elsewhere", "2025-05-03T10:00:01Z")));
  write_file(g.live("rollout-2025-05-04T10-00-00-s4.jsonl"),
             lcf_line(lcf_meta("s4", p, "2025-05-04T10:00:00Z")) + "{\"type\":\"event_msg\",\"payload\":{\"message\":\"\xff\xfe\"}}\n");

  // A managed provider home.
  g.provider_text =
      lcf_line(lcf_meta("p1", p, "2025-05-05T10:00:00Z")) + lcf_line(lcf_user("from the provider", "2025-05-05T10:00:01Z"));

  // A folder link that loops back to the sessions folder.
  fs::create_directory_symlink(g.codex_home / "sessions", g.codex_home / "sessions/2025/loop");
  return g;
}

inline std::string workspaces_json(const GeneratedCodexHome& g) {
  Json list = Json::array();
  list.push_back({{"id", "w1"}, {"name", "project"}, {"path", g.project.string()}, {"settings", {{"engineType", "codex"}}}});
  list.push_back({{"id", "w2"}, {"name", "other"}, {"path", g.other.string()}, {"settings", {{"engineType", "codex"}}}});
  return list.dump();
}

}  // namespace velto::e2e::local_codex_fixture
