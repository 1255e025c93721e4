#pragma once

// Files: the static replies, the log and the scripts' first lines.

#include "common/deadline.h"
#include "platform/socket.h"
#include "platform/unique_handle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// A file handle (a descriptor, or a Win32 HANDLE as an integer); each backend
// closes it its own way.
struct FileTraits {
    using type = std::intptr_t;
    static constexpr type invalid = -1;
    static void close(type handle);
};
// Owns one open file. Move-only.
using File = UniqueHandle<FileTraits>;

// Opens an existing regular file for reading, shared with other readers and
// writers, bytes as stored, and stores its size in `size`. A directory, FIFO,
// device or socket fails, and the open never blocks on one. Invalid on any
// failure, the size included.
File open_regular_file(const char* path, std::uint64_t& size);

// Reads from the file's current position into `buffer` until it is full or
// the file ends. Returns the count read, or nothing on failure.
std::optional<std::size_t> read_file(File& file, std::span<char> buffer);

// Sends `count` bytes of `file` from its start to `socket`, in constant
// memory, waiting for the socket to take more after a partial send. Returns 0
// when all `count` bytes went out, -1 when the peer failed, the deadline
// passed, or the file ended before `count` bytes (then the connection is left
// short, never padded). The file is the end of the reply: its last bytes may
// wait in the socket until shutdown_send or the close, which must follow.
int send_file(Socket& socket, File& file, std::uint64_t count, Deadline deadline);

// What send_file_arrived returns besides a count.
inline constexpr std::int64_t send_peer_failed = -1; // the peer failed or closed
inline constexpr std::int64_t send_file_ended = -2;  // the file ended early, or a read failed

// Sends bytes [offset, end) of `file` to `socket`, as many as the socket takes
// now, without waiting for it to take more. Returns the count sent (0 when it
// takes nothing now), send_peer_failed or send_file_ended. The first call, at
// offset 0, holds the last short piece back for what follows, as
// MoreFollows::yes does: shutdown_send or the close lets it go.
std::int64_t send_file_arrived(Socket& socket, File& file, std::uint64_t offset, std::uint64_t end);

// Opens the log file for appending, creating it when missing. Invalid on
// failure.
File open_log_file(const char* path);
// Moves to the end of the file and returns that position (the size before
// writing), or nothing on failure.
std::optional<std::uint64_t> seek_to_end(File& file);
// Writes all of `bytes`. Returns how many went in: all of them, or fewer when
// writing failed (a full disk, a file size limit).
std::size_t write_file(File& file, std::span<const char> bytes);
// Cuts the file back to `length` bytes. Returns false on failure.
bool cut_file(File& file, std::uint64_t length);
// Makes what was written durable on disk. Returns false on failure.
bool flush_file(File& file);

// Removes a file. Returns false on failure.
bool remove_file(const char* path);
// Renames a file. Whether an existing `to` is replaced differs between the
// platforms, so a caller that wants it gone removes it first. Returns false on
// failure.
bool rename_file(const char* from, const char* to);
// True when something exists at `path` (the existence test of CGI names).
bool path_exists(const char* path);
// True when `path` names a directory.
bool is_directory(const char* path);
// Why records could not be appended to a log file at `path`, in the system's
// words, or nothing when they could. Creates nothing and changes nothing.
std::optional<std::string> log_file_problem(const char* path);

} // namespace platform
