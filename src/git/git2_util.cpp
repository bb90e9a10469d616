/*
 * Turns libgit2's C strings, paths and patches into the text the git module works with. Commit
 * texts and names are either rejected or repaired when they are not valid UTF-8, depending on the
 * helper. Patches are first rendered by patch_to_text, and patch_as_git_prints can then adjust the
 * header lines of such a text.
 */
#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/git_args.hpp"

#include <cstring>

namespace velto::git {

std::string git2_text_or_empty(const char* text) {
  if (!text) return {};
  std::string_view v(text);
  if (!is_valid_utf8(v)) return {};
  return std::string(v);
}

std::optional<std::string> git2_text_or_none(const char* text) {
  if (!text) return std::nullopt;
  std::string_view v(text);
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void init_diff_options(git_diff_options& opts) {
  // The initialiser resets the whole struct, so the prefixes are set after it, and callers must
  // set their own options after this function.
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.old_prefix = "a/";
  opts.new_prefix = "b/";
}

std::optional<std::string> git2_name_lossy(const char* text) {
  if (!text) return std::nullopt;
  return lossy_utf8(text);
}

std::string git2_record_path(const char* path) {
  if (!path) return {};
  // A file name that really contains a backslash comes out changed, so the result may not find the
  // file again in the repository.
  return to_forward_slashes(lossy_utf8(path));
}

bool patch_is_binary(git_patch* patch) {
  const git_diff_delta* delta = patch ? git_patch_get_delta(patch) : nullptr;
  return delta && (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
}

Result<std::string> patch_to_text(git_patch* patch) {
  Git2Buf buf;
  int rc = git_patch_to_buf(&buf.buf, patch);
  if (rc != 0) return err(libgit2_error_text(rc));
  // The size is passed along so that a NUL byte inside the patch does not cut the text short.
  return lossy_utf8(std::string_view(buf.buf.ptr ? buf.buf.ptr : "", buf.buf.size));
}

// Expects the patch of a single file: once a hunk has begun, no later line is treated as a header
// again.
std::string patch_as_git_prints(std::string text) {
  const bool hunks = text.starts_with("@@") || text.find("\n@@") != std::string::npos;
  std::string out;
  out.reserve(text.size() + 2);
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = end;
    // Past this point a removed line "-- x" appears as "--- x" and must be copied unchanged, not
    // taken for a file name.
    if (header && line.starts_with("@@")) header = false;
    if (header && (line.starts_with("--- ") || line.starts_with("+++ "))) {
      if (!hunks) continue;
      std::string_view name = line.substr(4);
      const bool ends = name.ends_with('\n');
      if (ends) name.remove_suffix(1);
      // "+++ b/my file.txt" gains a tab before its line feed, while "+++ b/main.c" is copied as it
      // is.
      if (name.find(' ') != std::string_view::npos) {
        out.append(line.substr(0, 4)).append(name).append("\t");
        if (ends) out.push_back('\n');
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

}  // namespace velto::git
