#include "interpose.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

namespace step_failure {
namespace {

std::atomic<int> armed_call{-1};
std::atomic<int> steps_left{0};
std::atomic<int> armed_error{0};
std::atomic<bool> fired{false};

// True when this call is the armed one's step; then `errno` holds its error.
bool fails_now(Call call) {
    if (armed_call.load() != static_cast<int>(call) || --steps_left != 0)
        return false;
    armed_call = -1;
    fired = true;
    errno = armed_error.load();
    return true;
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// An unversioned lookup can find an older version of a function than the one
// a program links against: posix_spawn's current version is 2.15.
template <typename Function> Function next(const char* name, const char* version) {
    return reinterpret_cast<Function>(::dlvsym(RTLD_NEXT, name, version));
}

} // namespace

void arm(Call call, int step, int error) {
    fired = false;
    armed_error = error;
    steps_left = step;
    armed_call = static_cast<int>(call);
}

bool disarm() {
    armed_call = -1;
    return fired.exchange(false);
}

} // namespace step_failure

using step_failure::Call;
using step_failure::fails_now;

extern "C" {

int pipe2(int ends[2], int flags) noexcept {
    static auto real = step_failure::next<int (*)(int*, int)>("pipe2");
    return fails_now(Call::pipe2) ? -1 : real(ends, flags);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const arguments[],
                char* const environment[]) {
    using Function = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                             const posix_spawnattr_t*, char* const[], char* const[]);
    static auto real = step_failure::next<Function>("posix_spawn", "GLIBC_2.15");
    if (fails_now(Call::posix_spawn))
        return errno; // posix_spawn reports its error as its result
    return real(pid, path, actions, attributes, arguments, environment);
}

ssize_t write(int fd, const void* bytes, size_t size) {
    static auto real = step_failure::next<ssize_t (*)(int, const void*, size_t)>("write");
    return fails_now(Call::write) ? -1 : real(fd, bytes, size);
}

ssize_t read(int fd, void* bytes, size_t size) {
    static auto real = step_failure::next<ssize_t (*)(int, void*, size_t)>("read");
    return fails_now(Call::read) ? -1 : real(fd, bytes, size);
}

int poll(pollfd* watched, nfds_t count, int timeout) {
    static auto real = step_failure::next<int (*)(pollfd*, nfds_t, int)>("poll");
    return fails_now(Call::poll) ? -1 : real(watched, count, timeout);
}

} // extern "C"
