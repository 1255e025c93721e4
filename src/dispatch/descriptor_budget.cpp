#include "dispatch/descriptor_budget.h"

#include "dispatch/chain_state.h"

#include <chrono>
#include <cstdint>

namespace {

// How long an accept that failed for lack of descriptors, memory or buffers
// waits before it tries again, unless a connection is released sooner.
constexpr auto accept_back_off = std::chrono::milliseconds(250);

// Descriptors the process needs besides its connections (standard handles,
// the listener, the log, the watcher's own), and those that one request in
// service may need at once (its file, or a child's pipes and its script).
constexpr std::int64_t reserved_descriptors = 16;
constexpr std::int64_t descriptors_per_request = 8;

} // namespace

void count_out(ChainState& chain) {
    --chain.descriptors.open;
    if (chain.descriptors.waited_for) {
        std::lock_guard lock(chain.watcher.mutex);
        chain.watcher.released.notify_all();
    }
}

void close_connection(ChainState& chain, platform::Socket& socket) {
    if (!socket.valid())
        return;
    socket.close();
    count_out(chain);
}

namespace {

// Whether `more` descriptors besides those open, and the room of one more
// request in service, would eat into the reserve.
bool short_by(const ChainState& chain, std::int64_t more) {
    std::int64_t limit = chain.settings.descriptor_limit;
    if (limit <= 0)
        return false;
    auto in_service = static_cast<std::int64_t>(chain.watchdog.in_service());
    std::int64_t needed = reserved_descriptors + chain.descriptors.open + more +
                          descriptors_per_request * (in_service + 1);
    return needed > limit;
}

} // namespace

bool descriptors_short(const ChainState& chain) {
    return short_by(chain, 1);
}

bool service_short(const ChainState& chain) {
    return short_by(chain, 0);
}

namespace {

// Waits up to the back-off for a descriptor to be released, the chain to stop,
// or `also` to hold. Called under the watcher's mutex.
template <typename Condition>
void wait_released(ChainState& chain, std::unique_lock<std::mutex>& lock, Condition also) {
    std::int64_t open = chain.descriptors.open;
    chain.descriptors.waited_for = true;
    chain.watcher.released.wait_for(lock, accept_back_off, [&] {
        return chain.stopping || also() || chain.descriptors.open < open;
    });
    chain.descriptors.waited_for = false;
}

} // namespace

void wait_for_release(ChainState& chain, std::unique_lock<std::mutex>& lock) {
    wait_released(chain, lock, [] { return false; });
}

void back_off(ChainState& chain, std::unique_lock<std::mutex>& lock) {
    WatcherState& watcher = chain.watcher;
    // A connection is dropped only for a client that knocks: with nobody
    // waiting to be taken, those held keep their places.
    if (watcher.watched > watcher.evictions_wanted &&
        platform::connection_waiting(chain.listener)) {
        ++watcher.evictions_wanted;
        watcher.evictions_asked_at = Clock::now();
        watcher.watch.wake();
    }
    wait_released(chain, lock, [&] { return !watcher.ready.empty(); });
}
