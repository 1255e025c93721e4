#pragma once

namespace platform {

struct LocalTime {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The local wall-clock time, to the millisecond.
LocalTime local_time();

// How far the machine's local time was (or will be) ahead of UTC at the local
// wall-clock time `time`, in minutes; negative west of Greenwich. The
// machine's rules for its zone and its summer time decide. A wall-clock time
// that occurs twice, when the clocks go back, is taken at its first
// occurrence.
int zone_offset_minutes(const LocalTime& time);

} // namespace platform
