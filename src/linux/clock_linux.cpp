// GetSystemTime on Linux: the vDSO realtime clock, converted without locks or
// allocation.
#include <time.h>

#include <atomic>

#include "clock_watch.h"
#include "line_out.h"
#include "platform.h"
#include "utc_calendar.h"

namespace {
std::atomic<bool> watched{false};
std::atomic<std::int64_t> second_last_read{-1};

// How long before a change of second the line's path is warmed: long enough
// for it to be done by then, short enough that nothing evicts it before.
constexpr long kPrepareLineNs = 300000;
}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    thread_local utc_calendar::Converter converter;
    thread_local time_t prepared_for = 0;
    if (!watched.load(std::memory_order_relaxed)) {
        watched.store(true, std::memory_order_relaxed);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_nsec >= 1000000000 - kPrepareLineNs && ts.tv_sec != prepared_for) {
        prepared_for = ts.tv_sec;
        prepare_line();
        clock_gettime(CLOCK_REALTIME, &ts);
    }
    converter.fill(ts.tv_sec, ts.tv_nsec, st);
    second_last_read.store(static_cast<std::int64_t>(ts.tv_sec) * 1000000000, std::memory_order_relaxed);
}

bool utc_clock_watched() { return watched.load(std::memory_order_relaxed); }

std::int64_t utc_second_last_read_ns() { return second_last_read.load(std::memory_order_relaxed); }

std::int64_t utc_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
