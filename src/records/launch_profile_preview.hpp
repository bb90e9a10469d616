/*
 * Pairs a plain struct of results with the field table that describes it to the JSON layer. The
 * struct checks nothing itself, so whoever fills it must keep its members consistent. The table
 * lists every member under its camelCase key, and a new member needs an entry there too.
 */
#pragma once
// The effective Codex launch profile that `codex_preview_launch_profile`
// returns. The command body fills it; this is its one JSON description.

#include "json/record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velto {

struct CodexLaunchProfilePreview {
  // Starts false, so a preview that nobody has filled in does not read as a success.
  bool ok = false;
  std::string scope;
  // Optional keeps "no value" apart from an empty string; the plain strings here cannot make that
  // difference.
  std::optional<std::string> workspace_id;  // "workspaceId"
  std::string executable_source;            // "executableSource"
  std::string arguments_source;             // "argumentsSource"
  std::optional<std::string> codex_bin;     // "codexBin"
  std::optional<std::string> codex_args;    // "codexArgs"
  std::string resolved_executable;          // "resolvedExecutable"
  std::string wrapper_kind;                 // "wrapperKind"
  std::vector<std::string> user_arguments;      // "userArguments"
  std::vector<std::string> injected_arguments;  // "injectedArguments"
  std::vector<std::string> launch_arguments;    // "launchArguments"
  std::optional<std::string> path_env_used;     // "pathEnvUsed"
  std::vector<std::string> warnings;
  std::optional<std::string> details;
  bool next_launch_only = false;  // "nextLaunchOnly"
};

}  // namespace velto

// Must be visible before anything uses this record's description, so it sits beside the struct.
template <>
struct velto::json::RecordDesc<velto::CodexLaunchProfilePreview> {
  using R = velto::CodexLaunchProfilePreview;
  static constexpr std::string_view name = "CodexLaunchProfilePreview";
  static const FieldList<R>& fields() {
    // Built once, on the first call, and alive until the program ends, so the returned reference
    // stays valid. The quoted keys are the JSON contract: renaming a member leaves them unchanged.
    static const FieldList<R> f{field<&R::ok>("ok"),
                                field<&R::scope>("scope"),
                                field<&R::workspace_id>("workspaceId"),
                                field<&R::executable_source>("executableSource"),
                                field<&R::arguments_source>("argumentsSource"),
                                field<&R::codex_bin>("codexBin"),
                                field<&R::codex_args>("codexArgs"),
                                field<&R::resolved_executable>("resolvedExecutable"),
                                field<&R::wrapper_kind>("wrapperKind"),
                                field<&R::user_arguments>("userArguments"),
                                field<&R::injected_arguments>("injectedArguments"),
                                field<&R::launch_arguments>("launchArguments"),
                                field<&R::path_env_used>("pathEnvUsed"),
                                field<&R::warnings>("warnings"),
                                field<&R::details>("details"),
                                field<&R::next_launch_only>("nextLaunchOnly")};
    return f;
  }
};
