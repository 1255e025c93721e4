#include "platform/receive_watch.h"

#include "platform/win32/wait_time.h"

#include <vector>

#include <winsock2.h>

#include <windows.h>

namespace platform {

Signal::Signal()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventA(nullptr, TRUE, FALSE, nullptr))) {}

Signal::~Signal() {
    if (valid())
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Signal::valid() const {
    return handle_ != 0 && handle_ != -1;
}

void Signal::raise() {
    ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void Signal::clear() {
    ::ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

// Every watched socket is tied to one shared event. When it is set, every
// watched socket is reported, and the caller's receive tells which had
// something: a receive that would block re-arms the socket's record, so
// nothing is missed. When more are watched than one wait reports, the event is
// set again and the next wait goes on where this one stopped.
struct ReceiveWatch::State {
    WSAEVENT network = WSA_INVALID_EVENT;
    HANDLE woken = nullptr;
    struct Entry {
        SOCKET socket;
        void* key;
    };
    std::vector<Entry> watched;
    std::size_t next_reported = 0;
};

ReceiveWatch::ReceiveWatch() : state_(std::make_unique<State>()) {
    state_->network = ::WSACreateEvent();
    state_->woken = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

ReceiveWatch::~ReceiveWatch() {
    if (state_->network != WSA_INVALID_EVENT)
        ::WSACloseEvent(state_->network);
    if (state_->woken)
        ::CloseHandle(state_->woken);
}

bool ReceiveWatch::valid() const {
    return state_->network != WSA_INVALID_EVENT && state_->woken != nullptr;
}

bool ReceiveWatch::watch(const Socket& socket, void* key, Interest interest) {
    auto handle = static_cast<SOCKET>(socket.get());
    long events = interest == Interest::receive ? FD_READ | FD_CLOSE : FD_WRITE | FD_CLOSE;
    if (::WSAEventSelect(handle, state_->network, events) != 0)
        return false;
    try {
        state_->watched.push_back({handle, key});
    } catch (...) {
        (void)::WSAEventSelect(handle, nullptr, 0);
        return false;
    }
    // What arrived before the tie is not recorded on every version of the
    // system: the new socket is looked at once in any case.
    ::WSASetEvent(state_->network);
    return true;
}

void ReceiveWatch::forget(const Socket& socket) {
    auto handle = static_cast<SOCKET>(socket.get());
    (void)::WSAEventSelect(handle, nullptr, 0);
    auto& watched = state_->watched;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].socket == handle) {
            watched[i] = watched.back();
            watched.pop_back();
            break;
        }
    }
}

std::size_t ReceiveWatch::wait(std::span<void*> ready, Deadline deadline) {
    HANDLE handles[2] = {state_->woken, state_->network};
    DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, win32::milliseconds_until(deadline));
    if (result != WAIT_OBJECT_0 + 1)
        return 0;
    ::WSAResetEvent(state_->network);
    auto& watched = state_->watched;
    std::size_t count = watched.size() < ready.size() ? watched.size() : ready.size();
    if (state_->next_reported >= watched.size())
        state_->next_reported = 0;
    for (std::size_t i = 0; i < count; ++i)
        ready[i] = watched[(state_->next_reported + i) % watched.size()].key;
    if (count < watched.size()) {
        state_->next_reported = (state_->next_reported + count) % watched.size();
        ::WSASetEvent(state_->network);
    }
    return count;
}

void ReceiveWatch::wake() {
    ::SetEvent(state_->woken);
}

} // namespace platform
