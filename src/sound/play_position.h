// How far an open stream has played, counted from what the device reports
// of its room, and the one placing of a tone: when the next frame written is
// heard, from the device's answers. Pure arithmetic, no device and no clock
// of its own, so that the rules for a stream's progress can be tested
// exactly.
#pragma once

#include <cstdint>

#include "play_count.h"
#include "sound_device.h"

class PlayPosition {
public:
    // A stream just opened, empty.
    void reset(std::int64_t now, const StreamShape& shape);

    // A look at the device at `now`: room for `avail` frames, and its answer
    // of when the next frame written is heard, which holds until the next look.
    void on_look(std::int64_t avail, const HeardAt& answer, std::int64_t now);
    void on_written(std::int64_t frames) { count_.on_written(frames); }
    // The device took back the last `frames` written, none of them taken yet.
    void on_taken_back(std::int64_t frames) { count_.on_taken_back(frames); }
    // The device ran dry and was prepared again, empty, and is placed anew.
    // True when nothing was lost (PlayCount::on_underrun).
    bool on_underrun(std::int64_t now);

    // What a tone's placing is for: a tone written ahead must be heard at its
    // change of second, Beep's own at the same delay after its call as every
    // other, however the device's answers wander.
    enum class Placing { kAtItsSecond, kSteady };
    // When the next frame written will be heard, never before now, by the
    // last answer; -1 while there is none, or for a tone at its second
    // while it is early. Beep's own tones take its steady figure where it
    // gives one.
    std::int64_t next_heard_at(std::int64_t now, Placing placing) const;
    bool placed() const { return answer_.known(); }

    std::int64_t written() const { return count_.written(); }
    std::int64_t played() const { return count_.played(); }
    std::int64_t queued() const { return count_.queued(); }
    // What may be written before the device is asked again; one period always
    // stays free.
    std::int64_t room() const { return count_.room(); }
    // Silence needed to bring the queue up to its fill.
    std::int64_t short_of_fill() const;
    // Holding so much that a tone written now would be heard late.
    bool behind() const;
    bool started() const { return count_.started(); }
    std::int64_t period() const { return count_.shape().period; }
    // Held (PlayCount::held): a tone taken now would be heard as much later
    // as that lasts.
    bool held(std::int64_t now) const { return count_.held(now); }
    bool stuck(std::int64_t now) const { return count_.stuck(now); }
    // When the frame at `position` will have played, at the earliest.
    std::int64_t plays_out_at(std::int64_t position, std::int64_t now) const;

private:
    std::int64_t fill() const;

    PlayCount count_;
    HeardAt answer_;                   // the last look's, if the device could tell
    std::int64_t answer_written_ = 0;  // frames written when it was given
};
