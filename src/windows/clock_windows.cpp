// GetSystemTime on Windows: the precise UTC clock (system_clocks_windows.cpp),
// filled in as on Linux.
#include <atomic>

#include "clock_watch.h"
#include "platform.h"
#include "utc_calendar.h"

namespace {
std::atomic<bool> watched{false};
// -1 until the first read; what is stored later is a multiple of 1000000000, so it can't be
// mistaken for it.
std::atomic<std::int64_t> second_last_read{-1};
}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    thread_local utc_calendar::Converter converter;
    if (!watched.load(std::memory_order_relaxed)) {
        // Never cleared again; threads racing here all store the same true.
        watched.store(true, std::memory_order_relaxed);
    }
    const std::int64_t ns = utc_now_ns();
    const std::int64_t second = utc_calendar::floor_div(ns, 1000000000);
    converter.fill(second, ns - second * 1000000000, st);
    // The second's start, not the instant read: 5300000000 ns is stored as 5000000000.
    second_last_read.store(static_cast<std::int64_t>(second) * 1000000000, std::memory_order_relaxed);
}

bool utc_clock_watched() { return watched.load(std::memory_order_relaxed); }

std::int64_t utc_second_last_read_ns() { return second_last_read.load(std::memory_order_relaxed); }
