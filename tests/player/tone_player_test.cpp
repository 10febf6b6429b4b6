// The tone player's rules, exactly and in simulated time: a scripted device
// (simulated_device.h) that plays 48 kHz on a clock the test moves. No sound
// server, no ALSA and no waiting: each case runs a few simulated seconds.
#include "tone_player.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "simulated_device.h"
#include "tone_for_second.h"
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
    // With the wall clock, the player writes each second's tone ahead;
    // wall_at_zero, if given, is its reading at monotonic 0.
    enum class Wall { kNone, kGiven };
    explicit SimulatedRun(const DeviceScript& script, Wall wall = Wall::kNone, std::int64_t wall_at_zero = -1)
        : clock_(with_wall_at(wall_at_zero)),
          device_(clock_, script),
          mailbox_([this] { note_settled(); }),
          player_(
              device_, mailbox_, [this] { return clock_.now; },
              wall == Wall::kGiven ? TonePlayer::Clock([this] { return read_wall(); }) : nullptr) {}

    // Every `every`-th reading of the wall clock takes `ns`: the thread
    // preempted as it reads, or a clock slow to read.
    void hold_wall_reads(int every, std::int64_t ns) {
        held_every_ = every;
        held_ns_ = ns;
    }

    // The whole process stopped for `ns` (Ctrl-Z, then fg): no pass runs, and
    // both clocks move on.
    void stop_for(std::int64_t ns) { clock_.now += ns; }

    // The wall clock stepped by `by` at monotonic `at`.
    void step_wall(std::int64_t at, std::int64_t by) { clock_.steps.push_back({at, by}); }

    // The tick loop's part, on the simulated wall clock, up to `until`: at
    // each change of its seconds value, that value's line and then its
    // Beep, `late` after the change (30 us, as the real loop). A loop held
    // up comes back later: `held` says how late the Beep of the value at
    // that index comes instead.
    struct Line {
        std::int64_t at;  // the change of second, monotonic
        int value;
        std::size_t tone;  // its index in tone()
    };
    std::vector<Line> tick_loop(std::int64_t until, std::int64_t late = 30 * kUs,
                                std::pair<std::size_t, std::int64_t> held = {SIZE_MAX, 0}) {
        constexpr std::int64_t kSecond = 1000 * kMs;
        std::vector<Line> lines;
        std::int64_t t = clock_.now;
        for (;;) {
            const std::int64_t change = next_change(t);
            if (change >= until) {
                break;
            }
            const int value = static_cast<int>((clock_.wall_at(change) / (1000 * kMs)) % 60);
            const SecondTone tone = tone_for_second(value);
            const std::int64_t call = change + (lines.size() == held.first ? held.second : late);
            lines.push_back({change, value, asked_.size()});
            beep_at(std::max(call, clock_.now), tone.frequency, tone.duration,
                    clock_.wall_at(change) / kSecond * kSecond);
            t = change;
        }
        run_until(until);
        return lines;
    }

    // Runs to `at`, then asks for a tone there, as Beep would; a tick loop's
    // Beep names its line's second on the wall clock.
    void beep_at(std::int64_t at, std::uint32_t frequency = 200, std::uint32_t duration_ms = 100,
                 std::int64_t line_second = -1) {
        run_until(at);
        const auto& samples = tone_samples::cached(frequency, duration_ms);
        asked_.push_back({at, duration_ms, &samples, std::nullopt});
        id_ = mailbox_.ask(samples.data(), static_cast<std::int64_t>(samples.size()), at,
                           at + duration_ms * kMs + tone_timing::kLateNs, line_second);
        step();  // Beep's notify wakes the thread at once
    }

    // Never back: a device call may have moved the time past t already.
    void run_until(std::int64_t t) {
        while (clock_.now < t) {
            const std::int64_t wake = step();
            clock_.now = std::max(clock_.now, std::min(wake, t));
        }
        device_.catch_up();
    }
    std::int64_t now() const { return clock_.now; }

    const Asked& tone(std::size_t i) const { return asked_.at(i); }
    const SimulatedDevice& device() const { return device_; }

    // When tone i began to be heard, if it was heard whole.
    std::optional<std::int64_t> heard_whole(std::size_t i, std::string* why) const {
        const Asked& a = asked_.at(i);
        return device_.heard_whole(a.samples->data(), static_cast<std::int64_t>(a.samples->size()), a.at, why);
    }

    // Where tone i went into its stream, against the earliest place the
    // stream could still change at its call, or as it was written ahead:
    // 0 when it went there.
    // When tone i's first frame was written, for good; -1 if never.
    std::int64_t written_at(std::size_t i) const {
        const Asked& a = asked_.at(i);
        const auto first = device_.first_heard(a.samples->data(), static_cast<std::int64_t>(a.samples->size()), a.at);
        return first ? device_.earliest_place_of(first->run, first->index).second : -1;
    }
    std::int64_t frames_past_earliest(std::size_t i) const {
        const Asked& a = asked_.at(i);
        const auto first = device_.first_heard(a.samples->data(), static_cast<std::int64_t>(a.samples->size()), a.at);
        if (!first) {
            return INT64_MAX;
        }
        std::int64_t earliest = device_.earliest_place(a.at);
        const auto [as_written, written_at] = device_.earliest_place_of(first->run, first->index);
        if (as_written >= 0 && written_at < a.at) {
            earliest = earliest >= 0 ? std::min(earliest, as_written) : as_written;
        }
        return earliest >= 0 ? first->index - earliest : INT64_MAX;
    }

private:
    static SimulatedClock with_wall_at(std::int64_t wall_at_zero) {
        SimulatedClock c;
        if (wall_at_zero >= 0) {
            c.wall_at_zero = wall_at_zero;
        }
        return c;
    }

    // When the wall clock's seconds value next changes after monotonic t.
    std::int64_t next_change(std::int64_t t) const {
        constexpr std::int64_t kSecond = 1000 * kMs;
        const std::int64_t second = clock_.wall_at(t) / kSecond;
        for (;;) {
            const std::int64_t w = clock_.wall_at(t);
            std::int64_t at = t + ((w / kSecond + 1) * kSecond - w);
            for (const auto& s : clock_.steps) {
                if (s.at > t && s.at < at) {
                    at = s.at;
                }
            }
            if (clock_.wall_at(at) / kSecond != second) {
                return at;
            }
            t = at;
        }
    }

    std::int64_t read_wall() {
        const std::int64_t w = clock_.wall();
        if (held_every_ > 0 && ++wall_reads_ % held_every_ == 0) {
            clock_.now += held_ns_;
        }
        return w;
    }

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
    int held_every_ = 0;
    std::int64_t held_ns_ = 0;
    int wall_reads_ = 0;
};

constexpr std::int64_t ms(std::int64_t n) { return n * kMs; }
constexpr std::int64_t kFrame = 1000000000 / tone_timing::kRate + 1;  // a frame's length, rounded up
// A tone is placed to a frame, from a look at the stream made to a frame.
constexpr std::int64_t kTwoFrames = 2 * kFrame;
// When a tone taken in time starts, after its call.
// The most a tone taken at its call waits behind what is queued: the fill,
// topped up to it at each look.
constexpr std::int64_t kFill = tone_timing::kFillNs;
// What the device does between two looks is seen at the second.
constexpr std::int64_t kLook = tone_timing::kTickNs;

// ---- What happens to one tone, case by case ----

