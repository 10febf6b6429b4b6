// Absolute deadlines on the platform's monotonic clock, in ns, so that a
// tone's length does not stretch with signals or with the time spent around
// the sleep. Each platform reads its own: CLOCK_MONOTONIC on Linux
// (monotonic_deadline_linux.cpp), the performance counter on Windows
// (system_clocks_windows.cpp), the clock WASAPI stamps its positions with.
#pragma once

#include <cstdint>

namespace monotonic_deadline {

std::int64_t now_ns();

inline std::int64_t after_ms(std::int64_t start_ns, std::uint32_t ms) {
    return start_ns + static_cast<std::int64_t>(ms) * 1000000;
}

// Sleeps to just short of the deadline, then spins to it.
void arrive_at(std::int64_t deadline_ns);

}  // namespace monotonic_deadline
