#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void FileTraits::close(std::intptr_t handle) {
    // The descriptor is gone after close() even when it reports EINTR, so it
    // is never closed twice.
    (void)::close(static_cast<int>(handle));
}

File open_log_file(const char* path) {
    // O_APPEND keeps each record whole at the end even if some other process
    // appends too. O_NONBLOCK keeps a FIFO put in the log's place from
    // blocking the writer until some reader turns up; regular files ignore it.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? File{} : File{fd};
}

std::optional<std::uint64_t> seek_to_end(File& file) {
    off_t end = ::lseek(static_cast<int>(file.get()), 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::size_t write_file(File& file, std::span<const char> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t written =
            ::write(static_cast<int>(file.get()), bytes.data() + total, bytes.size() - total);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

bool cut_file(File& file, std::uint64_t length) {
    int result;
    do {
        result = ::ftruncate(static_cast<int>(file.get()), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool flush_file(File& file) {
    return ::fdatasync(static_cast<int>(file.get())) == 0;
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