struct ToneCase {
    const char* name;
    DeviceScript script;
    std::int64_t asked_at;
    bool played;
    // Played: the latest it is first heard, after it was asked for, at the
    // earliest place the stream could still change (-1: no bound). Failed:
    // when it is given up on, after it was asked for.
    std::int64_t after;
    // Settled no later than this past `after` (played: past the tone's end).
    std::int64_t within;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

const ToneCase kToneCases[] = {
    // Heard as soon as the stream lets it: no silence goes before it, it
    // goes in behind what is queued, the fill at most; played is said once
    // the device has played its last frame, not when it was taken.
    {"Healthy", {}, ms(1000), true, kFill, ms(1)},
    // A card that takes back what it has not yet played, through ALSA, but
    // 2 ms of it: the tone goes in over the silence queued there.
    {"OnACardThatRewinds", script([](DeviceScript& s) { s.rewind_keep_ns = ms(2); }), ms(1000), true, ms(2) + kFrame,
     ms(1)},
    // The same behind a server's own latency, which the device counts in its delay.
    {"BehindAServersLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(2); }), ms(1000), true,
     kFill + ms(2), ms(3)},
    // A server that holds much past the stream: every tone on it that much later.
    {"BehindALongServerLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(45); }), ms(1000), true,
     kFill + ms(45), ms(5)},
    // A stream given a longer period and buffer than asked for (50 ms in
    // 200): the fill is as much longer, 75 ms, and every tone's wait with it.
    {"OnALongerPeriodThanAskedFor", script([](DeviceScript& s) {
         s.period_ns = ms(50);
         s.buffer_ns = ms(200);
     }),
     ms(1000), true, ms(75), ms(1)},
    // A device that wants 75 ms kept queued: each tone's wait is that much
    // longer too.
    {"OnADeviceThatWantsMoreQueued", script([](DeviceScript& s) { s.fill_ns = ms(75); }), ms(1000), true, ms(75),
     ms(1)},
    // A device that cannot tell its delay (the pulse plugin before its
    // first timing update): what the stream holds is counted instead.
    {"DelayUnknown", script([](DeviceScript& s) { s.delay_unknown = true; }), ms(1000), true, kFill, ms(1)},
    // A tone nobody can take within 50 ms of its call is dropped then.
    {"NoDeviceDropsAt50ms", script([](DeviceScript& s) { s.failed_opens = 1000; }), ms(1000), false, ms(50), kUs},
    // The stream opens at 250 ms, after a failed open, and is seen playing
    // at 255: a tone asked for 50 ms before that still goes, as soon as it
    // can, behind the fill; one asked for 60 ms before was dropped at 50 ms.
    {"OpenedJustInTime", script([](DeviceScript& s) { s.failed_opens = 1; }), ms(205), true, -1, ms(1)},
    // Open but never playing (a server that takes a stream and never runs
    // it): no room ever frees for the tone, which fails when that stream is
    // given up on, 200 ms after its open.
    {"NotPlayingYet", script([](DeviceScript& s) { s.dead_streams = 1; }), ms(100), false, ms(100), kLook},
    // A stream that starts playing only at 120 ms, dropping what it held
    // (the pipewire plugin before its node is linked): no room frees for the
    // tone before then, so it is heard whole. The count of what was played,
    // misled by the silent drop, catches up within 45 ms.
    {"StreamStartsLate", script([](DeviceScript& s) { s.linked_at = ms(120); }), ms(100), true, -1, ms(45)},
    // PipeWire's own stream, its first cycle at 120 ms: it can still take
    // back all it holds, so the tone asked for at 100 ms goes in its place
    // and is heard from the stream's first frame; said played at its end.
    {"StreamThatTakesBackAllStartsLate", script([](DeviceScript& s) {
         s.pipewire_cycles = true;
         s.first_cycle_at = ms(120);
     }),
     ms(100), true, ms(20), ms(1)},
    {"OpenedTooLate", script([](DeviceScript& s) { s.failed_opens = 1; }), ms(190), false, ms(50), kUs},
    // Asked for while a stalled stream is closed, 10 ms before it is opened
    // again, the new stream starting only 50 ms later, as its server is still
    // held: not open when the tone was asked for, so it is dropped at 50 ms,
    // not played late once the new stream plays.
    {"AskedJustBeforeALateReopen", script([](DeviceScript& s) {
         s.stall_at = ms(1000);
         s.stall_ns = ms(700);
     }),
     ms(1640), false, ms(50), kUs},
    // A thread a little late to look (a device call that took 15 ms): the
    // tone goes in behind what was left of the fill.
    {"ALateLookIsMadeUpFor", script([](DeviceScript& s) {
         s.block_at = ms(1000);
         s.block_ns = ms(15);
     }),
     ms(1000), true, kFill, ms(1)},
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
     ms(1000), true, kFill, ms(31)},
    // The same on a stream whose room comes in steps of a period (the pulse
    // plugin), whose count of what was played lags by up to a period: the
    // underrun still says it played all it had.
    {"RealUnderrunAfterTheToneIsNoLossInPeriodSteps", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.block_at = ms(1100);
         s.block_ns = ms(60);
     }),
     ms(1000), true, kFill + tone_timing::kPeriodNs, ms(40)},
    // The thread held for 120 ms just after the tone began to be written:
    // all of it went into the stream as it was taken, so the stream, though
    // it ran dry before the thread was back, played it whole.
    {"HeldUpAsTheToneBeganCutsNothing", script([](DeviceScript& s) {
         s.block_at = ms(1040);
         s.block_ns = ms(120);
     }),
     ms(1000), true, kFill, ms(10) + kLook},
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
     ms(120), kLook},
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
    // A device that stalls 30 ms into the tone: all of it was written, none
    // of it is heard out, and it is given up on when Beep stops waiting (100
    // ms past its length), not later.
    {"GivenUpOnInTheMiddle", script([](DeviceScript& s) { s.stall_at = ms(1030); }), ms(1000), false, ms(200), kUs},
    // The same on a device whose buffer cannot take the whole tone at once:
    // the rest of it never goes out, and it is given up on at the same time.
    {"GivenUpOnWhileWriting", script([](DeviceScript& s) {
         s.buffer_ns = ms(125);
         s.stall_at = ms(1030);
     }),
     ms(1000), false, ms(200), kUs},
    // A suspend while the tone plays loses it; recovered after three refusals to resume.
    {"SuspendedWhilePlaying", script([](DeviceScript& s) {
         s.suspend_at = ms(1080);
         s.resume_refusals = 3;
     }),
     ms(1000), false, ms(83), kLook},
    // A device faster than real time, which says nothing is ahead however
    // much was written (the null device): it takes the tone as soon as it is
    // written, and the tone is said played no sooner than it could have been
    // heard, its delay and length after the call, as on any other device:
    // well before Beep gives up.
    {"FasterThanRealTime", script([](DeviceScript& s) { s.faster_than_real_time = true; }), ms(1000), true, -1,
     kFill + ms(1)},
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
    EXPECT_GE(*heard, c.asked_at);
    if (c.after >= 0) {
        EXPECT_EQ(run.frames_past_earliest(0), 0);
        EXPECT_LE(*heard - c.asked_at, c.after);
    }
    // Played once heard to its end, and said so soon after.
    EXPECT_GE(t.settled_at, *heard + length);
    EXPECT_LE(t.settled_at, *heard + length + c.within);
}

INSTANTIATE_TEST_SUITE_P(Player, OneTone, testing::ValuesIn(kToneCases), ByName());

// ---- The stream over several seconds ----

std::vector<std::int64_t> from(std::int64_t origin, const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> out;
    for (std::int64_t t : times) {
        out.push_back(t - origin);
    }
    return out;
}

// Every tone of a run, a second apart, played whole, each at the earliest
// place its stream could still change at its call, and heard no later than
// `at_most` after it.
void expect_every_tone_whole(const SimulatedRun& run, std::size_t count, std::int64_t at_most) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string why;
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        EXPECT_EQ(run.frames_past_earliest(i), 0) << "tone " << i;
        EXPECT_LE(*heard - run.tone(i).at, at_most) << "tone " << i;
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
    EXPECT_LE(closed[0], ms(1400) + 2 * kLook);  // the last look to see progress may come just after 1000 ms
    if (GetParam().reopened) {
        ASSERT_GE(opened.size(), 2u);
        EXPECT_EQ(opened[1] - closed[0], ms(250));
    } else {
        EXPECT_EQ(opened.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, StreamGivenUp, testing::ValuesIn(kGivenUp), ByName());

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
    expect_every_tone_whole(run, 1, kFill);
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
    // Seen at the first look after, then asked again each millisecond; the
    // fourth time it resumes.
    const auto prepared = from(ms(1500), run.device().prepared_at());
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_GE(prepared[0], ms(3));
    EXPECT_LE(prepared[0], ms(3) + kLook);
    expect_every_tone_whole(run, 1, kFill);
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
// heard whole, at the earliest its stream allowed.
TEST(Player, ToneAfterToneIsHeardAtTheEarliest) {
    SimulatedRun run(DeviceScript{});
    for (int i = 1; i <= 5; ++i) {
        run.beep_at(ms(1000) * i, i == 3 ? 1000 : 200, i == 3 ? 101 : 100);
    }
    run.run_until(ms(6500));
    expect_every_tone_whole(run, 5, kFill);
}

// Beep's return, tone after tone, when the device's answers err: each said
// played once heard out, and within a few ms of that, however the answers
// wander. `from`: the first call whose tone is held to it.
struct AnswersCase {
    const char* name;
    DeviceScript script;
    std::int64_t from;
    std::int64_t within;
};

void PrintTo(const AnswersCase& c, std::ostream* os) { *os << c.name; }

const AnswersCase kAnswersCases[] = {
    // Told wrong by up to 5 ms either way, behind a server's latency of 6
    // ms: averaged out over the first second.
    {"ANoisyDelay", script([](DeviceScript& s) {
         s.server_latency_ns = ms(6);
         s.delay_error_ns = ms(5);
     }),
     ms(2000), ms(2)},
    // Wandering 20 ms over seconds while the room is told right (the pulse
    // plugin on pipewire-pulse): the server's part held from the first second.
    {"ADelayWanderingOverSeconds", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.delay_wander_ns = ms(20);
     }),
     ms(2000), ms(2) + tone_timing::kPeriodNs},
    // Playing 21 ms later from 2.5 s on, unseen but in its room (a server
    // that ran it short by a quantum): followed within a second.
    {"AStreamThatSlips", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.slip_at = ms(2500);
         s.slip_ns = ms(21);
     }),
     ms(3500), ms(2) + tone_timing::kPeriodNs},
};

