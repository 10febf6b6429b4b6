// What the metronome asks of the stream, in ns on the monotonic clock: the
// stream keeper (stream_keeper.h) in the player, a fake that records what it
// is asked in the metronome's tests. Which frame that time falls on is the
// stream's business alone.
#pragma once

#include <cstdint>

// A tone's samples, mono at tone_timing::kRate.
struct ToneFrames {
    const std::int16_t* frames = nullptr;
    std::int64_t count = 0;
};

class ToneStream {
public:
    virtual ~ToneStream() = default;
    // The tone placed to be heard from `heard_at` on, silence written before
    // it; where the stream has queued past that frame, at the earliest frame
    // it can still change. False when nothing is placed now (the stream not
    // yet placed, its silence not yet near that frame, or not all of what
    // must go back taken back at once): asked again at the next pass.
    virtual bool place_at(const ToneFrames& tone, std::int64_t heard_at, std::int64_t now) = 0;
    // The tone placed taken back whole. False where the stream can no longer
    // change its first frame (it is heard where it is) or took back only
    // part of it now (that part written again): asked again at the next pass.
    virtual bool withdraw() = 0;
    // When the last frame of the tone placed is heard.
    virtual std::int64_t heard_end() const = 0;
};
