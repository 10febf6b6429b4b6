// Beep's wait to its deadline on Windows (sleep_to_deadline.h), on a
// simulated clock: whole milliseconds slept, never a Sleep(0), and the last
// of it spun, however much is left and however late Sleep wakes.
#include "sleep_to_deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;

// Each reading of the clock takes a microsecond: a spin's pace.
struct SimulatedWait {
    std::int64_t now = 0;
    std::int64_t wakes_late = 0;  // past each Sleep's ms
    int sleeps = 0;
    int zero_sleeps = 0;
    std::int64_t spun_reads = 0;  // readings after the last sleep

    void run(std::int64_t deadline) {
        sleep_to_deadline::arrive_at(
            deadline,
            [this] {
                ++spun_reads;
                return now += kUs;
            },
            [this](std::int64_t ms) {
                ++sleeps;
                zero_sleeps += ms <= 0 ? 1 : 0;
                spun_reads = 0;
                now += ms * kMs + wakes_late;
            });
    }
};

TEST(SleepToDeadline, SleepsWholeMillisecondsAndSpinsOnlyTheLast) {
    for (const std::int64_t wakes_late : {std::int64_t{0}, 500 * kUs, 900 * kUs}) {
        for (const std::int64_t left : {0 * kUs, 500 * kUs, 2 * kMs, 2500 * kUs, 2999 * kUs, 3 * kMs, 3500 * kUs,
                                        10 * kMs, 100 * kMs + 700 * kUs}) {
            const std::string context =
                std::to_string(left / kUs) + " us left, waking " + std::to_string(wakes_late / kUs) + " us late: ";
            SimulatedWait w;
            w.wakes_late = wakes_late;
            w.run(left);
            EXPECT_EQ(w.zero_sleeps, 0) << context << "a Sleep(0)";
            EXPECT_GE(w.now, left) << context;
            EXPECT_LE(w.now, left + wakes_late + 2 * kUs) << context;
            // The spin: the last 2 ms and up to one more, never longer.
            EXPECT_LE(w.spun_reads * kUs, sleep_to_deadline::kSpinNs + sleep_to_deadline::kMsNs + 2 * kUs) << context;
            EXPECT_LE(w.sleeps, left / kMs + 1) << context;
        }
    }
}

}  // namespace
