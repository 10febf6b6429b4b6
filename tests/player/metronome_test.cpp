// The metronome alone, on the two clocks only: which tone it asks the stream
// for and when it is to be heard, what it withdraws after a step of the
// wall clock, and which of Beep's calls it matches to the tone written
// ahead. The stream is a fake that records what it is asked and answers as
// scripted: no frames and no device here.
#include "metronome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "case_name.h"
#include "tone_samples.h"
#include "tone_timing.h"

namespace {

constexpr std::int64_t kMs = tone_timing::kMs;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t ms(std::int64_t n) { return n * kMs; }
// 2026-06-01 08:00:00 UTC, in ns since the epoch.
constexpr std::int64_t kEight = 1780300800LL * kSecond;

const std::vector<std::int16_t>& low() { return tone_samples::cached(200, 100); }
const std::vector<std::int16_t>& high() { return tone_samples::cached(1000, 101); }

// The stream as the metronome sees it: each placing and withdrawal asked
// for, answered as the test says.
class RecordingStream : public ToneStream {
public:
    struct Placing {
        const std::int16_t* frames;
        std::int64_t heard_at;
    };
    bool place_at(const ToneFrames& tone, std::int64_t heard_at, std::int64_t /*now*/) override {
        placings.push_back({tone.frames, heard_at});
        if (places) {
            end = heard_at + tone_timing::ns_of(tone.count);
        }
        return places;
    }
    bool withdraw() override {
        ++withdrawals;
        return withdraws;
    }
    std::int64_t heard_end() const override { return end; }

