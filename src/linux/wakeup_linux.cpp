// The wake-up on Linux: an eventfd, polled with a timeout.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "tone_timing.h"
#include "wakeup.h"

Wakeup::Wakeup() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool Wakeup::ok() const { return handle_ >= 0; }

void Wakeup::notify() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

// To the nanosecond: a wait in whole milliseconds that a preloaded library
// shortens to none (libfaketime at ten times real speed, in the tests)
// would spin, at a realtime priority.
void Wakeup::wait(std::int64_t ns) const {
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    if (ns > 0) {
        const std::int64_t capped = std::min<std::int64_t>(ns, 1000 * tone_timing::kMs);
        const timespec timeout{static_cast<time_t>(capped / 1000000000), static_cast<long>(capped % 1000000000)};
        ppoll(&p, 1, &timeout, nullptr);
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(static_cast<int>(handle_), &count, sizeof count);
}
