// Whether a tick loop watches the UTC clock in this process: the sound
// service writes each second's tone ahead only for one. A program that only
// sounds tones (the tests' probe) hears none but its own.
#pragma once

#include <cstdint>

// True once GetSystemTime has been called in this process.
bool utc_clock_watched();

// The UTC second that the last GetSystemTime in this process fell in, ns
// since the epoch: a tick loop's last line; -1 before the first.
std::int64_t utc_second_last_read_ns();

// The UTC clock, ns since the epoch, as GetSystemTime reads it.
std::int64_t utc_now_ns();
