/*
 * Exercises a rewind from choosing the turn to replacing the files on disk. The target user
 * message is first looked up among a thread's messages, then the same turn is located as a line in
 * the source rollout. The rewrite copies what stands before that line into the child's rollout
 * under the child's id and then removes the source's files. The file tests share one fixture that
 * builds a live source, an archived copy and a child rollout in a temporary folder. A process-wide
 * fault hook lets one of them stop the rewrite at a chosen step.
 */
#include "local_codex/rewind.hpp"
#include "local_codex/session_roots.hpp"

#include "session_files.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

namespace velto::local_codex {
namespace {

using namespace velto::local_codex::testing;

// The lookup tries the message id first, then the text with its occurrence number, and last the
// zero-based position. A key that matches nothing falls through to the next one instead of
// failing; only a position past the end is an error.
TEST(RewindTarget, PicksByIdTextAndPosition) {
  // Four user entries go in and three messages come out, since the entry with id skipped yields
  // none. The id is trimmed, so " m0 " becomes m0, while the text keeps its double space and line
  // feed. The role USER counts as a user message despite its case.
  Json reply{{"result", {{"thread", {{"turns", Json::array({
      {{"items", Json::array({{{"type", "userMessage"}, {"id", " m0 "}, {"content", Json::array({{{"type", "text"}, {"text", "fix  the\nbuild"}}})}},
                              {{"type", "agentMessage"}, {"id", "a0"}, {"text", "ok"}}})}},
      {{"items", Json::array({{{"role", "USER"}, {"id", "m1"}, {"text", "other"}}})}},
      {{"items", Json::array({{{"type", "UserMessage"}, {"id", "skipped"}, {"text", "x"}},
                              {{"type", "user_message"}, {"id", "m2"}, {"message", "fix the build"}}})}}})}}}}}};
  auto messages = read_thread_turn_items(reply);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (ThreadUserMessage{"m0", "fix  the\nbuild"}));
  EXPECT_EQ(messages[2].id, "m2");
  auto pick = [&](std::optional<std::string> id, uint32_t n, std::optional<std::string> text, std::optional<uint32_t> k,
                  std::optional<uint32_t> local) { return find_rewind_target_turn(messages, id, n, text, k, local, "src"); };
  EXPECT_EQ(pick("m0", 1, std::nullopt, std::nullopt, std::nullopt).value(), "m0");
  EXPECT_EQ(pick("nope", 1, std::nullopt, std::nullopt, std::nullopt).value(), "m1");
  // Text is compared with runs of white space folded, so the padded query equals "fix  the\nbuild"
  // as well as "fix the build". The occurrence number counts from 1: the second equal text is m2.
  EXPECT_EQ(pick(std::nullopt, 1, "  fix the   build ", 2u, std::nullopt).value(), "m2");
  // With no occurrence number the earlier of the two equal texts wins, even though position 1
  // would be m1.
  EXPECT_EQ(pick(std::nullopt, 1, "fix the build", std::nullopt, std::nullopt).value(), "m0");
  // There is no third message with this text, so the position decides: index 1 is m1.
  EXPECT_EQ(pick(std::nullopt, 1, "fix the build", 3u, std::nullopt).value(), "m1");
  EXPECT_EQ(pick(std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt).error(),
            "[FORK_TARGET_NOT_FOUND] target user message ordinal 4 not found for codex session src");
  std::vector<ThreadUserMessage> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"t" + std::to_string(i), ""});
  // When the caller knows only the last 4 of 10 messages, its index is relative to that tail: 10 -
  // 4 + 1 = 7. Without the shift the rewind would hit t1 and remove far more than was asked.
  EXPECT_EQ(find_rewind_target_turn(ten, std::nullopt, 1, std::nullopt, std::nullopt, 4u, "s").value(), "t7");
  // Index 4 lies outside a tail of 4 messages (0 to 3), so it is taken as an index into the whole
  // list.
  EXPECT_EQ(find_rewind_target_turn(ten, std::nullopt, 4, std::nullopt, std::nullopt, 4u, "s").value(), "t4");
  EXPECT_EQ(find_rewind_target_turn(ten, std::nullopt, 1, std::nullopt, std::nullopt, 10u, "s").value(), "t1");

  EXPECT_EQ(read_rewind_child_thread_id(Json{{"result", {{"threadId", "c1"}}}}), "c1");
  EXPECT_EQ(read_rewind_child_thread_id(Json{{"result", {{"thread", {{"id", "c2"}}}}}}), "c2");
  // A threadId that is present but null ends the search: the id under thread is not used in its
  // place.
  EXPECT_EQ(read_rewind_child_thread_id(Json{{"result", {{"threadId", nullptr}, {"thread", {{"id", "c"}}}}}}), std::nullopt);
  // The rewrite is committed by then: an archive failure never fails the rewind,
  // and a source whose rollout the rewrite already removed counts as archived.
  EXPECT_EQ(build_rewind_result("c", "m", 2, Result<Json>(err("gone"))).value().dump(),
            R"({"archiveError":"gone","archivedBeforeDelete":false,"deletedCount":2,"resolvedMessageId":"m",)"
            R"("thread":{"id":"c"},"truncated":true})");
  EXPECT_EQ(build_rewind_result("c", "m", 2, Result<Json>(err("No rollout found for thread id s1"))).value()["archivedBeforeDelete"],
            true);
  EXPECT_EQ(build_rewind_result("c", "m", 2, Result<Json>(Json::object())).value().dump(),
            R"({"archivedBeforeDelete":true,"deletedCount":2,"resolvedMessageId":"m","thread":{"id":"c"},"truncated":true})");
}

