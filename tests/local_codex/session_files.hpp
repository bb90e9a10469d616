/*
 * Each builder returns one JSON record, and lc_lines joins records into the JSONL text that
 * lc_write_file puts on disk. Json sorts object keys, so "payload" comes before "timestamp" and
 * "type"; tests that need another key order write their lines by hand.
 */
#pragma once
// Builders of Codex session files for the local Codex tests.

#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace velto::local_codex::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The temporary stream closes at the end of its statement, so the text can be read back on return.
// An existing file is replaced.
inline void lc_write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string lc_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// dump() escapes newlines inside strings, keeping one record per line, and throws on invalid
// UTF-8.
inline std::string lc_lines(std::initializer_list<Json> lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}

inline Json lc_meta(const std::string& id, const std::string& cwd, const std::string& ts = "2025-05-01T10:00:00Z") {
  return Json{{"timestamp", ts},
              {"type", "session_meta"},
              {"payload", {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"model_provider", "openai"}}}};
}

inline Json lc_user_event(const std::string& text, const std::string& ts = "2025-05-01T10:00:01Z") {
  return Json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", text}}}};
}

inline Json lc_user_item(const std::string& text, const std::string& ts = "2025-05-01T10:00:01Z") {
  return Json{{"timestamp", ts},
              {"type", "response_item"},
              {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}}};
}

// Counts are running totals: inputs of 100, then 150, mean 50 more, not 250.
inline Json lc_totals(int64_t in, int64_t cached, int64_t out, const std::string& ts = "2025-05-01T10:00:02Z") {
  return Json{{"timestamp", ts},
              {"type", "event_msg"},
              {"payload",
               {{"type", "token_count"},
                {"info", {{"total_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}}}}}}}};
}

}  // namespace velto::local_codex::testing
