// ALSA's estimate of when the next frame written is heard (alsa_timing.h),
// on a scripted stream: its room looked at every tick, as the player looks,
// and its delay told by a figure that is right over the first second and
// wanders after it, as the plugins' do.
#include "alsa_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "case_name.h"
#include "tone_timing.h"

namespace {

namespace timing = tone_timing;

constexpr std::int64_t kMs = timing::kMs;
constexpr std::int64_t kBuffer = 12000;
constexpr std::int64_t kPeriod = 1200;
constexpr std::int64_t kQueued = 2400;  // kept ahead of what it has played
constexpr std::int64_t kLook = 234;     // frames between looks: tone_timing::kTickNs
// Past the looks that measure a server's part (tone_timing::kServerLooks).
constexpr std::int64_t kMeasuredBy = 1100 * kMs;

// A stream that starts at 0 and plays at 48 kHz, but for `stalled_ns` from
// `stall_at` (a server that ran it short unseen: everything after is heard
// that much later), heard `latency_ns` after it is taken. Its delay is told
// `wander_ns` too long once its server's part is measured, or as nothing
// ahead at all.
struct ScriptedStream {
    bool pulse_plugin = false;
    std::int64_t latency_ns = 20 * kMs;
    std::int64_t wander_ns = 0;
    bool nothing_ahead = false;
    bool takes_periods = false;
    std::int64_t stall_at = -1;
    std::int64_t stalled_ns = 0;

    alsa_timing::HeardEstimate estimate;
    std::int64_t written = 0;
    std::int64_t delay_at = -1;  // the last look's delay

    // Frames played by `now`.
    std::int64_t played_by(std::int64_t now) const {
        const std::int64_t playing_for = stall_at >= 0 && now >= stall_at ? std::max(stall_at, now - stalled_ns) : now;
        return timing::frames_in(playing_for);
    }
    // Frames taken by then: as played, or a period at each cycle's start, as
    // PipeWire's graph takes them through its plugin.
    std::int64_t taken_by(std::int64_t now) const {
        return takes_periods ? (played_by(now) / kPeriod + 1) * kPeriod : played_by(now);
    }
    // When the next frame written is heard, in truth.
    std::int64_t truth(std::int64_t now) const { return now + timing::ns_of(written - played_by(now)) + latency_ns; }

    void start() {
        estimate.reset(0, StreamShape{kBuffer, kPeriod, 0, pulse_plugin}, pulse_plugin);
        write(kQueued);
    }
    void write(std::int64_t frames) {
        written += frames;
        estimate.on_written(frames);
    }
    // A look as the player's, and the answer it gives.
    HeardAt look(std::int64_t now) {
        const std::int64_t taken = taken_by(now);
        // The pulse plugin frees its room a period at a time, once played.
        const std::int64_t freed = pulse_plugin ? taken / kPeriod * kPeriod : taken;
        estimate.on_avail(kBuffer - (written - freed), now);
        delay_at = nothing_ahead ? now : truth(now) + (now >= kMeasuredBy ? wander_ns : 0);
        const HeardAt answer = estimate.heard_at(HeardAt{delay_at});
        write(kQueued - (written - played_by(now)));
        return answer;
    }
    // Looks on until `until`: the answer of the last, and the truth then,
    // as of before its write.
    HeardAt look_until(std::int64_t until, std::int64_t* truth_then) {
        HeardAt answer;
        for (; timing::ns_of((looks + 1) * kLook) <= until; ++looks) {
            const std::int64_t now = timing::ns_of((looks + 1) * kLook);
            *truth_then = truth(now);
            answer = look(now);
        }
        return answer;
    }
    std::int64_t looks = 0;  // so far
};

// Not placed until it is seen playing, whatever its delay says.
TEST(AlsaEstimate, IsNotKnownUntilTheStreamIsSeenPlaying) {
    ScriptedStream s;
    s.start();
    s.estimate.on_avail(kBuffer - kQueued, 0);
    EXPECT_FALSE(s.estimate.heard_at(HeardAt{s.truth(0)}).known());
    std::int64_t truth = 0;
    EXPECT_TRUE(s.look_until(timing::ns_of(kLook), &truth).known());
}

// Three seconds into a stream, each way ALSA's default can be: what a tone
// written ahead at its second goes by, and Beep's own.
struct EstimateCase {
    const char* name;
    ScriptedStream stream;
    bool at_its_second_by_the_delay;  // else by the held part, as Beep's own
    std::int64_t steady_off_ns;       // how far Beep's own may be off the truth
};
void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.name; }

