// The oracle for what reached a sink: the tones of a recording, held against
// the lines the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "wav_analysis.h"

// The tones of a capture: its stretches of sound, silence between.
std::vector<wav_analysis::Segment> tones_in(const wav_analysis::Wav& w);

// What tones_follow_values allows beyond one whole tone per value.
struct ToneCheck {
    bool spaced = false;           // each starts a second (within 30 ms) after the one before
    bool more_may_follow = false;  // tones after the last value's are not looked at
    std::size_t may_miss = 0;      // values that may go without a whole tone
    std::size_t may_lead = 0;      // tones before the first value's that are not looked at

    // As heard by the device's clock.
    ToneCheck& a_second_apart() {
        spaced = true;
        return *this;
    }
    // The recording runs on past the last line read, and may cut a tone there.
    ToneCheck& more_after_the_last() {
        more_may_follow = true;
        return *this;
    }
    // None heard, or one cut short.
    ToneCheck& missing_up_to(std::size_t n) {
        may_miss = n;
        return *this;
    }
    // The recording began while up to n earlier lines' tones could still be
    // heard: those (whole, cut by its start, or not there) come before the
    // first value's. Every value's tone is still looked at; they are counted
    // from the recording's end, so this goes with neither option above.
    ToneCheck& earlier_up_to(std::size_t n) {
        may_lead = n;
        return *this;
    }
};

// One tone per value, in order, with silence between: 1000 Hz for 101 ms at
// 0, 200 Hz for 100 ms elsewhere, each of its length within 1 ms, fading in
// and out, click-free and whole; beyond that, what `check` allows. Every tone
// not missed must be whole and follow the values in order.
testing::AssertionResult tones_follow_values(const std::string& wav_path, const std::vector<int>& values,
                                             const ToneCheck& check = {});
testing::AssertionResult tones_follow_values(const wav_analysis::Wav& w, const std::vector<int>& values,
                                             const ToneCheck& check = {});
