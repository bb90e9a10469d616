/*
 * Turns the two listings of `opencode session list` into rows and narrows rows to one workspace.
 * The table reader works on bytes and columns, while the JSON reader takes typed members and alone
 * fills in the directory. The workspace filter depends on that directory: table rows have none, so
 * they pass through it unchanged. Both readers keep input order and drop entries they can't
 * identify instead of failing. Nothing is shared between calls, and only the filter reaches the
 * file system, to resolve links.
 */
#include "opencode/opencode_sessions.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace velto::daemon {

namespace {

constexpr std::string_view kRule = "\xE2\x94\x80";  // U+2500
constexpr std::string_view kHeader = "Session ID";

// Length of the UTF-8 character at i and its value; 1 and the byte for invalid input.
size_t char_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A stray byte, or a sequence cut off by the end of the text, counts as one byte. The caller
  // therefore moves forward on each step and the loop below stays inside `s`.
  if (len == 1 || i + len > s.size()) {
    cp = b;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte. For E2 94 80 the length is 3, the mask is
  // 0x0F and cp starts at 2; the next bytes make it 0x94 and then 0x2500.
  cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::vector<OpenCodeSessionSummary> parse_opencode_session_list(std::string_view raw) {
  std::vector<OpenCodeSessionSummary> rows;
  // Escapes go first, because they would shift the byte columns and hide the line prefixes tested
  // below. The views in the loop point into this string.
  const std::string text = strip_ansi_escapes(raw);
  std::string_view all(text);
  // The header's Title and Updated columns (bytes from the line start; the
  // header and the ids are ASCII), to tell a row whose title is empty.
  std::optional<std::pair<size_t, size_t>> columns;
  size_t pos = 0;
  // The last line sets `pos` to one past the size, which ends the loop. Using `<=` lets a final
  // line without a newline through; the empty line after a trailing newline is skipped.
  while (pos <= all.size()) {
    auto nl = all.find('\n', pos);
    std::string_view raw_line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;

    std::string_view line = trim_white_space(raw_line);
    // An indented header is still skipped below, but sets no columns, since the offsets are only
    // usable when header and rows start at byte 0.
    if (line.starts_with(kHeader) && raw_line.starts_with(kHeader)) {
      auto title = raw_line.find("Title");
      auto updated = raw_line.find("Updated");
      if (title != std::string_view::npos && updated != std::string_view::npos && title < updated)
        columns = std::make_pair(title, updated);
    }
    if (line.empty() || line.starts_with(kHeader) || line.starts_with(kRule)) continue;

    // The id runs up to the first white-space character.
    size_t split = std::string_view::npos, after = 0;
    for (size_t i = 0; i < line.size();) {
      char32_t cp;
      size_t n = char_at(line, i, cp);
      if (is_unicode_white_space(cp)) {
        split = i;
        after = i + n;
        break;
      }
      i += n;
    }
    // The line is already trimmed, so an id with nothing after it has no white space left and
    // gives no row.
    if (split == std::string_view::npos) continue;
    std::string_view id = line.substr(0, split);
    if (!id.starts_with("ses_")) continue;
    std::string_view rest = trim_white_space_start(line.substr(after));

    OpenCodeSessionSummary row;
    row.session_id = std::string(id);
    // Searching from the end lets a title contain double spaces: "Fix  parser   10:30" splits into
    // "Fix  parser" and "10:30".
    auto gap = rest.rfind("  ");
    // With Title at byte 30 and Updated at 50, blank bytes 30 to 49 mean there is no title.
    // Without this test the label would be the only text left and would be taken for the title.
    // The size check keeps both slices within the line.
    if (columns && raw_line.starts_with(id) && raw_line.size() > columns->second &&
        trim_white_space(raw_line.substr(columns->first, columns->second - columns->first)).empty()) {
      // The title column is empty: the rest is the updated label alone.
      row.title = "Untitled";
      row.updated_label = std::string(trim_white_space(raw_line.substr(columns->second)));
    } else if (gap == std::string_view::npos) {
      // With no double space there is nothing to split on, so the label stays empty.
      row.title = std::string(rest);
    } else {
      row.title = std::string(trim_white_space(rest.substr(0, gap)));
      row.updated_label = std::string(trim_white_space(rest.substr(gap)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<OpenCodeSessionSummary>> parse_opencode_session_json(std::string_view text) {
  std::vector<OpenCodeSessionSummary> rows;
  // Must come before parsing: empty text is not valid JSON and would otherwise be reported as an
  // error.
  if (trim_white_space(text).empty()) return rows;
  // Exceptions are turned off, so malformed text gives a discarded value, which fails the array
  // test just as a JSON object does.
  auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return err(std::string("output is not a JSON list of sessions"));
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string() || trim_white_space(id->get_ref<const std::string&>()).empty()) continue;
    OpenCodeSessionSummary row;
    row.session_id = id->get<std::string>();
    auto title = item.find("title");
    if (title != item.end() && title->is_string()) row.title = title->get<std::string>();
    // Covers a missing title, one that is not a string and a blank one alike.
    if (trim_white_space(row.title).empty()) row.title = "Untitled";
    auto updated = item.find("updated");
    if (updated != item.end() && updated->is_number_integer() && updated->get<int64_t>() > 0)
      row.updated_at = updated->get<int64_t>();
    auto directory = item.find("directory");
    if (directory != item.end() && directory->is_string() && !trim_white_space(directory->get_ref<const std::string&>()).empty())
      row.directory = directory->get<std::string>();
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The forms a folder is compared in: the path as given (made normal, without a
// trailing separator) and the path with its links resolved, when it differs.
std::vector<std::string> ocs_folder_forms(const std::string& text) {
  std::vector<std::string> forms;
  auto add = [&](std::filesystem::path p) {
    // Normalizing keeps a trailing separator, so "/a/b/" is cut to "/a/b"; the size test leaves
    // "/" whole.
    std::string t = p.lexically_normal().string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (!t.empty() && std::find(forms.begin(), forms.end(), t) == forms.end()) forms.push_back(std::move(t));
  };
  const std::filesystem::path given(text);
  // A relative path gets no forms and so matches nothing: such a workspace holds no session, and
  // such a session directory belongs to no workspace.
  if (!given.is_absolute()) return forms;
  add(given);
  std::error_code ec;
  // Resolves the part of the path that exists, so a folder since deleted can still be compared. On
  // failure only the given form is used.
  auto resolved = std::filesystem::weakly_canonical(given, ec);
  if (!ec) add(std::move(resolved));
  return forms;
}

// How deep `folder` lies in `holder` (its length), when `holder` is `folder` or one of its parents.
std::optional<size_t> ocs_held_by(const std::vector<std::string>& folder, const std::vector<std::string>& holder) {
  std::optional<size_t> best;
  for (const auto& f : folder)
    for (const auto& h : holder) {
      // The separator test makes "/a/b" hold "/a/b/c" but not "/a/bc". The root is a special case
      // because its only character is already the separator.
      bool held = f == h || (f.size() > h.size() && f.starts_with(h) && (h == "/" || f[h.size()] == '/'));
      if (held && (!best || h.size() > *best)) best = h.size();
    }
  return best;
}

}  // namespace

std::vector<OpenCodeSessionSummary> opencode_sessions_of_workspace(
    std::vector<OpenCodeSessionSummary> rows, std::string_view owner_id,
    const std::vector<std::pair<std::string, std::string>>& workspaces) {
  // The ids are views into `workspaces`, which outlives this list.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> holders;
  for (const auto& [id, path] : workspaces) holders.emplace_back(id, ocs_folder_forms(path));
  std::map<std::string, bool> owned;  // by directory
  std::vector<OpenCodeSessionSummary> out;
  for (auto& row : rows) {
    if (!row.directory) {
      out.push_back(std::move(row));
      continue;
    }
    // The verdict is cached, so the paths of many sessions in one directory are resolved once.
    auto [it, fresh] = owned.try_emplace(*row.directory, false);
    if (fresh) {
      // Workspaces of the same folder share its sessions.
      const auto forms = ocs_folder_forms(*row.directory);
      std::optional<size_t> nearest, own;
      for (const auto& [id, holder] : holders)
        if (auto depth = ocs_held_by(forms, holder)) {
          if (!nearest || *depth > *nearest) nearest = depth;
          if (id == owner_id && (!own || *depth > *own)) own = depth;
        }
      // With workspaces "/r" and "/r/sub", a session in "/r/sub/x" has nearest depth 6. The owner
      // of "/r" reaches only 2 and loses the row; the owner of "/r/sub" keeps it. If no workspace
      // holds the directory, `own` is empty and the row is dropped.
      it->second = own && own == nearest;
    }
    if (it->second) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velto::daemon
