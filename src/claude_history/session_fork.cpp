/*
 * Copies a session transcript into a new one beside it under a fresh session id.
 * fork_claude_transcript pulls lines from a TranscriptLineReader, drops or rewrites entries, and
 * passes the text to ForkOutput, which buffers it into a temporary file. Only finish() gives that
 * file its final name; on an earlier return the destructor removes it. The test for target names
 * is handed to the storage cleanup, which clears what killed forks left.
 */
#include "claude_history/claude_home.hpp"
#include "claude_history/entry_class.hpp"
#include "claude_history/line_reader.hpp"
#include "claude_history/session_files.hpp"
#include "platform/os_error.hpp"
#include "storage/file_store.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velto::claude_history {

namespace fs = std::filesystem;

nlohmann::json claude_fork_result(const std::string& new_id) {
  return nlohmann::json{{"sessionId", new_id}, {"thread", {{"id", "claude:" + new_id}}}};
}

// A matching string is replaced in place, and other values are searched further down. The whole
// string must be equal, so an id inside longer text stays as it was.
void rewrite_session_id_values(nlohmann::json& value, std::string_view old_id, std::string_view new_id) {
  if (value.is_array()) {
    for (auto& e : value) rewrite_session_id_values(e, old_id, new_id);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((it.key() == "sessionId" || it.key() == "session_id") && it->is_string() &&
          it->get_ref<const std::string&>() == old_id) {
        *it = std::string(new_id);
      } else {
        rewrite_session_id_values(*it, old_id, new_id);
      }
    }
  }
}

// A string "uuid" decides alone: when it differs the result is false, even if the message's "id"
// would match.
bool is_target_user_message(const nlohmann::json& entry, std::string_view message_id) {
  if (!entry.is_object()) return false;
  auto m = entry.find("message");
  if (m == entry.end() || !m->is_object()) return false;
  auto role = m->find("role");
  if (role == m->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") return false;
  auto uuid = entry.find("uuid");
  if (uuid != entry.end() && uuid->is_string()) return uuid->get_ref<const std::string&>() == message_id;
  auto id = m->find("id");
  if (id != m->end() && id->is_string()) return id->get_ref<const std::string&>() == message_id;
  return false;
}

bool is_fork_target_name(std::string_view target) {
  if (!target.ends_with(".jsonl")) return false;
  // Without the 6 characters of ".jsonl", 36 must remain: dashes at 8, 13, 18 and 23, lowercase
  // hex digits elsewhere. An uppercase "A" is refused.
  std::string_view id = target.substr(0, target.size() - 6);
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_leftover_fork_temporaries(const fs::path& projects) {
  std::size_t removed = 0;
  for (const auto& dir : list_claude_project_dirs(projects))
    removed += storage::remove_leftover_rewrite_temporaries(dir, is_fork_target_name);
  return removed;
}

namespace {

// The fork's output: a temporary file beside the target, renamed over it once
// complete and synced, so that a failed fork leaves nothing behind.
class ForkOutput {
 public:
  // Undoes the work on an early return. The unlink comes before dir_fd_ is closed because it goes
  // through that descriptor.
  ~ForkOutput() {
    if (!committed_ && tmp_.fd() >= 0) {
      tmp_.close_file();
      ::unlinkat(dir_fd_, tmp_.name().c_str(), 0);
    }
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  bool create(const fs::path& dir, const std::string& name, std::string& error) {
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
      error = platform::os_error_text(errno);
      return false;
    }
    // What killed forks left in this folder goes first.
    storage::remove_leftover_rewrite_temporaries(dir, is_fork_target_name);
    name_ = name;
    // Being in the target's folder lets one rename put the file in place. The ".tmp" ending keeps
    // the unfinished copy out of session listings, which take names ending in ".jsonl".
    auto created = storage::LiveTemporary::create_at(dir_fd_, "." + name + "." + storage::fresh_uuid() + ".tmp", 0600);
    if (!created) {
      error = created.error();
      return false;
    }
    tmp_ = std::move(*created);
    buf_.reserve(kFlushAt * 2);
    return true;
  }
  // True may mean only buffered: bytes reach the file once 1 MiB has gathered or in finish(), so
  // an error can surface on a later call.
  bool write(std::string_view bytes, std::string& error) {
    buf_.append(bytes);
    return buf_.size() < kFlushAt || drain(error);
  }
  bool finish(std::string& error) {
    if (!drain(error)) return false;
    // The content is synced before the rename, so that after a crash the final name does not stand
    // for data that never reached the disk.
    if (::fsync(tmp_.fd()) != 0) {
      error = platform::os_error_text(errno);
      return false;
    }
    if (::renameat(dir_fd_, tmp_.name().c_str(), dir_fd_, name_.c_str()) != 0) {
      error = platform::os_error_text(errno);
      return false;
    }
    committed_ = true;
    tmp_.close_file();
    ::fsync(dir_fd_);
    return true;
  }

 private:
  static constexpr size_t kFlushAt = size_t(1) << 20;
  // One write may take only part, so off moves on by n. After a failure some bytes may be in the
  // file while buf_ still holds them all, so a second drain would repeat them.
  bool drain(std::string& error) {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(tmp_.fd(), buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? platform::os_error_text(errno) : std::string("write accepted no bytes");
        return false;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return true;
  }
  int dir_fd_ = -1;
  std::string name_;
  storage::LiveTemporary tmp_;
  bool committed_ = false;
  std::string buf_;
};

}  // namespace

Result<nlohmann::json> fork_claude_transcript(const fs::path& source, const std::string& old_id,
                                              const std::optional<std::string>& message_id) {
  if (!source.has_parent_path()) return err(std::string("Invalid session file path"));
  const fs::path dir = source.parent_path();
  const std::string new_id = storage::fresh_uuid();
  TranscriptLineReader reader;
  std::string error;
  if (!reader.open(source, &error)) return err("Failed to open source session file: " + error);
  ForkOutput out;
  if (!out.create(dir, new_id + ".jsonl", error)) return err("Failed to create forked session file: " + error);
  bool found = false;
  std::string_view line;
  while (reader.next(line) == TranscriptLineReader::Next::Line) {
    if (!simdjson::validate_utf8(line.data(), line.size())) break;  // a read error ends the copy
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    std::string text;
    // A line that does not parse, a blank one included, is copied as it stands, with no check for
    // hidden entries and no change of ids.
    if (entry.is_discarded()) {
      text = std::string(line);
    } else {
      if (message_id) {
        // Tested before the hidden check and the write, so the target ends the copy and is itself
        // left out.
        if (is_target_user_message(entry, *message_id)) {
          found = true;
          break;
        }
        if (classify_history_entry(entry).hidden()) continue;
      }
      rewrite_session_id_values(entry, old_id, new_id);
      try {
        text = entry.dump();
      } catch (const std::exception& e) {
        return err(std::string("Failed to serialize forked session entry: ") + e.what());
      }
    }
    if (!out.write(text, error)) return err("Failed to write forked session entry: " + error);
    if (!out.write("\n", error)) return err("Failed to finalize forked session entry: " + error);
  }
  // Returning without finish() leaves the partial copy to the destructor of `out`, which deletes
  // it.
  if (message_id && !found)
    return err("Target user message not found in session " + old_id + ": " + *message_id);
  if (!out.finish(error)) return err("Failed to flush forked session file: " + error);
  return claude_fork_result(new_id);
}

}  // namespace velto::claude_history
