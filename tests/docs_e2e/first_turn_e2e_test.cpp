// The first-turn sequences of docs/methods.md, run as written against the built
// daemon with the fake command lines: every "> " line of a ```jsonl
// sequence=<engine> block is sent, and every "< " line must arrive in a line of
// the daemon's with that shape. So the reference a client author follows
// cannot drift from what the daemon sends.
//
// Shapes: an object matches when each of its keys matches (more keys may be
// present); a list matches element by element from its start; "<name>" is any
// value, learnt the first time and the same value after that; "text<name>"
// (a placeholder inside a text) matches a text the same way. A "> " line's
// placeholders are replaced by the values learnt. A reply line is matched by
// its id; a notification line by the first notification after the previous
// one that has its shape (others in between are skipped).

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = fs::path(VELTO_SOURCE_DIR);
const fs::path kFakes = kSource / "tests" / "fakes";

struct DocLine {
  bool sent;  // "> ": the client sends it; "< ": the daemon sends it
  std::string text;
  int line_no;
};

struct Reference {
  std::map<std::string, std::vector<DocLine>> sequences;
  std::map<std::string, std::string> home_files;  // ```json file=~/<path> blocks
};

// The info-string value of `key` ("sequence", "file") of a fence line, or "".
std::string fence_value(const std::string& fence, const std::string& key) {
  std::smatch m;
  if (std::regex_search(fence, m, std::regex("\\b" + key + "=(\\S+)"))) return m[1];
  return {};
}

Reference read_reference() {
  std::ifstream in(kSource / "docs" / "methods.md");
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  Reference ref;
  std::string line, sequence, file, body;
  bool in_block = false;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (!in_block) {
      if (line.rfind("```", 0) != 0 || line.size() == 3) continue;
      in_block = true;
      sequence = fence_value(line, "sequence");
      file = fence_value(line, "file");
      body.clear();
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      in_block = false;
      if (!file.empty()) {
        EXPECT_EQ(file.rfind("~/", 0), 0u) << "a file block names a path below ~/: " << file;
        ref.home_files[file.substr(2)] = body;
      }
      continue;
    }
    if (!file.empty()) body += line + "\n";
    if (sequence.empty() || line.empty()) continue;
    bool sent = line.rfind("> ", 0) == 0;
    bool received = line.rfind("< ", 0) == 0;
    EXPECT_TRUE(sent || received) << "docs/methods.md:" << no << ": a sequence line begins with \"> \" or \"< \"";
    if (sent || received) ref.sequences[sequence].push_back(DocLine{sent, line.substr(2), no});
  }
  return ref;
}

using Learnt = std::map<std::string, Json>;

const std::regex kPlaceholder("<([A-Za-z][A-Za-z0-9]*)>");

bool whole_placeholder(const std::string& s, std::string& name) {
  std::smatch m;
  if (!std::regex_match(s, m, kPlaceholder)) return false;
  name = m[1];
  return true;
}

std::string regex_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

bool match(const Json& want, const Json& got, Learnt& learnt);

// A documented text holding placeholders: its literal parts must match, each
// placeholder takes the text between them.
bool match_text(const std::string& want, const Json& got, Learnt& learnt) {
  std::string name;
  if (whole_placeholder(want, name)) {
    auto it = learnt.find(name);
    if (it != learnt.end()) return it->second == got;
    learnt[name] = got;
    return true;
  }
  if (!got.is_string()) return false;
  std::vector<std::string> names;
  std::string pattern;
  auto begin = std::sregex_iterator(want.begin(), want.end(), kPlaceholder);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    pattern += regex_escape(want.substr(at, it->position() - at)) + "(.+)";
    names.push_back((*it)[1]);
    at = it->position() + it->length();
  }
  if (names.empty()) return want == got.get<std::string>();
  pattern += regex_escape(want.substr(at));
  std::smatch m;
  const std::string& text = got.get_ref<const std::string&>();
  if (!std::regex_match(text, m, std::regex(pattern))) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (!match_text("<" + names[i] + ">", Json(m[i + 1].str()), learnt)) return false;
  return true;
}

