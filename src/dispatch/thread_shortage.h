#pragma once

// Whether the system has run out of threads for the chain. A shortage is told
// on the console once, when it begins; it ends with the next thread that can
// be created. The accept workers and the watchdog share one episode. Owns one
// flag, guarded by its own mutex.

#include <mutex>
#include <string_view>

class ThreadShortage {
public:
    // Notes whether a thread could be created; prints `console_text` when a
    // shortage begins with this one.
    void note(bool created, std::string_view console_text);

private:
    std::mutex mutex_;
    bool short_ = false;
};
