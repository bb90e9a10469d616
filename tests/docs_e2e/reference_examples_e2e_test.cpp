// Every request-and-answer example of docs/methods.md, run as written against
// the built daemon with the fake command lines, so the reference a client
// author follows cannot drift from what the daemon does.
//
// The examples are the ```jsonl sequence=<name> blocks; the blocks of one name
// are one conversation with a fresh daemon, in document order. Any other
// block that holds a request or answer line fails the test: an example is
// either marked to run or it is not an example.
//
// Lines: "> " is sent; "< " must arrive: a reply by its id, a notification as
// the first one after the previous notification line that has its shape
// (others in between are passed over); "<! " names a shape that must not
// arrive before the next reply line's reply has arrived.
//
// Shapes: an object matches when each of its keys matches (more keys may be
// present); a list matches element by element from its start, and an empty
// list only an empty one; "<name>" is any value, learnt the first time and the
// same value after that; "text<name>" (a placeholder inside a text) matches a
// text the same way; the key "..." with a learnt object "<name>" stands for
// that object's keys, unchanged (the keys beside it replace theirs). A "> "
// line's placeholders and "..." are filled in from what was learnt.
//
// Each daemon starts with: the fakes first on PATH; the ```json file=~/<path>
// blocks written below its HOME; <folder> a git repository (branch "main",
// README.md committed, then changed, and notes.txt new); and the settings of a
// client that had set codeFontSize 14. After every conversation that setting
// must still be 14: an example that writes the settings keeps what it does not
// mean to change.

#include "e2e/git_script.hpp"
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

enum class LineKind { Sent, Received, Refused };

struct DocLine {
  LineKind kind;
  std::string text;
  int line_no;
};

struct Reference {
  std::vector<std::string> names;  // in the order of their first block
  std::map<std::string, std::vector<DocLine>> sequences;
  std::map<std::string, std::string> home_files;  // ```json file=~/<path> blocks
  // What is wrong with the document's blocks, by line ("docs/methods.md:<n>: ...").
  std::vector<std::string> problems;
};

// The info-string value of `key` ("sequence", "file") of a fence line, or "".
std::string fence_value(const std::string& fence, const std::string& key) {
  std::smatch m;
  if (std::regex_search(fence, m, std::regex("\\b" + key + "=(\\S+)"))) return m[1];
  return {};
}

// A line that reads as a request or an answer of the line protocol.
bool looks_like_example(const std::string& line) {
  static const std::regex example(R"re(^\s*(<!?|>)?\s*\{"(id|method)":)re");
  return std::regex_search(line, example);
}

Reference read_reference() {
  std::ifstream in(kSource / "docs" / "methods.md");
  Reference ref;
  if (!in.good()) ref.problems.push_back("docs/methods.md is missing");
  auto problem = [&ref](int no, const std::string& what) {
    ref.problems.push_back("docs/methods.md:" + std::to_string(no) + ": " + what);
  };
  std::string line, sequence, file, body;
  bool in_block = false;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (!in_block) {
      if (line.rfind("```", 0) != 0) continue;
      in_block = true;
      sequence = fence_value(line, "sequence");
      file = fence_value(line, "file");
      body.clear();
      if (!sequence.empty() && !ref.sequences.count(sequence)) {
        ref.names.push_back(sequence);
        ref.sequences[sequence];
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      in_block = false;
      if (!file.empty()) {
        if (file.rfind("~/", 0) == 0)
          ref.home_files[file.substr(2)] = body;
        else
          problem(no, "a file block names a path below ~/, not " + file);
      }
      continue;
    }
    if (!file.empty()) body += line + "\n";
    if (sequence.empty()) {
      if (file.empty() && looks_like_example(line))
        problem(no, "an example outside a ```jsonl sequence=<name> block, which no test runs");
      continue;
    }
    if (line.empty()) continue;
    LineKind kind;
    std::string text;
    if (line.rfind("> ", 0) == 0) {
      kind = LineKind::Sent;
      text = line.substr(2);
    } else if (line.rfind("<! ", 0) == 0) {
      kind = LineKind::Refused;
      text = line.substr(3);
    } else if (line.rfind("< ", 0) == 0) {
      kind = LineKind::Received;
      text = line.substr(2);
    } else {
      problem(no, "a sequence line begins with \"> \", \"< \" or \"<! \"");
      continue;
    }
    ref.sequences[sequence].push_back(DocLine{kind, std::move(text), no});
  }
  return ref;
}

using Learnt = std::map<std::string, Json>;

const std::regex kPlaceholder("<([A-Za-z][A-Za-z0-9]*)>");
constexpr const char* kSpread = "...";

bool whole_placeholder(const std::string& s, std::string& name) {
  std::smatch m;
  if (!std::regex_match(s, m, kPlaceholder)) return false;
  name = m[1];
  return true;
}

