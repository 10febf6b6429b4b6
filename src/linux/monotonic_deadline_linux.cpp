// The monotonic clock and its deadlines on Linux: CLOCK_MONOTONIC, slept on
// with an absolute deadline, so that a signal does not stretch a wait.
#include <time.h>

#include <cerrno>

#include "monotonic_deadline.h"

namespace monotonic_deadline {

namespace {

// Sleeps until the deadline has passed, even across signals.
void sleep_until(std::int64_t deadline_ns) {
    const timespec ts{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// How long before a deadline to stop sleeping and spin instead: a sleeping
// thread wakes up to 0.6 ms late on a virtual machine (measured), while a
// longer spin is more often interrupted itself (3 ms: 2.5 ms late at worst).
constexpr std::int64_t kSpinNs = 1000000;

}  // namespace

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void arrive_at(std::int64_t deadline_ns) {
    if (deadline_ns - now_ns() > kSpinNs) {
        sleep_until(deadline_ns - kSpinNs);
    }
    while (now_ns() < deadline_ns) {
    }
}

}  // namespace monotonic_deadline
