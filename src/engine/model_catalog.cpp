/*
 * Builds the model list of each engine from fixed entries, environment variables, small JSON
 * settings files or the text a child process prints. For Gemini and Claude, reading the settings
 * is kept apart from building the list, so the building step works on plain values; for OpenCode,
 * running the command is likewise apart from parsing its text. A setting that is missing, blank or
 * of the wrong JSON type counts as not configured and raises no error. Only the OpenCode listing
 * can return an error. A list that has entries carries exactly one default.
 */
#include "engine/model_catalog.hpp"

#include "common/text.hpp"
#include "engine/output_limits.hpp"
#include "listing/listing_records.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "storage/background_command.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"

#include <algorithm>
#include <set>

namespace velto::engine {

namespace fs = std::filesystem;

namespace {

// A small JSON file, parsed; none when missing, unreadable or invalid.
std::optional<Json> catalog_read_json_file(const fs::path& path) {
  auto text = storage::read_stored_file(path);
  // Two layers are tested: the read may fail, or it may succeed and still have no content to give.
  // Both count as no configuration.
  if (!text || !*text) return std::nullopt;
  // With exceptions turned off, the parser reports bad text through a discarded value, so that
  // test has to come before the value is used.
  Json v = Json::parse(**text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A variable's trimmed value when it is set, valid UTF-8 and not blank.
std::optional<std::string> catalog_env_text(std::string_view name) {
  auto v = platform::env_get(name);
  // The value ends up in a model entry, and JSON strings have to be UTF-8, so other bytes are
  // treated as if the variable were unset.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  auto t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

EngineModelInfo catalog_entry(std::string id, std::string name, bool is_default, std::string provider) {
  auto m = EngineModelInfo::make(std::move(id), std::move(name));
  m.is_default = is_default;
  m.provider = std::move(provider);
  return m;
}

// One model setting of Claude: the fixed id of its list entry, the variable that names the model,
// and the entry's description. The views point at string literals, which live as long as the
// program.
struct ClaudeSlot {
  std::string_view id;
  std::string_view variable;
  std::string_view description;
};
// Position ties this table to ClaudeModelOverrides: value i belongs to slot i, so adding or
// removing a slot also means changing the array size in the header. The order matters too: slot 0
// is the preferred default, and an earlier slot wins when two name the same model.
constexpr std::array<ClaudeSlot, 5> kClaudeSlots{{
    {"settings-main", "ANTHROPIC_MODEL", "Use the default model configured by ANTHROPIC_MODEL"},
    {"settings-sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL",
     "Custom Sonnet model configured by ANTHROPIC_DEFAULT_SONNET_MODEL"},
    {"settings-opus", "ANTHROPIC_DEFAULT_OPUS_MODEL", "Custom Opus model configured by ANTHROPIC_DEFAULT_OPUS_MODEL"},
    {"settings-haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
     "Custom Haiku model configured by ANTHROPIC_DEFAULT_HAIKU_MODEL"},
    {"settings-reasoning", "ANTHROPIC_REASONING_MODEL", "Reasoning model configured by ANTHROPIC_REASONING_MODEL"},
}};

// Removes terminal control sequences: ESC "[" up to the first byte 64..126.
std::string catalog_strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An ESC that is not followed by "[" is kept as ordinary text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The search starts behind the "[", because "[" is 91 and would itself pass as a final byte.
      // In ESC "[32m" it steps over "3" (51) and "2" (50) and stops at "m" (109).
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 64 && text[j] <= 126)) ++j;
      i = j;  // the final byte (or the end) is dropped too
      continue;
    }
    out += text[i];
  }
  return out;
}

// Compares with six ASCII characters directly, so the locale plays no part and bytes above 127,
// which can be negative as char, need no cast.
bool catalog_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<EngineModelInfo> codex_model_catalog() {
  return {catalog_entry("gpt-5.3-codex", "GPT-5.3 Codex", true, "openai"),
          catalog_entry("gpt-5.2-codex", "GPT-5.2 Codex", false, "openai"),
          catalog_entry("gpt-5.4", "GPT-5.4", false, "openai"),
          catalog_entry("gpt-5.1-codex-max", "GPT-5.1 Codex Max", false, "openai"),
          catalog_entry("gpt-5.1-codex-mini", "GPT-5.1 Codex Mini", false, "openai")};
}

