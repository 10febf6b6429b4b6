// A pulse server's timing answers turned into when the stream's frames are
// heard (pulse_timing.h), on scripted answers of both servers' kinds.
#include "pulse_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

namespace timing = tone_timing;
using pulse_timing::AnswerError;
using pulse_timing::HeardEstimate;

constexpr std::int64_t kMs = timing::kMs;
constexpr std::int64_t kUs = kMs / 1000;
constexpr std::int64_t kSecond = 1000 * kMs;

// A stream whose first frame is heard at first_heard by the monotonic clock,
// its sink's clock `ppm` fast, behind a sink that holds `sink_ns`; answers
// asked every 4.875 ms, the server's reply stamped `there` after the
// request and received `back` after that.
struct ScriptedServer {
    std::int64_t first_heard = 3 * kSecond;
    std::int64_t ppm = 0;
    std::int64_t sink_ns = 25 * kMs;
    std::int64_t there = 300 * kUs;
    std::int64_t back = 100 * kUs;
    std::int64_t quantum = 1024;  // frames a cycle, where answers are a cycle old

    // Frames heard by `t`.
    std::int64_t heard_by(std::int64_t t) const {
        const std::int64_t ns = t - first_heard;
        return timing::frames_in(ns) + timing::frames_in(ns) * ppm / 1000000;
    }
    // PulseAudio: as of its reply, the frame at the read index heard a sink's latency on.
    // Its stamp's age, or where the server's clock is not this one's, one
    // outside the round trip.
    pulse_timing::Answer exact(std::int64_t received, bool clocks_agree = true) const {
        const std::int64_t replied = received - back;
        const std::int64_t read = heard_by(replied + sink_ns);
        return pulse_timing::answer_of(received - back - there, received, clocks_agree ? back : 3600 * kSecond,
                                       read * 2, 2, sink_ns);
    }
    // pipewire-pulse: the read index of the last cycle before its reply,
    // the cycle's period counted as taken, stamped with the reply's time.
    pulse_timing::Answer stale(std::int64_t received) const {
        const std::int64_t replied = received - back;
        const std::int64_t cycle_ns = timing::ns_of(quantum);
        const std::int64_t cycle = first_heard - sink_ns + (replied - (first_heard - sink_ns)) / cycle_ns * cycle_ns;
        const std::int64_t read = heard_by(cycle + sink_ns) + quantum;
        return pulse_timing::answer_of(received - back - there, received, back, read * 2, 2, sink_ns);
    }
};

constexpr std::int64_t kAskEvery = 4875 * kUs;

// How far from the truth the estimate places the stream's first frame, at `now`.
std::int64_t error_at(const HeardEstimate& e, const ScriptedServer& s, std::int64_t now) {
    // When the frame 50 ms ahead of the one heard now is heard, by the
    // truth and by the estimate.
    const std::int64_t written = s.heard_by(now) + 2400;
    return e.heard_at(written, now) - (now + timing::ns_of(2400));
}

// Exact answers place the stream from the first, to the frame.
TEST(PulseAnswers, ExactOnesPlaceTheStreamFromTheFirst) {
    ScriptedServer s;
    HeardEstimate e(AnswerError::kBothWays);
    const std::int64_t t = s.first_heard + 100 * kMs;
    e.add(s.exact(t));
    ASSERT_TRUE(e.known());
    EXPECT_LE(std::llabs(error_at(e, s, t)), timing::ns_of(1));
}

// Answered as of the server's stamp: the reply's way back (3 ms, a thread
// woken late) is no part of it, and left out would place the stream that
// much late. Where the server's clock is not this one's, the stamp is half
// way through the round trip, as libpulse places it.
TEST(PulseAnswers, AreAsOfTheServersStamp) {
    for (const bool clocks_agree : {true, false}) {
        ScriptedServer s;
        s.there = clocks_agree ? 300 * kUs : 1500 * kUs;
        s.back = 1500 * kUs;
        HeardEstimate e(AnswerError::kBothWays);
        for (std::int64_t t = s.first_heard; t < s.first_heard + 2 * kSecond; t += kAskEvery) {
            e.add(s.exact(t, clocks_agree));
        }
        EXPECT_LE(std::llabs(error_at(e, s, s.first_heard + 2 * kSecond)), timing::ns_of(1))
            << (clocks_agree ? "by its stamp" : "half the round trip");
    }
}

