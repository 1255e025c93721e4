// Opening the files of static replies and streaming them to a connection.

#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The largest piece handed to one sendfile call; the kernel moves the bytes,
// so no buffer of ours grows with the file. The socket takes what it has room
// for and the call returns, so a whole file is usually one call.
constexpr std::uint64_t largest_piece = std::uint64_t{1} << 30;

} // namespace

File open_regular_file(const char* path, std::uint64_t& size) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer
    // or on a device; O_NOCTTY keeps a terminal from becoming ours.
    File file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return {};
    int fd = static_cast<int>(file.get());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
        return {};
    // O_NONBLOCK stays set: it has no effect on a regular file, whose reads
    // wait for the disk all the same (open(2)), and clearing it would cost a
    // system call on every request.
    size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::int64_t send_file_arrived(Socket& socket, File& file, std::uint64_t offset,
                               std::uint64_t end) {
    int out = static_cast<int>(socket.get());
    int in = static_cast<int>(file.get());
    if (offset == 0) {
        int corked = 1;
        (void)::setsockopt(out, IPPROTO_TCP, TCP_CORK, &corked, sizeof corked);
    }
    auto position = static_cast<off_t>(offset);
    std::uint64_t sent = 0;
    while (offset + sent < end) {
        std::uint64_t remaining = end - offset - sent;
        std::uint64_t piece = remaining < largest_piece ? remaining : largest_piece;
        ssize_t count = ::sendfile(out, in, &position, static_cast<std::size_t>(piece));
        if (count > 0) {
            sent += static_cast<std::uint64_t>(count);
            continue;
        }
        if (count == 0)
            return send_file_ended;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        // sendfile names a failed read by the error of the read.
        return errno == EIO ? send_file_ended : send_peer_failed;
    }
    return static_cast<std::int64_t>(sent);
}

} // namespace platform