// The file wins over the variable, but only with a non-blank string. Each absent or wrongly typed
// level falls through to the environment, so a GEMINI_MODEL of "  " or 5 in config.json does not
// hide the variable.
std::optional<std::string> configured_gemini_model(const std::optional<fs::path>& app_data_dir) {
  if (app_data_dir) {
    if (auto cfg = catalog_read_json_file(*app_data_dir / "config.json"); cfg && cfg->is_object()) {
      auto g = cfg->find("gemini");
      if (g != cfg->end() && g->is_object()) {
        auto env = g->find("env");
        if (env != g->end() && env->is_object()) {
          auto m = env->find("GEMINI_MODEL");
          if (m != env->end() && m->is_string()) {
            auto t = trim_white_space(m->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
          }
        }
      }
    }
  }
  return catalog_env_text("GEMINI_MODEL");
}

// The result has two or three entries with the default in front. Configured "gemini-2.5-flash"
// gives Flash, then Pro; configured "my-model" gives my-model, Pro, Flash. The name is compared
// exactly, so a different letter case makes a third entry.
std::vector<EngineModelInfo> gemini_model_catalog(const std::optional<std::string>& configured_model) {
  std::vector<EngineModelInfo> list{catalog_entry("gemini-2.5-pro", "Gemini 2.5 Pro", true, "google"),
                                    catalog_entry("gemini-2.5-flash", "Gemini 2.5 Flash", false, "google")};
  if (!configured_model) return list;
  const std::string& model = *configured_model;
  // Pro starts out as the default and stays in the list when another model is put in front, so its
  // mark must go first.
  for (auto& m : list) m.is_default = false;
  auto it = std::find_if(list.begin(), list.end(), [&](const EngineModelInfo& m) { return m.id == model; });
  EngineModelInfo front;
  if (it != list.end()) {
    // Moved out before the erase, which destroys the element and invalidates the iterator. Reusing
    // the built-in entry keeps its display name.
    front = std::move(*it);
    list.erase(it);
  } else {
    front = catalog_entry(model, model, false, "google");
    front.description = "Configured in Gemini vendor settings";
  }
  front.is_default = true;
  list.insert(list.begin(), std::move(front));
  return list;
}

std::vector<EngineModelInfo> gemini_model_catalog() {
  std::optional<fs::path> app_dir;
  // If the data directory cannot be resolved, the lookup goes on with the environment variable
  // alone.
  if (auto d = storage::resolve_app_data_dir()) app_dir = *d;
  return gemini_model_catalog(configured_gemini_model(app_dir));
}

// The environment fills the slots first and the file then overwrites them one by one, so each
// early return still hands back what the environment gave.
ClaudeModelOverrides read_claude_model_overrides(const std::optional<fs::path>& home) {
  ClaudeModelOverrides values;
  for (size_t i = 0; i < kClaudeSlots.size(); ++i) values[i] = catalog_env_text(kClaudeSlots[i].variable);
  if (!home) return values;
  auto settings = catalog_read_json_file(*home / ".claude" / "settings.json");
  if (!settings || !settings->is_object()) return values;
  auto env = settings->find("env");
  if (env == settings->end() || !env->is_object()) return values;
  for (size_t i = 0; i < kClaudeSlots.size(); ++i) {
    auto v = env->find(std::string(kClaudeSlots[i].variable));
    // A value that is missing, blank or not a string leaves the slot alone: the file can replace a
    // model from the environment but cannot clear it.
    if (v == env->end() || !v->is_string()) continue;
    auto t = trim_white_space(v->get_ref<const std::string&>());
    if (!t.empty()) values[i] = std::string(t);
  }
  return values;
}

// Filled slots become entries in slot order. With main "a", Sonnet "b" and Opus "a", the result is
// settings-main (default) and settings-sonnet; the Opus entry is dropped because its model is
// already listed. No filled slot gives an empty list.
std::vector<EngineModelInfo> claude_model_catalog(const ClaudeModelOverrides& values) {
  std::vector<EngineModelInfo> list;
  for (size_t i = 0; i < kClaudeSlots.size(); ++i) {
    if (!values[i]) continue;
    auto m = catalog_entry(std::string(kClaudeSlots[i].id), *values[i], i == 0, "anthropic");
    // The id names the slot whatever is configured, so the model field has to carry the configured
    // name.
    m.model = *values[i];
    m.description = std::string(kClaudeSlots[i].description);
    m.set_source("settings-override");
    list.push_back(std::move(m));
  }
  // Without the main slot nothing is marked yet, so the first filled slot becomes the default.
  // Either way the default is the front entry, which the pass below cannot drop, as it keeps the
  // first of equal keys.
  if (!list.empty() && std::none_of(list.begin(), list.end(), [](const auto& m) { return m.is_default; }))
    list.front().is_default = true;
  std::set<std::string> seen;
  std::vector<EngineModelInfo> unique;
  for (auto& m : list) {
    // Ids differ from slot to slot, so duplicates are found by model. The id steps in for a blank
    // model, which keeps such entries from being merged into one.
    std::string key = trim_white_space(m.model).empty() ? m.id : m.model;
    if (seen.insert(key).second) unique.push_back(std::move(m));
  }
  return unique;
}

platform::Command cli_probe_command(const std::string& bin) {
  // Script launchers run through their own interpreter line here; there is
  // no command interpreter wrapper to add.
  platform::Command cmd = storage::background_command(bin);
  // Listed in the engine process ledger while it runs; its output is capped.
  cmd.record_kind = "engine-probe";
  cmd.max_output_bytes = kProbeOutputCap;
  return cmd;
}

// Works on the pieces between dashes and puts the dashes back unchanged. "opencode" with
// "big--pickle-2" gives "OpenCode/Big--Pickle-2": the empty piece adds nothing and "2" stays as it
// is. A provider other than the two named here is used as written.
std::string format_opencode_model_name(std::string_view provider, std::string_view model) {
  std::string label = provider == "opencode" ? "OpenCode" : provider == "openai" ? "OpenAI" : std::string(provider);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dash = model.find('-', start);
    std::string piece(model.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits && !piece.empty()) {
      // Upper-cases the first character (ASCII; other characters stay).
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    }
    out += piece;
    // Tested after the piece is appended, so the last piece is not lost and a trailing dash
    // survives: "a-" gives "A-".
    if (dash == std::string_view::npos) break;
    out += '-';
    start = dash + 1;
  }
  return label + "/" + out;
}

