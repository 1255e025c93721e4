#include "platform/socket.h"

#include "common/blocking.h"
#include "platform/posix/poll_timeout.h"
#include "platform/receive_watch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// Turns an errno value of a socket call into its Windows Sockets number, so
// that log lines carry the same numbers on every platform. Failures without a
// closer match count as a connection aborted on this side.
int socket_error_number(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return error_would_block;
    case EMSGSIZE:
        return error_message_too_long;
    case ECONNRESET:
        return error_connection_reset;
    case ETIMEDOUT:
        return error_timed_out;
    case EMFILE:
    case ENFILE:
        return error_too_many_open;
    case ENOMEM:
    case ENOBUFS:
        return error_no_buffers;
    case ECONNABORTED:
    case EPIPE:
    default:
        return error_connection_aborted;
    }
}

int handle_of(const Socket& socket) {
    return static_cast<int>(socket.get());
}

enum class WaitResult {
    ready,     // the socket has an event; the next call reports what it is
    timed_out, // the deadline passed first
    failed,    // poll itself failed
};

// Waits until `socket` has one of `events` (or an error or hang-up, which the
// following call then reports) or `deadline` passes.
WaitResult wait_for(const Socket& socket, short events, Deadline deadline) {
    about_to_block();
    for (;;) {
        pollfd entry{handle_of(socket), events, 0};
        int result = ::poll(&entry, 1, poll_timeout(deadline));
        if (result > 0)
            return WaitResult::ready;
        if (result < 0 && errno != EINTR)
            return WaitResult::failed;
        if (result == 0 && Clock::now() >= deadline)
            return WaitResult::timed_out;
    }
}

// Takes a pending connection without waiting. error_would_block when there is
// none (`none_pending` is then set), or when the listener has been woken for
// good or the connection went away before it was taken.
Accepted take_connection(Socket& listener, bool& none_pending) {
    none_pending = false;
    Accepted accepted;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int handle = ::accept4(handle_of(listener), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle >= 0) {
            accepted.socket = Socket(handle);
            accepted.peer_address = peer.sin_addr.s_addr; // already in network order
            return accepted;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        // EINVAL: the listener was shut down by wake_listener. ECONNABORTED:
        // the peer went away before it was taken.
        none_pending = error == EAGAIN || error == EWOULDBLOCK;
        if (none_pending || error == EINVAL || error == ECONNABORTED)
            accepted.error = error_would_block;
        else
            accepted.error = socket_error_number(error);
        return accepted;
    }
}

} // namespace

void SocketTraits::close(std::intptr_t handle) {
    (void)::close(static_cast<int>(handle));
}

// The POSIX socket layer needs no start and no end.
int start_sockets() {
    return 0;
}
void stop_sockets() {}

bool get_host_name(std::span<char> name) {
    if (name.empty() || ::gethostname(name.data(), name.size()) != 0)
        return false;
    // A cut name need not be terminated.
    return std::memchr(name.data(), '\0', name.size()) != nullptr;
}

