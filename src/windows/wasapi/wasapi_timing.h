// When the next frame written to a WASAPI stream is heard, from what its
// clock (IAudioClock) answers: pure arithmetic, so that the tests run it on
// scripted answers as well as the device does on real ones.
#pragma once

#include <algorithm>
#include <cstdint>

#include "earliest_placing.h"
#include "tone_timing.h"

namespace wasapi_timing {

// Frames a position stands for. GetFrequency gives the position's units a
// second: in shared mode often bytes (384000 for 48 kHz float stereo), not
// frames, so the position is never taken as frames as it is.
constexpr std::int64_t frames_of(std::uint64_t position, std::uint64_t frequency, std::int64_t rate) {
    if (frequency == 0) {
        return 0;
    }
    // Whole seconds first: a product of two such figures overflows in hours.
    const std::uint64_t r = static_cast<std::uint64_t>(rate);
    return static_cast<std::int64_t>(position / frequency * r + position % frequency * r / frequency);
}

// When the stream's first frame was heard, by one answer: the time the
// position was heard at (its QPC position, in ns of the same counter as the
// monotonic clock) less the frames it counts.
constexpr std::int64_t first_heard_at(std::int64_t frames, std::int64_t qpc_ns) {
    return qpc_ns - tone_timing::ns_of(frames);
}

// The stream's first frame placed by the best of the recent answers. An
// answer can only be late: a position that moves in steps (Wine's winepulse:
// 10 ms, stamped with the call's own time) lags by up to a step, and one
// latched late lags by that.
class HeardClock {
public:
    void reset() { first_heard_.reset(); }

    void on_answer(std::int64_t frames, std::int64_t qpc_ns) {
        first_heard_.add(first_heard_at(frames, qpc_ns), qpc_ns);
    }

    bool known() const { return first_heard_.known(); }

    // One answer of IAudioClock::GetPosition: the position, in GetFrequency's
    // units, and when it was heard, in 100 ns of the performance counter, on
    // which the monotonic clock's ns count too. Folded in, and when the next
    // frame written is heard told.
    std::int64_t on_position(std::uint64_t position, std::uint64_t qpc_100ns, std::uint64_t frequency,
                             std::int64_t written) {
        on_answer(frames_of(position, frequency, tone_timing::kRate), static_cast<std::int64_t>(qpc_100ns) * 100);
        return heard_at(written);
    }

    // When the next frame written is heard, of `written` since the stream
    // started; -1 before any answer.
    std::int64_t heard_at(std::int64_t written) const {
        return known() ? first_heard_.earliest() + tone_timing::ns_of(written) : -1;
    }

private:
    EarliestPlacing first_heard_;
};

}  // namespace wasapi_timing
