// The performance counter's ticks in ns: pure arithmetic, so that the tests
// run it on the counts of weeks of uptime.
#pragma once

#include <cstdint>

namespace performance_counter {

// Ticks of a counter running at `frequency` a second, in ns, truncated.
// Whole seconds apart: ticks * 1e9 overflows 64 bits 15 minutes after boot
// at 10 MHz, and 3 seconds after it at 3 GHz. The remainder, below the
// frequency, times 1e9 stays in range for any counter below 9.2 GHz.
constexpr std::int64_t ns_of(std::int64_t ticks, std::int64_t frequency) {
    if (frequency <= 0) {
        return 0;
    }
    constexpr std::int64_t kNsPerSecond = 1000000000;
    return ticks / frequency * kNsPerSecond + ticks % frequency * kNsPerSecond / frequency;
}

}  // namespace performance_counter
