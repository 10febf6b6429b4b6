/*
 * Pairs a count of frames played with the device's last answer of when the next frame is heard,
 * and carries that answer forward between looks. A reset or an underrun discards the answer, so
 * nothing can be placed until a look brings a new one.
 */
#include "play_position.h"

#include <algorithm>

#include "tone_timing.h"

namespace timing = tone_timing;

void PlayPosition::reset(std::int64_t now, const StreamShape& shape) {
    count_.reset(now, shape);
    answer_ = HeardAt{};
}

void PlayPosition::on_look(std::int64_t avail, const HeardAt& answer, std::int64_t now) {
    count_.on_avail(avail, now);
    answer_ = answer;
    answer_written_ = count_.written();
}

bool PlayPosition::on_underrun(std::int64_t now) {
    answer_ = HeardAt{};  // a new run, placed anew
    return count_.on_underrun(now);
}

std::int64_t PlayPosition::next_heard_at(std::int64_t now, Placing placing) const {
    if (!placed() || (placing == Placing::kAtItsSecond && answer_.early)) {
        return -1;
    }
    const std::int64_t at = placing == Placing::kSteady && answer_.steady_at >= 0 ? answer_.steady_at : answer_.at;
    // Frames written since the look push the time later; frames taken back make the difference
    // negative and pull it earlier.
    return std::max(now, at + timing::ns_of(count_.written() - answer_written_));
}

std::int64_t PlayPosition::fill() const {
    const StreamShape& shape = count_.shape();
    return timing::fill_frames(shape.period, shape.buffer, shape.fill);
}

// With a fill of 960 and 700 queued this gives 260; with 1000 queued, 0.
std::int64_t PlayPosition::short_of_fill() const { return std::max<std::int64_t>(0, fill() - queued()); }

bool PlayPosition::behind() const { return queued() > fill() + timing::frames_in(timing::kBehindNs); }

std::int64_t PlayPosition::plays_out_at(std::int64_t position, std::int64_t now) const {
    // A position already played gives now, not a past time.
    return now + timing::ns_of(std::max<std::int64_t>(0, position - played()));
}
