#include "alsa_timing.h"

#include <algorithm>
#include <cstdlib>

#include "tone_timing.h"

namespace alsa_timing {

namespace timing = tone_timing;

void HeardEstimate::reset(std::int64_t now, const StreamShape& shape, bool pulse_plugin) {
    count_.reset(now, shape);
    pulse_plugin_ = pulse_plugin;
    taken_.reset();
    server_ns_ = 0;
    delays_ = 0;
}

void HeardEstimate::on_avail(std::int64_t avail, std::int64_t now) {
    if (count_.on_avail(avail, now)) {
        taken_.reset();  // back from being held: the placings from before are no guide
    }
    if (count_.started()) {
        taken_.add(now - timing::ns_of(count_.played()), now);
    }
}

void HeardEstimate::on_underrun(std::int64_t now) {
    count_.on_underrun(now);
    taken_.reset();
    server_ns_ = 0;
    delays_ = 0;
}

HeardAt HeardEstimate::heard_at(const HeardAt& delay) {
    measure_server_part(delay);
    if (!taken_.known()) {
        return HeardAt{};
    }
    const std::int64_t held = taken_base() + timing::ns_of(count_.written()) + std::max<std::int64_t>(0, server_ns_);
    if (pulse_plugin_ && delay.known()) {
        return HeardAt{delay.at, false, held};
    }
    return HeardAt{held};
}

void HeardEstimate::measure_server_part(const HeardAt& delay) {
    // Before it plays, a stream's delay leaves out the server's part.
    if (!delay.known() || !taken_.known() || delays_ >= timing::kServerLooks) {
        return;
    }
    // Measured against where the looks at its room place the stream: while
    // that still moves (a device that takes a period at a time is placed a
    // period earlier as its count catches up with its room), the server's
    // part is measured again from then on.
    if (delays_ == 0 || std::llabs(taken_base() - server_base_) > timing::kMs / 2) {
        delays_ = 0;
        server_ns_ = 0;
        server_base_ = taken_base();
    }
    const std::int64_t server = delay.at - (taken_base() + timing::ns_of(count_.written()));
    ++delays_;
    server_ns_ += (server - server_ns_) / delays_;
}

}  // namespace alsa_timing
