// The tone's samples: length, pitch, level and the fades that keep it click-free.
#include "tone_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "wav_analysis.h"

namespace {

// Checks synthesized tones against a table of frequency, duration and expected frame count. Each
// row runs through the same four tests, which synthesize the samples afresh and measure length,
// pitch, edges and peak. A separate test compares cached tones with fresh ones.
struct ToneCase {
    std::uint32_t frequency;
    std::uint32_t duration_ms;
    std::size_t frames;
};

// Frames are 48 per millisecond: 101 ms gives 101 * 48 = 4848.
const ToneCase kTones[] = {
    {200, 100, 4800},
    {1000, 101, 4848},
    {440, 7, 336},  // shorter than two fades: the fades shrink, the length does not
};

class ToneSamples : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneSamples, HasExactLength) {
    EXPECT_EQ(tone_samples::frame_count(GetParam().duration_ms), GetParam().frames);
    EXPECT_EQ(tone_samples::synthesize(GetParam().frequency, GetParam().duration_ms).size(), GetParam().frames);
}

TEST_P(ToneSamples, HasRequestedPitchWithinOnePercent) {
    const auto s = tone_samples::synthesize(GetParam().frequency, GetParam().duration_ms);
    EXPECT_NEAR(wav_analysis::frequency_hz(s.data(), s.size(), tone_samples::kRate), GetParam().frequency,
                GetParam().frequency * 0.01);
}

TEST_P(ToneSamples, StartsAndEndsAtSilenceWithoutJumps) {
    const auto s = tone_samples::synthesize(GetParam().frequency, GetParam().duration_ms);
    // front() and back() need at least one sample, so a row must not have zero frames.
    EXPECT_LE(std::abs(s.front()), 1);
    EXPECT_LE(std::abs(s.back()), 1);
    EXPECT_LE(wav_analysis::largest_step(s.data(), s.size()),
              wav_analysis::clean_sine_step(GetParam().frequency, tone_samples::kPeak, tone_samples::kRate));
}

TEST_P(ToneSamples, PeaksAtHalfOfFullScale) {
    const auto s = tone_samples::synthesize(GetParam().frequency, GetParam().duration_ms);
    const int peak = wav_analysis::peak(s.data(), s.size());
    // Two percent of 16384 is about 328, so even the 7 ms tone must peak between 16057 and 16711
    // despite its fades.
    EXPECT_NEAR(peak, 16384, 16384 * 0.02);
}

// Names come out like 200Hz_100ms; gtest needs them unique, so no two rows may share both
// frequency and duration.
INSTANTIATE_TEST_SUITE_P(Tones, ToneSamples, testing::ValuesIn(kTones), [](const auto& info) {
    return std::to_string(info.param.frequency) + "Hz_" + std::to_string(info.param.duration_ms) + "ms";
});

TEST(ToneSamplesCache, MakesEachToneOnceAndKeepsItInPlace) {
    // Held by reference, since the address comparisons below would mean nothing on copies.
    const auto& low = tone_samples::cached(200, 100);
    const auto& high = tone_samples::cached(1000, 101);
    EXPECT_EQ(&tone_samples::cached(200, 100), &low);  // not made again, and not moved by the second tone
    EXPECT_EQ(&tone_samples::cached(1000, 101), &high);
    EXPECT_EQ(low, tone_samples::synthesize(200, 100));
    EXPECT_EQ(high, tone_samples::synthesize(1000, 101));
}

}  // namespace
