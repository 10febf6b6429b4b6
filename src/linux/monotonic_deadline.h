// Absolute deadlines on the monotonic clock, so that a tone's length does not
// stretch with signals or with the time spent around the sleep.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace monotonic_deadline {

inline std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::int64_t after_ms(std::int64_t start_ns, std::uint32_t ms) {
    return start_ns + static_cast<std::int64_t>(ms) * 1000000;
}

// Sleeps until the deadline has passed, even across signals.
inline void sleep_until(std::int64_t deadline_ns) {
    const timespec ts{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// How long before a deadline to stop sleeping and spin instead: a sleeping
// thread wakes up to 0.6 ms late on a virtual machine (measured), while a
// longer spin is more often interrupted itself (3 ms: 2.5 ms late at worst).
constexpr std::int64_t kSpinNs = 1000000;

// Sleeps to just short of the deadline, then spins to it.
inline void arrive_at(std::int64_t deadline_ns) {
    if (deadline_ns - now_ns() > kSpinNs) {
        sleep_until(deadline_ns - kSpinNs);
    }
    while (now_ns() < deadline_ns) {
    }
}

}  // namespace monotonic_deadline
