// Seconds since 1970 to SYSTEMTIME fields, by arithmetic alone: the clock is
// read in a tight loop, and gmtime_r takes a lock on every call.
#pragma once

#include <cstdint>

#include "platform.h"

namespace utc_calendar {

// Floor division, so instants before 1970 land on the right day too.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return (a >= 0 ? a : a - (b - 1)) / b; }

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 (negative before it).
constexpr std::int64_t day_of(std::int64_t unix_seconds) { return floor_div(unix_seconds, kSecondsPerDay); }

// wYear, wMonth, wDayOfWeek and wDay for a day since 1970-01-01, in the
// proleptic Gregorian calendar. Counts in 400-year eras from 0000-03-01, so
// that each year's leap day is its last day.
inline void fill_date(std::int64_t days, SYSTEMTIME* st) {
    const std::int64_t z = days + 719468;  // 1970-01-01 is day 719468 of this count
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0 = March
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;

    st->wYear = static_cast<std::uint16_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    st->wMonth = static_cast<std::uint16_t>(month);
    st->wDayOfWeek = static_cast<std::uint16_t>(days + 4 - floor_div(days + 4, 7) * 7);  // day 0 was a Thursday
    st->wDay = static_cast<std::uint16_t>(doy - (153 * mp + 2) / 5 + 1);
}

// wHour, wMinute, wSecond and wMilliseconds (truncated, as Windows does)
// from the second of the day; both in range, so unsigned 32-bit sums do.
inline void fill_time_of_day(std::int64_t second_of_day, std::int64_t nanoseconds, SYSTEMTIME* st) {
    const auto sod = static_cast<std::uint32_t>(second_of_day);
    st->wHour = static_cast<std::uint16_t>(sod / 3600);
    st->wMinute = static_cast<std::uint16_t>(sod / 60 % 60);
    st->wSecond = static_cast<std::uint16_t>(sod % 60);
    st->wMilliseconds = static_cast<std::uint16_t>(static_cast<std::uint32_t>(nanoseconds) / 1000000);
}

inline void fill(std::int64_t unix_seconds, std::int64_t nanoseconds, SYSTEMTIME* st) {
    const std::int64_t day = day_of(unix_seconds);
    fill_date(day, st);
    fill_time_of_day(unix_seconds - day * kSecondsPerDay, nanoseconds, st);
}

// The same, worked out only when the second changes: the tick loop reads the
// clock millions of times a second, and all but the milliseconds stay put.
class Converter {
public:
    void fill(std::int64_t unix_seconds, std::int64_t nanoseconds, SYSTEMTIME* st) {
        if (unix_seconds != second_) {
            utc_calendar::fill(unix_seconds, 0, &at_second_);
            second_ = unix_seconds;
        }
        *st = at_second_;
        st->wMilliseconds = static_cast<std::uint16_t>(static_cast<std::uint32_t>(nanoseconds) / 1000000);
    }

private:
    std::int64_t second_ = INT64_MIN;  // none yet
    SYSTEMTIME at_second_{};
};

}  // namespace utc_calendar
