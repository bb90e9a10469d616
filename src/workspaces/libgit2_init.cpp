#include "workspaces/libgit2_init.hpp"

#include <git2.h>

#include <iterator>
#include <mutex>

namespace velto::workspaces {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    const char* known[] = {"worktreeconfig"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, known, std::size(known));
  });
}

}  // namespace velto::workspaces
