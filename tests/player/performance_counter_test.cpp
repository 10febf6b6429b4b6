// Windows' monotonic clock: the performance counter's ticks in ns
// (performance_counter.h), over weeks of uptime.
#include "performance_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "case_name.h"

namespace {

constexpr std::int64_t k10MHz = 10000000;   // what Windows 10 and later report
constexpr std::int64_t k3GHz = 3000000000;  // a TSC's own rate, as older systems report
constexpr std::int64_t kThirtyDays = 30LL * 86400;
constexpr std::int64_t kThirtyDaysAt10MHz = kThirtyDays * k10MHz;
constexpr std::int64_t kThirtyDaysAt3GHz = kThirtyDays * k3GHz;
// Wide enough for ticks * 1e9 of any case here: the table checked by a way
// of its own.
__extension__ typedef __int128 Wide;

struct CounterCase {
    const char* name;
    std::int64_t ticks;
    std::int64_t frequency;
    std::int64_t ns;  // worked out by hand, truncated
};
void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class CounterTicks : public testing::TestWithParam<CounterCase> {};

TEST_P(CounterTicks, AreNsExactly) {
    const CounterCase& c = GetParam();
    EXPECT_EQ(performance_counter::ns_of(c.ticks, c.frequency), c.ns);
    EXPECT_EQ(static_cast<std::int64_t>(Wide{c.ticks} * 1000000000 / c.frequency), c.ns) << "the table";
}

INSTANTIATE_TEST_SUITE_P(
    Clock, CounterTicks,
    testing::Values(CounterCase{"Zero", 0, k10MHz, 0}, CounterCase{"OneTickAt10MHz", 1, k10MHz, 100},
                    CounterCase{"OneTickAt3GHzIsUnderANs", 1, k3GHz, 0}, CounterCase{"ThreeTicksAt3GHz", 3, k3GHz, 1},
                    CounterCase{"JustUnderASecondAt10MHz", k10MHz - 1, k10MHz, 999999900},
                    CounterCase{"OneSecondAt10MHz", k10MHz, k10MHz, 1000000000},
                    // The ACPI timer's rate, which does not divide 1e9.
                    CounterCase{"NineHundredSecondsAt3579545Hz", 3579545LL * 900, 3579545, 900000000000},
                    // Past where ticks * 1e9 overflows: 922 s at 10 MHz, 3 s at 3 GHz.
                    CounterCase{"SixteenMinutesAt10MHz", 16LL * 60 * k10MHz, k10MHz, 960000000000},
                    CounterCase{"FourSecondsAt3GHz", 4 * k3GHz + 1, k3GHz, 4000000000},
                    CounterCase{"ThirtyDaysAt10MHz", kThirtyDaysAt10MHz + 1234567, k10MHz, 2592000123456700},
                    CounterCase{"ThirtyDaysAt3GHzWhole", kThirtyDaysAt3GHz, k3GHz, 2592000000000000},
                    CounterCase{"ThirtyDaysAt3GHzAndATickShortOfASecond", kThirtyDaysAt3GHz + k3GHz - 1, k3GHz,
                                2592000999999999}),
    ByName());

}  // namespace