ScriptedStream stream(bool pulse_plugin, std::int64_t wander_ns, bool nothing_ahead = false,
                      bool takes_periods = false) {
    ScriptedStream s;
    s.pulse_plugin = pulse_plugin;
    s.wander_ns = wander_ns;
    s.nothing_ahead = nothing_ahead;
    s.takes_periods = takes_periods;
    return s;
}

const EstimateCase kEstimates[] = {
    // A card's or the pipewire plugin's: placed by its room, exactly, and
    // the server's part measured over the first second, then held.
    {"ACardsServerPartIsHeldAfterItsFirstSecond", stream(false, 15 * kMs), false, 0},
    // The null device drops frames as it takes them, and says nothing is
    // ahead: a server's part below zero, counted as none.
    {"NothingAheadIsAServerPartOfNone", stream(false, 0, true), false, 0},
    // The pipewire plugin's graph takes a period at each cycle's start: the
    // stream is placed earlier as its count catches up with its room, and
    // the server's part measured again from where the placing settles, but
    // for the half ms it may still move unmeasured.
    {"APeriodTakenAtOnceIsMeasuredWhereItsPlacingSettles", stream(false, 0, false, true), false, kMs / 2},
    // The pulse plugin's room comes in steps: its server's own figure places
    // a tone at its second, as it comes; Beep's own take the held part,
    // placed by the looks least late to see its steps, to a ms or so.
    {"ThePulsePluginsFigurePlacesAToneAtItsSecond", stream(true, 15 * kMs), true, 2 * kMs},
};

class AlsaEstimateOn : public testing::TestWithParam<EstimateCase> {};

TEST_P(AlsaEstimateOn, AnswersAsItsDelayIsTrusted) {
    const EstimateCase& c = GetParam();
    ScriptedStream s = c.stream;
    s.start();
    std::int64_t truth = 0;
    const HeardAt answer = s.look_until(3000 * kMs, &truth);
    ASSERT_TRUE(answer.known());
    // Heard, by what it says, as soon as written where it says nothing is ahead.
    const std::int64_t heard = c.stream.nothing_ahead ? truth - c.stream.latency_ns : truth;
    const std::int64_t steady = answer.steady_at >= 0 ? answer.steady_at : answer.at;
    EXPECT_LE(std::llabs(steady - heard), c.steady_off_ns) << "Beep's own, off by " << steady - heard << " ns";
    if (c.at_its_second_by_the_delay) {
        EXPECT_EQ(answer.at, s.delay_at);
    } else {
        EXPECT_EQ(answer.at, steady);
    }
}

INSTANTIATE_TEST_SUITE_P(Alsa, AlsaEstimateOn, testing::ValuesIn(kEstimates), ByName());

// Run short unseen for 200 ms after its first second: once it plays again,
// it is placed from then on, not by the looks from before, and its
// server's part stays as held.
TEST(AlsaEstimate, IsPlacedAnewOnceBackFromBeingHeld) {
    ScriptedStream s;
    s.stall_at = 2000 * kMs;
    s.stalled_ns = 200 * kMs;
    s.start();
    std::int64_t truth = 0;
    s.look_until(2200 * kMs, &truth);
    const HeardAt answer = s.look_until(2200 * kMs + timing::ns_of(2 * kLook), &truth);
    ASSERT_TRUE(answer.known());
    EXPECT_EQ(answer.at, truth);
}

}  // namespace
