#pragma once
// The reply records of the file reads.

#include "json/record.hpp"

#include <cstdint>
#include <string>

namespace velto::files {

// The reply of the bounded workspace and absolute file reads.
struct WorkspaceFileContent {
  std::string content;
  bool truncated = false;
  friend bool operator==(const WorkspaceFileContent&, const WorkspaceFileContent&) = default;
};

// The reply of a task output artifact read: the file's last bytes as text.
struct TaskOutputArtifactContent {
  bool exists = false;
  std::string content;
  bool truncated = false;
  uint64_t byte_length = 0;  // "byteLength"
  friend bool operator==(const TaskOutputArtifactContent&, const TaskOutputArtifactContent&) = default;
};

}  // namespace velto::files

template <>
struct velto::json::RecordDesc<velto::files::WorkspaceFileContent> {
  using R = velto::files::WorkspaceFileContent;
  static constexpr std::string_view name = "WorkspaceFileContent";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::content>("content"), field<&R::truncated>("truncated")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::files::TaskOutputArtifactContent> {
  using R = velto::files::TaskOutputArtifactContent;
  static constexpr std::string_view name = "TaskOutputArtifactContent";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::exists>("exists"), field<&R::content>("content"),
                                field<&R::truncated>("truncated"), field<&R::byte_length>("byteLength")};
    return f;
  }
};
