// The two system services the tick loop needs, in their Windows shapes.
// On Windows they are kernel32's own; elsewhere, and in the scripted test
// build on any system (TICKER_OWN_SERVICES), this project supplies them.
#pragma once

#if defined(_WIN32) && !defined(TICKER_OWN_SERVICES)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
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
#endif