bool match(const Json& want, const Json& got, Learnt& learnt) {
  if (want.is_string()) return match_text(want.get<std::string>(), got, learnt);
  if (want.is_object()) {
    if (!got.is_object()) return false;
    for (const auto& [key, value] : want.items()) {
      auto it = got.find(key);
      if (it == got.end() || !match(value, *it, learnt)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (!match(want[i], got[i], learnt)) return false;
    return true;
  }
  return want == got;
}

// A "> " line with its placeholders replaced by what was learnt.
Json fill(const Json& v, const Learnt& learnt, std::string& unknown) {
  if (v.is_object() || v.is_array()) {
    Json out = v;
    for (auto& [key, value] : out.items()) value = fill(value, learnt, unknown);
    return out;
  }
  if (!v.is_string()) return v;
  std::string s = v.get<std::string>(), name;
  if (whole_placeholder(s, name)) {
    auto it = learnt.find(name);
    if (it == learnt.end()) unknown = name;
    return it == learnt.end() ? v : it->second;
  }
  std::string out;
  size_t at = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    out += s.substr(at, it->position() - at);
    auto found = learnt.find((*it)[1]);
    if (found == learnt.end() || !found->second.is_string()) unknown = (*it)[1];
    out += found == learnt.end() || !found->second.is_string() ? it->str() : found->second.get<std::string>();
    at = it->position() + it->length();
  }
  return out + s.substr(at);
}

// The daemon's lines as they arrive: replies by id, notifications in order.
class Reader {
 public:
  explicit Reader(Client& c) : c_(c) {}

  // The reply with `id`, or null when none arrives in time.
  Json reply(const Json& id) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!replies_.count(id.dump())) {
      if (!read_one(deadline)) return nullptr;
    }
    Json r = replies_[id.dump()];
    replies_.erase(id.dump());
    return r;
  }

  // The first notification from here on with the shape of `want` (those
  // before it are passed over), or null.
  Json notification(const Json& want, Learnt& learnt) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      while (!notes_.empty()) {
        Json n = std::move(notes_.front());
        notes_.erase(notes_.begin());
        Learnt trial = learnt;
        if (match(want, n, trial)) {
          learnt = std::move(trial);
          return n;
        }
        passed_.push_back(n.dump().substr(0, 400));
      }
      if (!read_one(deadline)) return nullptr;
    }
  }

  std::string recent() const {
    std::string out;
    size_t from = passed_.size() > 12 ? passed_.size() - 12 : 0;
    for (size_t i = from; i < passed_.size(); ++i) out += "  " + passed_[i] + "\n";
    return out;
  }

 private:
  bool read_one(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = c_.read_line(left);
    if (!line) return false;
    Json v = Json::parse(*line, nullptr, false);
    if (v.is_object() && v.contains("id"))
      replies_[v["id"].dump()] = v;
    else
      notes_.push_back(v);
    return true;
  }

  Client& c_;
  std::map<std::string, Json> replies_;
  std::vector<Json> notes_;
  std::vector<std::string> passed_;
};

