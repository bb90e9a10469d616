/*
 * Reads, changes and writes the one JSON file that maps thread ids to custom titles. Reads go from
 * the file's text through a decoder that takes two forms, while writes produce the current form
 * alone, so an old-form file is converted by the first change that is stored. The set and rename
 * operations check their input first, then hand a small callback to the shared locked update,
 * which reads the store, applies the callback and writes the result. Listing reads without the
 * lock and normalises titles again on the way out.
 */
#include "catalog/thread_titles.hpp"

#include "catalog/file_serial.hpp"
#include "common/text.hpp"
#include "json/source.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace velto::catalog {

namespace fs = std::filesystem;

Result<fs::path> thread_titles_path() {
  auto dir = storage::resolve_app_data_dir();
  if (!dir) return std::move(dir).take_error();
  return thread_titles_path_in(*dir);
}

fs::path thread_titles_path_in(const fs::path& app_data_dir) { return app_data_dir / "client" / "thread_titles.json"; }

namespace {

// The older form: an object of strings that has neither "version" nor "titles".
// The file may run to the read limit, so it is parsed by the fast strict
// parser the stores use.
std::optional<ThreadTitlesStore> tt_legacy_form(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  nlohmann::json& v = *parsed;
  // An object with either key is left to the current decoder. An empty object passes and gives an
  // empty store.
  if (v.contains("version") || v.contains("titles")) return std::nullopt;
  ThreadTitlesStore store;
  for (auto& [k, value] : v.items()) {
    // One value that is not a string rejects the whole object, so no partial store comes out of a
    // mixed file.
    if (!value.is_string()) return std::nullopt;
    store.titles[k] = value.get<std::string>();
  }
  return store;
}

}  // namespace

Result<ThreadTitlesStore> decode_thread_titles(std::string_view text) {
  if (trim_white_space(text).empty()) return ThreadTitlesStore{};
  // Tried before the current form, whose two fields both have defaults: an object lacking them
  // need not fail there, and its titles could be lost.
  if (auto legacy = tt_legacy_form(text)) return std::move(*legacy);
  auto decoded = json::decode_text<ThreadTitlesStore>(text);
  if (decoded) return std::move(*decoded);
  return err(std::string(kFailedParseThreadTitles));
}

std::string encode_thread_titles(const ThreadTitlesStore& store) { return json::to_pretty_text(store); }

Result<ThreadTitlesStore> read_thread_titles_store(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ThreadTitlesStore{};
  auto text = storage::read_stored_file(path);
  if (!text) return err(std::string(kFailedReadThreadTitles) + text.error());
  if (!text->has_value()) return ThreadTitlesStore{};
  return decode_thread_titles(**text);
}

Status write_thread_titles_store(const fs::path& path, const ThreadTitlesStore& store) {
  if (auto st = storage::create_private_dirs(path.parent_path()); !st)
    return err(std::string(kFailedCreateThreadTitleDir) + st.error());
  std::string bytes;
  // Encoding is finished before the file is touched, so an exception here becomes an error and the
  // old content stays.
  try {
    bytes = encode_thread_titles(store);
  } catch (const std::exception& e) {
    return err(std::string(kFailedSerializeThreadTitles) + e.what());
  }
  if (auto st = storage::check_stored_size(path, bytes.size()); !st)
    return err(std::string(kFailedWriteThreadTitles) + st.error());
  if (auto st = storage::write_file_atomic(path, bytes); !st)
    return err(std::string(kFailedWriteThreadTitles) + st.error());
  return {};
}

