/*
 * Records under the mutex whether thread creation failed, printing outside the lock only when a
 * shortage begins.
 */
#include "dispatch/thread_shortage.h"

#include "platform/console.h"

void ThreadShortage::note(bool created, std::string_view console_text) {
    bool begins = false;
    {
        std::lock_guard lock(mutex_);
        begins = !created && !short_;
        short_ = !created;
    }
    if (begins)
        platform::console_write(console_text);
}