Socket open_tcp_socket() {
    // Close-on-exec keeps the socket out of CGI children, which would otherwise
    // hold connections open after the server has closed them. Sends use
    // MSG_NOSIGNAL, so a closed peer never raises SIGPIPE. Non-blocking, so
    // that accepting tries first and waits only when nothing is pending.
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool bind_any(Socket& socket, std::uint16_t port, std::string* reason) {
    // SO_REUSEADDR lets a restarted server bind while connections of the
    // previous run linger in TIME_WAIT. On Linux it never allows binding over a
    // socket that is listening, so another program on the port still makes
    // the bind fail.
    int on = 1;
    (void)::setsockopt(handle_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(handle_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (reason)
        *reason = std::strerror(errno);
    return false;
}

bool listen_on(Socket& socket, int backlog) {
    return ::listen(handle_of(socket), backlog) == 0;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

Accepted accept_connection(Socket& listener, Deadline deadline) {
    for (;;) {
        // Under load a connection is usually pending already: taking it at once
        // saves the wait's system call.
        bool none_pending = false;
        Accepted accepted = take_connection(listener, none_pending);
        if (!none_pending)
            return accepted;
        switch (wait_for(listener, POLLIN, deadline)) {
        case WaitResult::ready:
            continue;
        case WaitResult::timed_out:
            accepted.error = error_timed_out;
            return accepted;
        case WaitResult::failed:
            accepted.error = socket_error_number(errno);
            return accepted;
        }
    }
}

Accepted accept_connection(Socket& listener, Deadline deadline, const Signal& signal) {
    for (;;) {
        bool none_pending = false;
        Accepted accepted = take_connection(listener, none_pending);
        if (!none_pending)
            return accepted;
        pollfd entries[2] = {{handle_of(listener), POLLIN, 0},
                             {static_cast<int>(signal.get()), POLLIN, 0}};
        int result = ::poll(entries, 2, poll_timeout(deadline));
        if (result < 0 && errno != EINTR) {
            accepted.error = socket_error_number(errno);
            return accepted;
        }
        if (entries[1].revents != 0)
            return accepted; // error_would_block: the signal is raised
        if (result == 0 && Clock::now() >= deadline) {
            accepted.error = error_timed_out;
            return accepted;
        }
    }
}

int receive_arrived(Socket& socket, std::span<char> buffer) {
    std::size_t wanted = buffer.size() > INT_MAX ? INT_MAX : buffer.size();
    for (;;) {
        ssize_t count = ::recv(handle_of(socket), buffer.data(), wanted, MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno != EINTR)
            return -socket_error_number(errno);
    }
}

RequestWait wait_for_request(const Socket& socket, Deadline deadline, const Socket& listener,
                             const Signal& signal) {
    for (;;) {
        pollfd entries[3] = {{handle_of(socket), POLLIN, 0},
                             {handle_of(listener), POLLIN, 0},
                             {static_cast<int>(signal.get()), POLLIN, 0}};
        int result = ::poll(entries, 3, poll_timeout(deadline));
        if (result < 0 && errno != EINTR)
            return RequestWait::ended;
        if (entries[0].revents != 0)
            return RequestWait::arrived;
        if (entries[1].revents != 0 || entries[2].revents != 0)
            return RequestWait::needed_elsewhere;
        if (result == 0 && Clock::now() >= deadline)
            return RequestWait::ended;
    }
}

bool wait_for_request_briefly(const Socket& socket, std::chrono::microseconds grace) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace);
    timespec timeout{static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::nanoseconds(grace - seconds).count())};
    pollfd entry{handle_of(socket), POLLIN, 0};
    return ::ppoll(&entry, 1, &timeout, nullptr) > 0;
}

bool connection_waiting(const Socket& listener) {
    pollfd entry{handle_of(listener), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

void wake_listener(Socket& listener) {
    // Shutting a listening socket down wakes every poll() on it and leaves it
    // readable, while accept() fails from then on: the kernel keeps that state
    // for us, so later accepts fail at once without a flag of our own.
    (void)::shutdown(handle_of(listener), SHUT_RDWR);
}

int receive(Socket& socket, std::span<char> buffer, Deadline deadline) {
    for (;;) {
        int count = receive_arrived(socket, buffer);
        if (count != -error_would_block)
            return count;
        switch (wait_for(socket, POLLIN, deadline)) {
        case WaitResult::ready:
            continue;
        case WaitResult::timed_out:
            return -error_timed_out;
        case WaitResult::failed:
            return -socket_error_number(errno);
        }
    }
}

std::int64_t send_arrived(Socket& socket, std::span<const char> bytes, MoreFollows more) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more == MoreFollows::yes ? MSG_MORE : 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::send(handle_of(socket), bytes.data() + sent, bytes.size() - sent, flags);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    return static_cast<std::int64_t>(sent);
}

void shutdown_send(Socket& socket) {
    (void)::shutdown(handle_of(socket), SHUT_WR);
}

void shutdown_both(Socket& socket) {
    (void)::shutdown(handle_of(socket), SHUT_RDWR);
}

} // namespace platform