// Covers how ids become file names and which id fields a rewrite may touch. An id made of letters,
// digits and hyphens is used as it stands; the others get a readable base plus 16 hex digits.
TEST(RewindRewrite, NamesAndIds) {
  EXPECT_EQ(rewind_file_name_component("0199-abc-DEF"), "0199-abc-DEF");
  const std::regex hashed("([a-z_]+)-[0-9a-f]{16}");
  std::smatch m;
  // Characters that cannot stay become underscores and outer underscores are stripped, so "_x_"
  // gives x. "***" has nothing left after that and falls back to session.
  for (auto [id, base] : {std::pair<std::string, std::string>{"a.b", "a_b"}, {"***", "session"}, {"_x_", "x"}}) {
    std::string c = rewind_file_name_component(id);
    ASSERT_TRUE(std::regex_match(c, m, hashed)) << c;
    EXPECT_EQ(m[1], base);
    EXPECT_EQ(c, rewind_file_name_component(id));  // stable
  }
  // Both ids reduce to the base a_b, so only the hash part keeps their files apart.
  EXPECT_NE(rewind_file_name_component("a.b"), rewind_file_name_component("a,b"));
  // The bytes E2 80 83 are U+2003, an em space, so Unicode white space is folded too. The literal
  // is split before the c because a hex escape would otherwise take that letter in as another
  // digit.
  EXPECT_EQ(normalize_message_text(" a \n\t b\xE2\x80\x83" "c "), "a b c");
  for (const char* bad : {"a/b", "a\\b", "a..b"}) EXPECT_TRUE(is_unsafe_session_id(bad));
  EXPECT_FALSE(is_unsafe_session_id("a.b"));

  // The set starts with the source's own id and gains the id nested in its session_meta. A rollout
  // that itself came from another thread names both, and both have to become the child's id.
  std::set<std::string> ids{"src"};
  Json meta{{"type", "session_meta"}, {"payload", {{"id", "src"}, {"session_meta", {{"id", "stem"}}}}}};
  collect_rollout_source_ids(meta, ids);
  EXPECT_TRUE(ids.count("stem"));
  // This entry mixes fields that must change with fields that must not. In a response_item the
  // payload's id belongs to the item, and threadId is left alone as well, although both hold src.
  // Only sessionId and session_id are rewritten, and " src " still matches because the value is
  // trimmed.
  Json item{{"type", "response_item"}, {"payload", {{"id", "src"}, {"nested", {{"sessionId", " src "}, {"session_id", "stem"}, {"threadId", "src"}}}}}};
  rewrite_rollout_session_ids(meta, ids, "dst");
  rewrite_rollout_session_ids(item, ids, "dst");
  EXPECT_EQ(meta["payload"]["id"], "dst");
  EXPECT_EQ(meta["payload"]["session_meta"]["id"], "dst");
  EXPECT_EQ(item["payload"]["id"], "src");
  EXPECT_EQ(item["payload"]["nested"]["sessionId"], "dst");
  EXPECT_EQ(item["payload"]["nested"]["session_id"], "dst");
  EXPECT_EQ(item["payload"]["nested"]["threadId"], "src");
}

