// GetSystemTime on Linux: the vDSO realtime clock, converted without locks or
// allocation.
#include <time.h>

#include <cstdint>
#include <limits>

#include "platform.h"
#include "utc_calendar.h"

void GetSystemTime(SYSTEMTIME* st) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The date changes once a day, and the tick loop reads the clock millions
    // of times a second: work it out only when the day changes.
    thread_local std::int64_t date_day = std::numeric_limits<std::int64_t>::min();
    thread_local SYSTEMTIME date{};
    const std::int64_t day = utc_calendar::day_of(ts.tv_sec);
    if (day != date_day) {
        utc_calendar::fill_date(day, &date);
        date_day = day;
    }
    st->wYear = date.wYear;
    st->wMonth = date.wMonth;
    st->wDayOfWeek = date.wDayOfWeek;
    st->wDay = date.wDay;
    utc_calendar::fill_time_of_day(ts.tv_sec, ts.tv_nsec, st);
}