// Stale answers are early by up to a quantum: their latest places the
// stream within a fraction of a millisecond after a second, and never
// late; their mean would be half a quantum early.
TEST(PulseAnswers, StaleOnesArePlacedByTheirLatest) {
    ScriptedServer s;
    HeardEstimate e(AnswerError::kEarly);
    std::int64_t worst_after_a_second = 0;
    for (std::int64_t t = s.first_heard; t < s.first_heard + 10 * kSecond; t += kAskEvery) {
        e.add(s.stale(t));
        const std::int64_t error = error_at(e, s, t);
        EXPECT_LE(error, 100 * kUs) << "placed late at " << t;
        if (t >= s.first_heard + kSecond) {
            worst_after_a_second = std::max<std::int64_t>(worst_after_a_second, std::llabs(error));
        }
    }
    EXPECT_LE(worst_after_a_second, 300 * kUs);
}

// A sink's clock 200 ppm fast: after 30 s its frames come 6 ms sooner than
// at the nominal rate. The drift is fitted and followed to a fraction of a
// millisecond, on answers of either kind.
TEST(PulseAnswers, ASinksDriftIsFollowed) {
    for (const AnswerError kind : {AnswerError::kBothWays, AnswerError::kEarly}) {
        ScriptedServer s;
        s.ppm = 200;
        HeardEstimate e(kind);
        std::int64_t worst = 0;
        for (std::int64_t t = s.first_heard; t < s.first_heard + 30 * kSecond; t += kAskEvery) {
            e.add(kind == AnswerError::kEarly ? s.stale(t) : s.exact(t));
            if (t >= s.first_heard + 5 * kSecond) {
                worst = std::max<std::int64_t>(worst, std::llabs(error_at(e, s, t)));
            }
        }
        EXPECT_LE(worst, 300 * kUs) << (kind == AnswerError::kEarly ? "stale" : "exact");
        EXPECT_NEAR(e.drift(), -200e-6, 20e-6) << (kind == AnswerError::kEarly ? "stale" : "exact");
    }
}

// Heard 30 ms later from some moment on (a sink moved, a stream run dry
// unseen): three answers on, it is placed anew from them, and the drift
// fitted before is not carried over.
TEST(PulseAnswers, AStreamThatMovesOnIsPlacedAnew) {
    for (const AnswerError kind : {AnswerError::kBothWays, AnswerError::kEarly}) {
        ScriptedServer s;
        HeardEstimate e(kind);
        const std::int64_t moves = s.first_heard + 6 * kSecond;
        std::int64_t t = s.first_heard;
        for (; t < moves; t += kAskEvery) {
            e.add(kind == AnswerError::kEarly ? s.stale(t) : s.exact(t));
        }
        s.first_heard += 30 * kMs;
        for (int i = 0; i < pulse_timing::kMovedAnswers; ++i, t += kAskEvery) {
            e.add(kind == AnswerError::kEarly ? s.stale(t) : s.exact(t));
        }
        const std::int64_t bound = kind == AnswerError::kEarly ? timing::ns_of(s.quantum) : timing::ns_of(1);
        EXPECT_LE(std::llabs(error_at(e, s, t)), bound) << (kind == AnswerError::kEarly ? "stale" : "exact");
        EXPECT_EQ(e.drift(), 0.0);
    }
}

// The sink's latency drops or rises by 20 ms, six seconds in (the drift
// fitted through closed pools): the stream's frames are heard that much
// sooner or later, and within 1.5 s it is placed anew, to the frame on
// PulseAudio's answers and as close as pipewire-pulse's allow. A drop is
// less than pipewire-pulse's answers can be early, each one, but not the
// latest of a pool.
TEST(PulseAnswers, ASinksLatencyThatChangesIsFollowed) {
    for (const AnswerError kind : {AnswerError::kBothWays, AnswerError::kEarly}) {
        for (const std::int64_t change : {-20 * kMs, 20 * kMs}) {
            // Changed at several phases of the pools.
            for (const std::int64_t phase : {0 * kMs, 40 * kMs, 500 * kMs, 990 * kMs}) {
                ScriptedServer s;
                HeardEstimate e(kind);
                const std::int64_t changes = s.first_heard + 6 * kSecond + phase;
                std::int64_t t = s.first_heard;
                for (; t < changes; t += kAskEvery) {
                    e.add(kind == AnswerError::kEarly ? s.stale(t) : s.exact(t));
                }
                s.first_heard += change;
                s.sink_ns += change;
                std::int64_t worst = 0;
                for (; t < changes + 5 * kSecond; t += kAskEvery) {
                    e.add(kind == AnswerError::kEarly ? s.stale(t) : s.exact(t));
                    if (t >= changes + 1500 * kMs) {
                        worst = std::max<std::int64_t>(worst, std::llabs(error_at(e, s, t)));
                    }
                }
                const std::int64_t bound = kind == AnswerError::kEarly ? kMs : timing::ns_of(1);
                EXPECT_LE(worst, bound) << (kind == AnswerError::kEarly ? "stale" : "exact") << ", changed by "
                                        << change / kMs << " ms, " << phase / kMs << " ms into a pool";
            }
        }
    }
}