class AnswersErring : public testing::TestWithParam<AnswersCase> {};

TEST_P(AnswersErring, EachToneIsAtTheEarliestAndBeepReturnsAtItsEnd) {
    const AnswersCase& c = GetParam();
    SimulatedRun run(c.script);
    for (int i = 1; i <= 10; ++i) {
        run.beep_at(ms(1000) * i + ms(3 * i));  // each at another point of the answers' errors
    }
    run.run_until(ms(11500));
    for (std::size_t i = 0; i < 10; ++i) {
        std::string why;
        const auto heard = run.heard_whole(i, &why);
        ASSERT_TRUE(heard.has_value()) << "tone " << i << ": " << why;
        EXPECT_EQ(run.frames_past_earliest(i), 0) << "tone " << i;
        const Asked& t = run.tone(i);
        EXPECT_EQ(t.outcome, ToneOutcome::kPlayed) << "tone " << i;
        if (t.at >= c.from) {
            const std::int64_t end = *heard + tone_timing::ns_of(static_cast<std::int64_t>(t.samples->size()));
            EXPECT_GE(t.settled_at, end) << "tone " << i;
            EXPECT_LE(t.settled_at, end + c.within) << "tone " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Player, AnswersErring, testing::ValuesIn(kAnswersCases), ByName());

// The harness itself: a device call scripted to block carries the time past
// where the run was asked to stop, and the next run starts from there.
TEST(SimulatedRunClock, NeverMovesBackwards) {
    DeviceScript s;
    s.block_at = ms(1000);
    s.block_ns = ms(100);
    SimulatedRun run(s);
    run.run_until(ms(1050));
    EXPECT_GE(run.now(), ms(1100));
    const std::int64_t after_block = run.now();
    run.run_until(ms(1060));
    EXPECT_EQ(run.now(), after_block);
    run.run_until(ms(1200));
    EXPECT_EQ(run.now(), ms(1200));
}

// A stream that takes nothing for 300 ms from 1000 ms and then plays on,
// unseen, everything after heard 300 ms later (a server that ran it short
// and says nothing). A Beep once the hold shows, 100 or 200 ms in, is not
// taken while it lasts, and so dropped, never heard late; one after it is
// heard at its delay, the stream placed anew from the looks since, not by
// those of before.
TEST(Player, AToneAskedWhileTheStreamIsHeldUnseenIsNeverHeardLate) {
    struct Case {
        std::int64_t asked_at;
        bool played;
    };
    for (const Case c : {Case{ms(1100), false}, Case{ms(1200), false}, Case{ms(1300), true}, Case{ms(1500), true}}) {
        DeviceScript s;
        s.slip_at = ms(1000);
        s.slip_ns = ms(300);
        SimulatedRun run(s);
        run.run_until(ms(900));
        run.beep_at(c.asked_at);
        run.run_until(ms(3000));
        const Asked& t = run.tone(0);
        ASSERT_TRUE(t.outcome.has_value()) << "asked at " << c.asked_at / kMs;
        std::string why;
        const auto heard = run.heard_whole(0, &why);
        if (!c.played) {
            EXPECT_EQ(*t.outcome, ToneOutcome::kFailed) << "asked at " << c.asked_at / kMs;
            EXPECT_EQ(run.device().heard_of(t.samples->data(), static_cast<std::int64_t>(t.samples->size()), 0), 0)
                << "asked at " << c.asked_at / kMs;
            continue;
        }
        EXPECT_EQ(*t.outcome, ToneOutcome::kPlayed) << "asked at " << c.asked_at / kMs;
        ASSERT_TRUE(heard.has_value()) << "asked at " << c.asked_at / kMs << ": " << why;
        EXPECT_EQ(run.frames_past_earliest(0), 0) << "asked at " << c.asked_at / kMs;
        EXPECT_LE(*heard - c.asked_at, kFill + kLook) << "asked at " << c.asked_at / kMs;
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
    // Up to the block, what had room behind the fill, and 10 ms more as it
    // played; nothing more once it was given up on.
    const std::int64_t had_room = ms(125) - tone_timing::kPeriodNs - (kFill - kLook) + ms(10);
    EXPECT_LE(run.device().heard_of(samples.data(), static_cast<std::int64_t>(samples.size()), 0),
              tone_timing::frames_in(had_room) + 1);
}

// ---- Each second's tone written ahead, heard at its second ----

// When the tone of line l began to be heard, whole; and that it was heard
// once only in the second around its change.
std::optional<std::int64_t> heard_once(const SimulatedRun& run, const SimulatedRun::Line& l, std::string* why) {
    const Asked& a = run.tone(l.tone);
    const std::int16_t* frames = a.samples->data();
    const auto count = static_cast<std::int64_t>(a.samples->size());
    const std::int64_t from = l.at - ms(500);
    const auto heard = run.device().heard_whole(frames, count, from, why);
    const std::int64_t in_second =
        run.device().heard_of(frames, count, from) - run.device().heard_of(frames, count, l.at + ms(500));
    if (heard && in_second != count) {
        *why = std::to_string(in_second) + " frames of it heard in its second, not " + std::to_string(count);
        return std::nullopt;
    }
    return heard;
}

// Each line's tone from line `from` on heard once, whole, within `within` of
// its change of second + 1 ms.
void expect_heard_at_their_seconds(const SimulatedRun& run, const std::vector<SimulatedRun::Line>& lines,
                                   std::size_t from, std::int64_t within, const std::string& context = "") {
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::string why;
        const auto heard = heard_once(run, lines[i], &why);
        ASSERT_TRUE(heard.has_value()) << context << "line " << i << ": " << why;
        EXPECT_NEAR(static_cast<double>(*heard - lines[i].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(within))
            << context << "line " << i;
    }
}

// A WASAPI shared-mode stream: its engine's period, and its clock.
void wasapi(DeviceScript& s, DeviceScript::WasapiClock clock) {
    s.wasapi_clock = clock;
    s.period_ns = ms(10);
}

// A pulse server's own stream: its 25 ms period and its sink's latency.
void pulse(DeviceScript& s, DeviceScript::PulseAnswers answers) {
    s.pulse_answers = answers;
    s.server_latency_ns = ms(25);
    s.transport_ns = answers == DeviceScript::PulseAnswers::kExact ? ms(1) : ms(1) / 3;
}

struct AheadCase {
    const char* name;
    DeviceScript script;
    std::size_t placed_from;  // the first line whose tone is placed to the frame
    std::int64_t within;      // how near to its change + 1 ms
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

const AheadCase kAheadCases[] = {
    {"Plain", {}, 0, kTwoFrames},
    // A server that holds 20 ms past the stream: written that much earlier.
    {"BehindAServersLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(20); }), 1, kTwoFrames},
    // A sink far behind the stream, as Bluetooth headphones are: written
    // 200 ms earlier, and heard at its second all the same.
    {"BehindABluetoothSink", script([](DeviceScript& s) { s.server_latency_ns = ms(200); }), 1, kTwoFrames},
    // Delay answers wrong by up to 5 ms either way: averaged over the first second.
    {"NoisyDelayAnswers", script([](DeviceScript& s) {
         s.server_latency_ns = ms(6);
         s.delay_error_ns = ms(5);
     }),
     1, ms(1)},
    // Room in steps of a period: the pulse plugin. The looks drift across
    // the steps, and the one least late places the stream.
    {"RoomInPeriodSteps", script([](DeviceScript& s) { s.pulse_room = true; }), 1, ms(1)},
    // The same with a server that takes up to 15 ms ahead of playing, more
    // or less from one second to the next: placed by its delay, not its room.
    {"RoomAsItsServerAsks", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.read_ahead_ns = ms(15);
     }),
     1, ms(1)},
    // Heard 21 ms later from 2.5 s on, unseen but in its room: followed
    // within a second.
    {"LatencyStepsMidRun", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.slip_at = ms(2500);
         s.slip_ns = ms(21);
     }),
     4, ms(1)},
    // The same with its delay told wrong by up to 3 ms either way, from one
    // ms to the next, as the plugin interpolates between its server's
    // updates: each tone still written ahead, not left to its Beep, and
    // heard within that error of its second.
    {"RoomInPeriodStepsJitteryDelay", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.delay_error_ns = ms(3);
     }),
     1, ms(3) + kTwoFrames},
    // Takes a period at the start of each cycle: PipeWire's graph.
    {"TakesAPeriodAtATime", script([](DeviceScript& s) { s.takes_periods = true; }), 1, ms(1)},
    // The same held up for 40 ms every 700 ms, and then taking all it missed
    // at once: PipeWire's graph on a busy machine.
    {"HeldUpAndCatchingUp", script([](DeviceScript& s) {
         s.takes_periods = true;
         s.stall_at = ms(1300);
         s.stall_ns = ms(40);
         s.stall_every_ns = ms(700);
     }),
     1, ms(1)},
    // PipeWire's own stream, timed by its graph's every cycle.
    {"PipeWiresOwnStream", script([](DeviceScript& s) { s.pipewire_cycles = true; }), 1, kTwoFrames},
    {"PipeWiresOwnStreamBehindABluetoothSink", script([](DeviceScript& s) {
         s.pipewire_cycles = true;
         s.server_latency_ns = ms(200);
     }),
     1, kTwoFrames},
    // Its graph held up for 40 ms every 700 ms, taking all it missed at once.
    {"PipeWiresOwnStreamHeldUp", script([](DeviceScript& s) {
         s.pipewire_cycles = true;
         s.stall_at = ms(1300);
         s.stall_ns = ms(40);
         s.stall_every_ns = ms(700);
     }),
     1, ms(1)},
    // Each heard_at() call taking time, answered as of its end: the boundary
    // and the server's part measured on the right side of it.
    {"PipeWiresOwnStreamSlowDelayCalls", script([](DeviceScript& s) {
         s.pipewire_cycles = true;
         s.delay_call_ns = ms(1) / 2;
     }),
     1, kTwoFrames},
    {"RoomInPeriodStepsSlowDelayCalls", script([](DeviceScript& s) {
         s.pulse_room = true;
         s.delay_call_ns = ms(3);
     }),
     1, ms(1)},
    {"BehindAServersLatencySlowDelayCalls", script([](DeviceScript& s) {
         s.server_latency_ns = ms(20);
         s.delay_call_ns = ms(1);
     }),
     1, kTwoFrames},
    // A pulse server's own stream, placed by its server's timing answers:
    // PulseAudio's, exact as of their stamp, 1 ms before they come back, its
    // sink's clock 300 ppm fast (the drift fitted from the fourth second on);
    // pipewire-pulse's, a cycle old.
    {"PulseAudiosOwnStream", script([](DeviceScript& s) { pulse(s, DeviceScript::PulseAnswers::kExact); }), 1,
     kTwoFrames},
    {"PulseAudiosOwnStreamDrifting", script([](DeviceScript& s) {
         pulse(s, DeviceScript::PulseAnswers::kExact);
         s.clock_ppm = 300;
     }),
     1, ms(1) / 2},
    {"PulseAudiosOwnStreamBehindABluetoothSink", script([](DeviceScript& s) {
         pulse(s, DeviceScript::PulseAnswers::kExact);
         s.server_latency_ns = ms(200);
     }),
     1, kTwoFrames},
    {"PipeWirePulsesOwnStream", script([](DeviceScript& s) { pulse(s, DeviceScript::PulseAnswers::kStale); }), 1,
     ms(1)},
    {"PipeWirePulsesOwnStreamBehindABluetoothSink", script([](DeviceScript& s) {
         pulse(s, DeviceScript::PulseAnswers::kStale);
         s.server_latency_ns = ms(200);
     }),
     1, ms(1)},
    // Moved to a sink 40 ms longer, 450 ms before a change: the tones after
    // are placed by the new sink's latency. (pipewire-pulse's answers, a
    // cycle old, place it to 1.6 ms in the first 130 ms after a move, and to
    // a fraction of one after 300.)
    {"PulseAudiosOwnStreamMoved", script([](DeviceScript& s) {
         pulse(s, DeviceScript::PulseAnswers::kExact);
         s.moved_at = ms(3300);
         s.moved_latency_ns = s.server_latency_ns + ms(40);
     }),
     1, kTwoFrames},
    {"PipeWirePulsesOwnStreamMoved", script([](DeviceScript& s) {
         pulse(s, DeviceScript::PulseAnswers::kStale);
         s.moved_at = ms(3300);
         s.moved_latency_ns = s.server_latency_ns + ms(40);
     }),
     1, ms(1)},
    // WASAPI in shared mode, its engine's 10 ms period, placed by its clock:
    // a driver's smooth position, latched up to 3 ms before it is read.
    {"WasapiSmoothClock", script([](DeviceScript& s) { wasapi(s, DeviceScript::WasapiClock::kSmooth); }), 1,
     kTwoFrames},
    {"WasapiSmoothClockBehindABluetoothSink", script([](DeviceScript& s) {
         wasapi(s, DeviceScript::WasapiClock::kSmooth);
         s.server_latency_ns = ms(200);
     }),
     1, kTwoFrames},
    // The sound thread held up 20 ms by the system, just before a tone is
    // due to be written ahead: the engine plays on from what it holds.
    {"WasapiSmoothClockThreadHeldUp", script([](DeviceScript& s) {
         wasapi(s, DeviceScript::WasapiClock::kSmooth);
         s.block_at = ms(2700);
         s.block_ns = ms(20);
     }),
     1, kTwoFrames},
    // Wine's winepulse: whole 10 ms steps stamped with the call's time, the
    // best of them placing the stream to within a period.
    {"WasapiSteppedClock", script([](DeviceScript& s) { wasapi(s, DeviceScript::WasapiClock::kStepped); }), 1, ms(10)},
    {"WasapiSteppedClockBehindABluetoothSink", script([](DeviceScript& s) {
         wasapi(s, DeviceScript::WasapiClock::kStepped);
         s.server_latency_ns = ms(200);
     }),
     1, ms(10)},
};

