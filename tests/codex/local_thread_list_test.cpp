// The local thread list: paging with its own cursor, rows and folders.
#include "codex/local_thread_list.hpp"

#include <gtest/gtest.h>

namespace velto::codex {
namespace {

// Hand-made records go straight into the list builder, and the JSON reply is checked without a
// daemon. A page is a slice of the records in the order given: the cursor gives the offset, and
// nextCursor carries the following one until the records run out. Generated ids count up from s0,
// so an id shows its own offset.
std::vector<LocalThreadRecord> local_records(int n) {
  std::vector<LocalThreadRecord> out;
  for (int i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), "gpt-5.1", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, 1000 - i});
  return out;
}

// 120 records at the default page size of 50 make pages of 50, 50 and 20.
TEST(LocalThreadList, PagesWithItsOwnCursor) {
  auto recs = local_records(120);
  auto a = build_local_thread_list("ws", "/ws", recs, std::nullopt, std::nullopt, {})["result"];
  EXPECT_EQ(a["data"].size(), 50u);
  EXPECT_EQ(a["nextCursor"], "codex-daemon-local:50");
  auto b = build_local_thread_list("ws", "/ws", recs, a["nextCursor"].get<std::string>(), std::nullopt, {})["result"];
  EXPECT_EQ(b["data"][0]["id"], "s50");
  EXPECT_EQ(b["nextCursor"], "codex-daemon-local:100");
  auto c = build_local_thread_list("ws", "/ws", recs, b["nextCursor"].get<std::string>(), std::nullopt, {})["result"];
  EXPECT_EQ(c["data"].size(), 20u);
  EXPECT_EQ(c["nextCursor"], nullptr);
  // A limit of 0 is raised to 1, and the 1000 below is cut to 200.
  EXPECT_EQ(build_local_thread_list("ws", "/ws", recs, std::nullopt, 0u, {})["result"]["data"].size(), 1u);
  EXPECT_EQ(build_local_thread_list("ws", "/ws", local_records(300), std::nullopt, 1000u, {})["result"]["data"].size(),
            200u);
  auto beyond = build_local_thread_list("ws", "/ws", recs, std::string("500"), std::nullopt, {})["result"];
  // Compared with an empty array because size() is 0 for a JSON null too.
  EXPECT_EQ(beyond["data"], nlohmann::json::array());
  EXPECT_EQ(beyond["nextCursor"], nullptr);
  EXPECT_EQ(beyond["partialSource"], "live-thread-list-unavailable");

  // The prefix, outer blanks and a plus sign are optional. Text that gives no number means offset
  // 0, the first page, as does the last value, which is too large for uint64_t.
  const std::pair<std::optional<std::string>, uint64_t> cursors[] = {
      {std::nullopt, 0}, {" 25 ", 25}, {"codex-daemon-local:+7", 7}, {"codex-daemon-local:abc", 0},
      {"-3", 0}, {"codex-daemon-local:", 0}, {"+", 0}, {"99999999999999999999", 0}};
  for (const auto& [cur, off] : cursors) EXPECT_EQ(parse_local_thread_cursor(cur), off) << cur.value_or("none");
}

TEST(LocalThreadList, RowsAndFolders) {
  std::vector<LocalThreadRecord> recs{
      {"a", "gpt-5.1", std::nullopt, std::string("  "), std::string(" cli "), std::nullopt, 5},
      {"b", "o3", std::string("/elsewhere"), std::string(" Fix it "), std::string("vscode"), std::string("openai"), 4},
      {"c", "o3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3},
  };
  // A folder is found by the full key or by the bare id. The third key names another workspace, so
  // record c gets no folder.
  std::unordered_map<std::string, std::string> folders{{"codex:ws:a", "f1"}, {"b", "f2"}, {"codex:other:c", "f3"}};
  auto data = build_local_thread_list("ws", "/ws", recs, std::nullopt, std::nullopt, folders)["result"]["data"];
  // The title is blanks only, so the model name supplies one.
  EXPECT_EQ(data[0]["title"], "Codex session (gpt-5.1)");
  EXPECT_EQ(data[0]["preview"], "Codex session (gpt-5.1)");
  EXPECT_EQ(data[0]["source"], " cli ");
  EXPECT_EQ(data[0]["sourceLabel"], "cli");
  EXPECT_EQ(data[0]["cwd"], "/ws");
  EXPECT_EQ(data[0]["folderId"], "f1");
  EXPECT_EQ(data[1]["title"], "Fix it");
  EXPECT_EQ(data[1]["sourceLabel"], "vscode/openai");
  EXPECT_EQ(data[1]["cwd"], "/elsewhere");
  EXPECT_EQ(data[1]["folderId"], "f2");
  EXPECT_EQ(data[1]["createdAt"], 4);
  EXPECT_EQ(data[1]["engine"], "codex");
  EXPECT_EQ(data[1]["attributionStatus"], "strict-match");
  // Tested with contains, since indexing a missing key would insert a null.
  EXPECT_FALSE(data[2].contains("folderId"));
  EXPECT_EQ(data[2]["sourceLabel"], nullptr);
}

}  // namespace
}  // namespace velto::codex