// What stands in for the real command lines: the fakes, and a Codex
// app-server that streams a turn as today's codex does.
DaemonConfig engine_config(const TempDir& dir, const Reference& ref) {
  DaemonConfig cfg;
  cfg.path_prefix = {kFakes};
  for (const auto& [path, content] : ref.home_files) cfg.home_files[path] = content;
  const Json turn = {{"id", "turn-1"}, {"items", Json::array()}, {"status", "inProgress"}, {"error", nullptr}};
  Json done = turn;
  done["status"] = "completed";
  done["items"] = Json::array({{{"type", "agentMessage"}, {"id", "msg_1"}, {"text", "hi from stub"}}});
  auto note = [](const char* method, Json params) {
    params["threadId"] = "$threadId";
    return Json{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  Json script = {
      {"write_rollouts", true},
      {"replies",
       {{"turn/start",
         {{"result", {{"turn", turn}}},
          {"then", Json::array({note("turn/started", {{"turn", turn}}),
                                note("item/agentMessage/delta",
                                     {{"turnId", "turn-1"}, {"itemId", "msg_1"}, {"delta", "hi from stub"}}),
                                note("item/completed", {{"turnId", "turn-1"}, {"item", done["items"][0]}}),
                                note("turn/completed", {{"turn", done}})})}}}}}};
  cfg.env["FAKE_CODEX_SCRIPT"] = dir.write("codex.json", script.dump()).string();
  // The OpenCode connectivity check goes to a closed local port, never the network.
  cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
  return cfg;
}

void run_sequence(const std::string& engine) {
  const Reference ref = read_reference();
  auto it = ref.sequences.find(engine);
  ASSERT_NE(it, ref.sequences.end()) << "docs/methods.md has no ```jsonl sequence=" << engine << " block";
  TempDir dir("velto-first-turn");
  fs::create_directories(dir.path() / "project");
  auto daemon = Daemon::start(engine_config(dir, ref));
  auto client = daemon->connect();
  Reader reader(*client);
  Learnt learnt = {{"token", "test-token"}, {"folder", (dir.path() / "project").string()}};
  Json last_id;

  for (const auto& line : it->second) {
    SCOPED_TRACE("docs/methods.md:" + std::to_string(line.line_no) + ": " + line.text);
    Json doc = Json::parse(line.text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not one JSON value";
    if (line.sent) {
      std::string unknown;
      Json request = fill(doc, learnt, unknown);
      ASSERT_TRUE(unknown.empty()) << "<" << unknown << "> is not known at this point";
      ASSERT_TRUE(client->send_line(request.dump()));
      continue;
    }
    if (doc.contains("id")) {
      Json got = reader.reply(doc["id"]);
      ASSERT_FALSE(got.is_null()) << "no reply";
      EXPECT_TRUE(match(doc, got, learnt)) << "the reply was " << got.dump();
    } else {
      Json got = reader.notification(doc, learnt);
      ASSERT_FALSE(got.is_null()) << "no such notification; the last ones passed over:\n" << reader.recent();
    }
  }
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
}

class FirstTurn : public ::testing::TestWithParam<std::string> {};

TEST_P(FirstTurn, RunsAsTheReferenceShowsIt) { run_sequence(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Engines, FirstTurn, ::testing::Values("claude", "codex", "gemini", "opencode"),
                         [](const auto& info) { return info.param; });

// The matcher itself: a shape that does not hold must fail, or a wrong
// reference would pass.
TEST(FirstTurnShapes, PlaceholdersAndSubsetsMatchAndMismatchesFail) {
  struct Case {
    const char* want;
    const char* got;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"({"a":"<x>","b":"<x>"})", R"({"a":"t","b":"t"})", true},
      {R"({"a":"<x>","b":"<x>"})", R"({"a":"t","b":"u"})", false},
      {R"({"a":"claude:<s>","b":"<s>"})", R"({"a":"claude:42","b":"42"})", true},
      {R"({"a":"claude:<s>"})", R"({"a":"gemini:42"})", false},
      {R"({"a":"<v>"})", R"({"a":{"n":[1]}})", true},
      {R"([{"k":1}])", R"([{"k":1,"m":2},{"k":3}])", true},
      {R"([{"k":1},{"k":1}])", R"([{"k":1}])", false},
      {R"({"a":true})", R"({"a":"true"})", false},
      {R"({"a":"x.y"})", R"({"a":"xzy"})", false},
  };
  for (const auto& c : cases) {
    Learnt learnt;
    EXPECT_EQ(match(Json::parse(c.want), Json::parse(c.got), learnt), c.ok) << c.want << " vs " << c.got;
  }
}

}  // namespace
