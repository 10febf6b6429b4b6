#include "play_position.h"

#include <algorithm>
#include <cstdlib>

#include "tone_timing.h"

namespace timing = tone_timing;

void PlayPosition::reset(std::int64_t now, const StreamShape& shape) {
    shape_ = shape;
    room_ = shape_.buffer - shape_.period;  // empty: all but the period that stays free
    written_ = 0;
    played_ = 0;
    looked_at_ = now;
    progress_at_ = now;
    forget_placing();
}

void PlayPosition::on_look(std::int64_t avail, const HeardAt& answer, std::int64_t now) {
    on_avail(avail, now);
    answer_ = HeardAt{};
    on_heard(answer);
}

void PlayPosition::on_avail(std::int64_t avail, std::int64_t now) {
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
    // and every tone be heard 20 ms before it was placed. The device says
    // which it is (HeardBasis::kRoomInSteps).
    const std::int64_t caught_up = std::min(taken - shape_.period, played_ + timing::frames_in(now - progress_at_));
    const std::int64_t pace = playable_since(room_in_steps() ? progress_at_ : looked_at_, now);
    const std::int64_t played = std::min(taken, std::max(played_ + pace, caught_up));
    if (played > played_) {
        // Back from playing nothing for longer than a healthy stream holds
        // its frames (a server that ran it short unseen, and so plays it
        // later from now on): the placings from before are no guide.
        if (held(now)) {
            taken_.reset();
        }
        played_ = played;
        progress_at_ = now;
    }
    if (started()) {
        taken_.add(now - timing::ns_of(played_), now);
    }
    looked_at_ = now;
}

bool PlayPosition::on_underrun(std::int64_t now) {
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
    forget_placing();                       // a new run, placed anew
    return all_played;
}

void PlayPosition::forget_placing() {
    taken_.reset();
    server_ns_ = 0;
    delays_ = 0;
    answer_ = HeardAt{};
}

void PlayPosition::on_heard(const HeardAt& answer) {
    if (!answer.known()) {
        return;
    }
    answer_ = answer;
    answer_written_ = written_;
    // Before it plays, a stream's answer leaves out the server's part.
    if (!taken_.known() || delays_ >= timing::kServerLooks) {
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
    const std::int64_t server = answer.at - (taken_base() + timing::ns_of(written_));
    ++delays_;
    server_ns_ += (server - server_ns_) / delays_;
}

std::int64_t PlayPosition::next_heard_at(std::int64_t now, Placing placing) const {
    if (!placed() || (placing == Placing::kAtItsSecond && answer_.early)) {
        return -1;
    }
    const bool trusted = shape_.heard == HeardBasis::kExact ||
                         (shape_.heard == HeardBasis::kRoomInSteps && placing == Placing::kAtItsSecond);
    const std::int64_t at = answer_.known() && trusted
                                ? answer_.at + timing::ns_of(written_ - answer_written_)
                                : taken_base() + timing::ns_of(written_) + std::max<std::int64_t>(0, server_ns_);
    return std::max(now, at);
}

std::int64_t PlayPosition::fill() const { return timing::fill_frames(shape_.period, shape_.buffer, shape_.fill); }

std::int64_t PlayPosition::short_of_fill() const { return std::max<std::int64_t>(0, fill() - queued()); }

bool PlayPosition::behind() const { return queued() > fill() + timing::frames_in(timing::kBehindNs); }

bool PlayPosition::held(std::int64_t now) const {
    return started() && now - progress_at_ > timing::ns_of(timing::kHeldPeriods * shape_.period) + timing::kTickNs;
}

bool PlayPosition::stuck(std::int64_t now) const {
    return now - progress_at_ > (started() ? timing::kStuckNs : timing::kStartNs);
}

std::int64_t PlayPosition::plays_out_at(std::int64_t position, std::int64_t now) const {
    return now + timing::ns_of(std::max<std::int64_t>(0, position - played_));
}

std::int64_t PlayPosition::playable_since(std::int64_t since, std::int64_t now) const {
    // In frames first: ns times the rate overflows past 2.5 hours (a process
    // stopped with Ctrl-Z and continued later).
    const std::int64_t frames = timing::frames_in(now - since);
    return frames + frames / 20 + 1;
}