std::string normalize_thread_title(std::string_view title) {
  // Collapse every run of white space to one blank (ends trimmed), counting
  // characters as we go so the cut falls on the 80th.
  std::string collapsed;
  // A blank is held back until a further visible character arrives, so leading and trailing runs
  // add nothing: " a \t b " becomes "a b".
  bool pending_space = false;
  size_t chars = 0;
  size_t i = 0;
  while (i < title.size() && chars < kThreadTitleMaxChars) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
    // of title[i + 1] and beyond in range.
    if (i + len > title.size()) len = 1;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (title[i + 1] & 0x3F);
    // For example, the bytes E3 80 80 give 0x3000.
    if (len == 3) cp = ((c & 0x0F) << 12) | ((title[i + 1] & 0x3F) << 6) | (title[i + 2] & 0x3F);
    if (len == 4)
      cp = ((c & 0x07) << 18) | ((title[i + 1] & 0x3F) << 12) | ((title[i + 2] & 0x3F) << 6) | (title[i + 3] & 0x3F);
    if (is_unicode_white_space(cp)) {
      if (!collapsed.empty()) pending_space = true;
    } else {
      if (pending_space) {
        collapsed += ' ';
        ++chars;
        pending_space = false;
        // The blank counts too. After 79 letters it is the 80th character, so the next letter is
        // left out and the final trim leaves 79.
        if (chars >= kThreadTitleMaxChars) break;
      }
      collapsed.append(title.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return std::string(trim_white_space(collapsed));
}

Status update_thread_titles(const fs::path& path, const std::function<bool(ThreadTitlesStore&)>& change) {
  // Both guards live until the function returns, so the read, the callback and the write form one
  // unit; the lock is released first.
  auto serial = serialize_file_changes(path);
  auto lock = storage::StorageLock::acquire(path);
  if (!lock) return err(std::string(kFailedWriteThreadTitles) + lock.error());
  // A file that cannot be read or decoded stops the change: it stays as it is.
  auto store = read_thread_titles_store(path);
  if (!store) return std::move(store).take_error();
  if (!change(*store)) return {};
  return write_thread_titles_store(path, *store);
}

Result<std::map<std::string, std::string>> list_thread_titles_in(const fs::path& path) {
  auto store = read_thread_titles_store(path);
  if (!store) return std::move(store).take_error();
  std::map<std::string, std::string> out;
  for (const auto& [id, title] : store->titles) {
    if (trim_white_space(id).empty()) continue;
    // Stored titles need not have come through set_thread_title_in, as with an old-form file. The
    // id is returned as stored, untrimmed.
    std::string normalized = normalize_thread_title(title);
    if (normalized.empty()) continue;
    out[id] = std::move(normalized);
  }
  return out;
}

Result<std::string> set_thread_title_in(const fs::path& path, std::string_view thread_id, std::string_view title) {
  std::string id(trim_white_space(thread_id));
  if (id.empty()) return err(std::string(kThreadIdRequired));
  if (id.size() > kThreadIdMaxBytes) return err(std::string(kThreadIdTooLong));
  std::string normalized = normalize_thread_title(title);
  if (normalized.empty()) return err(std::string(kTitleRequired));
  auto st = update_thread_titles(path, [&](ThreadTitlesStore& store) {
    // Copied, not moved, because the same string is returned after the write succeeds.
    store.titles[id] = normalized;
    return true;
  });
  if (!st) return std::move(st).take_error();
  return normalized;
}

Status rename_thread_title_key_in(const fs::path& path, std::string_view old_thread_id,
                                  std::string_view new_thread_id) {
  std::string from(trim_white_space(old_thread_id));
  std::string to(trim_white_space(new_thread_id));
  if (from.empty() || to.empty() || from == to) return {};
  // Just the new id is bounded, since the old one is looked up and never stored.
  if (to.size() > kThreadIdMaxBytes) return err(std::string(kThreadIdTooLong));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return update_thread_titles(path, [&](ThreadTitlesStore& store) {
    auto it = store.titles.find(from);
    if (it == store.titles.end()) return false;
    std::string title = std::move(it->second);
    // The old entry goes in either case: renaming a to b in {a: X, b: Y} leaves {b: Y}. The title
    // was moved out first because erasing destroys it.
    store.titles.erase(it);
    store.titles.emplace(to, std::move(title));  // an existing title of the new id stays
    return true;
  });
}

}  // namespace velto::catalog
