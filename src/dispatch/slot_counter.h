#pragma once

// The slots of the accept chain: `free_slots` starts at MAXTHREAD, and each
// accept worker takes one when it is counted, before it waits for its
// connection, and gives it back when the server's work on that connection
// has ended. A worker that finds the count at exactly 0 after taking its slot
// waits until one is given back, without taking again; so MAXTHREAD 1 accepts
// nothing, MAXTHREAD n serves n - 1 requests at once, and 0 or less sets no
// bound. Owns the count and the number of workers alive; guarded by its own
// mutex, so that the subtract-and-test of a new worker is indivisible.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class SlotCounter {
public:
    explicit SlotCounter(std::int32_t max_thread) : free_slots_(max_thread) {}
    SlotCounter(const SlotCounter&) = delete;
    SlotCounter& operator=(const SlotCounter&) = delete;

    struct Taken {
        bool counted = false;   // false once the counter is closed
        bool must_wait = false; // the count was exactly 0 after taking
        // The count right after this one took its slot.
        std::int32_t free_after = 0;
    };
    // Counts a new worker and takes its slot.
    Taken take();
    // Waits until a slot is given back; false when the counter is closed
    // meanwhile. The slot taken stays the worker's either way.
    bool wait_until_free();
    // The end of a worker: its slot comes back.
    void give_back();

    // No worker is counted any more, and those waiting for a slot give up.
    void close();
    void wait_until_no_workers();
    std::int32_t free_slots() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int32_t free_slots_;
    int live_workers_ = 0;
    bool closed_ = false;
};
