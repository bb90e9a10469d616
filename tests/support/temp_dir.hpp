/*
 * Creates a uniquely named folder under the system's temporary directory on construction and
 * deletes the whole tree on destruction. The destructor relies on its order: a walk gives the
 * owner back access to each folder it meets, and only then is the tree removed. Copying is
 * disabled, so two objects never delete the same folder.
 */
#pragma once
// A temporary folder for one test, removed (with any permissions the test took
// away restored first) when the test ends. Its path is canonical.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velto-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's inside tmpl itself, hence the writable string. On failure
    // path_ stays empty.
    if (char* made = ::mkdtemp(tmpl.data())) path_ = std::filesystem::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so without the second check the permissions of a link's target
      // outside this tree would change. Access is added before the iterator advances, which is
      // when it descends into the folder.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // The walk yields only entries below path_, so the top folder gets its permissions here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

 private:
  std::filesystem::path path_;
};

}  // namespace velto::testing