    bool places = true;
    bool withdraws = true;
    std::int64_t end = 0;
    std::vector<Placing> placings;
    int withdrawals = 0;
};

// The monotonic clock, and the wall clock as an offset from it that a test
// can step. A wall read can be made to take time, as a thread preempted
// between its two clocks.
struct Clocks {
    std::int64_t mono = ms(1000);
    std::int64_t wall_offset = 0;
    std::int64_t held_read_ns = 0;
    std::int64_t wall() {
        const std::int64_t w = mono + wall_offset;
        mono += held_read_ns;
        return w;
    }
};

struct Beating {
    explicit Beating(std::int64_t wall_at_1000ms)
        : metronome(
              stream, [this] { return clocks.mono; }, [this] { return clocks.wall(); }) {
        clocks.wall_offset = wall_at_1000ms - clocks.mono;
    }
    ToneRequest beep(const std::vector<std::int16_t>& samples, std::int64_t asked_at, std::int64_t line_second) const {
        return ToneRequest{samples.data(), static_cast<std::int64_t>(samples.size()), asked_at, asked_at + ms(200), 1,
                           line_second};
    }
    Clocks clocks;
    RecordingStream stream;
    Metronome metronome;
};

// ---- The coming second's tone: which, and to be heard when ----

struct AheadCase {
    const char* name;
    std::int64_t wall;       // read at monotonic 1000 ms
    std::int64_t change_in;  // the coming change of second, from then
    bool minute;             // that change is the top of a minute
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

const AheadCase kAheadCases[] = {
    {"MidSecond", kEight + 7 * kSecond + ms(250), ms(750), false},
    {"JustAfterAChange", kEight + 7 * kSecond + ms(1) / 1000, kSecond - ms(1) / 1000, false},
    {"OnAChange", kEight + 30 * kSecond, kSecond, false},
    {"JustBeforeTheMinute", kEight + 59 * kSecond + ms(990), ms(10), true},
    {"JustAfterTheMinute", kEight + 60 * kSecond + ms(5), ms(995), false},
};

class WrittenAhead : public testing::TestWithParam<AheadCase> {};

// Asked to be heard tone_timing::kOnsetNs after the coming change of second,
// on the monotonic clock, of that second's pitch; once placed, never asked
// again for that change.
TEST_P(WrittenAhead, AtItsChangeOfSecondAndTheOnsetOnce) {
    const AheadCase& c = GetParam();
    Beating run(c.wall);
    EXPECT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    ASSERT_EQ(run.stream.placings.size(), 1u);
    EXPECT_EQ(run.stream.placings[0].heard_at, ms(1000) + c.change_in + tone_timing::kOnsetNs);
    EXPECT_EQ(run.stream.placings[0].frames, (c.minute ? high() : low()).data());
    run.clocks.mono += std::min(c.change_in - 1, ms(5));
    EXPECT_FALSE(run.metronome.write_ahead(run.clocks.mono));
    EXPECT_EQ(run.stream.placings.size(), 1u) << "asked twice for one change";
}

INSTANTIATE_TEST_SUITE_P(Metronome, WrittenAhead, testing::ValuesIn(kAheadCases), ByName());

// A stream that cannot place it yet is asked again at every pass for the
// same moment; once it has, the next change is asked for only once that
// change is half a second or more away from the one placed.
TEST(Metronome, AsksUntilPlacedThenForTheNextChange) {
    Beating run(kEight + ms(250));
    run.stream.places = false;
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(run.metronome.write_ahead(run.clocks.mono));
        run.clocks.mono += ms(5);
    }
    run.stream.places = true;
    EXPECT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    ASSERT_EQ(run.stream.placings.size(), 4u);
    for (const auto& p : run.stream.placings) {
        EXPECT_EQ(p.heard_at, ms(1751));
    }
    run.metronome.ahead_tone_ended(true);
    run.clocks.mono = ms(1751) + ms(200);  // past the change
    EXPECT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    ASSERT_EQ(run.stream.placings.size(), 5u);
    EXPECT_EQ(run.stream.placings[4].heard_at, ms(2751));
}

// Without a wall clock (no tick loop reads it), or with one that says so
// (-1), or its reads held apart from the monotonic clock's: nothing asked.
TEST(Metronome, AsksNothingWithoutAWallClockItCanPair) {
    RecordingStream stream;
    std::int64_t mono = ms(1000);
    Metronome none(
        stream, [&] { return mono; }, nullptr);
    EXPECT_FALSE(none.write_ahead(mono));
    Metronome unwatched(
        stream, [&] { return mono; }, [] { return std::int64_t{-1}; });
    EXPECT_FALSE(unwatched.write_ahead(mono));
    Beating held(kEight + ms(250));
    held.clocks.held_read_ns = tone_timing::kClockReadNs + 1;
    EXPECT_FALSE(held.metronome.write_ahead(held.clocks.mono));
    EXPECT_TRUE(stream.placings.empty());
    EXPECT_TRUE(held.stream.placings.empty());
}

// ---- A step of the wall clock ----

struct StepCase {
    const char* name;
    std::int64_t by;            // the wall clock stepped so, after the tone is placed
    std::int64_t held_read_ns;  // each wall read from then on takes so long
    bool withdraws;             // the stream can take the tone back
    int withdrawals;            // asked of it over three passes
    std::int64_t anew_at;       // the next pass asks for it to be heard then, as the clock now has it; -1: not asked
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const StepCase kStepCases[] = {
    // Slewing, or read a little apart: no step.
    {"UnderTwoMs", ms(2) - 1, 0, true, 0, -1},
    {"ReadsHeldApart", 0, tone_timing::kClockReadNs + 1, true, 0, -1},
    // Read again at 1703 ms: the change 60 ms later, or 300 ms sooner.
    {"BackTakenBack", -ms(60), 0, true, 1, ms(1811)},
    {"OnTakenBack", ms(300), 0, true, 1, ms(2451)},
    // Where the stream cannot take it back, asked again at each pass.
    {"BackKept", -ms(60), 0, false, 3, -1},
};

class Stepped : public testing::TestWithParam<StepCase> {};

TEST_P(Stepped, TheToneWrittenAheadIsWithdrawnAndPlacedAnew) {
    const StepCase& c = GetParam();
    Beating run(kEight + ms(250));  // the change at 1750 ms
    ASSERT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    run.clocks.mono = ms(1700);
    run.clocks.wall_offset += c.by;
    run.clocks.held_read_ns = c.held_read_ns;
    run.stream.withdraws = c.withdraws;
    for (int pass = 0; pass < 3; ++pass) {
        run.metronome.follow_the_clock();
        run.clocks.mono += ms(1);
    }
    EXPECT_EQ(run.stream.withdrawals, c.withdrawals);
    run.clocks.held_read_ns = 0;
    if (c.anew_at >= 0) {
        ASSERT_TRUE(run.metronome.write_ahead(run.clocks.mono));
        ASSERT_EQ(run.stream.placings.size(), 2u);
        EXPECT_EQ(run.stream.placings[1].heard_at, c.anew_at);
    } else {
        // Kept where it was and heard out, a tone moved by a step is no
        // line's own: the line that comes gets its own tone.
        EXPECT_FALSE(run.metronome.write_ahead(run.clocks.mono)) << "placed again while in the stream";
        run.metronome.ahead_tone_ended(true);
        const bool stepped = c.withdrawals > 0;
        EXPECT_EQ(run.metronome.heard_before(run.beep(low(), ms(1760), kEight + kSecond)), !stepped);
    }
}

INSTANTIATE_TEST_SUITE_P(Metronome, Stepped, testing::ValuesIn(kStepCases), ByName());

// ---- Beep's call and the tone written ahead ----

struct BeepCase {
    const char* name;
    bool high_pitch;
    std::int64_t asked_at;     // monotonic; the tone for the change at 1750 ms ends 1851 ms
    std::int64_t line_second;  // of its line, from kEight
    bool heard_out_first;      // the tone ended, heard out whole, before the call
    bool claimed;              // taken as the tone written ahead
    bool heard_before;         // settled as heard before it
};

void PrintTo(const BeepCase& c, std::ostream* os) { *os << c.name; }

const BeepCase kBeepCases[] = {
    {"ItsLineJustAfterTheChange", false, ms(1750) + ms(1) / 100, kSecond, false, true, false},
    {"ItsLineLateInTheTone", false, ms(1850), kSecond, false, true, false},
    {"AtTheTonesEnd", false, ms(1851), kSecond, false, false, false},
    {"OfTheOtherPitch", true, ms(1760), kSecond, false, false, false},
    {"ItsLineAfterTheToneWasHeardOut", false, ms(2150), kSecond, true, false, true},
    {"AnotherLineAfterTheToneWasHeardOut", false, ms(2150), 2 * kSecond, true, false, false},
    {"OfTheOtherPitchAfterTheToneWasHeardOut", true, ms(2150), kSecond, true, false, false},
    {"NoLineKnown", false, ms(2150), -1 - kEight, true, false, false},
};

class BeepsCall : public testing::TestWithParam<BeepCase> {};

TEST_P(BeepsCall, IsMatchedToTheToneWrittenAheadForItsLine) {
    const BeepCase& c = GetParam();
    Beating run(kEight + ms(250));
    ASSERT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    ASSERT_EQ(run.stream.heard_end(), ms(1751) + tone_timing::ns_of(static_cast<std::int64_t>(low().size())));
    if (c.heard_out_first) {
        run.metronome.ahead_tone_ended(true);
    }
    const ToneRequest r = run.beep(c.high_pitch ? high() : low(), c.asked_at, kEight + c.line_second);
    EXPECT_EQ(run.metronome.wrote_ahead_for(r), c.claimed);
    EXPECT_EQ(run.metronome.heard_before(r), c.heard_before);
    EXPECT_FALSE(run.metronome.heard_before(r)) << "heard before twice";
}

INSTANTIATE_TEST_SUITE_P(Metronome, BeepsCall, testing::ValuesIn(kBeepCases), ByName());

// A tone written ahead that was cut (a device error, a stream closed) is no
// line's tone: that line's Beep plays its own.
TEST(Metronome, AToneWrittenAheadAndLostIsNoLinesTone) {
    Beating run(kEight + ms(250));
    ASSERT_TRUE(run.metronome.write_ahead(run.clocks.mono));
    run.metronome.ahead_tone_ended(false);
    const ToneRequest r = run.beep(low(), ms(2150), kEight + kSecond);
    EXPECT_FALSE(run.metronome.wrote_ahead_for(r));
    EXPECT_FALSE(run.metronome.heard_before(r));
}

}  // namespace
