// Deadlines on Windows' monotonic clock, the performance counter, in ns:
// the clock WASAPI stamps its positions with, so that they compare as they are.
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
