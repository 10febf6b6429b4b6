// Which tone, when: the coming second's tone, from the wall clock read
// together with the monotonic clock, asked of the stream to be heard
// tone_timing::kOnsetNs after its change of second, as a metronome schedules
// its clicks; a step of the wall clock followed, the tone written for a
// change that moved withdrawn; and Beep's call matched to the tone written
// ahead for its line. It works in ns on the two clocks and knows nothing of
// frames or devices: the stream (tone_stream.h) places what it is asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "tone_mailbox.h"
#include "tone_stream.h"

class Metronome {
public:
    using Clock = std::function<std::int64_t()>;  // in ns

    // clock: monotonic. wall_clock: UTC, ns since the epoch, or -1 while no
    // tick loop reads the clock; without it nothing is written ahead.
    Metronome(ToneStream& stream, Clock clock, Clock wall_clock);

    // While the stream is idle: the coming second's tone asked of it, once
    // for each change of second. True when it was placed now.
    bool write_ahead(std::int64_t now);
    // A tone written ahead for a change of second that a step of the wall
    // clock has moved is withdrawn, and the coming change placed anew. Where
    // the stream can no longer change it, it is heard where it is, the one
    // tone the step costs.
    void follow_the_clock();
    // Beep's call is for the tone written ahead: asked for while that tone is
    // in the stream and not yet heard out, of the same pitch. Its line has
    // come (or, after a clock step, one of the same pitch), and a second
    // tone would be one too many.
    bool wrote_ahead_for(const ToneRequest& r) const;
    // ...and that tone is Beep's from now on, a step of the clock no concern of it.
    void hand_to_beep() { ahead_.reset(); }
    // Beep's call is for a line whose tone, written ahead, was heard out
    // before the call (the loop held between its line and its Beep): one
    // tone a line, never a second one late. True once for that line.
    bool heard_before(const ToneRequest& r);
    // The tone written ahead left the stream, heard out whole or not.
    void ahead_tone_ended(bool played);

private:
    // The tone written ahead and in the stream, not yet Beep's.
    struct AheadTone {
        const std::int16_t* frames;
        std::int64_t change;       // its change of second, monotonic
        std::int64_t change_wall;  // the same change on the wall clock, ns since the epoch
        bool stepped;              // a step of the clock has moved that change since
    };
    // The last tone written ahead that was heard out with nobody asking for it.
    struct HeardAhead {
        std::int64_t change_wall = -1;  // -1: none
        const std::int16_t* frames = nullptr;
    };

    // The monotonic clock and the wall clock read together: false when the
    // thread was held up between them (preempted, a slow clock), and they
    // would seem a step apart.
    bool read_both_clocks(std::int64_t& mono, std::int64_t& wall) const;

    ToneStream& stream_;
    Clock clock_;
    Clock wall_clock_;
    std::optional<AheadTone> ahead_;
    HeardAhead heard_ahead_;
    static constexpr std::int64_t kNoChange = INT64_MIN / 2;
    std::int64_t last_change_ = kNoChange;  // the last change of second written ahead
};
