// The tone player's rules, exactly and in simulated time: a scripted device
// (simulated_device.h) that plays 48 kHz on a clock the test moves. No sound
// server, no ALSA and no waiting: each case runs a few simulated seconds.
#include "tone_player.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "simulated_device.h"
#include "tone_mailbox.h"
#include "tone_samples.h"
#include "tone_timing.h"

namespace {

constexpr std::int64_t kMs = tone_timing::kMs;
constexpr std::int64_t kUs = kMs / 1000;

// One tone asked for, and what became of it.
struct Asked {
    std::int64_t at;
    std::uint32_t duration_ms;
    const std::vector<std::int16_t>* samples;
    std::optional<ToneOutcome> outcome;  // once played or failed
    std::int64_t settled_at = -1;
};

// The player on a simulated device, with Beep's part played by the test: a
// tone is asked for at a given moment, and the time it was settled noted.
class SimulatedRun {
public:
    explicit SimulatedRun(const DeviceScript& script)
        : device_(clock_, script),
          mailbox_([this] { note_settled(); }),
          player_(device_, mailbox_, [this] { return clock_.now; }) {}

    // Runs to `at`, then asks for a tone there, as Beep would.
    void beep_at(std::int64_t at, std::uint32_t frequency = 200, std::uint32_t duration_ms = 100) {
        run_until(at);
        const auto& samples = tone_samples::cached(frequency, duration_ms);
        asked_.push_back({at, duration_ms, &samples, std::nullopt});
        id_ = mailbox_.ask(samples.data(), static_cast<std::int64_t>(samples.size()), at,
                           at + duration_ms * kMs + tone_timing::kLateNs);
        step();  // Beep's notify wakes the thread at once
    }

    void run_until(std::int64_t t) {
        while (clock_.now < t) {
            const std::int64_t wake = step();
            clock_.now = std::min(std::max(wake, clock_.now), t);
        }
        device_.catch_up();
    }

    const Asked& tone(std::size_t i) const { return asked_.at(i); }
    const SimulatedDevice& device() const { return device_; }

    // When tone i began to be heard, if it was heard whole.
    std::optional<std::int64_t> heard_whole(std::size_t i, std::string* why) const {
        const Asked& a = asked_.at(i);
        return device_.heard_whole(a.samples->data(), static_cast<std::int64_t>(a.samples->size()), a.at, why);
    }

private:
    std::int64_t step() {
        const std::int64_t wake = player_.step();
        EXPECT_GE(wake, clock_.now) << "asked to be woken in the past";
        // Woken again at the same moment over and over is a busy loop.
        same_moment_ = wake <= clock_.now ? same_moment_ + 1 : 0;
        EXPECT_LT(same_moment_, 3) << "no time passes between passes at " << clock_.now;
        if (same_moment_ >= 3) {
            clock_.now += kMs;
        }
        return wake;
    }
    void note_settled() {
        if (asked_.empty()) {
            return;
        }
        Asked& a = asked_.back();
        a.outcome = mailbox_.outcome(id_);
        a.settled_at = clock_.now;
    }

