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

}  // namespace monotonic_deadline
