/*
 * Reads the local wall-clock time from the system, and works out how far a given local time lies
 * from universal time in minutes. The second function takes any LocalTime, such as one from
 * local_time.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

LocalTime local_time() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    LocalTime time;
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    time.millisecond = now.wMilliseconds;
    return time;
}

int zone_offset_minutes(const LocalTime& time) {
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(time.year);
    local.wMonth = static_cast<WORD>(time.month);
    local.wDay = static_cast<WORD>(time.day);
    local.wHour = static_cast<WORD>(time.hour);
    local.wMinute = static_cast<WORD>(time.minute);
    local.wSecond = static_cast<WORD>(time.second);
    SYSTEMTIME universal{};
    FILETIME local_file{};
    FILETIME universal_file{};
    // A null zone means the system's current zone. Any failed conversion gives 0, as if local time
    // were universal.
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) ||
        !::SystemTimeToFileTime(&local, &local_file) ||
        !::SystemTimeToFileTime(&universal, &universal_file))
        return 0;
    // For example, local 12:00 against universal 10:00 differs by 72,000,000,000 ticks, which at
    // 600,000,000 ticks per minute is 120, positive ahead of universal time.
    auto ticks = [](const FILETIME& file) {
        return static_cast<long long>((static_cast<unsigned long long>(file.dwHighDateTime) << 32) |
                                      file.dwLowDateTime);
    };
    // FILETIME counts 100-nanosecond ticks.
    return static_cast<int>((ticks(local_file) - ticks(universal_file)) / 600000000LL);
}

} // namespace platform
