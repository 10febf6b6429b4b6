// Whether a tick loop watches the UTC clock in this process: the sound
// service writes each second's tone ahead only for one. A program that only
// sounds tones (the tests' probe) hears none but its own.
#pragma once

#include <cstdint>

// True once GetSystemTime has been called in this process.
bool utc_clock_watched();

// The UTC clock, ns since the epoch, as GetSystemTime reads it.
std::int64_t utc_now_ns();
