// GetSystemTime on Linux: the vDSO realtime clock, converted without locks or
// allocation.
#include <time.h>

#include "platform.h"
#include "utc_calendar.h"

void GetSystemTime(SYSTEMTIME* st) {
    thread_local utc_calendar::Converter converter;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    converter.fill(ts.tv_sec, ts.tv_nsec, st);
}
