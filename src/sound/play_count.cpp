#include "play_count.h"

#include <algorithm>

#include "tone_timing.h"

namespace timing = tone_timing;

void PlayCount::reset(std::int64_t now, const StreamShape& shape) {
    shape_ = shape;
    room_ = shape_.buffer - shape_.period;  // empty: all but the period that stays free
    written_ = 0;
    played_ = 0;
    looked_at_ = now;
    progress_at_ = now;
}

bool PlayCount::on_avail(std::int64_t avail, std::int64_t now) {
    room_ = std::max<std::int64_t>(0, avail - shape_.period);
    // The buffer's fill alone tells how far the stream has played: a
    // plugin's delay is a guess that differs from server to server.
    const std::int64_t in_buffer = std::max<std::int64_t>(0, shape_.buffer - avail);
    const std::int64_t taken = written_ - in_buffer;
    // Counted no faster than it could have played since the last look: a
    // device that takes a period at the start of each cycle (PipeWire's
    // graph) holds up to a period of what it took. One held up takes what it
    // missed at once when it goes on (PipeWire's graph after late cycles):
    // counted at its pace alone, that would seem to be queued still for a
    // second, and the stream be kept short of its fill meanwhile, so what it
    // took more than a period past the count is counted at once, as far as it
    // could have played since it was last seen to play. A device whose room
    // comes in steps of a period (the pulse plugin) frees it only once that
    // period has played, and shows less played than it has, never more: it
    // is counted at once as far as it could have played since last seen to.
    // At the looks' pace it would seem to hold a period more than it does,
    // and every tone be heard 20 ms before it was placed.
    const std::int64_t caught_up = std::min(taken - shape_.period, played_ + timing::frames_in(now - progress_at_));
    const std::int64_t pace = playable_since(shape_.room_in_steps ? progress_at_ : looked_at_, now);
    const std::int64_t played = std::min(taken, std::max(played_ + pace, caught_up));
    bool resumed = false;
    if (played > played_) {
        resumed = held(now);
        played_ = played;
        progress_at_ = now;
    }
    looked_at_ = now;
    return resumed;
}

bool PlayCount::on_underrun(std::int64_t now) {
    const bool all_played = queued() <= playable_since(looked_at_, now) + shape_.period;
    if (!all_played) {
        written_ = played_;
    } else if (queued() > 0) {
        played_ = written_;
        progress_at_ = now;
    }
    // An underrun with nothing queued played nothing: no progress. The
    // pipewire plugin answers every call so once its server is gone, and a
    // stream that does nothing else is soon stuck, and opened anew.
    looked_at_ = now;
    room_ = shape_.buffer - shape_.period;  // empty: all but the period that stays free
    return all_played;
}

bool PlayCount::held(std::int64_t now) const {
    return started() && now - progress_at_ > timing::ns_of(timing::kHeldPeriods * shape_.period) + timing::kTickNs;
}

bool PlayCount::stuck(std::int64_t now) const {
    return now - progress_at_ > (started() ? timing::kStuckNs : timing::kStartNs);
}

std::int64_t PlayCount::playable_since(std::int64_t since, std::int64_t now) const {
    // In frames first: ns times the rate overflows past 2.5 hours (a process
    // stopped with Ctrl-Z and continued later).
    const std::int64_t frames = timing::frames_in(now - since);
    return frames + frames / 20 + 1;
}
