/*
 * Implements the clock calls with the C library: local_time splits the real-time clock's seconds
 * into local calendar fields and keeps its nanoseconds as milliseconds, while zone_offset_minutes
 * turns a wall-clock time back into seconds with mktime and reads the zone's offset at that
 * moment.
 */
#include "platform/clock.h"

#include <ctime>
#include <time.h>

namespace platform {

LocalTime local_time() {
    struct timespec now {};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    time_t seconds = now.tv_sec;
    if (::localtime_r(&seconds, &parts) == nullptr)
        return {};
    LocalTime time;
    time.year = parts.tm_year + 1900;
    time.month = parts.tm_mon + 1;
    time.day = parts.tm_mday;
    time.hour = parts.tm_hour;
    time.minute = parts.tm_min;
    time.second = parts.tm_sec;
    time.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    return time;
}

int zone_offset_minutes(const LocalTime& time) {
    struct tm parts {};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    // Summer time or not is for the zone's rules to say.
    parts.tm_isdst = -1;
    time_t seconds = ::mktime(&parts);
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr)
        return 0;
    // tm_gmtoff counts seconds east of UTC, so 3600 gives 60 and -18000 gives -300.
    return static_cast<int>(local.tm_gmtoff / 60);
}

} // namespace platform
