/*
 * Holds the judgements behind plan mode: it pulls turn ids and text out of messages, recognises
 * tool use, writes and blockers, and builds the resulting events and questions. Recognition rests
 * mostly on substring tests against fixed Chinese and English word lists; the text is lowered
 * first, so new entries must be in lower case. For blockers, json_value_text flattens JSON into
 * plain text, detect_plan_blocker tries specific causes, and detect_plain_text_question and
 * contains_blocker_phrase judge the general wording. The only state kept between calls is the
 * per-thread answer of collaboration_profile_is_strict_local.
 */
#include "appserver/plan_rules.hpp"

#include "appserver/messages.hpp"
#include "common/text.hpp"
#include "json/writer.hpp"
#include "platform/environment.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace velto::appserver {

namespace {

using Words = std::initializer_list<std::string_view>;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// Gives null for a missing member and also for a parent that is not an object, so lookups can be
// chained without type checks. A member holding JSON null still gives a pointer. The pointer
// refers into obj and must not outlive it.
const Json* get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string lower_trimmed(std::string_view s) { return ascii_lower(trim_white_space(s)); }

// The text of a member (json_value_text; an absent member counts as null).
std::string member_text(const Json& obj, const char* key) {
  const Json* v = get(obj, key);
  return v ? json_value_text(*v) : std::string();
}

// Strips quotes from each end without pairing them, because splitting at spaces can leave a quote
// on one side only.
std::string strip_quotes_lower(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return ascii_lower(s);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> extract_plan_turn_id(const Json& message) {
  const Json* p = get(message, "params");
  if (!p) return std::nullopt;
  const Json* t = get(*p, "turnId");
  // turn_id is tried only when turnId is absent. A turnId that is present but not a text, such as
  // null, skips turn_id and leads on to turn.id.
  if (!t) t = get(*p, "turn_id");
  if (t && t->is_string()) return t->get<std::string>();
  if (const Json* turn = get(*p, "turn")) {
    const Json* id = get(*turn, "id");
    if (id && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> extract_delta_text(const Json& message) {
  auto m = message_method(message);
  if (!m || (*m != "item/agentMessage/delta" && *m != "item/reasoning/delta" && *m != "item/reasoning/textDelta" &&
             *m != "item/reasoning/summaryTextDelta")) {
    return std::nullopt;
  }
  const Json* p = get(message, "params");
  if (!p) return std::nullopt;
  const Json* v = get(*p, "delta");
  // The first member present decides; if it is not a text, the remaining names are not tried.
  if (!v) v = get(*p, "text");
  if (!v) v = get(*p, "summary");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) {
    std::string out;
    json::dump_compact_to(out, value);
    return out;
  }
  if (value.is_null()) return "";
  std::string out;
  bool first = true;
  // Keys are left out and blank pieces dropped, so an object with a = "x" and b = [true, " ", 3]
  // gives x, true and 3 on three lines. Nested values recurse, so call depth follows the JSON's
  // depth.
  for (const auto& el : value) {  // arrays in order, objects by key order
    std::string t = json_value_text(el);
    if (trim_white_space(t).empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

bool classify_plan_tool_kind(const Json& item) {
  std::string joined;
  const char* keys[] = {"kind", "type", "toolType", "tool_type", "name"};
  // One search then covers all five members, and the space keeps a word from forming across two of
  // them. A type of commandExecution is enough, since it contains "command" once lowered.
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (i) joined += ' ';
    joined += string_or_empty(get(item, keys[i]));
  }
  std::string lower = ascii_lower(joined);
  return contains_any(lower, {"tool", "command", "shell", "terminal", "run"});
}

bool is_failed_tool_result(const Json& item) {
  std::string status = lower_trimmed(string_or_empty(get(item, "status")));
  // A failed status decides alone. Otherwise the wording does, so an item with status completed
  // still counts as failed when its result says "permission denied".
  if (status == "error" || status == "failed" || status == "canceled" || status == "cancelled") return true;
  Words words = {"exit code", "non-zero", "command failed", "error:", "not found", "no such file or directory",
                 "permission denied", "timed out", "failed"};
  return contains_any(ascii_lower(member_text(item, "result")), words) ||
         contains_any(ascii_lower(member_text(item, "error")), words);
}

std::vector<std::string> extract_command_param(const Json& item) {
  std::vector<std::string> out;
  const Json* cmd = get(item, "command");
  if (!cmd) return out;
  if (cmd->is_string()) {
    std::string_view s = cmd->get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_ascii_space(s[i])) ++i;
      // Splits at white space with no regard to quoting: git "Commit" -m 'a b' becomes git,
      // commit, -m, a, b.
      size_t j = i;
      while (j < s.size() && !is_ascii_space(s[j])) ++j;
      if (j > i) {
        std::string tok = strip_quotes_lower(s.substr(i, j - i));
        if (!tok.empty()) out.push_back(std::move(tok));
      }
      i = j;
    }
  } else if (cmd->is_array()) {
    // Elements are taken whole, so one that contains a space stays a single token.
    for (const auto& el : *cmd) {
      if (!el.is_string()) continue;
      std::string tok = strip_quotes_lower(el.get_ref<const std::string&>());
      if (!tok.empty()) out.push_back(std::move(tok));
    }
  }
  return out;
}

bool is_mutating_git_command(const std::vector<std::string>& tokens) {
  if (tokens.size() < 2 || tokens[0] != "git") return false;
  static const Words subs = {"am",    "rm",    "mv",     "add",    "tag",    "push",   "pull",
                             "merge", "reset", "stash",  "apply",  "clean",  "fetch",  "commit",
                             "rebase", "revert", "switch", "branch", "restore", "checkout", "cherry-pick"};
  // The second token must match a whole entry: git commit counts, git status does not. Tokens have
  // to be lowered and stripped of outer quotes, as extract_command_param leaves them.
  return std::find(subs.begin(), subs.end(), tokens[1]) != subs.end();
}

std::optional<std::string> classify_plan_write_request(const Json& message) {
  auto method = message_method(message);
  if (!method) return std::nullopt;
  const std::string& m = *method;
  const std::string_view suffix = "/requestApproval";
  // An approval request counts as a write whatever it is for. The length test keeps the
  // subtraction from wrapping on a short method. Prefix and suffix may share a slash, so
  // item/requestApproval matches too.
  if (m.rfind("item/", 0) == 0 && m.size() >= suffix.size() &&
      std::string_view(m).substr(m.size() - suffix.size()) == suffix) {
    return m;
  }
  if (m != "item/started" && m != "item/updated") return std::nullopt;
  const Json* p = get(message, "params");
  const Json* item = p ? get(*p, "item") : nullptr;
  if (!item) return std::nullopt;
  std::string type = ascii_lower(string_or_empty(get(*item, "type")));
  std::string name = ascii_lower(string_or_empty(get(*item, "name")));
  const Json* tt = get(*item, "toolType");
  if (!tt) tt = get(*item, "tool_type");
  std::string tool_type = ascii_lower(string_or_empty(tt));
  std::string kind = ascii_lower(string_or_empty(get(*item, "kind")));
  if (type == "filechange" || type == "apply_patch" || name == "apply_patch" || tool_type == "filechange" ||
      tool_type == "apply_patch") {
    return std::string("item/tool/apply_patch");
  }
  // Among commands, only the listed git ones are reported, with their normalised tokens: git
  // Commit -m x gives item/tool/commandExecution:git commit -m x. Others fall through to none.
  if (type == "commandexecution" || tool_type == "commandexecution" || kind == "command") {
    auto tokens = extract_command_param(*item);
    if (is_mutating_git_command(tokens)) {
      std::string joined;
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) joined += ' ';
        joined += tokens[i];
      }
      return "item/tool/commandExecution:" + joined;
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_plan_blocker(const Json& message) {
  auto method = message_method(message);
  const Json* p = get(message, "params");
  if (!method || !p) return std::nullopt;
  if (*method == "turn/completed") {
    // A turn object contributes the text of all its nested values; the line breaks keep words of
    // neighbouring parts from running together.
    std::string text = member_text(*p, "text") + "\n" + member_text(*p, "result") + "\n" + member_text(*p, "turn");
    return detect_plain_text_question(text);
  }
  if (*method != "item/completed") return std::nullopt;
  const Json* item = get(*p, "item");
  if (!item) return std::nullopt;
  std::string status = lower_trimmed(string_or_empty(get(*item, "status")));
  std::string r = ascii_lower(member_text(*item, "result"));
  std::string e = ascii_lower(member_text(*item, "error"));
  std::string t = ascii_lower(member_text(*item, "text"));
  // Tests run from specific to general and the first hit names the blocker. A failed item whose
  // result says "cannot access src" is reported as kBlockerMissingPath; kBlockerCheckFailed is
  // left for failures whose wording matches nothing above it.
  if (contains(r, "not_git_repo") || contains(r, "not a git repository") || contains(e, "not a git repository")) {
    return std::string(kBlockerNotGitRepo);
  }
  Words missing = {"no such file or directory", "not found", "does not exist", "cannot access", "missing",
                   "empty directory", "未找到", "不存在", "缺失", "空目录"};
  if (contains_any(r, missing) || contains_any(e, missing)) return std::string(kBlockerMissingPath);
  if (auto q = detect_plain_text_question(t + "\n" + r + "\n" + e)) return q;
  if (status == "failed") return std::string(kBlockerCheckFailed);
  return std::nullopt;
}

bool contains_blocker_phrase(std::string_view text) {
  std::string t = lower_trimmed(text);
  if (t.empty()) return false;
  // No group below is enough alone, but a phrase may belong to several: 缺少前端源码 is a blocker, a
  // layout word and a negation at once, so it matches by itself.
  bool blocker = contains_any(t, {"出现一个阻塞", "出现阻塞", "阻塞", "阻塞点", "卡住", "卡点", "受阻", "blocker",
                                  "阻断", "无法把计划", "无法将计划", "无法继续", "缺少前端源码", "没有 src",
                                  "无 src", "还没看到前端源码", "当前仓库只有", "only docs", "missing src", "no src",
                                  "not a git repository", "只有 .git", ".git 元数据", "几乎只有"});
  bool choice = contains_any(t, {"先发一个选项问题", "先发一个选项", "先给你选项", "选项让你决定", "选项问题",
                                 "请你选择", "需要你确认", "等待你选择", "决定下一步", "先确认下一步",
                                 "继续前请先确认", "requestuserinput", "askuserquestion"});
  bool missing_frontend =
      contains_any(t, {"没有可执行前端代码", "没有前端代码", "缺少前端代码", "缺少可分析的前端代码", "没有前端源码",
                       "缺少前端源码", "missing src", "no src", "only docs", "not a git repository", "只有 .git",
                       ".git 元数据", "几乎只有"});
  bool planning = contains_any(t, {"计划", "规划", "落地", "实施", "下一步", "继续", "分析", "定位", "真实代码",
                                   "真实文件"});
  // These words are all Chinese, so a purely English text can match only through a blocker word
  // together with requestuserinput or askuserquestion.
  bool negation = contains_any(t, {"无法", "不能", "没有", "缺少", "未找到", "不存在", "还没看到"});
  bool layout = contains_any(t, {"docs/", " docs ", "src/", " src ", "前端源码", "前端", "frontend", ".git", "元数据"});
  // 没有前端代码，无法规划 matches through the second half: missing code, a negation and a planning word. 卡住了
  // sets only the blocker flag and does not match.
  return (blocker && (choice || (layout && negation))) || (missing_frontend && negation && (planning || choice));
}

std::optional<std::string> detect_plain_text_question(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (contains_blocker_phrase(trimmed)) return std::string(kBlockerPhrase);
  std::string t = ascii_lower(trimmed);
  bool asks = contains_any(t, {"?", "？", "请问", "can you", "could you", "would you"});
  bool polite = contains_any(t, {"请", "麻烦", "请把"});
  bool wants = contains_any(t, {"请提供", "请告诉", "告诉我", "发我", "给我", "请补充", "需要你", "我还不知道",
                                "还不清楚", "无法确定", "please provide", "i need", "need your", "share your",
                                "provide your"});
  bool addresses = contains_any(t, {"你", "你的", "you", "your"});
  if (wants && addresses && (asks || polite)) return std::string(kBlockerNeedInput);
  return std::nullopt;
}

bool mentions_plan_deliverables(std::string_view text) {
  std::string t = lower_trimmed(text);
  if (t.empty()) return false;
  if (contains_any(t, {"实施计划", "执行计划", "implementation plan"}) &&
      contains_any(t, {"测试点", "验证点", "test cases", "verification"})) {
    return true;
  }
  int items = 0;
  size_t start = 0;
  // Goes line by line; the last line has no break after it and is still counted before the loop
  // ends.
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line(t.data() + start, (nl == std::string::npos ? t.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space_start(line);
    // Only a single digit followed directly by a dot counts as a number, so "1." starts an item
    // and "10." does not.
    bool item = (line.size() >= 2 && line[0] >= '0' && line[0] <= '9' && line[1] == '.') ||
                line.rfind("- ", 0) == 0 || line.rfind("* ", 0) == 0 || line.rfind("步骤", 0) == 0;
    if (item) ++items;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Three items are the minimum: the lines "1. a", "2. b" and "- c" count as 3 and pass, while two
  // lines do not.
  return items > 2;
}

bool mentions_path_or_context(std::string_view text) {
  return contains_any(lower_trimmed(text), {"路径", "目录", "仓库", "git", "上下文", "context"});
}

Json build_mode_blocked_event(const std::string& thread_id, const std::string& blocked_method,
                              const std::string& effective_mode, const std::string& reason_code,
                              const std::string& reason, const std::string& suggestion,
                              std::optional<Json> request_id) {
  // A missing id becomes JSON null, so both id members are present in the event. Names of two
  // words go out in camel case and snake case with the same value; keep the pairs in step.
  Json rid = request_id ? std::move(*request_id) : Json(nullptr);
  return Json{{"method", "collaboration/modeBlocked"},
              {"params",
               {{"threadId", thread_id},
                {"thread_id", thread_id},
                {"blockedMethod", blocked_method},
                {"blocked_method", blocked_method},
                {"effectiveMode", effective_mode},
                {"effective_mode", effective_mode},
                {"reasonCode", reason_code},
                {"reason_code", reason_code},
                {"reason", reason},
                {"suggestion", suggestion},
                {"requestId", rid},
                {"request_id", rid}}}};
}

namespace {
Json user_input_request(const std::string& thread_id, const std::optional<std::string>& turn_id,
                        const std::string& request_id, const std::string& item_id, Json question) {
  // A missing turn id goes out as an empty text, not as null.
  std::string turn = turn_id.value_or("");
  return Json{{"id", request_id},
              {"method", "item/tool/requestUserInput"},
              {"params",
               {{"threadId", thread_id},
                {"thread_id", thread_id},
                {"turnId", turn},
                {"turn_id", turn},
                {"itemId", item_id},
                {"item_id", item_id},
                {"questions", Json::array({std::move(question)})}}}};
}
Json option(const char* label, const char* description) {
  return Json{{"label", label}, {"description", description}};
}
}  // namespace

Json build_plan_apply_request(const std::string& thread_id, const std::optional<std::string>& turn_id,
                              const std::string& request_id) {
  Json q{{"id", "plan_apply_action"},
         {"header", "Implement this plan?"},
         {"question", "Implement this plan?"},
         {"options", Json::array({option("Yes, implement this plan (Recommended)", "Switch to Default and start coding."),
                                  option("No, stay in Plan mode", "Continue planning with the model.")})}};
  // The item id derives from the request id: velto-plan-apply:7 gives
  // plan-apply-velto-plan-apply:7.
  return user_input_request(thread_id, turn_id, request_id, "plan-apply-" + request_id, std::move(q));
}

Json build_plan_blocker_request(const std::string& thread_id, const std::optional<std::string>& turn_id,
                                const std::string& request_id, const std::string& blocker_message) {
  // One test picks both the closing sentence and the set of options, so the question and its
  // choices stay on the same subject.
  bool path = mentions_path_or_context(blocker_message);
  std::string question = blocker_message + (path ? " 为避免误判路径，我需要你先确认下一步：" : " 我会在收到你的选择后继续：");
  Json options = path ? Json::array({option("提供正确仓库路径 (Recommended)", "切换到真实代码仓后，我会基于仓库现状输出计划。"),
                                     option("就在当前目录继续", "按当前目录继续，仅输出通用方案并明确假设边界。"),
                                     option("仅做设计阶段", "不依赖仓库结构，只给高层设计和任务拆分。")})
                      : Json::array({option("直接补充关键信息 (Recommended)", "我将按你补充的信息继续当前任务。"),
                                     option("先给可选输入格式", "我先给你可填写模板，你确认后再继续。"),
                                     option("先按通用假设继续", "我会标注假设边界并继续规划。")});
  Json q{{"id", "plan_blocker_resolution"},
         {"header", "Plan 模式阻断"},
         {"question", question},
         {"options", std::move(options)}};
  return user_input_request(thread_id, turn_id, request_id, "plan-blocker-" + request_id, std::move(q));
}

bool collaboration_profile_is_strict_local() {
  // Asked for every app-server message: the answer is kept until the
  // environment changes.
  thread_local uint64_t seen_generation = UINT64_MAX;
  thread_local bool strict = false;
  const uint64_t generation = platform::env_generation();
  if (generation == seen_generation) return strict;
  // The generation was read before the variable. If the environment changes in between, the older
  // number is stored and the next call reads again.
  seen_generation = generation;
  auto v = platform::env_get("TOVIX_CODEX_COLLABORATION_PROFILE");
  // An unset variable counts as empty text, which is not strict, so the plan rules stay off unless
  // asked for. Case and outer white space are ignored: " Strict-Local " is accepted.
  std::string t = v ? lower_trimmed(*v) : std::string();
  strict = t == "strict" || t == "strictlocal" || t == "strict-local" || t == "strict_local";
  return strict;
}

}  // namespace velto::appserver
