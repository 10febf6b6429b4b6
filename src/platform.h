// The two system services the tick loop needs, in their Windows shapes,
// supplied by this project on every platform (src/linux/, src/windows/):
// kernel32's own read a clock that moves only at the system's tick, and
// hand a tone to Windows to start when it will. This header never meets
// <windows.h>, whose names these are.
#pragma once

#include <cstdint>

// Date and time of day in UTC, field for field as Windows lays it out.
struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;      // 1 = January
    std::uint16_t wDayOfWeek;  // 0 = Sunday
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// Fills *st with the current UTC time. Cannot fail.
void GetSystemTime(SYSTEMTIME* st);

// Sounds frequency (Hz) for duration (ms) and returns once the tone is over.
// False when nothing could be played; the duration has still passed.
bool Beep(std::uint32_t frequency, std::uint32_t duration);
