#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void prepare_writes() {
    // The default action of SIGXFSZ ends the process, and with it every
    // record still waiting; ignored, the write fails with EFBIG and the log
    // cuts the torn record away. Children get the default back when started.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGXFSZ, &action, nullptr);
}

bool prepare_process() {
    // A client that goes away while its reply is sent must cost only its own
    // connection. The sockets send with MSG_NOSIGNAL as well; ignoring the
    // signal also covers the pipes to CGI children. An ignored signal stays
    // ignored across exec, so the child starter puts the default back.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0)
        return false;
    // The C library gives threads heaps of their own as they contend for it,
    // and keeps their pages; with handlers on many threads at once (CGI runs
    // that wait for their child) that is most of the memory the server holds.
    // Its allocations are few and small, so one heap serves them all.
    (void)::mallopt(M_ARENA_MAX, 1);
    return true;
}

std::int64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // The soft limit is often far below what the hard one allows; every
    // waiting client costs a descriptor.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT64_MAX)
        return 0;
    return static_cast<std::int64_t>(limit.rlim_cur);
}

void exit_process(int code) {
    std::_Exit(code);
}

// There is no service registry here: the current directory stands in for the
// service's own.
std::optional<std::string> service_image_path() {
    return std::nullopt;
}

bool current_directory(std::span<char> directory) {
    if (directory.empty())
        return false;
    return ::getcwd(directory.data(), directory.size()) != nullptr;
}

} // namespace platform
