// Which tone a second's value takes: the one rule, for the tick loop and for
// the sound thread that writes the coming second's tone ahead.
#pragma once

#include <cstdint>

struct SecondTone {
    std::uint32_t frequency;  // Hz
    std::uint32_t duration;   // ms
};

// The top of the minute is marked high, and a millisecond longer.
constexpr SecondTone tone_for_second(int second) { return second == 0 ? SecondTone{1000, 101} : SecondTone{200, 100}; }
