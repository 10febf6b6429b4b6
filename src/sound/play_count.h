// What a stream has been given and has played, counted from what its device
// reports of its room: pure arithmetic, no device and no clock of its own.
// The player counts every stream so (PlayPosition); ALSA's estimate counts
// its own the same way, to place its frames by their room.
#pragma once

#include <cstdint>

#include "sound_device.h"

class PlayCount {
public:
    // A stream just opened, empty.
    void reset(std::int64_t now, const StreamShape& shape);
    // A look at the device at `now`, with room for `avail` frames. True
    // when it has played again after being held (a server that ran it short
    // unseen, and so plays it later from now on): a placing from before is
    // no guide.
    bool on_avail(std::int64_t avail, std::int64_t now);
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

    const StreamShape& shape() const { return shape_; }
    std::int64_t written() const { return written_; }
    std::int64_t played() const { return played_; }
    std::int64_t queued() const { return written_ - played_; }
    // What may be written before the device is asked again; one period always
    // stays free.
    std::int64_t room() const { return room_; }
    bool started() const { return played_ > 0; }
    // Has played nothing for longer than it holds its frames between two
    // looks: a server holding it, or running it short unseen.
    bool held(std::int64_t now) const;
    // Played nothing for long: a stalled server, or a new stream that will
    // not start.
    bool stuck(std::int64_t now) const;

private:
    // The most a device can have played from `since` to now, with a little
    // over for one whose clock runs fast: a device that takes frames faster
    // than they can be heard (null, a file) counts no more than this.
    std::int64_t playable_since(std::int64_t since, std::int64_t now) const;

    StreamShape shape_;
    std::int64_t room_ = 0;
    std::int64_t written_ = 0;
    std::int64_t played_ = 0;
    std::int64_t looked_at_ = 0;
    std::int64_t progress_at_ = 0;
};
