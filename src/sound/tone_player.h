// The sound thread's work, one pass at a time: the stream keeper
// (stream_keeper.h) keeps one stream running on silence and puts each tone
// at its frame; the metronome (metronome.h), given the wall clock, asks it
// for the coming second's tone to be heard just after its change of second.
// This pass composes the two and hands Beep's tone over: Beep's call for the
// tone written ahead finds it there and waits for its end; any other goes in
// at the earliest frame the stream can still change. Each pass says when it
// wants the next, so the tests drive it through a scripted device on a
// simulated clock.
#pragma once

#include <cstdint>
#include <functional>

#include "metronome.h"
#include "sound_device.h"
#include "stream_keeper.h"
#include "tone_mailbox.h"

class TonePlayer {
public:
    using Clock = std::function<std::int64_t()>;  // in ns

    // clock: monotonic. wall_clock: UTC, ns since the epoch, or -1 while no
    // tick loop reads the clock; without it no tone is written ahead.
    TonePlayer(SoundDevice& device, ToneMailbox& mailbox, Clock clock, Clock wall_clock = nullptr);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // One pass. When it wants the next, at the latest; a tone asked for
    // should wake it sooner.
    std::int64_t step();

    StreamState state() const { return keeper_.state(); }

private:
    // Beep's tone, if one is asked for: the tone written ahead claimed, the
    // call settled as heard before, dropped when nobody can take it in time,
    // or placed at the earliest.
    void hand_over(std::int64_t now);
    // The keeper's tone left the stream: Beep's settled, or the metronome's told.
    void tone_ended(bool played);

    ToneMailbox& mailbox_;
    Clock clock_;
    StreamKeeper keeper_;
    Metronome metronome_;
    std::uint64_t beep_id_ = 0;  // Beep's tone in the stream; 0: none, or the metronome's
    ToneRequest waiting_;        // a tone waiting to be taken (id 0: none)
};