// Answers held up now and then on a busy machine (the reply stamped or
// received late), one every couple of seconds and now and then two in a
// row, each placed 10 to 15 ms late: over 20 s, never three in a row, they
// move nothing, however many there have been. From a second in, when a pool
// is closed to hold them against.
TEST(PulseAnswers, AnswersHeldUpNowAndThenMoveNothing) {
    for (const AnswerError kind : {AnswerError::kBothWays, AnswerError::kEarly}) {
        ScriptedServer s;
        HeardEstimate e(kind);
        std::int64_t next_held = s.first_heard + 2300 * kMs;
        int times = 0;     // answers have been held up so far
        int in_a_row = 0;  // answers held up this time so far
        int held = 0;
        std::int64_t worst = 0;
        for (std::int64_t t = s.first_heard; t < s.first_heard + 22 * kSecond; t += kAskEvery) {
            pulse_timing::Answer a = kind == AnswerError::kEarly ? s.stale(t) : s.exact(t);
            if (t >= next_held) {
                // Placed `late` after the stream's first frame is heard.
                const std::int64_t late = (10000 + held % 3 * 2500) * kUs;
                a.at_ns += s.first_heard + late - (a.at_ns + a.sink_ns - timing::ns_of(a.read_index));
                ++held;
                // Every third time, two in a row.
                if (++in_a_row == (times % 3 == 2 ? 2 : 1)) {
                    ++times;
                    in_a_row = 0;
                    next_held += 1900 * kMs;
                }
            }
            e.add(a);
            if (t >= s.first_heard + kSecond) {
                worst = std::max<std::int64_t>(worst, std::llabs(error_at(e, s, t)));
            }
        }
        EXPECT_EQ(held, 14);  // 11 times, 3 of them two in a row
        const std::int64_t bound = kind == AnswerError::kEarly ? 300 * kUs : timing::ns_of(1);
        EXPECT_LE(worst, bound) << (kind == AnswerError::kEarly ? "stale" : "exact");
    }
}

// pipewire-pulse's answers before its first cycle say it is not playing;
// the last of them bounds from below when that cycle ran. Where it and the
// first answer that plays are near, the stream is placed from that first
// answer to within their spacing, never late, and counted as settled; far
// apart, it is placed no later and waits for answers that span a period. A
// waiting answer that gives its sink a longer latency places nothing late.
struct WaitingCase {
    const char* name;
    std::int64_t waited_before_cycle;
    std::int64_t played_after_cycle;
    std::int64_t waiting_sink_extra_ns;
    bool settled;
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

const WaitingCase kWaiting[] = {
    {"SeenToStartBetweenTwoAnswers", 3 * kMs, 2 * kMs, 0, true},
    {"SeenToStartJustAfterItWaited", 100 * kUs, 4800 * kUs, 0, true},
    {"AnswersFarApart", 15 * kMs, 5 * kMs, 0, false},
    {"ALongerLatencyWhileWaiting", 2 * kMs, 3 * kMs, 10 * kMs, true},
};

class WaitingThenPlaying : public testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingThenPlaying, PlacesTheStreamFromItsFirstAnswerThatPlays) {
    const WaitingCase& c = GetParam();
    ScriptedServer s;
    HeardEstimate e(AnswerError::kEarly);
    e.set_cycle(tone_timing::kPeriodNs);
    const std::int64_t cycle = s.first_heard - s.sink_ns;  // its first
    pulse_timing::WaitingAnswer waiting;
    waiting.reset(true);
    waiting.add(pulse_timing::Answer{cycle - c.waited_before_cycle, 0, s.sink_ns + c.waiting_sink_extra_ns});
    EXPECT_FALSE(e.known());
    const std::int64_t received = cycle + c.played_after_cycle + s.back;
    e.add(s.stale(received), waiting);
    ASSERT_TRUE(e.known());
    EXPECT_EQ(e.settled(), c.settled);
    const std::int64_t error = error_at(e, s, received);
    EXPECT_LE(error, timing::ns_of(1)) << "placed late";
    EXPECT_GE(error, -c.waited_before_cycle - timing::ns_of(1)) << "placed earlier than the answer before it bounds";
}

