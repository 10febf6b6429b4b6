// One thread waking another, or waiting for a time to pass, whichever is
// first: the sound thread and Beep wait on these, and so does an open of
// PipeWire's own stream for its server's answer.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "tone_timing.h"

// A wake-up with a relative timeout. Not a condition variable: its waits run
// to an absolute time, which a shifted clock (libfaketime, in the tests) can
// put out of reach.
class Wakeup {
public:
    Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool ok() const { return fd_ >= 0; }
    void notify() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
    // Waits for a notify or for the time to pass, whichever is first.
    // To the nanosecond: a wait in whole milliseconds that a preloaded
    // library shortens to none (libfaketime at ten times real speed, in the
    // tests) would spin, at a realtime priority.
    void wait(std::int64_t ns) const {
        pollfd p{fd_, POLLIN, 0};
        if (ns > 0) {
            const std::int64_t capped = std::min<std::int64_t>(ns, 1000 * tone_timing::kMs);
            const timespec timeout{static_cast<time_t>(capped / 1000000000), static_cast<long>(capped % 1000000000)};
            ppoll(&p, 1, &timeout, nullptr);
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};
