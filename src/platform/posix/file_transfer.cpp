// Opening the files of static replies and streaming them to a connection.

#include "platform/file.h"

#include "common/blocking.h"
#include "platform/posix/poll_timeout.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// Waits until `fd` can take more bytes. False when the deadline passed first
// or the wait itself failed; a socket in error counts as writable, so that the
// next send reports the failure.
bool wait_writable(int fd, Deadline deadline) {
    about_to_block();
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, poll_timeout(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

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

// sendfile cannot take MSG_NOSIGNAL: a send to a connection the peer has closed
// raises SIGPIPE, which the main routine ignores for the whole process, so the
// call fails with EPIPE instead.
int send_file(Socket& socket, File& file, std::uint64_t count, Deadline deadline) {
    int out = static_cast<int>(socket.get());
    int in = static_cast<int>(file.get());
    // Corked, the last short piece waits for the end of the reply, which
    // follows at once and carries it out together with the end of the stream:
    // a short reply reaches the client as one packet and wakes it once.
    int corked = 1;
    (void)::setsockopt(out, IPPROTO_TCP, TCP_CORK, &corked, sizeof corked);
    off_t offset = 0;
    std::uint64_t remaining = count;
    while (remaining > 0) {
        std::uint64_t piece = remaining < largest_piece ? remaining : largest_piece;
        ssize_t sent = ::sendfile(out, in, &offset, static_cast<std::size_t>(piece));
        if (sent > 0) {
            remaining -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent == 0)
            return -1; // the file ended before `count` bytes
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!wait_writable(out, deadline))
            return -1;
    }
    return 0;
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
