#include "common/fixed_text.h"
#include "dispatch/listener.h"
#include "logging/write_log.h"
#include "platform/console.h"
#include "platform/conventions.h"
#include "platform/process.h"
#include "platform/stop_requests.h"
#include "request/request_head.h"
#include "request/serve_connection.h"
#include "startup/server_settings.h"
#include "startup/settings_check.h"
#include "startup/settings_path.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The banners are Shift_JIS bytes: "has started" and "has ended". Each carries
// its own line feed, so its log record ends in "\n\r\n".
constexpr std::string_view start_banner =
    " Tevrano-Brakka-WWWServer1.2 \x8B\x4E\x93\xAE\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\n";
constexpr std::string_view stop_banner =
    " Tevrano-Brakka-WWWServer1.2 \x8F\x49\x97\xB9\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\n";

// Reads the settings and tells the operator where they came from, what the
// server uses and each setting it cannot use as written.
ServerSettings read_settings() {
    StartSettings start = read_start_settings();
    platform::console_write(start.report("httpd"));
    if (log_problem(start.settings))
        log_unwritable_told();
    return start.settings;
}

// The operator ends a server whose listener failed with 'q'; every other byte
// is skipped. With nobody left to type it, end of input counts as 'q'.
void wait_for_quit() {
    for (;;) {
        int c = platform::console_read_char();
        if (c == 'q' || c < 0)
            return;
    }
}

// Logs the stop banner and ends the process with 0, once: the stop request
// and the operator's 'q' may both get here, and the second one waits for the
// first to end the process.
void finish() {
    static std::atomic<bool> finishing{false};
    if (finishing.exchange(true)) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    write_log(stop_banner);
    (void)stop_listener();
    platform::exit_process(0);
}

// A stop asked for while the server starts (reading its settings, which
// name the log) waits until the start banner is on disk, and then stops in
// order like any other.
std::mutex start_mutex;
std::condition_variable start_ended;
bool started = false;

// The first SIGTERM or SIGINT (a console event on Windows): a serving
// listener stops taking connections and lets the main thread finish once
// those in service have ended; without one, the stop is right here.
void stop_requested() {
    {
        std::unique_lock lock(start_mutex);
        start_ended.wait(lock, [] { return started; });
    }
    if (!request_listener_stop())
        finish();
}

void end_start() {
    {
        std::lock_guard lock(start_mutex);
        started = true;
    }
    start_ended.notify_all();
}

} // namespace

int main() {
    platform::prepare_writes();
    // Before any other thread exists, so that every thread leaves the stop
    // requests to the one that watches for them; and before the settings are
    // read, which may take a while, so that a stop then is an orderly one too.
    (void)platform::watch_stop_requests(stop_requested);
    install_settings(read_settings());
    set_free_slots(server_settings().MAXTHREAD);
    if (!platform::prepare_process()) {
        platform::error_write("Fatal Error: MFC initialization failed\n");
        return 1;
    }
    write_log(start_banner);
    end_start();
    // Returns 0 after an orderly stop; otherwise the listener could not start
    // and has told the operator why.
    if (start_listener({serve_connection, peer_admitted, assess_head}) != 0)
        wait_for_quit();
    finish();
}
