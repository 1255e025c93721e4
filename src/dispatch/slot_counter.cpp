/*
 * Keeps the free-slot count and the live-worker count under one mutex; take, give_back and close
 * change them and wake every waiter through one condition, which both waits recheck.
 */
#include "dispatch/slot_counter.h"

namespace {

// Counting with wrap-around: a setting near the bottom of the 32-bit range
// must not make the counter overflow.
std::int32_t minus_one(std::int32_t value) {
    // Unsigned arithmetic wraps instead of overflowing: INT32_MIN minus one becomes INT32_MAX.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) - 1u);
}
std::int32_t plus_one(std::int32_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u);
}

} // namespace

SlotCounter::Taken SlotCounter::take() {
    std::lock_guard lock(mutex_);
    Taken taken;
    if (closed_)
        return taken;
    taken.counted = true;
    ++live_workers_;
    free_slots_ = minus_one(free_slots_);
    // With MAXTHREAD 3 the third take leaves 0 and must wait; with MAXTHREAD 0 the first take
    // leaves -1, not 0, so no one waits.
    taken.must_wait = free_slots_ == 0;
    taken.free_after = free_slots_;
    return taken;
}

bool SlotCounter::wait_until_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return free_slots_ != 0 || closed_; });
    return !closed_;
}

void SlotCounter::give_back() {
    std::lock_guard lock(mutex_);
    free_slots_ = plus_one(free_slots_);
    --live_workers_;
    changed_.notify_all();
}

void SlotCounter::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void SlotCounter::wait_until_no_workers() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return live_workers_ == 0; });
}

std::int32_t SlotCounter::free_slots() const {
    std::lock_guard lock(mutex_);
    return free_slots_;
}
