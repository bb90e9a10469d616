#pragma once
// Where the `gemini` command line keeps its chats and which of them belong to
// a workspace: the Gemini home, the project folders under its "tmp" and
// "history" folders tied to a folder on disk (".project_root", else
// "projects.json"), and the chat files in their "chats" folders, both the
// whole JSON documents ("session-*.json") and the JSON Lines files of today's
// command line ("session-*.jsonl", read into the same document form). Also
// the lookup of one chat by its session id, its load and its delete.
//
// Walks never follow a link below the session roots, a chat file that is a
// link is never read or removed, and every read has a size limit. All of it
// blocks: run it on the blocking pool.

#include "common/result.hpp"
#include "gemini/history.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::gemini {

namespace fs = std::filesystem;

inline constexpr std::string_view kGeminiScanTimedOut = "Gemini session scan timed out";
inline constexpr std::string_view kInvalidGeminiSessionId = "[SESSION_NOT_FOUND] Invalid Gemini session id";
inline constexpr std::string_view kGeminiSessionNotFoundPrefix = "Gemini session not found: ";
inline constexpr std::string_view kGeminiSessionFileNotFoundPrefix = "[SESSION_NOT_FOUND] Gemini session file not found: ";
inline constexpr std::string_view kGeminiDeleteFailedPrefix = "[IO_ERROR] Failed to delete Gemini session file ";
inline constexpr size_t kDefaultGeminiSessionLimit = 200;
// The largest chat file read.
inline constexpr size_t kGeminiChatFileLimit = size_t{128} << 20;

// The configured home ("~" expanded), else GEMINI_CLI_HOME, else ~/.gemini.
fs::path resolve_gemini_home(const std::optional<std::string>& explicit_home);
// "~", "~/x" and "~\x" against the user's home; anything else literally.
std::string expand_gemini_home_text(std::string_view text);

// The Gemini folders of one configuration. Today's command line takes
// GEMINI_CLI_HOME as the user's home and works in its ".gemini" folder: a
// configured home that ends in ".gemini" is handed to the child as its
// parent, any other one as it is (and its ".gemini" is read as well).
struct GeminiHomePaths {
  fs::path home;                        // the resolved home
  std::vector<fs::path> lookup_homes;   // the folders whose tmp/history hold chats
  std::optional<fs::path> cli_home;     // GEMINI_CLI_HOME for the child, when configured
  fs::path settings_dir;                // where the command line reads settings.json
};
// `configured` is the engine configuration's home; GEMINI_CLI_HOME counts as
// configured too. `user_home` is the user's home folder, when known.
GeminiHomePaths gemini_home_paths(const std::optional<std::string>& configured,
                                  const std::optional<fs::path>& user_home);

std::vector<std::string> normalize_gemini_match_path(std::string_view path);
// The forms of the path text and of its canonical path.
std::vector<std::string> gemini_workspace_match_forms(const fs::path& workspace);
// True when a project root matches one of the workspace's forms.
bool gemini_root_matches(const std::vector<std::string>& root_forms, const std::vector<std::string>& workspace_forms);

// project id -> project path; empty when "projects.json" is missing or unusable.
std::map<std::string, std::string> read_gemini_projects_map(const fs::path& home);

// Chat files below `root`, sorted; none when the root cannot be read.
std::vector<fs::path> walk_gemini_chat_files(const fs::path& root);

// The document form of a chat file's bytes: a JSON document as it is, a JSON
// Lines file replayed (header, "$set" records, message records). None when
// nothing usable is in it.
std::optional<Json> parse_gemini_chat_bytes(const fs::path& path, std::string_view bytes);

struct GeminiSessionFile {
  fs::path path;
  fs::path root;  // the canonical session root it was found under
  Json document;
  std::optional<uint64_t> size;
  int64_t modified_ms = 0;
  // The rest of the file's signature, with `size` (set together with it).
  uint64_t inode = 0, device = 0;
  int64_t mtime_s = 0, mtime_ns = 0;
  int64_t ctime_s = 0, ctime_ns = 0;
  bool unchanged_while_read = false;  // known only to scans that look before reading
};

using GeminiScanDeadline = std::chrono::steady_clock::time_point;
// Visits the workspace's chat files in path order until `visit` returns
// true. Fails only when the deadline passes ("Gemini session scan timed out").
Status scan_gemini_workspace_session_files(const fs::path& workspace, const std::optional<std::string>& explicit_home,
                                           GeminiScanDeadline deadline,
                                           const std::function<bool(GeminiSessionFile&)>& visit);

// The same, shared: the answer is handed out again while no folder it was read
// from changed.
using SharedGeminiSummaries = std::shared_ptr<const std::vector<GeminiSessionSummary>>;
Result<SharedGeminiSummaries> list_gemini_sessions_shared(const fs::path& workspace,
                                                          const std::optional<std::string>& explicit_home,
                                                          std::optional<uint32_t> limit, GeminiScanDeadline deadline);

