// GetSystemTime on Linux: the vDSO realtime clock, converted without locks or
// allocation.
#include <time.h>

#include <atomic>

#include "clock_watch.h"
#include "platform.h"
#include "utc_calendar.h"

namespace {
// Set by the first GetSystemTime call and never cleared; it publishes no other data, so relaxed
// order is enough.
std::atomic<bool> watched{false};
}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    thread_local utc_calendar::Converter converter;
    // Tested before storing, so later calls only read the flag's cache line and threads don't
    // contend for it.
    if (!watched.load(std::memory_order_relaxed)) {
        watched.store(true, std::memory_order_relaxed);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    converter.fill(ts.tv_sec, ts.tv_nsec, st);
}

bool utc_clock_watched() { return watched.load(std::memory_order_relaxed); }

std::int64_t utc_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying, lest a 32-bit time_t overflow: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
