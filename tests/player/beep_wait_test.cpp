// How long Beep waits for its tone, on a simulated clock whose every
// wake-up comes a set time late, as a busy machine wakes a thread: back as
// soon as the tone is settled, and before the time it gives up.
#include "beep_wait.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"
#include "tone_mailbox.h"
#include "tone_timing.h"

namespace {

constexpr std::int64_t kMs = tone_timing::kMs;
constexpr std::int64_t kUs = kMs / 1000;
// What Beep's looks at the clock may add to when it is back.
constexpr std::int64_t kLooksUs = 100;
// A 100 ms tone asked for at 0.
constexpr std::int64_t kGiveUp = 100 * kMs + tone_timing::kLateNs;

struct WaitCase {
    const char* name;
    std::int64_t settled_ms;  // when the player settles the tone; -1: never
    ToneOutcome settles_as;
    std::int64_t late_us;  // how late every wake-up comes
    bool player_running;
    bool expect_played;
    std::int64_t back_from_ms;  // Beep is back from then, by then and its looks

    std::int64_t back_by_ms;
};

std::ostream& operator<<(std::ostream& os, const WaitCase& c) { return os << c.name; }

// The player's part and the clock's: the tone is settled once the clock
// reaches its time; a sleep ends then, or when it runs out, and late by as
// much as the case says. Each look at the clock takes a microsecond.
class SimulatedWait {
public:
    // Beep called at `start`, for the tone asked for at 0.
    explicit SimulatedWait(const WaitCase& c, std::int64_t start = 0) : case_(c), now_(start) {
        static const std::int16_t frames[1] = {0};
        id_ = mailbox_.ask(frames, 1, 0, kGiveUp);
    }

    bool run() {
        const BeepWaiting waiting{[this] { return look(); }, [this](std::int64_t ns) { sleep(ns); },
                                  [this] { return case_.player_running; }};
        return wait_for_tone(mailbox_, id_, kGiveUp, waiting);
    }
    std::int64_t now() const { return now_; }

private:
    std::int64_t look() {
        now_ += kUs;
        settle_if_due();
        return now_;
    }
    void sleep(std::int64_t ns) {
        std::int64_t wake = now_ + ns;
        if (!settled_ && case_.settled_ms >= 0) {
            wake = std::min(wake, std::max(now_, case_.settled_ms * kMs));
        }
        now_ = wake + case_.late_us * kUs;
        settle_if_due();
    }
    void settle_if_due() {
        if (!settled_ && case_.settled_ms >= 0 && now_ >= case_.settled_ms * kMs) {
            settled_ = true;
            if (case_.settles_as == ToneOutcome::kHeardBefore) {
                mailbox_.settle_heard_before(id_);  // as the player does, never taken
            } else {
                mailbox_.take(id_);
                mailbox_.settle(id_, case_.settles_as == ToneOutcome::kPlayed);
            }
        }
    }

    WaitCase case_;
    ToneMailbox mailbox_;
    std::uint64_t id_ = 0;
    std::int64_t now_ = 0;
    bool settled_ = false;
};

class BeepWait : public testing::TestWithParam<WaitCase> {};

TEST_P(BeepWait, ReturnsOnceSettledAndBeforeGivingUp) {
    const WaitCase& c = GetParam();
    SimulatedWait sim(c);
    EXPECT_EQ(sim.run(), c.expect_played);
    EXPECT_GE(sim.now(), c.back_from_ms * kMs);
    EXPECT_LE(sim.now(), c.back_by_ms * kMs + kLooksUs * kUs);
    EXPECT_LT(sim.now(), kGiveUp);
}

// 195 ms is Beep's last look at its tone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeepWait,
    testing::Values(
        WaitCase{"PlayedWellBefore", 150, ToneOutcome::kPlayed, 0, true, true, 150, 150},
        WaitCase{"PlayedWellBeforeAndWokenLate", 150, ToneOutcome::kPlayed, 4000, true, true, 150, 154},
        WaitCase{"FailedAndWokenLate", 120, ToneOutcome::kFailed, 3000, true, false, 120, 123},
        WaitCase{"PlayedJustBeforeTheLastLookAndWokenLate", 193, ToneOutcome::kPlayed, 3000, true, true, 193, 196},
        WaitCase{"NeverSettled", -1, ToneOutcome::kFailed, 0, true, false, 195, 195},
        // Woken 3 ms late, as a busy machine wakes a thread: a last look
        // 2 ms before giving up came back past it.
        WaitCase{"NeverSettledAndWokenLate", -1, ToneOutcome::kFailed, 3000, true, false, 195, 198},
        WaitCase{"NeverSettledAndWokenAlmostTooLate", -1, ToneOutcome::kFailed, 4000, true, false, 195, 199},
        // Played after the last look: Beep is back in time and says not played.
        WaitCase{"PlayedAfterTheLastLook", 196, ToneOutcome::kPlayed, 0, true, false, 195, 195},
        WaitCase{"PlayerGone", -1, ToneOutcome::kFailed, 3000, false, false, 0, 0},
        // Its line's tone, written ahead, heard out before the call
        // (the loop held between its line and its Beep): back at once.
        WaitCase{"HeardBeforeItsCall", 0, ToneOutcome::kHeardBefore, 0, true, true, 0, 0}),
    ByName());

// Wherever its slices of sleep fall against its last look (Beep called a
// little later or sooner), it sleeps no further than that look: back by its
// wake-up, late as wake-ups come, and its looks.
TEST(BeepWaitPhases, NeverSleepsPastTheLastLook) {
    constexpr std::int64_t kLastLook = kGiveUp - tone_timing::kBeepLastLookNs;
    for (const std::int64_t late_us : {0, 3000, 4000}) {
        // A slice, its lateness and a look, every 125 us of it.
        for (std::int64_t start = 0; start <= tone_timing::kTickNs + late_us * kUs + kUs; start += 125 * kUs) {
            const WaitCase c{"NeverSettled", -1, ToneOutcome::kFailed, late_us, true, false, 0, 0};
            SimulatedWait sim(c, start);
            EXPECT_FALSE(sim.run());
            EXPECT_GE(sim.now(), kLastLook) << "called at " << start << " ns, woken " << late_us << " us late";
            EXPECT_LE(sim.now(), kLastLook + late_us * kUs + kLooksUs * kUs)
                << "called at " << start << " ns, woken " << late_us << " us late";
        }
    }
}

}  // namespace
