/*
 * Rewrites the recorded folder of sessions in up to two SQLite databases. The list of files is
 * built first, without duplicates, then each regular file gets all moves in one transaction of its
 * own. The first error ends the work, and a database committed before it stays changed.
 */
#include "opencode/session_move.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace velto::opencode {

namespace fs = std::filesystem;

namespace {

struct OcsSqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct OcsStatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// Pairs run in order, so a later one sees the rows an earlier one rewrote. With "/a/b" to "/x",
// "/a/b/c" becomes "/x/c" while "/a/bc" is left alone, as a slash must follow the prefix. A former
// folder has to come without a trailing slash for its subfolders to match.
Status osf_move_in_database(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& moves) {
  sqlite3* raw = nullptr;
  // Never created: only a database OpenCode made is changed.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before the result is checked, because SQLite can hand back a handle even when the open
  // fails, and it must be closed.
  std::unique_ptr<sqlite3, OcsSqliteCloser> db(raw);
  auto failed = [&](std::string_view what) {
    return err("Failed to move OpenCode sessions in " + file.string() + ": " + std::string(what) + ": " +
               (db ? sqlite3_errmsg(db.get()) : "out of memory"));
  };
  if (rc != SQLITE_OK) return failed("open");
  sqlite3_busy_timeout(db.get(), 10000);
  // The folder itself and everything below it; the rest of the text is kept.
  static constexpr const char* kUpdate =
      "UPDATE session SET directory = ?2 || substr(directory, length(?1) + 1) "
      "WHERE directory = ?1 OR substr(directory, 1, length(?1) + 1) = ?1 || '/'";
  sqlite3_stmt* st_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), kUpdate, -1, &st_raw, nullptr) != SQLITE_OK) {
    // A database without the session table or its folder column is not one this knows.
    return Status{};
  }
  std::unique_ptr<sqlite3_stmt, OcsStatementCloser> st(st_raw);
  // Takes the write lock up front, waiting up to 10 s, so a busy database fails before a row
  // changes.
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("begin");
  for (const auto& [from, to] : moves) {
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_DONE) {
      // The message is built before the rollback, which would replace SQLite's error text.
      Status out = failed("update");
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return out;
    }
  }
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Status out = failed("commit");
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return out;
  }
  return Status{};
}

}  // namespace

Status move_opencode_session_folders(const OpenCodeSessionFolders& folders,
                                     const std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<fs::path> files;
  auto add = [&](fs::path p) {
    if (std::find(files.begin(), files.end(), p) == files.end()) files.push_back(std::move(p));
  };
  if (folders.local_data) add(*folders.local_data / "opencode" / "opencode.db");
  if (folders.user_home) add(*folders.user_home / ".local" / "share" / "opencode" / "opencode.db");
  for (const auto& file : files) {
    struct stat st {};
    // A missing file or a symbolic link is skipped and is no error.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto moved = osf_move_in_database(file, moves); !moved) return moved;
  }
  return Status{};
}

}  // namespace velto::opencode
