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
  return lossy_utf8(std::string_view(buf.buf.ptr ? buf.buf.ptr : "", buf.buf.size));
}

}  // namespace velto::git
