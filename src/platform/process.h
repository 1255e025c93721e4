#pragma once

// Process-wide set-up and ending.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Sets the process up so that a write past a file size limit (the log, or a
// console redirected to a file) fails short, as on a full disk, instead of
// ending the process. Call before the first write.
void prepare_writes();

// Sets the process up for serving: a send to a closed connection must never end
// it. Returns false when that cannot be done.
bool prepare_process();

// Raises the process's own limit of open descriptors as far as the system
// allows it, and returns the limit in force; 0 where the platform has none
// that the server must mind.
std::int64_t raise_descriptor_limit();

// Ends the process at once with `code`. Standard output and the log are written
// through already, so nothing is lost.
[[noreturn]] void exit_process(int code);

// The executable path registered for the service, when the server is
// registered as one; nothing where the platform has no service registry.
std::optional<std::string> service_image_path();

// Writes the current working directory, terminated, into `directory`. Returns
// false when it does not fit or cannot be obtained.
bool current_directory(std::span<char> directory);

} // namespace platform
