/*
 * Signal and ReceiveWatch are built on Linux eventfd and epoll. A Signal is an eventfd counter
 * that raise() increments and clear() drains. ReceiveWatch keeps one epoll set holding the watched
 * sockets and its own eventfd, registered with a null key. wait() drains that eventfd whenever it
 * fires and reports only socket keys, so a wake() from another thread ends a wait even with no
 * socket ready.
 */
#include "platform/receive_watch.h"

#include "platform/posix/poll_timeout.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

int handle_of(const Socket& socket) {
    return static_cast<int>(socket.get());
}

void raise_event(int fd) {
    std::uint64_t one = 1;
    // A full counter is still raised: the write may fail harmlessly.
    (void)!::write(fd, &one, sizeof one);
}

// One read of an eventfd returns the whole count and resets it to zero, so three raises are
// cleared together; with the count at zero the non-blocking read just fails.
void clear_event(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

} // namespace

Signal::Signal() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Signal::~Signal() {
    if (handle_ >= 0)
        (void)::close(static_cast<int>(handle_));
}

bool Signal::valid() const {
    return handle_ >= 0;
}

void Signal::raise() {
    raise_event(static_cast<int>(handle_));
}

void Signal::clear() {
    clear_event(static_cast<int>(handle_));
}

struct ReceiveWatch::State {
    int epoll = -1;
    int wake = -1;
};

ReceiveWatch::ReceiveWatch() : state_(std::make_unique<State>()) {
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // When either descriptor failed, nothing is registered and valid() reports false.
    if (state_->epoll >= 0 && state_->wake >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr; // the wake-up has no key
        (void)::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &event);
    }
}

ReceiveWatch::~ReceiveWatch() {
    if (state_->epoll >= 0)
        (void)::close(state_->epoll);
    if (state_->wake >= 0)
        (void)::close(state_->wake);
}

bool ReceiveWatch::valid() const {
    return state_->epoll >= 0 && state_->wake >= 0;
}

bool ReceiveWatch::watch(const Socket& socket, void* key, Interest interest) {
    epoll_event event{};
    // Level-triggered: bytes left behind by a bounded receive are reported
    // again. A hang-up or error is reported whatever is asked for.
    event.events = interest == Interest::receive ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    event.data.ptr = key;
    return ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, handle_of(socket), &event) == 0;
}

void ReceiveWatch::forget(const Socket& socket) {
    (void)::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, handle_of(socket), nullptr);
}

std::size_t ReceiveWatch::wait(std::span<void*> ready, Deadline deadline) {
    constexpr std::size_t batch = 64;
    epoll_event events[batch];
    // At most 64 events per call: with `ready` of 200, the rest stay pending and, being
    // level-triggered, come back on the next wait.
    int most = static_cast<int>(ready.size() < batch ? ready.size() : batch);
    // A failure, EINTR included, returns -1, so the loop runs zero times and wait() reports 0
    // keys.
    int count = ::epoll_wait(state_->epoll, events, most, poll_timeout(deadline));
    std::size_t keys = 0;
    for (int i = 0; i < count; ++i) {
        // A socket watched with a null key would be taken for the wake-up here.
        if (events[i].data.ptr == nullptr)
            clear_event(state_->wake);
        else
            ready[keys++] = events[i].data.ptr;
    }
    return keys;
}

void ReceiveWatch::wake() {
    raise_event(state_->wake);
}

} // namespace platform
