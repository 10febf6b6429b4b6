// GetSystemTime on Linux: the vDSO realtime clock, converted without locks or
// allocation.
#include <time.h>

#include "platform.h"
#include "utc_calendar.h"

void GetSystemTime(SYSTEMTIME* st) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    utc_calendar::fill(ts.tv_sec, ts.tv_nsec, st);
}