class AheadOn : public testing::TestWithParam<AheadCase> {};

// Every second's tone heard 1 ms after its change, once, whole; Beep, called
// 30 us after the change, reports it played and returns within 5 ms of its
// end at the sink, not before.
TEST_P(AheadOn, EachToneIsHeardAtItsSecondAndBeepReturnsAtItsEnd) {
    const AheadCase& c = GetParam();
    SimulatedRun run(c.script, SimulatedRun::Wall::kGiven);
    run.run_until(ms(300));  // opened and seen playing before the first change
    const auto lines = run.tick_loop(ms(8300));
    ASSERT_EQ(lines.size(), 8u);
    for (std::size_t i = c.placed_from; i < lines.size(); ++i) {
        std::string why;
        const auto heard = heard_once(run, lines[i], &why);
        ASSERT_TRUE(heard.has_value()) << "line " << i << ": " << why;
        EXPECT_NEAR(static_cast<double>(*heard - lines[i].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(c.within))
            << "line " << i;
        const Asked& t = run.tone(lines[i].tone);
        ASSERT_TRUE(t.outcome.has_value()) << "line " << i;
        EXPECT_EQ(*t.outcome, ToneOutcome::kPlayed) << "line " << i;
        const std::int64_t end = *heard + tone_timing::ns_of(static_cast<std::int64_t>(t.samples->size()));
        EXPECT_GE(t.settled_at, end - c.within) << "line " << i;  // as near as the tone is placed
        // A device whose every heard_at() takes time is seen to have played the
        // tone out that much later: twice, a pass's look and the one before.
        EXPECT_LE(t.settled_at, end + ms(5) + 2 * c.script.delay_call_ns) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Player, AheadOn, testing::ValuesIn(kAheadCases), ByName());

// When a tone of these samples was first heard whole from `after` on.
std::optional<std::int64_t> heard_from(const SimulatedRun& run, const std::vector<std::int16_t>& samples,
                                       std::int64_t after, std::string* why) {
    return run.device().heard_whole(samples.data(), static_cast<std::int64_t>(samples.size()), after, why);
}

std::int64_t frames_heard(const SimulatedRun& run, const std::vector<std::int16_t>& samples, std::int64_t from,
                          std::int64_t to) {
    const auto count = static_cast<std::int64_t>(samples.size());
    return run.device().heard_of(samples.data(), count, from) - run.device().heard_of(samples.data(), count, to);
}

const std::vector<std::int16_t>& low() { return tone_samples::cached(200, 100); }
const std::vector<std::int16_t>& high() { return tone_samples::cached(1000, 101); }

constexpr std::int64_t kSecondNs = 1000 * kMs;
// 2026-06-01 08:00:00 UTC, in ns since the epoch.
constexpr std::int64_t kEight = 1780300800LL * kSecondNs;

// From 57 s past the minute: 58, 59, 0, 1, 2, each at its second, the
// minute's high and a millisecond longer, none of another pitch.
TEST(Ahead, FiftyNineToZeroTakesTheHighTone) {
    SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven, kEight + 57 * kSecondNs + ms(200));
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(5200));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].value, 0);
    expect_heard_at_their_seconds(run, lines, 0, kTwoFrames);
    EXPECT_EQ(frames_heard(run, low(), lines[2].at - ms(500), lines[2].at + ms(500)), 0)
        << "a low tone heard at the minute";
    EXPECT_EQ(frames_heard(run, high(), 0, lines[2].at - ms(500)), 0) << "a high tone heard before the minute";
}