// The learnt object that a "..." key names, or null.
const Json* spread_object(const Json& want, const Learnt& learnt) {
  auto it = want.find(kSpread);
  if (it == want.end() || !it->is_string()) return nullptr;
  std::string name;
  if (!whole_placeholder(it->get<std::string>(), name)) return nullptr;
  auto found = learnt.find(name);
  return found != learnt.end() && found->second.is_object() ? &found->second : nullptr;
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
    if (want.contains(kSpread)) {
      const Json* spread = spread_object(want, learnt);
      if (!spread) return false;
      for (const auto& [key, value] : spread->items()) {
        if (want.contains(key)) continue;
        auto it = got.find(key);
        if (it == got.end() || *it != value) return false;
      }
    }
    for (const auto& [key, value] : want.items()) {
      if (key == kSpread) continue;
      auto it = got.find(key);
      if (it == got.end() || !match(value, *it, learnt)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() < want.size()) return false;
    if (want.empty() && !got.empty()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (!match(want[i], got[i], learnt)) return false;
    return true;
  }
  return want == got;
}

// A "> " line with its placeholders replaced by what was learnt.
Json fill(const Json& v, const Learnt& learnt, std::string& unknown) {
  if (v.is_object()) {
    Json out = Json::object();
    if (v.contains(kSpread)) {
      if (const Json* spread = spread_object(v, learnt))
        out = *spread;
      else
        unknown = v[kSpread].dump();
    }
    for (const auto& [key, value] : v.items())
      if (key != kSpread) out[key] = fill(value, learnt, unknown);
    return out;
  }
  if (v.is_array()) {
    Json out = v;
    for (auto& value : out) value = fill(value, learnt, unknown);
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
      while (next_ < received_.size()) {
        const Json& n = received_[next_++];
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

  // How many notifications have arrived so far.
  size_t arrived() const { return received_.size(); }

  // The first notification that arrived since `from` with the shape of `want`, or null.
  Json arrived_since(size_t from, const Json& want, const Learnt& learnt) const {
    for (size_t i = from; i < received_.size(); ++i) {
      Learnt trial = learnt;
      if (match(want, received_[i], trial)) return received_[i];
    }
    return nullptr;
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
    if (v.is_object() && v.contains("id") && !v.contains("method"))
      replies_[v["id"].dump()] = v;
    else
      received_.push_back(v);
    return true;
  }

  Client& c_;
  std::map<std::string, Json> replies_;
  std::vector<Json> received_;  // every notification, in order
  size_t next_ = 0;             // the first one no notification line has looked at
  std::vector<std::string> passed_;
};

// What stands in for the real command lines: the fakes, and a Codex
// app-server that streams a turn and resumes a thread as today's codex does.
DaemonConfig engine_config(const TempDir& dir, const Reference& ref) {
  DaemonConfig cfg;
  cfg.path_prefix = {kFakes};
  for (const auto& [path, content] : ref.home_files) cfg.home_files[path] = content;
  cfg.data_files["settings.json"] = R"({"codeFontSize": 14})";
  const Json turn = {{"id", "turn-1"}, {"items", Json::array()}, {"status", "inProgress"}, {"error", nullptr}};
  Json done = turn;
  done["status"] = "completed";
  done["items"] = Json::array({{{"type", "agentMessage"}, {"id", "msg_1"}, {"text", "hi from stub"}}});
  auto note = [](const char* method, Json params) {
    params["threadId"] = "$threadId";
    return Json{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const Json user_item = {{"type", "userMessage"},
                          {"id", "item-1"},
                          {"content", Json::array({{{"type", "text"}, {"text", "Say hi"}}})}};
  const Json answer_item = {{"type", "agentMessage"}, {"id", "msg_1"}, {"text", "hi from stub"}};
  const Json resumed = {
      {"thread",
       {{"id", "$threadId"},
        {"status", {{"type", "idle"}}},
        {"turns", Json::array({{{"id", "turn-1"}, {"items", Json::array({user_item, answer_item})}}})}}}};
  Json script = {
      {"write_rollouts", true},
      {"replies",
       {{"turn/start",
         {{"result", {{"turn", turn}}},
          {"then", Json::array({note("turn/started", {{"turn", turn}}),
                                note("item/agentMessage/delta",
                                     {{"turnId", "turn-1"}, {"itemId", "msg_1"}, {"delta", "hi from stub"}}),
                                note("item/completed", {{"turnId", "turn-1"}, {"item", done["items"][0]}}),
                                note("turn/completed", {{"turn", done}})})}}},
        {"thread/resume", {{"result", resumed}}}}}};
  cfg.env["FAKE_CODEX_SCRIPT"] = dir.write("codex.json", script.dump()).string();
  // The OpenCode connectivity check goes to a closed local port, never the network.
  cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
  return cfg;
}

// The project folder every conversation works in.
void make_project(const fs::path& folder) {
  fs::create_directories(folder);
  velto::git_script::git_sh(folder,
                            "git init -q -b main\n"
                            "printf 'hello\\n' > README.md\n"
                            "git add README.md\n"
                            "git commit -q -m first\n"
                            "printf 'hello again\\n' >> README.md\n"
                            "printf 'note\\n' > notes.txt\n");
}

void run_sequence(const std::string& name) {
  const Reference ref = read_reference();
  auto it = ref.sequences.find(name);
  ASSERT_NE(it, ref.sequences.end()) << "docs/methods.md has no ```jsonl sequence=" << name << " block";
  TempDir dir("velto-reference");
  make_project(dir.path() / "project");
  auto daemon = Daemon::start(engine_config(dir, ref));
  auto client = daemon->connect();
  Reader reader(*client);
  Learnt learnt = {{"token", "test-token"}, {"folder", (dir.path() / "project").string()}};
  // Shapes that must not arrive before the next reply line, with the count of
  // notifications that had arrived when they were named.
  std::vector<std::pair<DocLine, size_t>> refused;

  for (const auto& line : it->second) {
    SCOPED_TRACE("docs/methods.md:" + std::to_string(line.line_no) + ": " + line.text);
    Json doc = Json::parse(line.text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not one JSON value";
    if (line.kind == LineKind::Sent) {
      std::string unknown;
      Json request = fill(doc, learnt, unknown);
      ASSERT_TRUE(unknown.empty()) << "<" << unknown << "> is not known at this point";
      ASSERT_TRUE(client->send_line(request.dump()));
      continue;
    }
    if (line.kind == LineKind::Refused) {
      refused.emplace_back(line, reader.arrived());
      continue;
    }
    if (doc.contains("id") && !doc.contains("method")) {
      Json got = reader.reply(doc["id"]);
      ASSERT_FALSE(got.is_null()) << "no reply";
      EXPECT_TRUE(match(doc, got, learnt)) << "the reply was " << got.dump();
      for (const auto& [shape, from] : refused) {
        Json seen = reader.arrived_since(from, Json::parse(shape.text), learnt);
        EXPECT_TRUE(seen.is_null()) << "docs/methods.md:" << shape.line_no << " says no such line arrives, but "
                                    << seen.dump().substr(0, 400) << " did";
      }
      refused.clear();
    } else {
      Json got = reader.notification(doc, learnt);
      ASSERT_FALSE(got.is_null()) << "no such notification; the last ones passed over:\n" << reader.recent();
    }
  }
  EXPECT_TRUE(refused.empty()) << "a \"<! \" line is checked when a reply follows it";

  // What a client had set and no example meant to change is still set.
  ASSERT_TRUE(client->send_line(R"({"id":999999,"method":"get_app_settings"})"));
  Json settings = reader.reply(999999);
  EXPECT_EQ(settings["result"]["codeFontSize"], 14) << "an example reset the settings it did not name: "
                                                    << settings.dump().substr(0, 400);
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
}

std::vector<std::string> sequence_names() { return read_reference().names; }

class ReferenceExample : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceExample, RunsAsTheReferenceShowsIt) { run_sequence(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sequences, ReferenceExample, ::testing::ValuesIn(sequence_names()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// An example nobody runs can say anything: every request or answer line of
// the reference is in a sequence block.
TEST(ReferenceExamples, EveryExampleIsInASequence) {
  const Reference ref = read_reference();
  EXPECT_GE(ref.names.size(), 4u) << "the first-turn sequences are missing";
  for (const auto& p : ref.problems) ADD_FAILURE() << p;
}

// The matcher itself: a shape that does not hold must fail, or a wrong
// reference would pass.
TEST(ReferenceExamples, PlaceholdersAndSubsetsMatchAndMismatchesFail) {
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
      {R"({"a":[]})", R"({"a":[]})", true},
      {R"({"a":[]})", R"({"a":[1]})", false},
      {R"({"a":true})", R"({"a":"true"})", false},
      {R"({"a":"x.y"})", R"({"a":"xzy"})", false},
      // "..." with the learnt object {"f":14,"g":"x"}: its keys must come back unchanged.
      {R"({"...":"<rec>","g":"y"})", R"({"f":14,"g":"y"})", true},
      {R"({"...":"<rec>","g":"y"})", R"({"f":11,"g":"y"})", false},
      {R"({"...":"<rec>","g":"y"})", R"({"g":"y"})", false},
      {R"({"...":"<unknown>"})", R"({"f":14})", false},
  };
  for (const auto& c : cases) {
    Learnt learnt = {{"rec", Json{{"f", 14}, {"g", "x"}}}};
    EXPECT_EQ(match(Json::parse(c.want), Json::parse(c.got), learnt), c.ok) << c.want << " vs " << c.got;
  }
  std::string unknown;
  Learnt learnt = {{"rec", Json{{"f", 14}, {"g", "x"}}}, {"id", "w1"}};
  EXPECT_EQ(fill(Json::parse(R"({"s":{"...":"<rec>","g":"y"},"w":"<id>","l":["<id>"]})"), learnt, unknown),
            Json::parse(R"({"s":{"f":14,"g":"y"},"w":"w1","l":["w1"]})"));
  EXPECT_EQ(unknown, "");
  EXPECT_TRUE(looks_like_example(R"(> {"id":1,"method":"ping"})"));
  EXPECT_TRUE(looks_like_example(R"({"id":2,"result":{"ok":true}})"));
  EXPECT_FALSE(looks_like_example(R"({"gemini": {"authMode": "x"}})"));
}

}  // namespace
