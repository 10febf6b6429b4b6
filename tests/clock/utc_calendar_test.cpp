// The clock's calendar arithmetic against the C library's gmtime_r.
#include "utc_calendar.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

// Exactly one second short of 2932897 whole days, so adding 1 gives a midnight, which the
// converter test below relies on.
constexpr std::int64_t kLastSecondOf9999 = 253402300799;  // 9999-12-31T23:59:59Z

// Converts to SYSTEMTIME's counting: tm years start at 1900 and months at 0, while weekdays count
// from Sunday as 0 in both. ns runs forward from t even before the epoch, so -1 s with 999999999
// ns is 1969-12-31 23:59:59.999.
SYSTEMTIME expected_from_gmtime(std::int64_t t, std::int64_t ns) {
    const time_t tt = static_cast<time_t>(t);
    tm g{};
    gmtime_r(&tt, &g);
    SYSTEMTIME e{};
    e.wYear = static_cast<std::uint16_t>(g.tm_year + 1900);
    e.wMonth = static_cast<std::uint16_t>(g.tm_mon + 1);
    e.wDayOfWeek = static_cast<std::uint16_t>(g.tm_wday);
    e.wDay = static_cast<std::uint16_t>(g.tm_mday);
    e.wHour = static_cast<std::uint16_t>(g.tm_hour);
    e.wMinute = static_cast<std::uint16_t>(g.tm_min);
    e.wSecond = static_cast<std::uint16_t>(g.tm_sec);
    // Division truncates, so 999999999 gives 999 and never rounds up to 1000.
    e.wMilliseconds = static_cast<std::uint16_t>(ns / 1000000);
    return e;
}

std::string show(const SYSTEMTIME& s) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", s.wYear, s.wMonth, s.wDay, s.wDayOfWeek,
             s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
    return buf;
}

bool same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

::testing::AssertionResult matches_gmtime(std::int64_t t, std::int64_t ns) {
    // Zeroed first, so a field that fill left unset reads as 0 and not as stray stack contents.
    SYSTEMTIME got{};
    utc_calendar::fill(t, ns, &got);
    const SYSTEMTIME want = expected_from_gmtime(t, ns);
    if (same(got, want)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "at " << t << "s " << ns << "ns: got " << show(got) << ", want "
                                         << show(want);
}

struct Edge {
    const char* what;
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

// For 1972, 2000 and 2100 the last day of February and 1 March are listed 86400 s apart, so a leap
// day wrongly added or left out shows in the second of the pair.
const Edge kEdges[] = {
    {"epoch", 0, 0},
    {"last second before epoch", -1, 999999999},
    {"end of first day", 86399, 999999999},
    {"1972-02-29 first leap day", 68169600, 0},
    {"1972-03-01", 68256000, 0},
    {"1999-12-31T23:59:59", 946684799, 500000000},
    {"2000-01-01", 946684800, 0},
    {"2000-02-29 leap in a century divisible by 400", 951782400, 1999999},
    {"2000-03-01", 951868800, 0},
    {"2038-01-19T03:14:08 past 32-bit time_t", 2147483648, 0},
    {"2100-02-28 no leap day in 2100", 4107456000, 0},
    {"2100-03-01", 4107542400, 0},
    {"2400-02-29", 13574563200, 0},
    {"9999-12-31T23:59:59.999", kLastSecondOf9999, 999999999},
};

// Printed by its name, so that the case's CTest name holds no pointer and
// is the same from one build to the next.
void PrintTo(const Edge& e, std::ostream* os) { *os << e.what; }

class CalendarEdge : public ::testing::TestWithParam<Edge> {};

TEST_P(CalendarEdge, MatchesGmtime) {
    EXPECT_TRUE(matches_gmtime(GetParam().seconds, GetParam().nanoseconds)) << GetParam().what;
}

// Test names may hold only letters, digits and underscores, so "1972-03-01" becomes 1972_03_01.
// Names must also be unique: two entries of kEdges that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Edges, CalendarEdge, ::testing::ValuesIn(kEdges), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.what; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
});