// Each kind of device, as the tests below start, step and reopen it: how
// near its second a tone written ahead is heard, and how it takes back what
// it has written.
struct DeviceKind {
    const char* name;
    DeviceScript script;
    std::int64_t within;  // of its change + 1 ms, written ahead
    // Started this long before a change of second, or longer, its first
    // tone is at its second: what it holds and its server's latency, past
    // what it can take back, fit before the change.
    std::int64_t at_second_from;
    // Started this long before, or longer, its first tone is written ahead
    // of its line: the stream is placed by then.
    std::int64_t ahead_from = ms(30);
};

void PrintTo(const DeviceKind& k, std::ostream* os) { *os << k.name; }

DeviceScript rewinding(DeviceScript s, std::int64_t keep_ns) {
    s.rewind_keep_ns = keep_ns;
    return s;
}

const DeviceKind kKinds[] = {
    // A card through ALSA that takes nothing back, and one that takes back
    // all it has not played but 2 ms (snd_pcm_rewindable).
    {"Card", {}, kTwoFrames, ms(70)},
    {"CardThatRewinds", rewinding({}, ms(2)), kTwoFrames, ms(30)},
    // The pulse plugin: room in steps of a period, nothing taken back.
    // Placed once its room is seen to move, a period in.
    {"PulsePlugin", script([](DeviceScript& s) { s.pulse_room = true; }), ms(1), ms(70), ms(50)},
    // PipeWire's own stream: its ring taken back up to what the graph took.
    {"PipeWiresOwnStream", script([](DeviceScript& s) { s.pipewire_cycles = true; }), kTwoFrames, ms(50)},
    // A pulse server's own stream, its sink 25 ms behind. PulseAudio's
    // queue taken back but a period past what the server has read;
    // pipewire-pulse's past what its cycles will have read by the time the
    // write gets there, 4 ms on.
    {"PulseAudiosOwnStream",
     rewinding(script([](DeviceScript& s) { pulse(s, DeviceScript::PulseAnswers::kExact); }), tone_timing::kPeriodNs),
     kTwoFrames, ms(70)},
    {"PipeWirePulsesOwnStream",
     rewinding(script([](DeviceScript& s) { pulse(s, DeviceScript::PulseAnswers::kStale); }), ms(4)), ms(1), ms(70)},
    // WASAPI: what the engine holds is never taken back.
    {"Wasapi", script([](DeviceScript& s) { wasapi(s, DeviceScript::WasapiClock::kSmooth); }), kTwoFrames, ms(50)},
};

bool takes_back(const DeviceKind& k) { return k.script.rewind_keep_ns >= 0 || k.script.pipewire_cycles; }

// Started `before` a change of second, its stream taking 10 ms to open,
// run to the line after the first.
struct StartedRun {
    static DeviceScript opening_in_10_ms(DeviceScript s) {
        s.block_at = 0;
        s.block_ns = ms(10);
        return s;
    }
    StartedRun(const DeviceScript& s, std::int64_t before)
        : run(opening_in_10_ms(s), SimulatedRun::Wall::kGiven, kEight + kSecondNs - before),
          lines(run.tick_loop(before + ms(1500))),
          context("started " + std::to_string(before / kMs) + " ms before: ") {}

    SimulatedRun run;
    std::vector<SimulatedRun::Line> lines;
    std::string context;
};

class StartedOn : public testing::TestWithParam<DeviceKind> {};

