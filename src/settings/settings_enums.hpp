/*
 * Ties six settings enums to their JSON texts. The enums come first, in the settings namespace;
 * for each, a specialisation of json::EnumDesc then gives a name and a constexpr table of value
 * and text pairs. Code that has only the enum type can therefore find its texts through the
 * template, with no registration at run time. An enum and its table are separate lists, so a
 * change to one has to be carried over to the other by hand.
 */
#pragma once
// The enums carried by the application settings, with their fixed wire texts
// in declaration order (the order in which an unknown-variant error lists them).

#include "json/record.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace velto::settings {

// Adding an enumerator also means adding a row to its table and raising the array's count. With
// the count raised but no row added the code still compiles, and the spare slot becomes Local
// paired with an empty text.
enum class BackendMode { Local, Remote };
// A change of this setting is one of the differences that make codex_restart_needed return true.
enum class CodexUnifiedExecPolicy { Inherit, ForceEnabled, ForceDisabled };
enum class WorkspaceSessionAttributionMode { Related, WorkspaceOnly };
// The leading P is there because a C++ identifier cannot begin with a digit; the wire texts are
// plain "126" and "163".
enum class EmailSenderProvider { P126, P163, Qq, Custom };
// Kept as a type apart from EmailInboundSecurity, although both have the same three values and
// texts, so the two cannot be mixed up by accident.
enum class EmailSenderSecurity { SslTls, StartTls, None };
enum class EmailInboundSecurity { SslTls, StartTls, None };

// Lenient reading of an attribution mode: a string that trims (Unicode white
// space) to exactly "workspace-only" gives WorkspaceOnly; every other value,
// null included, gives Related. Never fails.
WorkspaceSessionAttributionMode attribution_mode_from_value(const json::Value& v);

}  // namespace velto::settings

namespace velto::json {

template <>
struct EnumDesc<settings::BackendMode> {
  static constexpr std::string_view name = "BackendMode";
  static constexpr std::array<std::pair<settings::BackendMode, std::string_view>, 2> values{{
      {settings::BackendMode::Local, "local"},
      {settings::BackendMode::Remote, "remote"},
  }};
};

template <>
struct EnumDesc<settings::CodexUnifiedExecPolicy> {
  static constexpr std::string_view name = "CodexUnifiedExecPolicy";
  // These texts are camel case, while other tables here use underscores or a hyphen. No common
  // rule leads from enumerator to text, so spell each one out.
  static constexpr std::array<std::pair<settings::CodexUnifiedExecPolicy, std::string_view>, 3> values{{
      {settings::CodexUnifiedExecPolicy::Inherit, "inherit"},
      {settings::CodexUnifiedExecPolicy::ForceEnabled, "forceEnabled"},
      {settings::CodexUnifiedExecPolicy::ForceDisabled, "forceDisabled"},
  }};
};

template <>
struct EnumDesc<settings::WorkspaceSessionAttributionMode> {
  static constexpr std::string_view name = "WorkspaceSessionAttributionMode";
  static constexpr std::array<std::pair<settings::WorkspaceSessionAttributionMode, std::string_view>, 2> values{{
      {settings::WorkspaceSessionAttributionMode::Related, "related"},
      {settings::WorkspaceSessionAttributionMode::WorkspaceOnly, "workspace-only"},
  }};
};

template <>
struct EnumDesc<settings::EmailSenderProvider> {
  static constexpr std::string_view name = "EmailSenderProvider";
  static constexpr std::array<std::pair<settings::EmailSenderProvider, std::string_view>, 4> values{{
      {settings::EmailSenderProvider::P126, "126"},
      {settings::EmailSenderProvider::P163, "163"},
      {settings::EmailSenderProvider::Qq, "qq"},
      {settings::EmailSenderProvider::Custom, "custom"},
  }};
};

template <>
struct EnumDesc<settings::EmailSenderSecurity> {
  static constexpr std::string_view name = "EmailSenderSecurity";
  static constexpr std::array<std::pair<settings::EmailSenderSecurity, std::string_view>, 3> values{{
      {settings::EmailSenderSecurity::SslTls, "ssl_tls"},
      {settings::EmailSenderSecurity::StartTls, "start_tls"},
      {settings::EmailSenderSecurity::None, "none"},
  }};
};

template <>
struct EnumDesc<settings::EmailInboundSecurity> {
  static constexpr std::string_view name = "EmailInboundSecurity";
  static constexpr std::array<std::pair<settings::EmailInboundSecurity, std::string_view>, 3> values{{
      {settings::EmailInboundSecurity::SslTls, "ssl_tls"},
      {settings::EmailInboundSecurity::StartTls, "start_tls"},
      {settings::EmailInboundSecurity::None, "none"},
  }};
};

}  // namespace velto::json