std::vector<EngineModelInfo> parse_opencode_models_output(std::string_view output) {
  std::string text = catalog_strip_escapes(output);
  std::vector<EngineModelInfo> list;
  size_t pos = 0;
  // The bound is inclusive and size + 1 marks the end, so a last line without a newline is still
  // read. For "a/b" pos goes from 0 to 4 and the loop stops; for "a/b\n" it goes to 4, reads one
  // empty line and ends at 5.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    // The first whitespace-separated token that holds "/".
    std::optional<std::string_view> token;
    size_t i = 0;
    // Tokens without "/" are passed over: in "* openai/gpt-5.4 (default)" the "*" is skipped and
    // the second token taken. A line with no such token adds no entry.
    while (i < line.size() && !token) {
      while (i < line.size() && catalog_is_space(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !catalog_is_space(line[j])) ++j;
      auto t = line.substr(i, j - i);
      if (t.find('/') != std::string_view::npos) token = t;
      i = j;
    }
    if (!token) continue;
    // Only the first slash separates the provider. "a/b/c-d" gives provider "a" and the name
    // "a/B/c-D", while the id keeps the whole token.
    size_t slash = token->find('/');
    std::string provider(token->substr(0, slash));
    auto model_part = token->substr(slash + 1);
    auto m = EngineModelInfo::make(std::string(*token), format_opencode_model_name(provider, model_part));
    m.provider = provider;
    list.push_back(std::move(m));
  }
  if (list.empty()) return list;
  // The default is the exact id if listed, else the first "openai/" model, else the first entry.
  // The empty list has returned above, so begin() can be dereferenced.
  auto pick = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "openai/gpt-5.3-codex"; });
  if (pick == list.end())
    pick = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id.rfind("openai/", 0) == 0; });
  if (pick == list.end()) pick = list.begin();
  pick->is_default = true;
  return list;
}

awaitable<Result<std::vector<EngineModelInfo>>> list_opencode_models(std::string bin,
                                                                     std::optional<std::string> search_path) {
  auto cmd = cli_probe_command(bin);
  cmd.arg("models");
  if (search_path) cmd.set_env("PATH", *search_path);
  auto out = co_await platform::run_capture(cmd, kOpenCodeModelsLimit);
  if (!out) co_return err("Failed to execute opencode models: " + out.error());
  // Tested before the exit status, so a run that hit the limit is reported as a timeout and not as
  // a failed command.
  if (out->timed_out) co_return err("Timeout listing OpenCode models");
  if (!out->success())
    co_return err("opencode models failed: " + std::string(trim_white_space(listing::lossy_utf8(out->err))));
  // A successful run that prints no usable line gives an empty list, not an error.
  co_return parse_opencode_models_output(listing::lossy_utf8(out->out));
}

}  // namespace velto::engine
