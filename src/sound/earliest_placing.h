// When a stream's first frame was taken or heard, by the earliest of the
// placings of the last second or so. Each look at a stream can only see it
// late (a plugin frees its room in steps, a clock's position moves in steps
// or is latched late), and every lag places the first frame later than it
// was, so the earliest placing is the best. Kept over two spans, so that a
// stream that slips (run short unseen, starved a while, its clock drifting)
// is followed within a second. ALSA's estimate places a stream by its room
// (alsa_timing.h), a WASAPI stream by its clock.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tone_timing.h"

class EarliestPlacing {
public:
    void reset() { known_ = false; }
    bool known() const { return known_; }

    // The first frame placed at `at` by a look at `now`.
    void add(std::int64_t at, std::int64_t now) {
        if (!known_ || now - span_at_ >= tone_timing::kPlacingSpanNs) {
            last_span_earliest_ = known_ ? span_earliest_ : at;
            span_earliest_ = at;
            span_at_ = now;
            known_ = true;
        } else {
            span_earliest_ = std::min(span_earliest_, at);
        }
    }

    // Only once known.
    std::int64_t earliest() const { return std::min(span_earliest_, last_span_earliest_); }

private:
    bool known_ = false;
    std::int64_t span_at_ = 0;
    std::int64_t span_earliest_ = 0;
    std::int64_t last_span_earliest_ = 0;
};
