#include "dispatch/listener.h"

#include "common/fixed_text.h"
#include "dispatch/accept_chain.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "startup/server_settings.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// Written once by start_listener before the first accept worker starts.
std::array<char, host_name_size> process_host_name{};

// The starting value of the process's `free_slots`, set by the main routine
// before the listener starts; the running count lives in the accept chain.
std::atomic<std::int32_t> initial_free_slots{0};

// A backlog of 5 drops connection attempts of a burst of clients, and each
// dropped attempt costs its client a retransmission of a second or more (200
// connections at once: a third unanswered after 10 s). The slot limit, not
// the backlog, decides how many connections are in service. 128 still
// overflowed under a flood of clients that connect and send nothing, each of
// which the accepting worker hands to the watcher; the system caps the value
// at its own limit (4096 on current Linux, far more on Windows).
constexpr int listen_backlog = 4096;

// A request to stop, and whether a chain runs that will honour it. The main
// thread sleeps on `stop_wanted` while the chain serves.
std::mutex stop_mutex;
std::condition_variable stop_wanted;
bool stop_requested = false;
bool chain_running = false;

int fail_start(std::string_view console_text, int result, platform::Socket& socket) {
    platform::console_write(console_text);
    socket.close();
    platform::stop_sockets();
    return result;
}

} // namespace

const std::array<char, host_name_size>& host_name() {
    return process_host_name;
}

void set_free_slots(std::int32_t slots) {
    initial_free_slots = slots;
}

int start_listener(const ConnectionService& service) {
    platform::Socket listener;
    if (platform::start_sockets() != 0)
        return fail_start("\nError in Startup session.\n", -1, listener);
    if (!platform::get_host_name(process_host_name))
        copy_into(process_host_name, "localhost");
    listener = platform::open_tcp_socket();
    if (!listener.valid())
        return fail_start("\nError in New a Socket.", -2, listener);
    const ServerSettings& settings = server_settings();
    std::string reason;
    if (!platform::bind_any(listener, listening_port(settings), &reason)) {
        // The operator needs the port and the system's reason; the line of
        // its own ends the fixed text's line first.
        platform::console_write("\n Error in Binding socket.");
        return fail_start("\nhttpd: cannot bind port " + std::to_string(listening_port(settings)) +
                              ": " + reason + "\n",
                          -3, listener);
    }
    if (!platform::listen_on(listener, listen_backlog))
        return fail_start("\n Error in Listen.", -4, listener);

    // The chain, and with it the listening socket, lives in this frame until
    // the server is asked to stop: the main thread blocks here meanwhile.
    ChainSettings chain_settings;
    chain_settings.handler = service.handler;
    chain_settings.max_thread = initial_free_slots.load();
    chain_settings.handler_time_limit_ms = handler_time_limit_ms(settings);
    chain_settings.admitted = service.admitted;
    chain_settings.assess_head = service.assess_head;
    chain_settings.descriptor_limit = platform::raise_descriptor_limit();
    AcceptChain chain(std::move(listener), chain_settings);
    {
        std::unique_lock lock(stop_mutex);
        if (stop_requested)
            return 0;
        chain_running = true;
        chain.start();
        stop_wanted.wait(lock, [] { return stop_requested; });
    }
    chain.drain();
    return 0;
}

bool request_listener_stop() {
    std::lock_guard lock(stop_mutex);
    stop_requested = true;
    stop_wanted.notify_all();
    return chain_running;
}

// The listening socket lives inside start_listener and is closed before it
// returns, after an orderly stop or a failed start alike: what is left here
// is the socket layer itself.
int stop_listener() {
    platform::stop_sockets();
    return 1;
}
