#include "platform/file.h"

#include "platform/win32/error_text.h"

#include <algorithm>
#include <utility>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

HANDLE handle_of(const File& file) {
    return reinterpret_cast<HANDLE>(file.get());
}

File file_of(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    return File(reinterpret_cast<std::intptr_t>(handle));
}

// The piece read from a file and handed to the connection at a time: the
// memory of a transfer, whatever the size of the file.
constexpr DWORD transfer_piece = 65536;

} // namespace

void FileTraits::close(std::intptr_t handle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

File open_regular_file(const char* path, std::uint64_t& size) {
    // Shared with writers too, so that a page being replaced can still be
    // served. Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    File file = file_of(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return {};
    // A console, a printer port or a pipe under a file's name is not a file.
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle_of(file), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {};
    size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return file;
}

// Without a sendfile, a piece is read at the offset and what the socket does
// not take is read again next time: the file, not a buffer of ours, keeps the
// rest.
std::int64_t send_file_arrived(Socket& socket, File& file, std::uint64_t offset,
                               std::uint64_t end) {
    std::vector<char> buffer(transfer_piece);
    std::uint64_t sent = 0;
    while (offset + sent < end) {
        LARGE_INTEGER position{};
        position.QuadPart = static_cast<LONGLONG>(offset + sent);
        if (!::SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN))
            return send_file_ended;
        std::uint64_t remaining = end - offset - sent;
        DWORD wanted = remaining < transfer_piece ? static_cast<DWORD>(remaining) : transfer_piece;
        DWORD read = 0;
        if (!::ReadFile(handle_of(file), buffer.data(), wanted, &read, nullptr) || read == 0)
            return send_file_ended;
        std::int64_t count = send_arrived(socket, std::span<const char>(buffer.data(), read));
        if (count < 0)
            return send_peer_failed;
        sent += static_cast<std::uint64_t>(count);
        if (count < static_cast<std::int64_t>(read))
            break;
    }
    return static_cast<std::int64_t>(sent);
}

LogFile::~LogFile() {
    let_go();
}

LogFile::LogFile(LogFile&& other) noexcept
    : file_(std::move(other.file_)), path_(other.path_), mutex_(std::move(other.mutex_)),
      mutex_owned_(std::exchange(other.mutex_owned_, false)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        let_go();
        file_ = std::move(other.file_);
        path_ = other.path_;
        mutex_ = std::move(other.mutex_);
        mutex_owned_ = std::exchange(other.mutex_owned_, false);
    }
    return *this;
}

// The file is closed first, then the mutex let go where the hold has not
// ended yet.
void LogFile::let_go() {
    file_.close();
    if (mutex_owned_)
        mutex_.unlock();
    mutex_owned_ = false;
    mutex_ = LogMutexHandle();
}

LogFile LogFile::open(const char* path) {
    LogFile log;
    log.path_ = path;
    // The mutex comes first: the open, the writes, the cut-back and the
    // rotation of one holder never meet another's. An abandoned mutex is
    // owned all the same; its previous owner's records were cut back or not
    // yet written. Without the mutex the writes still land at the end.
    log.mutex_ = LogMutexHandle::create();
    if (log.mutex_.valid())
        log.mutex_owned_ = log.mutex_.lock() != LockResult::failed;
    // Append-only access, without FILE_WRITE_DATA: every write lands at the
    // end of the file, wherever another process has put it. Shared: log
    // viewers, indexers and backup agents open files all the time, and an
    // exclusive open would drop every record written meanwhile; deleting is
    // shared so that a rotation is not held up either.
    log.file_ = file_of(::CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log.file_.valid())
        log.let_go();
    return log;
}

std::optional<std::uint64_t> LogFile::size() {
    // Moving to the end as well: where the system would not keep an
    // append-only handle at the end, the mutex still does.
    LARGE_INTEGER distance{};
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(handle_of(file_), distance, &end, FILE_END) || end.QuadPart < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end.QuadPart);
}

std::size_t LogFile::append(std::span<const char> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        std::size_t left = bytes.size() - total;
        DWORD piece = left > 0x100000 ? 0x100000 : static_cast<DWORD>(left);
        DWORD written = 0;
        bool wrote = ::WriteFile(handle_of(file_), bytes.data() + total, piece, &written, nullptr);
        total += written;
        if (!wrote || written == 0)
            break;
    }
    return total;
}

bool LogFile::cut(std::uint64_t length) {
    // An append-only handle cannot set the end of the file: a second one to
    // the same file, with write access, does it, while the mutex is held.
    File writer = file_of(::ReOpenFile(handle_of(file_), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (!writer.valid())
        writer = file_of(::CreateFileA(path_, GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writer.valid())
        return false;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFilePointerEx(handle_of(writer), position, nullptr, FILE_BEGIN) &&
           ::SetEndOfFile(handle_of(writer));
}

// The hold lasts until the file is closed, after its flush. A removed file
// keeps its name here until its last handle is closed: were the hold let go
// before the close, another process could rotate this file to the rotated
// name and then, at its next rotation, remove it while this handle is still
// open, and its rename onto that name would fail, so the log would grow past
// its limit. Only the other processes that share the log wait for the flush.
void LogFile::end_hold() {}

bool LogFile::flush() {
    return ::FlushFileBuffers(handle_of(file_)) != 0;
}

bool remove_file(const char* path) {
    return ::DeleteFileA(path) != 0;
}

bool rename_file(const char* from, const char* to) {
    return ::MoveFileA(from, to) != 0;
}

bool is_directory(const char* path) {
    DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::size_t> read_file(File& file, std::span<char> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        std::size_t left = buffer.size() - total;
        DWORD wanted = left > 0x100000 ? 0x100000 : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!::ReadFile(handle_of(file), buffer.data() + total, wanted, &read, nullptr))
            return std::nullopt;
        if (read == 0)
            break;
        total += read;
    }
    return total;
}

std::optional<std::string> log_file_problem(const char* path) {
    // Opened as the writer opens it, but without creating it, and shared, so
    // that a running server's records are not disturbed.
    HANDLE handle = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return std::nullopt;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
        return system_error_text(error);
    // The writer creates the file: its directory must exist.
    std::string directory(path);
    std::size_t separator = directory.find_last_of("\\/");
    if (separator == std::string::npos)
        return std::nullopt;
    directory.resize(separator == 0 ? 1 : separator);
    if (directory.size() == 2 && directory[1] == ':')
        directory += '\\';
    if (!is_directory(directory.c_str()))
        return system_error_text(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
}

bool path_exists(const char* path) {
    // The attributes rather than a directory search: a search would take '*'
    // and '?' in a request's path as wildcards and find some other file.
    return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace platform