Result<std::vector<GeminiSessionSummary>> list_gemini_sessions(const fs::path& workspace,
                                                               const std::optional<std::string>& explicit_home,
                                                               std::optional<uint32_t> limit,
                                                               GeminiScanDeadline deadline);

// Where the chat summaries of the listings are kept across restarts: a few
// record files in this folder of the daemon's data (owner-only), loaded by the
// first listing and written again after a listing that changed them. None
// keeps them in memory only.
void use_gemini_summary_folder(std::optional<fs::path> folder);
// Forgets the chat summaries remembered by `list_gemini_sessions`; the next
// listing reads every chat file again, or loads the kept records (as a daemon
// started again does).
void clear_gemini_summary_memory();
// How many times a chat file was read since the start (tests of what a
// listing costs: a chat is read once per change of its file).
uint64_t gemini_chats_read();
// How many chats the listings decided since the start, from what was
// remembered of them or read: a listing after one chat changed decides the
// chats of the workspaces that hold it, no other (tests of what a listing costs).
uint64_t gemini_chats_decided();
// How many walks of the Gemini folders were made since the start: one per
// change of them serves every workspace.
uint64_t gemini_folder_walks();

// The trimmed id, or "[SESSION_NOT_FOUND] Invalid Gemini session id".
Result<std::string> validate_gemini_session_id(std::string_view id);

// One document of a session whose chat is spread over several files (today's
// command line continues a session begun in an earlier minute in a further
// file): the first document (the earliest) with every message of the later
// ones that it does not hold already (by id) after its own.
Json merge_gemini_chat_documents(std::vector<Json> documents);

// Loading reads every chat file of the session; deleting removes every one.
Result<GeminiSessionHistory> load_gemini_session_messages(const fs::path& workspace, std::string_view session_id,
                                                          const std::optional<std::string>& explicit_home,
                                                          GeminiScanDeadline deadline);
Status delete_gemini_session_file(const fs::path& workspace, std::string_view session_id,
                                  const std::optional<std::string>& explicit_home, GeminiScanDeadline deadline);

// After a turn that continued the session `session_id`: removes the session's
// chat files that hold no message the command line would resume (a continue
// in a later minute leaves a further file with only a header and the context
// block), when another file of the session holds the conversation. The command
// line's own session clean-up takes such a file for a broken chat and removes
// every file of its session with it. Answers how many files were removed.
Result<size_t> remove_stray_gemini_chat_files(const fs::path& workspace, std::string_view session_id,
                                              const std::optional<std::string>& explicit_home,
                                              GeminiScanDeadline deadline);

// A continued session as its turn follows it. Made at the turn's start, it
// knows the session's chat files and where each ends; from then on it reads
// only what is added to them. What it knows of each file (its session, whether
// it holds a conversation to resume, where it ends) is remembered with the
// file's state when the turn ends, so the next turn of the session reads
// nothing it has read before, unless the file changed behind the daemon's back.
// One turn's calls, one at a time.
class GeminiChatFollow {
 public:
  // The session's chat files as the turn starts: files remembered unchanged
  // since a turn ended are not read; any other chat is read once. `limit` is
  // how much of what is added to one file the turn reads at most.
  static Result<std::shared_ptr<GeminiChatFollow>> begin(const fs::path& workspace, std::string_view session_id,
                                                         const std::optional<std::string>& explicit_home,
                                                         uint64_t limit, GeminiScanDeadline deadline);
  ~GeminiChatFollow();
  GeminiChatFollow(const GeminiChatFollow&) = delete;
  GeminiChatFollow& operator=(const GeminiChatFollow&) = delete;

  // Whether a chat file of the session was found at the start.
  bool found() const;
  // The turn's own exchange so far: the messages of the lines added since the
  // start to the files found then, from the first user message among them on
  // (a record written again replaces the earlier one). Lines that set the
  // whole message list again are the conversation so far and are skipped.
  GeminiSessionHistory added_messages();
  // As remove_stray_gemini_chat_files, from what the turn knows: only the
  // lines added since its last look, and chat files that appeared meanwhile,
  // are read.
  Result<size_t> remove_strays(GeminiScanDeadline deadline);
  // The turn's end (its child has ended): reads what was added since the last
  // look and remembers what is known of each file of the session.
  void finish();
  // The bytes of chat files this turn's readings read.
  uint64_t bytes_read() const;

  struct State;

 private:
  explicit GeminiChatFollow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Bytes of chat files read since the start, whole or in part (tests).
uint64_t gemini_chat_bytes_read();

// Whether a chat file of the session holds a message the command line would
// resume it for (until then its own start-up clean-up, and any other start's,
// takes the session for broken).
Result<bool> gemini_session_recorded(const fs::path& workspace, std::string_view session_id,
                                     const std::optional<std::string>& explicit_home, GeminiScanDeadline deadline);

// The 60 s limit of a listing, lookup or delete (`VELTO_GEMINI_SCAN_TIMEOUT_MS` overrides it).
std::chrono::milliseconds gemini_scan_limit();

}  // namespace velto::gemini
