#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

void FileTraits::close(std::intptr_t handle) {
    // The descriptor is gone after close() even when it reports EINTR, so it
    // is never closed twice.
    (void)::close(static_cast<int>(handle));
}

namespace {

int open_for_appending(const char* path) {
    // O_APPEND puts every write at the end, wherever another process has
    // moved it. O_NONBLOCK keeps a FIFO put in the log's place from blocking
    // the writer until some reader turns up; regular files ignore it.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether `path` still names the file open as `fd`: another process may have
// rotated it away while this one waited for the lock.
bool still_named(int fd, const char* path) {
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && ::stat(path, &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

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

// Closing the descriptor ends the lock: it is taken on this open file alone,
// never handed to a child (close-on-exec).
void LogFile::let_go() {
    file_.close();
}

LogFile LogFile::open(const char* path) {
    LogFile log;
    log.path_ = path;
    // A rotation by another process between the open and the lock makes the
    // open file the rotated one; the name is opened again. Each retry means
    // another process has written meanwhile, so the retries end; a bound on
    // them would let this one write into a rotated file unguarded, and two
    // busy servers that rotate at every record beat a bound of 16 in a row.
    for (;;) {
        int fd = open_for_appending(path);
        if (fd < 0)
            return log;
        log.file_ = File{fd};
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        // Where the file system has no such locks, the writes still land
        // whole at the end; only the cut-back and the rotation lose their
        // guard.
        if (locked != 0 || still_named(fd, path))
            return log;
        log.file_.close();
    }
}

std::optional<std::uint64_t> LogFile::size() {
    // A FIFO or socket in the log's place has no length and fails here.
    off_t end = ::lseek(static_cast<int>(file_.get()), 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::size_t LogFile::append(std::span<const char> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t written =
            ::write(static_cast<int>(file_.get()), bytes.data() + total, bytes.size() - total);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

bool LogFile::cut(std::uint64_t length) {
    int result;
    do {
        result = ::ftruncate(static_cast<int>(file_.get()), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void LogFile::end_hold() {
    (void)::flock(static_cast<int>(file_.get()), LOCK_UN);
}

bool LogFile::flush() {
    return ::fdatasync(static_cast<int>(file_.get())) == 0;
}

bool remove_file(const char* path) {
    return ::unlink(path) == 0;
}

bool rename_file(const char* from, const char* to) {
    return ::rename(from, to) == 0;
}

bool path_exists(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0;
}

bool is_directory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::size_t> read_file(File& file, std::span<char> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        ssize_t count =
            ::read(static_cast<int>(file.get()), buffer.data() + total, buffer.size() - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        total += static_cast<std::size_t>(count);
    }
    return total;
}

std::optional<std::string> log_file_problem(const char* path) {
    struct stat status;
    if (::stat(path, &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return std::string(std::strerror(EISDIR));
        // O_NONBLOCK, as the writer opens it: a FIFO without a reader fails
        // here as it would there.
        int fd = ::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return std::string(std::strerror(errno));
        (void)::close(fd);
        return std::nullopt;
    }
    if (errno != ENOENT)
        return std::string(std::strerror(errno));
    // The writer creates the file: its directory must take a new name.
    std::string directory(path);
    std::size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

} // namespace platform
