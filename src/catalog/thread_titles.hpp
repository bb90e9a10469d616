#pragma once
// The user's custom thread titles: `client/thread_titles.json` in the
// application data directory, {"version": <u8>, "titles": {thread id: title}},
// shared by every workspace and keyed by thread id alone.
//
// Every change is one read-modify-write under the file's storage lock, and
// the file is replaced atomically, so neither a crash nor a concurrent writer
// (another daemon request, another process) loses or tears it. A file that
// cannot be read or decoded is never replaced: every read and change answers
// its error and the file stays as the user left it. A change whose result
// would pass the store's read limit is refused the same way.
//
// Synchronous; the lock wait blocks up to 5 s: call on the blocking pool.

#include "common/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velto::catalog {

struct ThreadTitlesStore {
  uint8_t version = 1;
  std::map<std::string, std::string> titles;
  friend bool operator==(const ThreadTitlesStore&, const ThreadTitlesStore&) = default;
};

inline constexpr std::string_view kThreadIdRequired = "threadId is required";
inline constexpr std::string_view kTitleRequired = "title is required";
inline constexpr std::string_view kFailedReadThreadTitles = "Failed to read thread titles: ";
inline constexpr std::string_view kFailedParseThreadTitles = "Failed to parse thread title mappings file";
inline constexpr std::string_view kFailedCreateThreadTitleDir = "Failed to create thread title directory: ";
inline constexpr std::string_view kFailedSerializeThreadTitles = "Failed to serialize thread titles: ";
inline constexpr std::string_view kFailedWriteThreadTitles = "Failed to write thread titles: ";
inline constexpr size_t kThreadTitleMaxChars = 80;
// Ids are stored as keys of the one shared file, so each has a bound.
inline constexpr std::string_view kThreadIdTooLong = "threadId is too long";
inline constexpr size_t kThreadIdMaxBytes = 1024;

// `<app data dir>/client/thread_titles.json` (resolving the folder may migrate
// a legacy one: blocking).
Result<std::filesystem::path> thread_titles_path();
std::filesystem::path thread_titles_path_in(const std::filesystem::path& app_data_dir);

// Decodes the file's text: empty or blank text is the empty store; the
// current form; the older form (a plain object of thread id to title, which
// has neither "version" nor "titles"); else "Failed to parse thread title
// mappings file".
Result<ThreadTitlesStore> decode_thread_titles(std::string_view text);
// Pretty JSON, "version" then "titles", no final line feed.
std::string encode_thread_titles(const ThreadTitlesStore& store);

// Reads without the lock. A missing file is the empty store; a file that does
// not decode is the parse error (nothing is copied or replaced here).
Result<ThreadTitlesStore> read_thread_titles_store(const std::filesystem::path& path);
// Writes the whole store atomically; the caller holds the lock.
Status write_thread_titles_store(const std::filesystem::path& path, const ThreadTitlesStore& store);

// Runs on whitespace collapsed to one blank, cut after 80 characters, trimmed.
std::string normalize_thread_title(std::string_view title);

// One locked read-modify-write. `change` returns false to leave the file
// untouched (nothing written, nothing created). A file that does not read or
// decode fails the change with that error.
Status update_thread_titles(const std::filesystem::path& path, const std::function<bool(ThreadTitlesStore&)>& change);

// The titles as a client lists them: normalised, blank ids and empty titles left out.
Result<std::map<std::string, std::string>> list_thread_titles_in(const std::filesystem::path& path);
// Stores the normalised title under the trimmed id and returns it; an id over
// 1 KiB is refused ("threadId is too long").
Result<std::string> set_thread_title_in(const std::filesystem::path& path, std::string_view thread_id,
                                        std::string_view title);
// Moves the old id's title to the new id (which keeps its own title if it has one).
// Blank or equal ids, a missing file or a missing old title change nothing; a
// new id over 1 KiB is refused.
Status rename_thread_title_key_in(const std::filesystem::path& path, std::string_view old_thread_id,
                                  std::string_view new_thread_id);

}  // namespace velto::catalog

template <>
struct velto::json::RecordDesc<velto::catalog::ThreadTitlesStore> {
  using R = velto::catalog::ThreadTitlesStore;
  static constexpr std::string_view name = "ThreadTitlesStore";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::version>("version").defaulted(),
                                field<&R::titles>("titles").defaulted()};
    return f;
  }
};
