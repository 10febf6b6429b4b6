// How far an open stream has played, counted from what the device reports
// of its room: pure arithmetic, no device and no clock of its own, so that
// the rules for a stream's progress can be tested exactly.
#pragma once

#include <algorithm>
#include <cstdint>

#include "earliest_placing.h"
#include "sound_device.h"

class PlayPosition {
public:
    // A stream just opened, empty.
    void reset(std::int64_t now, const StreamShape& shape);

    // A look at the device at `now`: room for `avail` frames, and its answer
    // of when the next frame written is heard, which holds until the next look.
    void on_look(std::int64_t avail, const HeardAt& answer, std::int64_t now);
    void on_written(std::int64_t frames) {
        written_ += frames;
        room_ -= frames;
    }
    // The device took back the last `frames` written, none of them taken yet.
    void on_taken_back(std::int64_t frames) {
        written_ -= frames;
        room_ += frames;
    }
    // The device ran dry and was prepared again, empty. A real underrun
    // means it played all it had; one reported sooner than that could have
    // played lost those frames (the pipewire plugin does so when its server
    // is gone) and is no progress. True when nothing was lost.
    bool on_underrun(std::int64_t now);

    // What a tone's placing is for: a tone written ahead must be heard at its
    // change of second, Beep's own at the same delay after its call as every
    // other, however the device's answers wander.
    enum class Placing { kAtItsSecond, kSteady };
    // When the next frame written will be heard, never before now; -1 while
    // the stream has not been placed: an exact device by its answers alone,
    // any other's once it is seen playing. The one place that decides
    // how far the device's answers are trusted: an exact device's answer as
    // it is, but for a tone at its second once it is no longer early; the
    // server's own figure behind room that comes in steps, where
    // a tone must be at its second, and else the held part; a plugin's or a
    // card's estimate only as the held part of the server past the stream's
    // placing by its room.
    std::int64_t next_heard_at(std::int64_t now, Placing placing) const;
    bool placed() const { return shape_.heard == HeardBasis::kExact ? answer_.known() : taken_.known(); }

    std::int64_t written() const { return written_; }
    std::int64_t played() const { return played_; }
    std::int64_t queued() const { return written_ - played_; }
    // What may be written before the device is asked again; one period always
    // stays free.
    std::int64_t room() const { return room_; }
    // Silence needed to bring the queue up to its fill.
    std::int64_t short_of_fill() const;
    // Holding so much that a tone written now would be heard late.
    bool behind() const;
    bool started() const { return played_ > 0; }
    std::int64_t period() const { return shape_.period; }
    // Has played nothing for longer than it holds its frames between two
    // looks: a server holding it, or running it short unseen. A tone taken
    // now would be heard as much later as that lasts.
    bool held(std::int64_t now) const;
    // Played nothing for long: a stalled server, or a new stream that will
    // not start.
    bool stuck(std::int64_t now) const;
    // When the frame at `position` will have played, at the earliest.
    std::int64_t plays_out_at(std::int64_t position, std::int64_t now) const;

private:
    std::int64_t fill() const;
    // The most a device can have played from `since` to now, with a little
    // over for one whose clock runs fast: a device that takes frames faster
    // than they can be heard (null, a file) counts no more than this.
    std::int64_t playable_since(std::int64_t since, std::int64_t now) const;
    void forget_placing();
    void on_avail(std::int64_t avail, std::int64_t now);
    // The device's answers tell how long a frame is heard after the device
    // took it: the server's part, measured over the stream's first second
    // and then held, so that no tone's delay moves with them (the pulse
    // plugin's, on pipewire-pulse, wander by 15 ms either way over seconds).
    // A device that drops frames as it takes them (the null device) says
    // nothing is ahead: a part below zero, counted as none.
    void on_heard(const HeardAt& answer);

    StreamShape shape_;
    std::int64_t room_ = 0;
    std::int64_t written_ = 0;
    std::int64_t played_ = 0;
    std::int64_t looked_at_ = 0;
    std::int64_t progress_at_ = 0;
    bool room_in_steps() const { return shape_.heard == HeardBasis::kRoomInSteps; }
    // When frame 0 of this run was taken, as the looks that found room
    // freed place it: a stream whose server ran short unseen, and so plays
    // later from then on, is followed within a second.
    std::int64_t taken_base() const { return taken_.earliest(); }
    EarliestPlacing taken_;
    std::int64_t server_ns_ = 0;       // how long after it is taken a frame is heard, on average
    std::int64_t delays_ = 0;          // answers averaged into it
    std::int64_t server_base_ = 0;     // the stream's placing they were measured against
    HeardAt answer_;                   // the last look's, if the device could tell
    std::int64_t answer_written_ = 0;  // frames written when it was given
};