INSTANTIATE_TEST_SUITE_P(PipeWirePulse, WaitingThenPlaying, testing::ValuesIn(kWaiting), ByName());

// pipewire-pulse's quantum from its read indices: the least step between
// two answers, and before any, what its first cycles read since it was
// last seen waiting, or since the stream began; placed anew, not from an
// answer before.
constexpr std::int64_t kPlacedAnew = INT64_MIN;
struct QuantumCase {
    const char* name;
    bool begun;
    // Below zero: an answer while waiting, at minus its read index; or the
    // stream placed anew (moved, run dry).
    std::vector<std::int64_t> reads;
    std::int64_t quantum;
};
void PrintTo(const QuantumCase& c, std::ostream* os) { *os << c.name; }

const QuantumCase kQuantumCases[] = {
    {"FromItsFirstAnswer", true, {1024}, 1024},
    {"TwoCyclesBeforeItsFirstAnswer", true, {2048}, 2048},
    {"TwoCyclesThenOne", true, {2048, 3072}, 1024},
    {"TheLeastStep", true, {1024, 1024, 3072, 4096, 4096}, 1024},
    {"FromTheLastWaitingAnswer", false, {-5000, -5000, 6024}, 1024},
    {"NotUntilAStepWhereItWasNotSeenWaiting", false, {6024}, 0},
    {"AStepAfterThat", false, {6024, 7048}, 1024},
    {"NoneWhileWaiting", true, {-0, -0}, 0},
    {"NotFromAWaitingAnswerBeforeItWasPlacedAnew", true, {-5000, kPlacedAnew, 6024}, 0},
};

class Quantum : public testing::TestWithParam<QuantumCase> {};

TEST_P(Quantum, IsTheLeastTheReadIndexMovedBy) {
    const QuantumCase& c = GetParam();
    pulse_timing::WaitingAnswer waiting;
    waiting.reset(c.begun);
    pulse_timing::QuantumWatch q;
    q.reset();
    for (const std::int64_t r : c.reads) {
        if (r == kPlacedAnew) {
            waiting.reset(false);
            q.reset();
        } else if (r <= 0) {
            waiting.add(pulse_timing::Answer{0, -r, 0});
        } else {
            q.playing(r, waiting);
        }
    }
    EXPECT_EQ(q.quantum(), c.quantum);
}

INSTANTIATE_TEST_SUITE_P(PipeWirePulse, Quantum, testing::ValuesIn(kQuantumCases), ByName());

// libpulse's own units through to the placing: its timestamp a timeval (s
// and µs) on the wall clock, its sink latency in µs, its read index in
// bytes. Each placing (when the stream's first frame is heard) worked out
// by hand: received less the stamp's age, plus the sink's latency, less the
// frames read.
struct TimingInfoCase {
    const char* name;
    pulse_timing::TimingInfo info;
    std::int64_t at_ns;
    std::int64_t read_index;
    std::int64_t sink_ns;
    std::int64_t placing_ns;
};
void PrintTo(const TimingInfoCase& c, std::ostream* os) { *os << c.name; }

class PulseTimingInfo : public testing::TestWithParam<TimingInfoCase> {};

TEST_P(PulseTimingInfo, IsPlacedInItsOwnUnits) {
    const TimingInfoCase& c = GetParam();
    const pulse_timing::Answer a = pulse_timing::answer_of(c.info, 2);
    EXPECT_EQ(a.at_ns, c.at_ns);
    EXPECT_EQ(a.read_index, c.read_index);
    EXPECT_EQ(a.sink_ns, c.sink_ns);
    HeardEstimate e(AnswerError::kBothWays);
    e.add(a);
    EXPECT_EQ(e.first_frame_at(c.info.received_ns), c.placing_ns);
}

// Sent at 5 s and received 2 ms later, by the monotonic clock; the wall
// clock near 1.7e9 s.
constexpr std::int64_t kSent = 5000000000;
constexpr std::int64_t kReceived = 5002000000;
constexpr std::int64_t kWall = 1700000000;