// Started 30, 50 and 70 ms before a change of second, its stream taking 10
// ms to open: the first tone is written ahead, before its line, once the
// stream is placed: at its second where its frame can still be changed,
// else at the earliest place the stream could then change, heard after the
// line. Heard once and whole either way, and so is the next.
TEST_P(StartedOn, TheFirstToneIsAtItsSecondOrAtTheEarliest) {
    const DeviceKind& k = GetParam();
    for (const std::int64_t before : {ms(30), ms(50), ms(70)}) {
        StartedRun r(k.script, before);
        const SimulatedRun& run = r.run;
        const auto& lines = r.lines;
        const std::string& context = r.context;
        ASSERT_EQ(lines.size(), 2u) << context;
        std::string why;
        const auto first = heard_once(run, lines[0], &why);
        ASSERT_TRUE(first.has_value()) << context << why;
        const std::int64_t onset = *first - lines[0].at;
        const bool at_second = std::llabs(onset - tone_timing::kOnsetNs) <= k.within;
        EXPECT_TRUE(at_second || run.frames_past_earliest(lines[0].tone) == 0)
            << context << "heard " << onset / kUs << " us after its line, " << run.frames_past_earliest(lines[0].tone)
            << " frames past the earliest";
        EXPECT_GE(onset, 0) << context << "heard before its line";
        // Beep's call returns as it ends, a few ms after at the most.
        const Asked& t = run.tone(lines[0].tone);
        const std::int64_t end = *first + tone_timing::ns_of(static_cast<std::int64_t>(t.samples->size()));
        EXPECT_GE(t.settled_at, end - k.within) << context;
        EXPECT_LE(t.settled_at, end + ms(5))
            << context << "returned " << (t.settled_at - end) / kUs << " us after its end";
        EXPECT_EQ(run.written_at(lines[0].tone) < lines[0].at, before >= k.ahead_from)
            << context << "written " << (run.written_at(lines[0].tone) - lines[0].at) / kUs << " us after its line";
        EXPECT_EQ(at_second, before >= k.at_second_from) << context << "heard " << onset / kUs << " us after its line";
        EXPECT_EQ(run.tone(lines[0].tone).outcome, ToneOutcome::kPlayed) << context;
        expect_heard_at_their_seconds(run, lines, 1, k.within, context);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, StartedOn, testing::ValuesIn(kKinds), ByName());

// pipewire-pulse's start not seen between two answers: its first answers
// place it early, by up to a cycle. No tone is written ahead by them (it
// would be heard that much late): the first is at its second once they
// span a period, else at the earliest place the stream could change at its
// line.
TEST(StartedOnPipeWirePulse, UnseenToStartItsFirstToneIsNotWrittenAheadByEarlyAnswers) {
    for (const std::int64_t before : {ms(30), ms(50), ms(70), ms(100)}) {
        DeviceScript s =
            rewinding(script([](DeviceScript& d) { pulse(d, DeviceScript::PulseAnswers::kStale); }), ms(4));
        s.waiting_unseen = true;
        StartedRun r(s, before);
        ASSERT_EQ(r.lines.size(), 2u) << r.context;
        std::string why;
        const auto first = heard_once(r.run, r.lines[0], &why);
        ASSERT_TRUE(first.has_value()) << r.context << why;
        const std::int64_t onset = *first - r.lines[0].at;
        const std::int64_t past = r.run.frames_past_earliest(r.lines[0].tone);
        EXPECT_TRUE(std::llabs(onset - tone_timing::kOnsetNs) <= ms(1) || past == 0)
            << r.context << "heard " << onset / kUs << " us after its line, " << past << " frames past the earliest";
        expect_heard_at_their_seconds(r.run, r.lines, 1, ms(1), r.context);
    }
}

class SteppedOn : public testing::TestWithParam<DeviceKind> {};

// The wall clock stepped 70 ms before a change of second, the tone for it
// written ahead where the stream holds that much. Back 60 ms: where the
// stream can still change that tone it is taken back, and heard at the
// change as the clock now has it, after its line, once; nothing is heard
// before the line. Where it cannot (WASAPI, a plugin, a card that takes
// nothing back), it is heard where it was, the one tone the step costs, and
// never twice. On 60 ms: the line comes at once, and its tone after it, at
// the earliest place the stream could change where it takes back what it
// holds. Either way the next line's tone is at its second.
TEST_P(SteppedOn, TheNextToneIsAtItsLineAndNeverBeforeIt) {
    const DeviceKind& k = GetParam();
    for (const std::int64_t by : {-ms(60), ms(60)}) {
        const std::string context = "stepped by " + std::to_string(by / kMs) + " ms: ";
        SimulatedRun run(k.script, SimulatedRun::Wall::kGiven);
        const std::int64_t change = ms(1750);  // the changes of second are at 750, 1750, 2750 ms
        run.step_wall(change - ms(70), by);
        run.run_until(ms(300));
        const auto lines = run.tick_loop(ms(3300));
        ASSERT_EQ(lines.size(), 3u) << context;
        const SimulatedRun::Line& stepped = lines[1];
        EXPECT_EQ(stepped.at, change - by) << context;
        const std::int64_t count = static_cast<std::int64_t>(low().size());
        // One tone, whole, from the line before's end to the next's.
        EXPECT_EQ(frames_heard(run, low(), lines[0].at + ms(200), lines[2].at - ms(100)), count) << context;
        std::string why;
        const auto heard = heard_from(run, low(), lines[0].at + ms(200), &why);
        ASSERT_TRUE(heard.has_value()) << context << why;
        if (takes_back(k) || by > 0) {
            EXPECT_GE(*heard, stepped.at) << context << "heard before its line";
        }
        if (takes_back(k) && by < 0) {
            EXPECT_NEAR(static_cast<double>(*heard - stepped.at), static_cast<double>(tone_timing::kOnsetNs),
                        static_cast<double>(k.within))
                << context;
        } else if (takes_back(k)) {
            // Placed anew at once, or taken at its line.
            const bool at_second = std::llabs(*heard - stepped.at - tone_timing::kOnsetNs) <= k.within;
            EXPECT_TRUE(at_second || run.frames_past_earliest(stepped.tone) == 0)
                << context << "heard " << (*heard - stepped.at) / kUs << " us after its line, not at the earliest";
        }
        expect_heard_at_their_seconds(run, lines, 2, k.within, context);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, SteppedOn, testing::ValuesIn(kKinds), ByName());

class ReopenedOn : public testing::TestWithParam<DeviceKind> {};

// Its server held from 1000 to 1500 ms: the stream is given up on 400 ms
// after it last played and opened again 250 ms later, 100 ms before the
// change at 1750 ms. That change's tone is written ahead on the new stream
// and heard at its second, once, whole, where the stream is placed in time;
// so is every one after.
TEST_P(ReopenedOn, TheFirstToneAfterIsAtItsSecond) {
    const DeviceKind& k = GetParam();
    DeviceScript s = k.script;
    s.stall_at = ms(1000);
    s.stall_ns = ms(500);
    SimulatedRun run(s, SimulatedRun::Wall::kGiven);
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(3300));
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(run.device().opened_at().size(), 2u);
    EXPECT_LT(run.device().opened_at()[1], lines[1].at - ms(50));
    std::string why;
    const auto first = heard_once(run, lines[1], &why);
    ASSERT_TRUE(first.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*first - lines[1].at), static_cast<double>(tone_timing::kOnsetNs),
                static_cast<double>(k.within));
    expect_heard_at_their_seconds(run, lines, 2, k.within);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(run.tone(lines[i].tone).outcome, ToneOutcome::kPlayed) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Player, ReopenedOn, testing::ValuesIn(kKinds), ByName());

class HeldAsItReadsTheClockOn : public testing::TestWithParam<DeviceKind> {};

// The thread held up 3 ms after reading the wall clock, one reading in
// five: the two clocks then seem a step apart, but are read again, and no
// tone written ahead is taken back or moved for it. Every tone at its
// second, once, whole.
TEST_P(HeldAsItReadsTheClockOn, NoToneIsMoved) {
    const DeviceKind& k = GetParam();
    SimulatedRun run(k.script, SimulatedRun::Wall::kGiven);
    run.hold_wall_reads(5, ms(3));
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(6300));
    ASSERT_EQ(lines.size(), 6u);
    expect_heard_at_their_seconds(run, lines, 1, k.within);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(run.tone(lines[i].tone).outcome, ToneOutcome::kPlayed) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Player, HeldAsItReadsTheClockOn, testing::ValuesIn(kKinds), ByName());

// PipeWire's own streams, that open and never play until a sink appears, a
// second, ten or a minute in, or that fail 10 ms after they open until then:
// each opened again as usual for the first 5 s (at once, or 250 ms after it
// failed), then after a longer wait than the last, up to the most, so that
// few are opened a minute; the first that can play is opened within the
// most of the time it can, and the tones from the line a second after it
// are at their seconds.
TEST(Player, StreamsThatNeverPlayAreOpenedAgainLessAndLessOften) {
    for (const auto& [plays_from, fails_after] : {std::pair{ms(1000), std::int64_t{0}},
                                                  {ms(10000), 0},
                                                  {ms(60000), 0},
                                                  {ms(10000), ms(10)},
                                                  {ms(60000), ms(10)}}) {
        DeviceScript s;
        s.pipewire_cycles = true;
        s.dead_until = plays_from;
        s.dead_fail_ns = fails_after;
        SimulatedRun run(s, SimulatedRun::Wall::kGiven);
        const auto lines = run.tick_loop(plays_from + ms(5000));
        const std::string context = "playing from " + std::to_string(plays_from / kMs) + " ms" +
                                    (fails_after > 0 ? ", failing till then: " : ": ");
        const auto& opened = run.device().opened_at();
        const auto& closed = run.device().closed_at();
        const auto first_live =
            std::find_if(opened.begin(), opened.end(), [&](std::int64_t at) { return at >= plays_from; });
        ASSERT_NE(first_live, opened.end()) << context;
        const auto dead = static_cast<std::size_t>(first_live - opened.begin());
        ASSERT_GE(closed.size(), dead) << context;
        std::int64_t last_wait = -1;
        for (std::size_t i = 0; i < dead; ++i) {
            const std::int64_t wait = opened[i + 1] - closed[i];
            EXPECT_GE(wait, last_wait) << context << "open " << i + 1;
            EXPECT_LE(wait, tone_timing::kRetryMostNs) << context << "open " << i + 1;
            last_wait = wait;
        }
        const std::int64_t usual = fails_after > 0 ? tone_timing::kReopenNs : 0;
        EXPECT_EQ(opened[1], closed[0] + usual) << context << "the first tried again as usual";
        // A minute of them: each given up on kStartNs in, or failed, then the
        // wait: as usual at first, the most once those after have doubled up
        // to it.
        const std::int64_t lasts = fails_after > 0 ? fails_after : tone_timing::kStartNs;
        std::int64_t most_in_a_minute =
            ms(60000) / (lasts + tone_timing::kRetryMostNs) + tone_timing::kRetryAsUsualNs / (lasts + usual) + 2;
        for (std::int64_t w = 0; w < tone_timing::kRetryMostNs; w = tone_timing::next_retry(w)) {
            ++most_in_a_minute;
        }
        const auto in_first_minute =
            std::count_if(opened.begin(), opened.end(), [](std::int64_t at) { return at < ms(60000); });
        EXPECT_LE(in_first_minute, most_in_a_minute) << context;
        EXPECT_LE(*first_live, plays_from + lasts + tone_timing::kRetryMostNs + kLook) << context;
        const auto from = std::find_if(lines.begin(), lines.end(),
                                       [&](const SimulatedRun::Line& l) { return l.at >= *first_live + kSecondNs; });
        ASSERT_NE(from, lines.end()) << context;
        expect_heard_at_their_seconds(run, lines, static_cast<std::size_t>(from - lines.begin()), kTwoFrames, context);
    }
}

