// The clocks Windows has: UTC as precise as the system keeps it, and the
// performance counter, the monotonic clock of the sound service.
#include <windows.h>

#include <cstdint>

#include "clock_watch.h"
#include "monotonic_deadline.h"
#include "performance_counter.h"
#include "sleep_to_deadline.h"

namespace {

using PreciseTime = void(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime reads the performance counter, to well
// under a microsecond; GetSystemTimeAsFileTime moves only at the system's
// tick, up to 15.6 ms. Looked up, not imported: Windows 7 lacks it, and the
// program still starts there, on the coarse one.
PreciseTime precise_time() {
    static const PreciseTime f = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 != nullptr ? reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(
                                         GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime")))
                                   : nullptr;
    }();
    return f;
}

// 1601-01-01 to 1970-01-01, in the FILETIME's 100 ns.
constexpr std::int64_t kEpochTo1970 = 116444736000000000LL;

std::int64_t counter_frequency() {
    static const std::int64_t f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);  // never fails since Windows XP
        return static_cast<std::int64_t>(q.QuadPart);
    }();
    return f;
}

}  // namespace

std::int64_t utc_now_ns() {
    FILETIME ft;
    if (const PreciseTime f = precise_time()) {
        f(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    const std::int64_t t =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (t - kEpochTo1970) * 100;
}

namespace monotonic_deadline {

std::int64_t now_ns() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return performance_counter::ns_of(c.QuadPart, counter_frequency());
}

void arrive_at(std::int64_t deadline_ns) {
    sleep_to_deadline::arrive_at(deadline_ns, now_ns, [](std::int64_t ms) { Sleep(static_cast<DWORD>(ms)); });
}

}  // namespace monotonic_deadline
