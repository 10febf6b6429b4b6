// WASAPI's clock answers turned into when the next frame written is heard
// (wasapi_timing.h), on scripted answers.
#include "wasapi_timing.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "case_name.h"

namespace {

namespace timing = tone_timing;
using wasapi_timing::HeardClock;

constexpr std::int64_t kMs = timing::kMs;
constexpr std::int64_t kRate = timing::kRate;

struct UnitsCase {
    const char* name;
    std::uint64_t frequency;  // GetFrequency
    std::uint64_t per_frame;  // its units in a frame
};
void PrintTo(const UnitsCase& c, std::ostream* os) { *os << c.name; }

class PositionUnits : public testing::TestWithParam<UnitsCase> {};

// Whatever GetFrequency counts, a second of position is a second of frames,
// and days of it do not overflow.
TEST_P(PositionUnits, AreFramesByTheFrequency) {
    const UnitsCase& c = GetParam();
    EXPECT_EQ(wasapi_timing::frames_of(12345 * c.per_frame, c.frequency, kRate), 12345);
    const std::uint64_t days = 30ULL * 86400 * kRate;
    EXPECT_EQ(wasapi_timing::frames_of(days * c.per_frame, c.frequency, kRate), static_cast<std::int64_t>(days));
    EXPECT_EQ(wasapi_timing::frames_of(0, c.frequency, kRate), 0);
}

INSTANTIATE_TEST_SUITE_P(Clock, PositionUnits,
                         testing::Values(UnitsCase{"Frames", 48000, 1},
                                         // Shared mode, 48 kHz float stereo.
                                         UnitsCase{"BytesOfFloatStereo", 384000, 8},
                                         UnitsCase{"BytesOf16BitMono", 96000, 2}),
                         ByName());

// An answer heard 3 ms before it was read: the next frame is placed from
// the moment the position was heard, not from the call.
TEST(HeardClock, PlacesTheNextFrameFromWhenThePositionWasHeard) {
    HeardClock clock;
    const std::int64_t now = 5000 * kMs;
    const std::int64_t heard_at = now - 3 * kMs;
    const std::uint64_t position = 96000;  // 2 s of frames
    const std::int64_t written = 96000 + 4800;
    EXPECT_EQ(clock.on_position(position, static_cast<std::uint64_t>(heard_at / 100), 48000, written),
              heard_at + 100 * kMs);
}

// Wine's winepulse: whole 10 ms steps, each stamped with the call's own
// time. Read at every phase of its steps, the best answer places the stream
// to within a frame, however late the last one lagged.
TEST(HeardClock, PlacesASteppedClockByItsBestAnswer) {
    HeardClock clock;
    const std::int64_t step = timing::frames_in(10 * kMs);
    const std::int64_t started = 1000 * kMs;  // when the stream's first frame was heard
    std::int64_t now = started;
    for (int i = 0; i < 100; ++i) {
        now += 4875 * kMs / 1000;  // the player's looks, across the steps
        const std::int64_t heard = timing::frames_in(now - started) / step * step;
        clock.on_position(static_cast<std::uint64_t>(heard), static_cast<std::uint64_t>(now / 100), kRate, 0);
    }
    EXPECT_NEAR(static_cast<double>(clock.heard_at(0)), static_cast<double>(started),
                static_cast<double>(timing::ns_of(1)));
}

// A stream that slipped (starved 20 ms, its clock stopping meanwhile) is
// followed once the earlier answers have aged out, within a second.
TEST(HeardClock, FollowsAStreamThatSlippedWithinASecond) {
    HeardClock clock;
    const auto answer_at = [&clock](std::int64_t now, std::int64_t started) {
        clock.on_position(static_cast<std::uint64_t>(timing::frames_in(now - started)),
                          static_cast<std::uint64_t>(now / 100), kRate, 0);
    };
    std::int64_t now = 0;
    for (; now < 2000 * kMs; now += 5 * kMs) {
        answer_at(now, 0);
    }
    for (; now < 3100 * kMs; now += 5 * kMs) {
        answer_at(now, 20 * kMs);
    }
    EXPECT_EQ(clock.heard_at(0), 20 * kMs);
}

TEST(HeardClock, SaysNothingBeforeItsFirstAnswer) {
    HeardClock clock;
    EXPECT_EQ(clock.heard_at(4800), -1);
    clock.on_position(0, 0, kRate, 0);
    clock.reset();
    EXPECT_EQ(clock.heard_at(4800), -1);
}

}  // namespace