class StoppedOn : public testing::TestWithParam<DeviceKind> {};

// The process stopped 400 ms before a change of second and continued a
// second, 3 hours or 30 days later, at the same point of its second: the
// first look after the stop sees the stream run dry long ago. The tones of
// the lines after are where they are after a second's stop, and so is Beep's
// return.
TEST_P(StoppedOn, HoursOrDaysLaterTheTonesAreWhereASecondLaterPutsThem) {
    const DeviceKind& k = GetParam();
    struct Tone {
        std::optional<std::int64_t> heard;  // after its line
        std::optional<ToneOutcome> outcome;
        std::int64_t settled;  // after its line
    };
    const auto tones_after_a_stop = [&k](std::int64_t stopped) {
        SimulatedRun run(k.script, SimulatedRun::Wall::kGiven);
        run.run_until(ms(300));
        run.tick_loop(ms(2350));
        run.stop_for(stopped);
        const auto lines = run.tick_loop(run.now() + ms(3000));
        std::vector<Tone> tones;
        for (const auto& l : lines) {
            std::string why;
            const auto heard = heard_once(run, l, &why);
            const Asked& t = run.tone(l.tone);
            tones.push_back(
                {heard ? std::optional<std::int64_t>(*heard - l.at) : std::nullopt, t.outcome, t.settled_at - l.at});
        }
        return tones;
    };
    const std::vector<Tone> after_a_second = tones_after_a_stop(kSecondNs);
    ASSERT_EQ(after_a_second.size(), 3u);
    ASSERT_TRUE(after_a_second[1].heard.has_value());
    for (const std::int64_t stopped : {3 * 3600 * kSecondNs, 30 * 86400 * kSecondNs}) {
        const std::vector<Tone> tones = tones_after_a_stop(stopped);
        const std::string context = "stopped " + std::to_string(stopped / kSecondNs) + " s: ";
        ASSERT_EQ(tones.size(), after_a_second.size()) << context;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const Tone& want = after_a_second[i];
            ASSERT_EQ(tones[i].heard.has_value(), want.heard.has_value()) << context << "line " << i;
            if (want.heard) {
                EXPECT_NEAR(static_cast<double>(*tones[i].heard), static_cast<double>(*want.heard),
                            static_cast<double>(kFrame))
                    << context << "line " << i;
            }
            EXPECT_EQ(tones[i].outcome, want.outcome) << context << "line " << i;
            EXPECT_NEAR(static_cast<double>(tones[i].settled), static_cast<double>(want.settled),
                        static_cast<double>(kFrame))
                << context << "line " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Player, StoppedOn, testing::ValuesIn(kKinds), ByName());

// A Beep far from any change of second (a test's own) plays as soon as the
// stream lets it; the next second's tone is still written ahead.
TEST(Ahead, ABeepFarFromAChangeOfSecondPlaysAtTheEarliest) {
    SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven);
    run.beep_at(ms(1200));  // 450 ms past the change of second at 750 ms
    const auto lines = run.tick_loop(ms(3000));
    ASSERT_EQ(lines.size(), 2u);  // at 1750 and 2750 ms
    std::string why;
    const auto own = run.heard_whole(0, &why);
    ASSERT_TRUE(own.has_value()) << why;
    EXPECT_EQ(run.frames_past_earliest(0), 0);
    EXPECT_LE(*own - ms(1200), kFill);
    EXPECT_EQ(run.tone(0).outcome, ToneOutcome::kPlayed);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto heard = heard_from(run, low(), lines[i].at - ms(300), &why);
        ASSERT_TRUE(heard.has_value()) << "line " << i << ": " << why;
        EXPECT_NEAR(static_cast<double>(*heard - lines[i].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(kTwoFrames))
            << "line " << i;
    }
}

// A plugin's noisy delay on a stream whose room is told right, the tick
// loop's Beeps landing on a pass's moment: two looks with no playback
// between them, just after a top-up, see room of a whole number of periods.
// That is no sign of a pulse plugin (once taken for one, lines 3 to 5 were
// heard 2 to 4 ms before their changes): the device says what it is, and
// its tones written ahead stay placed by the averaged figure.
TEST(Ahead, BeepsOnAPassLeaveANoisyStreamPlacedByItsAverage) {
    DeviceScript s;
    s.server_latency_ns = ms(6);
    s.delay_error_ns = ms(5);
    for (const std::int64_t late : {480 * kUs, 1130 * kUs, 3105 * kUs}) {
        SimulatedRun run(s, SimulatedRun::Wall::kGiven);
        run.run_until(ms(300));
        const auto lines = run.tick_loop(ms(6300), late);
        ASSERT_EQ(lines.size(), 6u);
        expect_heard_at_their_seconds(run, lines, 1, ms(1), "Beep " + std::to_string(late / kUs) + " us late, ");
    }
}

class HeldPastItsToneOn : public testing::TestWithParam<DeviceKind> {};

// A tick loop held up 150, 400 or 900 ms between its line and its Beep (a
// full pipe, a stopped process): the tone written ahead for the line was
// heard at its second, and is the line's one tone. Beep's call then plays
// nothing and is settled at once, as heard; the next line's tone is at its
// second.
TEST_P(HeldPastItsToneOn, ABeepAfterItsToneWasHeardPlaysNothing) {
    const DeviceKind& k = GetParam();
    for (const std::int64_t held : {ms(150), ms(400), ms(900)}) {
        const std::string context = "held " + std::to_string(held / kMs) + " ms: ";
        SimulatedRun run(k.script, SimulatedRun::Wall::kGiven);
        run.run_until(ms(300));
        const auto lines = run.tick_loop(ms(3000), 30 * kUs, {1, held});
        ASSERT_EQ(lines.size(), 3u) << context;
        const Asked& t = run.tone(lines[1].tone);
        std::string why;
        const auto heard = heard_from(run, *t.samples, lines[1].at - ms(400), &why);
        ASSERT_TRUE(heard.has_value()) << context << why;
        EXPECT_NEAR(static_cast<double>(*heard - lines[1].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(k.within))
            << context;
        EXPECT_EQ(frames_heard(run, *t.samples, lines[1].at - ms(400), lines[2].at - ms(400)),
                  static_cast<std::int64_t>(t.samples->size()))
            << context << "the line's tone heard twice, or in part";
        EXPECT_EQ(t.outcome, ToneOutcome::kHeardBefore) << context;
        EXPECT_EQ(t.settled_at, t.at) << context;
        expect_heard_at_their_seconds(run, lines, 2, k.within, context);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, HeldPastItsToneOn, testing::ValuesIn(kKinds), ByName());

// Windows' default endpoint changed 20 ms into a tone written ahead: that
// tone is heard whole, the stream opened again only once it is over, and
// the tones from the next second on are at their seconds on the new one.
TEST(Ahead, ANewDefaultEndpointTakesTheTonesBetweenTwoOfThem) {
    DeviceScript s;
    wasapi(s, DeviceScript::WasapiClock::kSmooth);
    s.default_changes_at = ms(2750) + ms(20);  // changes of second at 750, 1750, 2750 ms...
    SimulatedRun run(s, SimulatedRun::Wall::kGiven);
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(6300));
    ASSERT_EQ(lines.size(), 6u);
    ASSERT_EQ(run.device().opened_at().size(), 2u);
    EXPECT_GE(run.device().opened_at()[1], lines[2].at + ms(101));
    EXPECT_LT(run.device().opened_at()[1], lines[2].at + ms(200));
    expect_heard_at_their_seconds(run, lines, 0, kTwoFrames);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(run.tone(lines[i].tone).outcome, ToneOutcome::kPlayed) << "line " << i;
    }
}

// The sound thread held up for 300 ms 2 ms after a change of second, as by
// SIGSTOP, with the tone written ahead begun: all of it was in the stream
// already, so it is heard whole, at its second.
TEST(Ahead, AToneBegunIsHeardWholeThroughAHoldUp) {
    DeviceScript s;
    s.block_at = ms(1750) + ms(2);  // the first change of second is at 750 ms, the second at 1750
    s.block_ns = ms(300);
    SimulatedRun run(s, SimulatedRun::Wall::kGiven);
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(2500), 30 * kUs, {1, ms(310)});
    ASSERT_EQ(lines.size(), 2u);
    std::string why;
    const auto heard = heard_from(run, low(), lines[1].at - ms(400), &why);
    ASSERT_TRUE(heard.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*heard - lines[1].at), static_cast<double>(tone_timing::kOnsetNs),
                static_cast<double>(kTwoFrames));
}

