// GetSystemTime on Windows: the precise UTC clock (system_clocks_windows.cpp),
// filled in as on Linux.
#include <atomic>

#include "clock_watch.h"
#include "platform.h"
#include "utc_calendar.h"

namespace {
std::atomic<bool> watched{false};
}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    thread_local utc_calendar::Converter converter;
    if (!watched.load(std::memory_order_relaxed)) {
        watched.store(true, std::memory_order_relaxed);
    }
    const std::int64_t ns = utc_now_ns();
    converter.fill(utc_calendar::floor_div(ns, 1000000000), ns - utc_calendar::floor_div(ns, 1000000000) * 1000000000,
                   st);
}

bool utc_clock_watched() { return watched.load(std::memory_order_relaxed); }
