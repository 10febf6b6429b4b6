// How Beep's wait to its deadline is slept on Windows: whole milliseconds
// of Sleep, then a spin for the last of it. Given the clock and the sleep,
// so that the tests run it on a simulated clock.
#pragma once

#include <cstdint>

namespace sleep_to_deadline {

// Sleep wakes at the system's timer tick, raised to 1 ms by the sound
// service where winmm allows it; the last 2 ms are spun.
constexpr std::int64_t kSpinNs = 2000000;
constexpr std::int64_t kMsNs = 1000000;

// How many ms to sleep with `left` ns to go; 0: spin the rest. Never a
// Sleep(0), which only yields: over and over, it spins as busily as the
// spin, and for up to a millisecond longer.
constexpr std::int64_t sleep_ms(std::int64_t left) { return left - kSpinNs >= kMsNs ? (left - kSpinNs) / kMsNs : 0; }

// now: the monotonic clock in ns; sleep: Sleep, in ms.
template <class Now, class Sleep>
void arrive_at(std::int64_t deadline_ns, Now now, Sleep sleep) {
    for (std::int64_t ms = sleep_ms(deadline_ns - now()); ms > 0; ms = sleep_ms(deadline_ns - now())) {
        sleep(ms);
    }
    while (now() < deadline_ns) {
    }
}

}  // namespace sleep_to_deadline
