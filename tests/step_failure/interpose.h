#pragma once

// Fails one call of the C library at a chosen step: the test program defines
// these functions itself, so the platform code linked into it calls them
// instead of the C library's, and they call the C library's own (found with
// dlsym(RTLD_NEXT)) unless a failure is armed. Only for a program whose other
// threads make none of these calls meanwhile.

namespace step_failure {

enum class Call { pipe2, posix_spawn, write, read, poll, open, fdatasync, rename };

// The `step`-th call of `call` from now on (1 the next one) fails with
// `error`, once. A write with `error` 0 is short instead: it writes half of
// its bytes, as on a disk that fills up.
void arm(Call call, int step, int error);

// Whether the armed failure happened; nothing is armed afterwards.
bool disarm();

} // namespace step_failure