// A string entry is passed through raw instead of being dumped as a quoted JSON string; that is
// how a truly blank line gets into the list.
std::vector<std::string> rw_to_lines(std::initializer_list<Json> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

TEST(RewindRewrite, CutLines) {
  // Turn starts: 1 (event + item of one turn), 3, 5 (a blank line splits), 6; "hi" twins are two turns.
  auto lines = rw_to_lines({lc_meta("s", "/w"), lc_user_event("please fix the build"), lc_user_item("please fix the build now"),
                            lc_user_event("second"), Json(""), lc_user_item("second"), lc_user_event("hi"), lc_user_item("hi there")});
  auto cut = [&](uint32_t n, std::optional<std::string> id, std::optional<uint32_t> local) {
    return find_rewind_cut_line(lines, n, id, local, "s");
  };
  EXPECT_EQ(cut(1, std::nullopt, std::nullopt).value(), 3u);
  EXPECT_EQ(cut(2, std::nullopt, std::nullopt).value(), 5u);
  EXPECT_EQ(cut(3, std::nullopt, std::nullopt).value(), 6u);
  EXPECT_EQ(cut(4, std::nullopt, std::nullopt).value(), 7u);
  EXPECT_EQ(cut(5, std::nullopt, std::nullopt).error(), "target user turn 6 not found in codex session s");
  EXPECT_EQ(cut(1, std::nullopt, 3u).value(), 6u);  // 5 turns, the last 3 counted
  EXPECT_EQ(cut(1, std::nullopt, 5u).value(), 3u);
  Json with_id = lc_user_event("by id");
  with_id["payload"]["item"] = {{"id", "target-item"}};
  lines.push_back(with_id.dump());
  EXPECT_EQ(cut(1, std::string("target-item"), std::nullopt).value(), 8u);
}

class RewindRewriteFiles : public ::testing::Test {
 protected:
  // The hook outlives the fixture, so one left in place would make rewrites in later tests fail.
  void TearDown() override { set_rewind_fault_hook(nullptr); }
  velto::testing::TempDir dir;
  fs::path source() const { return dir / "sessions/2025/05/01/rollout-2025-src.jsonl"; }
  fs::path archived() const { return dir / "archived_sessions/rollout-2025-src.jsonl"; }
  // The child's own rollout, which the fork wrote: the rewrite replaces it.
  fs::path child_own() const { return dir / "sessions/2025/05/02/rollout-child.jsonl"; }
  fs::path target() const { return child_own(); }
  std::string history;
  void SetUp() override {
    // Three turns, first, second and third, with a line of spaces and a line that is not JSON
    // between them. They check that the rewrite carries unparseable lines over rather than
    // dropping them or giving up.
    history = lc_lines({lc_meta("src", "/w/app"), lc_user_event("first"), lc_user_item("first")}) + "  \n" + "not json\r\n" +
              lc_lines({lc_user_event("second"), lc_user_event("third")});
    lc_write_file(archived(), lc_lines({lc_meta("src", "/w/app")}));
    lc_write_file(source(), history);  // newer than the archived copy
    // Sets the archived copy's time back explicitly, so that the two files' ages do not depend on
    // how quickly they were written. That copy holds no turns, so a rewrite that read it instead
    // of the live file would find nothing to cut.
    struct timeval old_times[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimes(archived().c_str(), old_times);
    lc_write_file(child_own(), lc_lines({lc_meta("child", "/w/app")}));
  }
  // n is the zero-based index of the first turn to remove: request(2) keeps first and second and
  // drops third.
  RewindRewriteRequest request(uint32_t n) const {
    RewindRewriteRequest r;
    r.workspace_path = "/w/app";
    r.roots = {dir / "sessions", dir / "archived_sessions"};
    r.source_session_id = "src";
    r.target_session_id = "child";
    r.target_index = n;
    return r;
  }
  // Looks directly in the source's and the child's folders, not below them. directory_iterator
  // throws on a missing folder, so this also relies on the rewrite leaving the source's emptied
  // day folder in place.
  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> out;
    for (const auto& folder : {source().parent_path(), target().parent_path()})
      for (auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
  }
};

TEST_F(RewindRewriteFiles, KeepsTheHistoryBeforeTheTargetTurnUnderTheChildId) {
  auto r = rewrite_codex_session_for_rewind(request(2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_FALSE(fs::exists(archived()));
  const std::string written = lc_read_file(target());
  Json meta = lc_meta("child", "/w/app");
  // The line of two spaces comes out empty and the CRLF after "not json" becomes a plain line
  // feed, while the kept turns are otherwise unchanged. The child's former content is replaced,
  // not appended to.
  std::string expected = meta.dump() + "\n" + lc_user_event("first").dump() + "\n" + lc_user_item("first").dump() +
                         "\n\nnot json\n" + lc_user_event("second").dump() + "\n";
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(temporaries().empty());
  // The files are gone, so a second rewind of the same thread finds nothing to cut.
  EXPECT_EQ(rewrite_codex_session_for_rewind(request(1)).error(), "codex session file not found for session src");
}

// What killed rewinds left: the next rewind clears its own folder first, and
// start-up clears every folder below the session roots.
TEST_F(RewindRewriteFiles, ClearsWhatKilledRewindsLeft) {
  // The two names differ only at the front. The shared UUID and .tmp ending show that those alone
  // do not mark a file for removal; a user's file of that shape has to survive.
  const std::string left = ".rewind-old-child.jsonl.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string not_a_rewind = ".notes.jsonl.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  lc_write_file(target().parent_path() / left, "partial");
  lc_write_file(target().parent_path() / not_a_rewind, "user data");
  lc_write_file(dir / "sessions/2025/06/01" / left, "partial");
  lc_write_file(dir / "archived_sessions" / left, "partial");
  EXPECT_TRUE(is_rewind_target_name("rewind-child.jsonl"));
  EXPECT_FALSE(is_rewind_target_name("rollout-child.jsonl"));

  ::testing::internal::CaptureStderr();
  auto r = rewrite_codex_session_for_rewind(request(2));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(target().parent_path() / left));
  EXPECT_TRUE(fs::exists(target().parent_path() / not_a_rewind));
  // The rewrite clears only the folder it writes into. The leftover in another day's folder waits
  // for the start-up sweep.
  EXPECT_TRUE(fs::exists(dir / "sessions/2025/06/01" / left));

  ::testing::internal::CaptureStderr();
  // The count is 2, the June folder and the archive, because the rewrite above already took the
  // one beside the child. A root that does not exist is passed over without an error.
  EXPECT_EQ(remove_leftover_rewind_temporaries({dir / "sessions", dir / "archived_sessions", dir / "missing"}), 2u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / "sessions/2025/06/01" / left));
  EXPECT_FALSE(fs::exists(dir / "archived_sessions" / left));
  EXPECT_TRUE(fs::exists(target().parent_path() / not_a_rewind));
}

// The history has turns 0 to 2, so index 3 has no line to cut at, and the message counts it from 1
// as turn 4. The cut is settled before anything is written, which leaves both rollouts byte for
// byte as they were.
TEST_F(RewindRewriteFiles, AnInvalidCutChangesNothing) {
  EXPECT_EQ(rewrite_codex_session_for_rewind(request(3)).error(), "target user turn 4 not found in codex session src");
  EXPECT_EQ(lc_read_file(source()), history);
  EXPECT_EQ(lc_read_file(child_own()), lc_lines({lc_meta("child", "/w/app")}));
}

TEST_F(RewindRewriteFiles, AFailureAtAnyStepLeavesTheOldOrTheNewHistory) {
  const RewindStep steps[] = {RewindStep::CutFound, RewindStep::TemporaryWritten, RewindStep::TemporarySynced,
                              RewindStep::TargetReplaced, RewindStep::OldTargetsRemoved, RewindStep::SourceDeleted};
  for (RewindStep step : steps) {
    // Restores the files for each round, because a later step's failure leaves the source deleted
    // or the child's rollout replaced.
    SetUp();
    set_rewind_fault_hook([step](RewindStep s) { return s == step; });
    auto r = rewrite_codex_session_for_rewind(request(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "simulated failure at " + std::string(rewind_step_name(step)));
    const bool old_history = fs::exists(source()) && lc_read_file(source()) == history;
    // The child's rollout starts with a meta line only, so finding "first" in it proves that the
    // new content has arrived. Mere existence would prove nothing.
    const bool new_history = fs::exists(target()) && lc_read_file(target()).find("\"first\"") != std::string::npos;
    EXPECT_TRUE(old_history || new_history) << rewind_step_name(step);
    EXPECT_TRUE(temporaries().empty()) << rewind_step_name(step);
    // Compares by the order in which the enum declares its steps. Up to TemporarySynced the new
    // text may exist only in the temporary, so the child's rollout must not show it yet; a step
    // added to the enum has to keep its place in that order.
    if (step <= RewindStep::TemporarySynced) {
      EXPECT_FALSE(new_history) << rewind_step_name(step);
    }
  }
}

// Where the target turn is found by its user message (a rollout whose turns
// carry no turn id, as an older codex wrote them), the lines that open that
// turn go with it: its start and its settings, so the child keeps none of
// the removed turn's model or permissions.
TEST_F(RewindRewriteFiles, ACutAtAUserMessageTakesTheLinesThatOpenItsTurn) {
  auto line = [](std::string type, Json payload) { return Json{{"type", type}, {"payload", payload}}; };
  // The user message is the fourth of a turn's five lines. A cut at that message alone would leave
  // the removed turn's three opening lines, with gpt-removed and danger-full-access, at the end of
  // the child's history. The cut has to move back over them and stop after the kept turn's
  // task_complete.
  auto turn = [&](const std::string& text, const std::string& model, const std::string& sandbox) {
    return std::vector<Json>{line("event_msg", {{"type", "task_started"}}),
                             line("turn_context", {{"model", model}, {"sandbox_policy", {{"type", sandbox}}}}),
                             line("event_msg", {{"type", "thread_settings_applied"}}), lc_user_item(text),
                             line("event_msg", {{"type", "task_complete"}})};
  };
  std::string text = lc_meta("src", "/w/app").dump() + "\n";
  for (const auto& l : turn("kept", "gpt-kept", "workspace-write")) text += l.dump() + "\n";
  for (const auto& l : turn("removed", "gpt-removed", "danger-full-access")) text += l.dump() + "\n";
  lc_write_file(source(), text);
  auto r = rewrite_codex_session_for_rewind(request(1));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string written = lc_read_file(target());
  std::string expected = lc_meta("child", "/w/app").dump() + "\n";
  for (const auto& l : turn("kept", "gpt-kept", "workspace-write")) expected += l.dump() + "\n";
  EXPECT_EQ(written, expected);
}

TEST_F(RewindRewriteFiles, ASourceThatCannotBeDeletedKeepsTheNewFile) {
  // The rewrite runs as an unprivileged user that owns the folders, so the
  // read-only folder stops it even when the tests run as root.
  velto::testing::give_to_unprivileged(dir.path());
  ::chmod(archived().parent_path().c_str(), 0500);
  // The call inside decltype is not evaluated; it only names the result type. The optional lets
  // the callback hand its result out, and the rewrite runs once, inside it.
  std::optional<decltype(rewrite_codex_session_for_rewind(request(2)))> result;
  velto::testing::as_unprivileged([&] { result.emplace(rewrite_codex_session_for_rewind(request(2))); });
  ::chmod(archived().parent_path().c_str(), 0700);
  ASSERT_TRUE(result.has_value());
  auto& r = *result;
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, since what follows the colon is the reason for the
  // failed deletion.
  EXPECT_EQ(r.error().rfind("failed to delete source codex session file " + archived().string() + ": ", 0), 0u);
  EXPECT_TRUE(fs::exists(target()));
}

}  // namespace
}  // namespace velto::local_codex