    SimulatedClock clock_;
    SimulatedDevice device_;
    ToneMailbox mailbox_;
    TonePlayer player_;
    std::vector<Asked> asked_;
    std::uint64_t id_ = 0;
    int same_moment_ = 0;
};

constexpr std::int64_t ms(std::int64_t n) { return n * kMs; }
// When a tone taken in time starts, after its call.
constexpr std::int64_t kDelay = tone_timing::kToneDelayNs;

// ---- What happens to one tone, case by case ----

struct ToneCase {
    const char* name;
    DeviceScript script;
    std::int64_t asked_at;
    bool played;
    // Played: when it is first heard, after it was asked for. Failed: when it
    // is given up on, after it was asked for.
    std::int64_t after;
    // Settled no later than this past `after` (played: past the tone's end).
    std::int64_t within;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

DeviceScript script(void (*edit)(DeviceScript&)) {
    DeviceScript s;
    edit(s);
    return s;
}

const ToneCase kToneCases[] = {
    // Heard its delay after the call, the silence before it making up what
    // the fill does not; played is said once the device has played its last
    // frame, not when it was taken.
    {"Healthy", {}, ms(1000), true, kDelay, ms(1)},
    // The same behind a server's own latency, which the device counts in its delay.
    {"BehindAServersLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(2); }), ms(1000), true, kDelay,
     ms(3)},
    // A server that holds more past the stream than the least delay allows
    // for: every tone on it that much later, the fill, the server's part and
    // the time to wake.
    {"BehindALongServerLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(20); }), ms(1000), true,
     tone_timing::kFillNs + ms(20) + tone_timing::kWakeNs, ms(21)},
    // A stream given a longer period and buffer than asked for (50 ms in
    // 200): the fill is as much longer, 75 ms, and every tone's delay with it.
    {"OnALongerPeriodThanAskedFor", script([](DeviceScript& s) {
         s.period_ns = ms(50);
         s.buffer_ns = ms(200);
     }),
     ms(1000), true, ms(75) + tone_timing::kWakeNs, ms(1)},
    // A device that wants 75 ms kept queued: each tone's delay is that much
    // longer too.
    {"OnADeviceThatWantsMoreQueued", script([](DeviceScript& s) { s.fill_ns = ms(75); }), ms(1000), true,
     ms(75) + tone_timing::kWakeNs, ms(1)},
    // A device that cannot tell its delay (the pulse plugin before its
    // first timing update): what the stream holds is counted instead.
    {"DelayUnknown", script([](DeviceScript& s) { s.delay_unknown = true; }), ms(1000), true, kDelay, ms(1)},
    // A tone nobody can take within 50 ms of its call is dropped then.
    {"NoDeviceDropsAt50ms", script([](DeviceScript& s) { s.failed_opens = 1000; }), ms(1000), false, ms(50), kUs},
    // The stream opens at 250 ms, after a failed open, and is seen playing
    // at 255: a tone asked for 50 ms before that still goes, as soon as it
    // can, behind the fill; one asked for 60 ms before was dropped at 50 ms.
    {"OpenedJustInTime", script([](DeviceScript& s) { s.failed_opens = 1; }), ms(205), true,
     ms(50) + tone_timing::kFillNs - ms(5), ms(1)},
    // Open but never playing (a server that takes a stream and never runs
    // it): no room ever frees for the tone, which fails when that stream is
    // given up on, 200 ms after its open.
    {"NotPlayingYet", script([](DeviceScript& s) { s.dead_streams = 1; }), ms(100), false, ms(100), ms(1)},
    // A stream that starts playing only at 120 ms, dropping what it held
    // (the pipewire plugin before its node is linked): no room frees for the
    // tone before then, so it is heard whole. The count of what was played,
    // misled by the silent drop, catches up within 45 ms.
    {"StreamStartsLate", script([](DeviceScript& s) { s.linked_at = ms(120); }), ms(100), true, -1, ms(45)},
    {"OpenedTooLate", script([](DeviceScript& s) { s.failed_opens = 1; }), ms(190), false, ms(50), kUs},
    // A thread a little late to look (a device call that took 15 ms) still
    // starts the tone on time: less silence goes before it.
    {"ALateLookIsMadeUpFor", script([](DeviceScript& s) {
         s.block_at = ms(1000);
         s.block_ns = ms(15);
     }),
     ms(1000), true, kDelay, ms(1)},
    // A stream open when the tone was asked for takes it past 50 ms, when the
    // thread was held for 60 ms (the stream ran dry meanwhile): at once, late
    // only by that much.
    {"LateLookOnAnOpenStream", script([](DeviceScript& s) {
         s.block_at = ms(1000);
         s.block_ns = ms(60);
     }),
     ms(1000), true, ms(60), ms(1)},
    // A real underrun (the thread held for 60 ms, all of the tone written,
    // while its end played out) played all it had: the tone was heard whole.
    {"RealUnderrunAfterTheToneIsNoLoss", script([](DeviceScript& s) {
         s.block_at = ms(1110);
         s.block_ns = ms(60);
     }),
     ms(1000), true, kDelay, ms(31)},
    // The thread held for 120 ms just after the tone began to be written:
    // all of it went into the stream as it was taken, so the stream, though
    // it ran dry before the thread was back, played it whole.
    {"HeldUpAsTheToneBeganCutsNothing", script([](DeviceScript& s) {
         s.block_at = ms(1040);
         s.block_ns = ms(120);
     }),
     ms(1000), true, kDelay, ms(6)},
    // The same on a device whose buffer cannot hold the whole tone (a card
    // that takes no buffer as long as asked for): the rest could not be
    // written in time, the stream ran dry in the middle of the tone, so it
    // has a hole and is failed as soon as the thread is back.
    {"RealUnderrunMidToneCutsIt", script([](DeviceScript& s) {
         s.buffer_ns = ms(125);
         s.block_at = ms(1040);
         s.block_ns = ms(120);
     }),
     ms(1000), false, ms(160), 0},
    // An underrun said while frames were still queued lost them: the tone,
    // all written and half heard, failed there and then.
    {"EarlyUnderrunLosesTheTone", script([](DeviceScript& s) { s.early_underrun_at = ms(1120); }), ms(1000), false,
     ms(120), 0},
    // A device that takes a period at a time, held up 40 ms of every 60 from
    // before the tone on, that each time then takes at once all it missed
    // (PipeWire's graph on a busy machine): topped up at once each time, the
    // stream never runs dry, and the tone is played whole. Counted at no more
    // than the pace it plays, what it took would seem to be still queued, and
    // it would run short. Where its frames go is known only to a cycle, so
    // the tone is said played up to one past its end.
    {"HeldUpOftenAndTakingAllItMissed", script([](DeviceScript& s) {
         s.takes_periods = true;
         s.stall_at = ms(900);
         s.stall_ns = ms(40);
         s.stall_every_ns = ms(60);
     }),
     ms(1000), true, -1, ms(25)},
    // A device that stalls 30 ms into the tone's writing: the rest never goes
    // out, and the tone is given up on when Beep stops waiting (100 ms past
    // its length), not later.
    {"GivenUpOnInTheMiddle", script([](DeviceScript& s) { s.stall_at = ms(1030); }), ms(1000), false, ms(200), kUs},
    // A suspend while the tone plays loses it; recovered after three refusals to resume.
    {"SuspendedWhilePlaying", script([](DeviceScript& s) {
         s.suspend_at = ms(1080);
         s.resume_refusals = 3;
     }),
     ms(1000), false, ms(83), 0},
    // A device faster than real time, which says nothing is ahead however
    // much was written (the null device): it takes the tone as soon as it is
    // written, and the tone is said played no sooner than it could have been
    // heard, its delay and length after the call, as on any other device:
    // well before Beep gives up.
    {"FasterThanRealTime", script([](DeviceScript& s) { s.faster_than_real_time = true; }), ms(1000), true, -1,
     kDelay + ms(1)},
};

class OneTone : public testing::TestWithParam<ToneCase> {};

TEST_P(OneTone, IsPlayedOrGivenUpOnAtItsTime) {
    const ToneCase& c = GetParam();
    SimulatedRun run(c.script);
    run.beep_at(c.asked_at);
    run.run_until(c.asked_at + ms(1000));
    const Asked& t = run.tone(0);
    ASSERT_TRUE(t.outcome.has_value()) << "never settled";
    std::string why;
    const auto heard = run.heard_whole(0, &why);
    if (!c.played) {
        EXPECT_EQ(*t.outcome, ToneOutcome::kFailed);
        EXPECT_GE(t.settled_at - c.asked_at, c.after);
        EXPECT_LE(t.settled_at - c.asked_at, c.after + c.within);
        EXPECT_FALSE(heard.has_value()) << "failed, yet heard whole";
        return;
    }
    EXPECT_EQ(*t.outcome, ToneOutcome::kPlayed);
    ASSERT_TRUE(heard.has_value()) << why;
    const std::int64_t length = tone_timing::ns_of(static_cast<std::int64_t>(t.samples->size()));
    if (c.after >= 0) {
        EXPECT_EQ(*heard - c.asked_at, c.after);
    } else {
        EXPECT_GE(*heard, c.asked_at);
    }
    // Played once heard to its end, and said so soon after.
    EXPECT_GE(t.settled_at, *heard + length);
    EXPECT_LE(t.settled_at, *heard + length + c.within);
}

INSTANTIATE_TEST_SUITE_P(Player, OneTone, testing::ValuesIn(kToneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The stream over several seconds ----

std::vector<std::int64_t> from(std::int64_t origin, const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> out;
    for (std::int64_t t : times) {
        out.push_back(t - origin);
    }
    return out;
}

// Every tone of a run, a second apart, played whole, each heard `after` its call.
void expect_every_tone_whole(const SimulatedRun& run, std::size_t count, std::int64_t after) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string why;
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        EXPECT_EQ(*heard - run.tone(i).at, after) << "tone " << i;
        ASSERT_TRUE(run.tone(i).outcome.has_value()) << "tone " << i;
        EXPECT_EQ(*run.tone(i).outcome, ToneOutcome::kPlayed) << "tone " << i;
    }
}

// A stream that plays nothing more from 1000 ms on is closed 400 ms after
// the last look that saw progress (looks come every 5 ms), and opened again
// 250 ms later where it can be.
struct GivenUpCase {
    const char* name;
    DeviceScript script;
    bool reopened;
};

void PrintTo(const GivenUpCase& c, std::ostream* os) { *os << c.name; }

const GivenUpCase kGivenUp[] = {
    {"Stalled", script([](DeviceScript& s) { s.stall_at = ms(1000); }), true},
    // Every call an underrun, on an empty stream: no progress either; no
    // new stream can be opened.
    {"ServerGone", script([](DeviceScript& s) { s.server_gone_at = ms(1000); }), false},
};

class StreamGivenUp : public testing::TestWithParam<GivenUpCase> {};

TEST_P(StreamGivenUp, After400msAndTriedAgain250msLater) {
    SimulatedRun run(GetParam().script);
    run.run_until(ms(3000));
    const auto& closed = run.device().closed_at();
    const auto& opened = run.device().opened_at();
    ASSERT_GE(closed.size(), 1u);
    EXPECT_GT(closed[0], ms(1395));
    EXPECT_LE(closed[0], ms(1405));
    if (GetParam().reopened) {
        ASSERT_GE(opened.size(), 2u);
        EXPECT_EQ(opened[1] - closed[0], ms(250));
    } else {
        EXPECT_EQ(opened.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, StreamGivenUp, testing::ValuesIn(kGivenUp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Player, ANewStreamThatNeverStartsIsOpenedAgainAtOnce) {
    DeviceScript s;
    s.dead_streams = 1;
    SimulatedRun run(s);
    run.beep_at(ms(1000));
    run.run_until(ms(2000));
    const auto& closed = run.device().closed_at();
    const auto& opened = run.device().opened_at();
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_GT(closed[0], ms(200));
    EXPECT_LE(closed[0], ms(205));
    EXPECT_EQ(opened[1], closed[0]);
    expect_every_tone_whole(run, 1, kDelay);
}

TEST(Player, ASuspendedStreamIsResumedNotReopened) {
    DeviceScript s;
    s.suspend_at = ms(1500);
    s.resume_refusals = 3;
    SimulatedRun run(s);
    run.run_until(ms(2000));
    run.beep_at(ms(2000));
    run.run_until(ms(3000));
    EXPECT_EQ(run.device().opened_at().size(), 1u);
    // Asked again each millisecond; the fourth time it resumes.
    EXPECT_EQ(from(ms(1500), run.device().prepared_at()), std::vector<std::int64_t>{ms(3)});
    expect_every_tone_whole(run, 1, kDelay);
}

// The pulse plugin stops saying it has room once its buffer was filled
// whole: a period is always left free, and tone after tone goes on one stream.
TEST(Player, APulseLikeStreamIsNeverFilledWhole) {
    DeviceScript s;
    s.pulse_room = true;
    SimulatedRun run(s);
    for (int i = 1; i <= 10; ++i) {
        run.beep_at(ms(1000) * i, i == 5 ? 1000 : 200, i == 5 ? 101 : 100);
    }
    run.run_until(ms(11500));
    EXPECT_EQ(run.device().opened_at().size(), 1u);
    for (std::size_t i = 0; i < 10; ++i) {
        std::string why;
        EXPECT_TRUE(run.heard_whole(i, &why).has_value()) << "tone " << i << ": " << why;
        EXPECT_EQ(run.tone(i).outcome, ToneOutcome::kPlayed) << "tone " << i;
    }
}

// Tones a second apart on a healthy device, the minute's among them: each
// heard whole, each the same delay after its call.
TEST(Player, ToneAfterToneIsHeardAtTheSameDelay) {
    SimulatedRun run(DeviceScript{});
    for (int i = 1; i <= 5; ++i) {
        run.beep_at(ms(1000) * i, i == 3 ? 1000 : 200, i == 3 ? 101 : 100);
    }
    run.run_until(ms(6500));
    expect_every_tone_whole(run, 5, kDelay);
}

// A delay told wrong by up to 5 ms either way, behind a server's latency of
// 6 ms: every tone still starts within a millisecond of its delay after its
// call, the fill, that latency and the time to wake.
TEST(Player, ANoisyDelayIsAveragedOut) {
    DeviceScript s;
    s.server_latency_ns = ms(6);
    s.delay_error_ns = ms(5);
    SimulatedRun run(s);
    for (int i = 1; i <= 10; ++i) {
        run.beep_at(ms(1000) * i + ms(i));  // each at another point of the error's pattern
    }
    run.run_until(ms(11500));
    for (std::size_t i = 0; i < 10; ++i) {
        std::string why;
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        EXPECT_NEAR(static_cast<double>(*heard - run.tone(i).at), static_cast<double>(ms(58)),
                    static_cast<double>(ms(1)))
            << "tone " << i;
    }
}

// A delay that wanders 20 ms over seconds while the room is told right:
// tone after tone is heard at the same delay after its call, to the
// millisecond, and so a second apart.
TEST(Player, ADelayWanderingOverSecondsMovesNoTone) {
    DeviceScript s;
    s.pulse_room = true;
    s.delay_wander_ns = ms(20);
    SimulatedRun run(s);
    for (int i = 1; i <= 12; ++i) {
        run.beep_at(ms(1000) * i + ms(3 * i));
    }
    run.run_until(ms(13500));
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < 12; ++i) {
        std::string why;
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        const std::int64_t delay = *heard - run.tone(i).at;
        if (!first) {
            first = delay;
        }
        EXPECT_NEAR(static_cast<double>(delay), static_cast<double>(*first), static_cast<double>(ms(1)))
            << "tone " << i;
    }
}

// A stream that plays 21 ms later from 2.5 s on, unseen but in its room (a
// server that ran it short by a quantum): the tones from a second after
// that are heard at the delay of those before it again, each whole.
TEST(Player, AStreamThatSlipsIsFollowedWithinASecond) {
    DeviceScript s;
    s.pulse_room = true;
    s.slip_at = ms(2500);
    s.slip_ns = ms(21);
    SimulatedRun run(s);
    for (int i = 1; i <= 8; ++i) {
        run.beep_at(ms(1000) * i + ms(7 * i));
    }
    run.run_until(ms(9500));
    std::string why;
    const auto first = run.heard_whole(0, &why);
    ASSERT_TRUE(first.has_value()) << why;
    const std::int64_t delay = *first - run.tone(0).at;
    for (std::size_t i = 1; i < 8; ++i) {
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        if (run.tone(i).at >= ms(3500)) {
            EXPECT_NEAR(static_cast<double>(*heard - run.tone(i).at), static_cast<double>(delay),
                        static_cast<double>(ms(1)))
                << "tone " << i;
        }
    }
}

// What the player writes after a tone it gave up on is silence: the rest of
// the tone never reaches the device once Beep has stopped waiting.
TEST(Player, NothingOfAToneGivenUpOnIsWrittenAfter) {
    DeviceScript s;
    s.buffer_ns = ms(125);  // too short to take the whole tone at once
    s.block_at = ms(1010);
    s.block_ns = ms(300);  // held past Beep's give-up
    SimulatedRun run(s);
    run.beep_at(ms(1000));
    run.run_until(ms(3000));
    const Asked& t = run.tone(0);
    ASSERT_TRUE(t.outcome.has_value());
    EXPECT_EQ(*t.outcome, ToneOutcome::kFailed);
    const auto& samples = *t.samples;
    // Up to the block, what had room behind the fill and the silence before
    // it, and 10 ms more as it played; nothing more once it was given up on.
    const std::int64_t had_room = ms(125) - tone_timing::kPeriodNs - kDelay + ms(10);
    EXPECT_LE(run.device().heard_of(samples.data(), static_cast<std::int64_t>(samples.size()), 0),
              tone_timing::frames_in(had_room) + 1);
}

}  // namespace
