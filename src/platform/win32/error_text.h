#pragma once

#include <string>

namespace platform {

// The system's message for the Win32 or Windows Sockets error `code`, on one
// line, in the system's ANSI code page; "error N" when it has none.
std::string system_error_text(unsigned long code);

} // namespace platform
