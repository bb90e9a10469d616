#pragma once
// One commit as the history, the push preview and the branch comparison
// return it.

#include "json/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct git_commit;

namespace velto::git {

struct GitHistoryCommit {
  std::string sha;
  std::string short_sha;  // "shortSha"
  std::string summary;
  std::string message;
  std::string author;
  std::string author_email;  // "authorEmail"
  int64_t timestamp = 0;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
};

// The record of a looked-up commit (texts that are not valid UTF-8 give "").
GitHistoryCommit history_commit_from(const git_commit* commit);

}  // namespace velto::git

template <>
struct velto::json::RecordDesc<velto::git::GitHistoryCommit> {
  using R = velto::git::GitHistoryCommit;
  static constexpr std::string_view name = "GitHistoryCommit";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::sha>("sha"),       field<&R::short_sha>("shortSha"),
                                field<&R::summary>("summary"), field<&R::message>("message"),
                                field<&R::author>("author"), field<&R::author_email>("authorEmail"),
                                field<&R::timestamp>("timestamp"), field<&R::parents>("parents"),
                                field<&R::refs>("refs")};
    return f;
  }
};
