/*
 * Replaces eight C library calls with versions that forward to the next definition found through
 * dlsym, unless an armed failure is due. arm sets a call kind, a countdown and an error; every
 * interposed call asks fails_now, which counts down only for its own kind and fails that call once
 * when the count reaches zero. disarm clears the arming and reports whether it fired. A write
 * armed with error 0 writes half its bytes and leaves disk_full set, so the next write fails with
 * ENOSPC.
 */
#include "interpose.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

namespace step_failure {
namespace {

// -1 means nothing is armed; otherwise it holds a Call's value.
std::atomic<int> armed_call{-1};
std::atomic<int> steps_left{0};
std::atomic<int> armed_error{0};
std::atomic<bool> fired{false};
std::atomic<bool> disk_full{false}; // after a short write, until the next one

// True when this call is the armed one's step; then `errno` holds its error.
bool fails_now(Call call) {
    // Other kinds never touch the count, because the comparison short-circuits. Example:
    // arm(Call::write, 3, EIO) lets two writes through (count 2, then 1) and fails the third.
    if (armed_call.load() != static_cast<int>(call) || --steps_left != 0)
        return false;
    // Cleared so the failure happens only once; later calls of this kind pass through.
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
    // Stored last, so a call that sees this kind armed also finds its step and error already set.
    armed_call = static_cast<int>(call);
}

bool disarm() {
    armed_call = -1;
    disk_full = false;
    return fired.exchange(false);
}

} // namespace step_failure

using step_failure::Call;
using step_failure::fails_now;

extern "C" {

int pipe2(int ends[2], int flags) noexcept {
    // Looked up once, on the first call, and reused afterwards.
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
    // Fails only the one write after a short write, whatever is armed, then clears itself.
    if (step_failure::disk_full.exchange(false)) {
        errno = ENOSPC;
        return -1;
    }
    if (!fails_now(Call::write))
        return real(fd, bytes, size);
    // A nonzero error is a plain failure; error 0 goes on to the short write.
    if (errno != 0)
        return -1;
    // A disk that fills up takes part of a write, and fails the next one.
    step_failure::disk_full = true;
    // Example: a 10-byte write passes 5 bytes on, and a 1-byte write passes 0.
    return real(fd, bytes, size / 2);
}

ssize_t read(int fd, void* bytes, size_t size) {
    static auto real = step_failure::next<ssize_t (*)(int, void*, size_t)>("read");
    return fails_now(Call::read) ? -1 : real(fd, bytes, size);
}

int poll(pollfd* watched, nfds_t count, int timeout) {
    static auto real = step_failure::next<int (*)(pollfd*, nfds_t, int)>("poll");
    return fails_now(Call::poll) ? -1 : real(watched, count, timeout);
}

int open(const char* path, int flags, ...) {
    static auto real = step_failure::next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode is read only when these flags say a third argument was passed. O_TMPFILE spans
    // several bits, so all of them are compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    return fails_now(Call::open) ? -1 : real(path, flags, mode);
}

int fdatasync(int fd) {
    static auto real = step_failure::next<int (*)(int)>("fdatasync");
    return fails_now(Call::fdatasync) ? -1 : real(fd);
}

int rename(const char* from, const char* to) noexcept {
    static auto real = step_failure::next<int (*)(const char*, const char*)>("rename");
    return fails_now(Call::rename) ? -1 : real(from, to);
}

} // extern "C"
