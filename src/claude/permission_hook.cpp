/*
 * Two sides work through one JSON file of approved calls. The daemon side sets a folder, writes
 * the calls there through a temporary file and builds the settings text whose command names that
 * file. The helper side reads one event, works out the call's subject and looks for an entry with
 * the same tool and subject. It answers with an allow decision or with silence, and input that
 * does not parse or a file that does not open also ends in silence. The folder is process-wide
 * state behind a mutex.
 */
#include "claude/permission_hook.hpp"

#include "appserver/unified_exec_args.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <istream>
#include <iterator>
#include <mutex>
#include <ostream>

namespace velto::claude {

namespace fs = std::filesystem;

namespace {

// Tool names that may stand in a hook's matcher as they are (`claude` reads
// the matcher as a pattern).
bool ph_plain_tool_name(std::string_view tool) {
  // A name with a character such as "." or "|" would change the meaning of the matcher. Calls of
  // such tools are left out of both the calls file and the matcher.
  return !tool.empty() && std::all_of(tool.begin(), tool.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// What the helper knows a call by: the command of a shell call, the path a
// file tool names.
std::optional<std::string> ph_subject(const nlohmann::json& event, const std::string& tool) {
  auto input = event.find("tool_input");
  if (input == event.end() || !input->is_object()) return std::nullopt;
  if (tool == "Bash") {
    auto command = input->find("command");
    if (command == input->end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
  }
  for (const char* key : {"file_path", "notebook_path"}) {
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) continue;
    const std::string& given = it->get_ref<const std::string&>();
    // A missing or non-string key lets the loop try the next one, but an empty path or one with a
    // NUL byte ends the search.
    if (given.empty() || given.find('\0') != std::string::npos) return std::nullopt;
    fs::path cwd;
    // Without a "cwd" in the event this stays empty, so a relative path stays relative and is
    // turned down below.
    if (auto c = event.find("cwd"); c != event.end() && c->is_string()) cwd = c->get<std::string>();
    const fs::path p = claude_tool_path(given, platform::home_dir(), cwd);
    // Only an absolute path names one file whatever folder the call runs in.
    if (!p.is_absolute()) return std::nullopt;
    return p.string();
  }
  return std::nullopt;
}

std::mutex ph_folder_mutex;
fs::path ph_folder;

}  // namespace

std::string approved_call_digest(const engine::HookedCall& call) {
  std::string text;
  for (const std::string* part : {&call.tool, &call.subject, &call.update_key, &call.update_value}) {
    // The NUL after each part keeps the boundaries in the hash: "ab" then "c" differs from "a"
    // then "bc".
    text += *part;
    text += '\0';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes "3f", so a SHA-256 digest gives 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

fs::path claude_tool_path(const std::string& given, const std::optional<fs::path>& home, const fs::path& cwd) {
  // "~/x" loses two characters and "~" one. Without a home both are taken as plain names under
  // `cwd`. The folding is done on the text alone: "../b" from "/w/a" is "/w/b", and symbolic links
  // are not followed.
  if ((given == "~" || given.starts_with("~/")) && home) return (*home / given.substr(given.size() > 1 ? 2 : 1)).lexically_normal();
  fs::path p = fs::path(given).is_absolute() ? fs::path(given) : cwd / given;
  return p.lexically_normal();
}

void set_permission_hook_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // What an earlier run left names no child of this one.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) fs::remove(it->path(), ec);
  // The folder is published only after it was emptied, so the sweep does not meet files written
  // for this run. Errors above are not reported here; a folder that cannot be used makes the later
  // write return none.
  std::lock_guard<std::mutex> g(ph_folder_mutex);
  ph_folder = folder;
}

std::optional<fs::path> write_permission_hook_calls(const std::string& name, const std::vector<engine::HookedCall>& calls) {
  fs::path folder;
  {
    std::lock_guard<std::mutex> g(ph_folder_mutex);
    // Copied under the lock, so no file work happens while it is held.
    folder = ph_folder;
  }
  if (folder.empty()) return std::nullopt;
  return write_permission_hook_calls_in(folder, name, calls);
}

std::optional<fs::path> write_permission_hook_calls_in(const fs::path& folder, const std::string& name,
                                                       const std::vector<engine::HookedCall>& calls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : calls) {
    if (!ph_plain_tool_name(c.tool)) continue;
    nlohmann::json entry = {{"tool", c.tool}, {"subject", c.subject}};
    if (!c.update_key.empty()) entry["update"] = {{c.update_key, c.update_value}};
    list.push_back(std::move(entry));
  }
  // A slash in the name could lead out of the folder, so it is refused.
  if (list.empty() || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // The `replace` handler puts a replacement character where text is not valid UTF-8; the default
  // handler would throw.
  const std::string text = nlohmann::json{{"calls", std::move(list)}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
  static std::atomic<unsigned> counter{0};
  const fs::path target = folder / name;
  // Process id and counter keep concurrent writers apart: `name` "a" in process 412 first gives
  // ".a.412.0". It lies in the target's folder because `rename` works only within one file system.
  const fs::path temp = folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  // With `O_EXCL` the open fails if anything already has this name, so the write never goes into
  // an existing file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  size_t done = 0;
  bool ok = true;
  // `write` may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is tried again; another error or a zero result ends it as failed.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      ok = false;
  }
  // `close` stands first in the expression so that the descriptor is closed even when writing
  // failed.
  ok = ::close(fd) == 0 && ok;
  // Replaced at once: a child that reads it finds the old calls or the new.
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return target;
}

std::optional<std::string> permission_hook_settings(const std::string& helper, const fs::path& calls_file,
                                                    const std::vector<engine::HookedCall>& calls) {
  if (helper.empty() || calls_file.empty()) return std::nullopt;
  std::vector<std::string> tools;
  for (const auto& c : calls)
    if (ph_plain_tool_name(c.tool) && std::find(tools.begin(), tools.end(), c.tool) == tools.end())
      tools.push_back(c.tool);
  if (tools.empty()) return std::nullopt;
  // `claude` runs a hook's command through the shell: each word quoted.
  const std::string line = appserver::shell_quote_word(helper) + " " + std::string(kPermissionHookFlag) + " " +
                           appserver::shell_quote_word(calls_file.string());
  // The hook runs before the calls of the approved tools alone.
  std::string matcher;
  // Tools are joined as alternatives, each once: "Bash|Edit".
  for (const auto& t : tools) matcher += (matcher.empty() ? "" : "|") + t;
  nlohmann::json hook = {{"type", "command"}, {"command", line}};
  nlohmann::json settings = {
      {"hooks", {{"PreToolUse", nlohmann::json::array({{{"matcher", matcher}, {"hooks", nlohmann::json::array({hook})}}})}}}};
  return settings.dump();
}

int answer_permission_hook(std::istream& in, std::ostream& out, const fs::path& calls_file) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return 0;
  auto name = event.find("tool_name");
  if (name == event.end() || !name->is_string()) return 0;
  const std::string tool = name->get<std::string>();
  auto subject = ph_subject(event, tool);
  if (!subject) return 0;
  std::ifstream file(calls_file, std::ios::binary);
  if (!file) return 0;
  const nlohmann::json approved = nlohmann::json::parse(file, nullptr, false);
  // `contains` must come first: reading a missing key of a const object with `[]` is not allowed.
  if (!approved.is_object() || !approved.contains("calls") || !approved["calls"].is_array()) return 0;
  for (const auto& call : approved["calls"]) {
    if (!call.is_object() || call.value("tool", "") != tool || call.value("subject", "") != *subject) continue;
    nlohmann::json specific = {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}};
    if (auto update = call.find("update"); update != call.end() && update->is_object()) {
      // The update is laid over a copy of the event's input, so keys it does not name stay:
      // {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}.
      nlohmann::json input = event["tool_input"];
      for (const auto& [key, value] : update->items()) input[key] = value;
      specific["updatedInput"] = std::move(input);
    }
    out << nlohmann::json{{"hookSpecificOutput", std::move(specific)}}.dump() << '\n' << std::flush;
    return 0;
  }
  return 0;
}

}  // namespace velto::claude