// The wall clock stepped 20 ms before a change of second, the tone for it
// already written ahead. Stepped back 300 ms: that tone is heard with no line
// (the one step costs), the line comes 300 ms later and gets its own, as
// soon as the stream lets it, once. Stepped on 300 ms: the line comes 20 ms early,
// and the tone written ahead is its own, heard 21 ms after it, once.
TEST(Ahead, AClockStepInsideTheWindowCostsAtMostOneToneWithoutItsLine) {
    for (const std::int64_t by : {-ms(300), ms(300)}) {
        SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven);
        run.step_wall(ms(1750) - ms(20), by);
        run.run_until(ms(300));
        const auto lines = run.tick_loop(ms(3200));
        ASSERT_EQ(lines.size(), 3u) << "stepped by " << by / kMs;
        const SimulatedRun::Line& stepped = lines[1];
        std::string why;
        const auto own = run.heard_whole(stepped.tone, &why);
        ASSERT_TRUE(own.has_value()) << "stepped by " << by / kMs << ": " << why;
        EXPECT_EQ(run.tone(stepped.tone).outcome, ToneOutcome::kPlayed);
        // Heard once after its line, before the next second's.
        EXPECT_EQ(frames_heard(run, low(), stepped.at, lines[2].at - ms(100)), static_cast<std::int64_t>(low().size()))
            << "stepped by " << by / kMs;
        if (by < 0) {
            EXPECT_EQ(stepped.at, ms(1750) + ms(300));
            EXPECT_EQ(run.frames_past_earliest(stepped.tone), 0);
            EXPECT_LE(*own - run.tone(stepped.tone).at, kFill);
            // The one without a line, at the second that did not come.
            EXPECT_EQ(frames_heard(run, low(), lines[0].at + ms(500), stepped.at),
                      static_cast<std::int64_t>(low().size()));
        } else {
            EXPECT_EQ(stepped.at, ms(1750) - ms(20));
            EXPECT_NEAR(static_cast<double>(*own - stepped.at), static_cast<double>(ms(21)),
                        static_cast<double>(kTwoFrames));
            EXPECT_EQ(frames_heard(run, low(), lines[0].at + ms(500), stepped.at), 0);
        }
        // The next is written ahead again, at its second as the clock now has it.
        const auto next = heard_once(run, lines[2], &why);
        ASSERT_TRUE(next.has_value()) << "stepped by " << by / kMs << ": " << why;
        EXPECT_NEAR(static_cast<double>(*next - lines[2].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(kTwoFrames))
            << "stepped by " << by / kMs;
    }
}

// On a WASAPI stream of either clock, a wall clock stepped either way
// between two changes of second: the tones from then on are at their
// seconds as the clock now has it, the wall clock paired with the stream's
// again at every tone.
TEST(Ahead, AWasapiStreamFollowsAClockStep) {
    for (const auto clock : {DeviceScript::WasapiClock::kSmooth, DeviceScript::WasapiClock::kStepped}) {
        for (const std::int64_t by : {-ms(300), ms(300)}) {
            DeviceScript s;
            wasapi(s, clock);
            SimulatedRun run(s, SimulatedRun::Wall::kGiven);
            run.step_wall(ms(2200), by);
            run.run_until(ms(300));
            const auto lines = run.tick_loop(ms(6300));
            ASSERT_GE(lines.size(), 5u);
            const std::int64_t within = clock == DeviceScript::WasapiClock::kSmooth ? kTwoFrames : ms(10);
            expect_heard_at_their_seconds(run, lines, 1, within, "stepped by " + std::to_string(by / kMs) + ", ");
        }
    }
}

// Stepped on 1.3 s 20 ms before the minute, the minute's tone already
// written ahead: the line that comes is 1, of the other pitch. The minute's
// tone is heard at the second that did not come, the one tone without its
// line; line 1 gets no tone, neither a second one nor one of the wrong pitch
// of its own, and its Beep says so.
TEST(Ahead, AClockStepToTheOtherPitchCostsThatLinesTone) {
    SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven, kEight + 58 * kSecondNs + ms(250));
    const std::int64_t minute = ms(1750);
    run.step_wall(minute - ms(20), ms(1300));
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(2700));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].value, 59);
    EXPECT_EQ(lines[1].value, 1);
    EXPECT_EQ(lines[1].at, minute - ms(20));
    EXPECT_EQ(frames_heard(run, high(), minute - ms(500), minute + ms(500)), static_cast<std::int64_t>(high().size()));
    EXPECT_EQ(frames_heard(run, low(), lines[0].at + ms(500), lines[2].at - ms(300)), 0) << "a tone for line 1";
    EXPECT_EQ(run.tone(lines[1].tone).outcome, ToneOutcome::kFailed);
    std::string why;
    const auto next = heard_once(run, lines[2], &why);
    ASSERT_TRUE(next.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*next - lines[2].at), static_cast<double>(tone_timing::kOnsetNs),
                static_cast<double>(kTwoFrames));
}

// A leap second, as the kernel inserts it: the clock steps back a second
// as it reaches the minute, and reads 59 again. The minute's tone, written
// ahead, is heard at the change that did not come, without a line; a second
// later the minute comes, and its line has its own high tone, written ahead
// again, at its second. No low tone is heard between.
TEST(Ahead, ALeapSecondHearsTheMinuteOnceWithoutItsLineThenWithIt) {
    SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven, kEight + 57 * kSecondNs + ms(200));
    const std::int64_t leap = ms(2800);  // 59 -> 0 as the clock had it
    run.step_wall(leap, -kSecondNs);
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(5200));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].value, 59);
    EXPECT_EQ(lines[2].value, 0);
    EXPECT_EQ(lines[2].at, leap + kSecondNs);
    EXPECT_EQ(frames_heard(run, high(), leap - ms(500), leap + ms(500)), static_cast<std::int64_t>(high().size()))
        << "the minute's tone at the leap";
    std::string why;
    const auto unannounced = heard_from(run, high(), leap - ms(500), &why);
    ASSERT_TRUE(unannounced.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*unannounced - leap), static_cast<double>(tone_timing::kOnsetNs),
                static_cast<double>(kTwoFrames));
    EXPECT_EQ(frames_heard(run, low(), leap - ms(500), lines[3].at - ms(500)), 0) << "a low tone about the leap";
    for (const std::size_t i : {2, 3}) {
        const auto heard = heard_once(run, lines[i], &why);
        ASSERT_TRUE(heard.has_value()) << "line " << i << ": " << why;
        EXPECT_NEAR(static_cast<double>(*heard - lines[i].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(kTwoFrames))
            << "line " << i;
        EXPECT_EQ(run.tone(lines[i].tone).outcome, ToneOutcome::kPlayed) << "line " << i;
    }
}

// A jump of the clock over several seconds, away from a change: the value
// then read is announced with its tone as any other Beep's, and the next
// second's tone is written ahead again.
TEST(Ahead, AJumpOverSecondsPlaysAsAnyOtherAndTheNextIsAhead) {
    SimulatedRun run(DeviceScript{}, SimulatedRun::Wall::kGiven);
    run.step_wall(ms(2200), 3 * kSecondNs);
    run.run_until(ms(300));
    const auto lines = run.tick_loop(ms(3000));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].at, ms(2200));
    EXPECT_EQ(lines[2].value, (lines[1].value + 3) % 60);
    std::string why;
    const auto jumped = run.heard_whole(lines[2].tone, &why);
    ASSERT_TRUE(jumped.has_value()) << why;
    EXPECT_EQ(run.frames_past_earliest(lines[2].tone), 0);
    EXPECT_LE(*jumped - run.tone(lines[2].tone).at, kFill);
    // The jumped line's tone ends 395 ms before the next line: each looked for from 300 ms before its line.
    for (const std::size_t i : {0, 1, 3}) {
        const auto heard = heard_from(run, low(), lines[i].at - ms(300), &why);
        ASSERT_TRUE(heard.has_value()) << "line " << i << ": " << why;
        EXPECT_EQ(frames_heard(run, low(), lines[i].at - ms(300), lines[i].at + ms(440)),
                  static_cast<std::int64_t>(low().size()))
            << "line " << i;
        EXPECT_NEAR(static_cast<double>(*heard - lines[i].at), static_cast<double>(tone_timing::kOnsetNs),
                    static_cast<double>(kTwoFrames))
            << "line " << i;
    }
}

}  // namespace