INSTANTIATE_TEST_SUITE_P(Pulse, PulseTimingInfo,
                         testing::Values(
                             // Stamped 500 µs before it came; 96000 frames read, 25 ms in the sink.
                             TimingInfoCase{"StampedBeforeItCame",
                                            {kSent, kReceived, kWall, 500000000, kWall, 499500, 192000, 25000},
                                            5001500000,
                                            96000,
                                            25000000,
                                            3026500000},
                             // The stamp in the second before the wall clock's reading: 300 µs old.
                             TimingInfoCase{"StampedInTheSecondBefore",
                                            {kSent, kReceived, kWall + 1, 200000, kWall, 999900, 192000, 25000},
                                            5001700000,
                                            96000,
                                            25000000,
                                            3026700000},
                             // A server whose wall clock is an hour off: half the round trip.
                             TimingInfoCase{"StampedByAnotherClock",
                                            {kSent, kReceived, kWall, 500000000, kWall - 3600, 500000, 192000, 25000},
                                            5001000000,
                                            96000,
                                            25000000,
                                            3026000000},
                             // Stamped a µs after it came by this clock: half the round trip.
                             TimingInfoCase{"StampedAfterItCame",
                                            {kSent, kReceived, kWall, 500000000, kWall, 500001, 192000, 25000},
                                            5001000000,
                                            96000,
                                            25000000,
                                            3026000000},
                             // Six hours into a stream (2,073,600,000 bytes read), 200 ms in the sink.
                             TimingInfoCase{
                                 "HoursIntoAStream",
                                 {21605000000000, 21605002000000, kWall, 500000000, kWall, 499500, 2073600000, 200000},
                                 21605001500000,
                                 1036800000,
                                 200000000,
                                 5201500000}),
                         ByName());

// pipewire-pulse's cycles read a quantum each: what none will have read
// by the time a write arrives, placed from the cycle that read up to the
// last answer's read index. Placed early (answers not yet settled), never
// fewer cycles are counted.
struct UnreadCase {
    const char* name;
    std::int64_t arrives_after_cycle_ns;
    std::int64_t placed_early_ns;
    std::int64_t unread;  // past the last answer's read index
};
void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kQuantum = 1024;
const UnreadCase kUnread[] = {
    {"BeforeTheNextCycle", 1 * timing::kMs, 0, 0},
    {"JustBeforeTheNextCycle", timing::ns_of(kQuantum) - 1, 0, 0},
    {"AtTheNextCycle", timing::ns_of(kQuantum), 0, kQuantum},
    {"TwoCyclesOn", 2 * timing::ns_of(kQuantum) + 3 * timing::kMs, 0, 2 * kQuantum},
    {"BeforeTheCycleItself", -5 * timing::kMs, 0, 0},
    {"PlacedEarlyCountsTheNextCycle", timing::ns_of(kQuantum) - 5 * timing::kMs, 10 * timing::kMs, kQuantum},
};

class UnreadAt : public testing::TestWithParam<UnreadCase> {};

TEST_P(UnreadAt, IsTheReadIndexAQuantumOnForEachCycleRunByThen) {
    const UnreadCase& c = GetParam();
    constexpr std::int64_t kFirstAt = 5000 * timing::kMs;  // frame 0 heard then
    constexpr std::int64_t kRead = 48000;                  // a second's frames read
    constexpr std::int64_t kDelay = 7 * timing::kMs;
    // The cycle that read up to kRead: a quantum and the delay before frame kRead is heard.
    const std::int64_t cycle_at = kFirstAt + timing::ns_of(kRead) - timing::ns_of(kQuantum) - kDelay;
    EXPECT_EQ(pulse_timing::unread_at(cycle_at + c.arrives_after_cycle_ns, kFirstAt - c.placed_early_ns, kRead,
                                      kQuantum, kDelay),
              kRead + c.unread);
}

INSTANTIATE_TEST_SUITE_P(PipeWirePulse, UnreadAt, testing::ValuesIn(kUnread), ByName());

// Its first cycles counted as one quantum (QuantumWatch before a step is
// seen): at every moment over five cycles, never fewer frames counted as
// read than the true quantum counts.
TEST(UnreadAtAQuantumTooLong, CountsNoFewer) {
    constexpr std::int64_t kFirstAt = 5000 * timing::kMs;
    constexpr std::int64_t kRead = 2 * kQuantum;  // two cycles run
    constexpr std::int64_t kDelay = 7 * timing::kMs;
    const std::int64_t cycle_at = kFirstAt + timing::ns_of(kRead) - timing::ns_of(kQuantum) - kDelay;
    for (const std::int64_t times : {2, 3}) {
        for (std::int64_t after = 0; after < 5 * timing::ns_of(kQuantum); after += timing::kMs / 4) {
            const std::int64_t arrives = cycle_at + after;
            EXPECT_GE(pulse_timing::unread_at(arrives, kFirstAt, kRead, times * kQuantum, kDelay),
                      pulse_timing::unread_at(arrives, kFirstAt, kRead, kQuantum, kDelay))
                << times << " quanta counted as one, " << after / timing::kMs << " ms after the last cycle";
        }
    }
}

}  // namespace
