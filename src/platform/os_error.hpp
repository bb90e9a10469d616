#pragma once
// The text of an operating-system error, as it appears in error replies and
// diagnostic lines: "<message> (os error <n>)".

#include <string>
#include <system_error>

namespace velto::platform {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errno_value);

// The same form for an error_code of the system or generic category; other
// categories give their own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace velto::platform
