#pragma once

// Files: the static replies, the log and the scripts' first lines.

#include "common/deadline.h"
#include "platform/log_mutex.h"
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

// What send_file_arrived returns besides a count.
inline constexpr std::int64_t send_peer_failed = -1; // the peer failed or closed
inline constexpr std::int64_t send_file_ended = -2;  // the file ended early, or a read failed

// Sends bytes [offset, end) of `file` to `socket`, as many as the socket takes
// now, without waiting for it to take more. Returns the count sent (0 when it
// takes nothing now), send_peer_failed or send_file_ended. The first call, at
// offset 0, holds the last short piece back for what follows, as
// MoreFollows::yes does: shutdown_send or the close lets it go.
std::int64_t send_file_arrived(Socket& socket, File& file, std::uint64_t offset, std::uint64_t end);

// The log file as every server process that shares it writes it: opened for
// appending (created when missing) and held against the others, by an
// exclusive lock on the open file on POSIX and by the named log mutex on
// Windows, until it is let go. Within one hold only this process changes the
// file: a cut-back goes exactly to the length measured under it, and the
// rotation check and rename, made under the same hold, are made by one
// process at a time and on the file the records went to.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens and holds the log at `path`, which must stay valid while the
    // hold lasts. Waits for a hold of another process to end. Invalid when
    // the file cannot be opened.
    static LogFile open(const char* path);
    bool valid() const { return file_.valid(); }

    // The file's length (the size before this hold's writes), or nothing on
    // failure.
    std::optional<std::uint64_t> size();
    // Writes all of `bytes` at the end of the file. Returns how many went in:
    // all of them, or fewer when writing failed (a full disk, a file size
    // limit).
    std::size_t append(std::span<const char> bytes);
    // Cuts the file back to `length` bytes. Returns false on failure.
    bool cut(std::uint64_t length);
    // Ends the hold while the file stays open, so that the other processes
    // need not wait for this one's flush: after the last write, cut-back and
    // rename of the hold. Where an open file keeps the name of a removed one,
    // the hold lasts until the close instead.
    void end_hold();
    // Makes what was written durable on disk. Returns false on failure.
    bool flush();

private:
    void let_go();

    File file_;
    const char* path_ = nullptr;
    // The named mutex, owned while the hold lasts, where the platform holds
    // the file by it.
    LogMutexHandle mutex_;
    bool mutex_owned_ = false;
};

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