// Every day from 1970 to 9999, each at a different time of day.
TEST(Calendar, EveryDayTo9999MatchesGmtime) {
    std::int64_t time_of_day = 0;
    for (std::int64_t day_start = 0; day_start <= kLastSecondOf9999; day_start += 86400) {
        // 7919 shares no factor with 86400, so every second of the day comes up once before the
        // sequence repeats.
        time_of_day = (time_of_day + 7919) % 86400;
        ASSERT_TRUE(matches_gmtime(day_start, 0));
        // The nanoseconds follow from the time of day: 7919 s gives 89144183 ns, so 89 ms is
        // expected.
        ASSERT_TRUE(matches_gmtime(day_start + time_of_day, time_of_day * 11257 % 1000000000));
    }
}

// The converter that keeps its last second's fields, walked forward and back
// over midnights, month and year ends and leap days: never a stale field.
TEST(Calendar, ConverterKeepingTheLastSecondMatchesGmtime) {
    const std::int64_t midnights[] = {86400,     951782400,  951868800,
                                      946684800, 4107542400, kLastSecondOf9999 + 1 - 86400};
    // One converter serves all the midnights, so what it kept from one is still there at the next,
    // including the move back from 2000 to 1999.
    utc_calendar::Converter converter;
    for (const std::int64_t midnight : midnights) {
        // The repeats ask for a second the converter has just filled, and the others make it move
        // on or back. From the last midnight, 40 days on is 10000-02-09, beyond the year 9999.
        for (const std::int64_t t :
             {midnight - 1, midnight - 1, midnight, midnight, midnight - 1, midnight + 86399, midnight + 86400 * 40}) {
            // Within one second the milliseconds go 999, 0, 123, so they must be renewed even when
            // the other fields are reused.
            for (const std::int64_t ns : {999999999, 0, 123456789}) {
                SYSTEMTIME got{};
                converter.fill(t, ns, &got);
                const SYSTEMTIME want = expected_from_gmtime(t, ns);
                ASSERT_TRUE(same(got, want))
                    << "at " << t << "s " << ns << "ns: got " << show(got) << ", want " << show(want);
            }
        }
    }
}

TEST(Calendar, EndsOfMonthsAndYearsMatchGmtime) {
    // 37 shares no factor with 400, so no two sampled years hold the same place in the 400-year
    // leap cycle, and the last one is exactly 9999.
    for (int year = 1970; year <= 9999; year += 37) {
        for (int month = 0; month < 12; ++month) {
            tm first{};
            first.tm_year = year - 1900;
            first.tm_mon = month;
            first.tm_mday = 1;
            const std::int64_t start = timegm(&first);
            ASSERT_TRUE(matches_gmtime(start, 0));
            // For January 1970 this is -1, the second before the epoch.
            ASSERT_TRUE(matches_gmtime(start - 1, 999999999));
        }
    }
}

}  // namespace

namespace {

// The real clock agrees with the C library's reading of the same instant.
TEST(LinuxClock, ReadsCurrentUtc) {
    // Bracketed by the precise clock: time() reads the coarse one, which
    // lags it by up to a tick, so just past a boundary it still says the
    // second before.
    const auto seconds_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = seconds_now();
        SYSTEMTIME st{};
        GetSystemTime(&st);
        // Only equal readings on both sides prove that GetSystemTime read within that same second.
        if (seconds_now() != before) {
            continue;  // a second boundary fell in between; read again
        }
        const SYSTEMTIME want = expected_from_gmtime(before, 0);
        // The bracket fixes the second but not the milliseconds, so st's own are put in here and
        // only their range is checked below.
        EXPECT_TRUE(same(st, SYSTEMTIME{want.wYear, want.wMonth, want.wDayOfWeek, want.wDay, want.wHour, want.wMinute,
                                        want.wSecond, st.wMilliseconds}))
            << show(st) << " vs " << show(want);
        EXPECT_LT(st.wMilliseconds, 1000);
        return;
    }
    FAIL() << "no quiet second in five tries";
}

}  // namespace
