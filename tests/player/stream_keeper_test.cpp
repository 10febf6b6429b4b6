// The stream keeper alone, on the simulated device and clock: a tone placed
// to be heard at a given moment is heard then, to the frame, and said heard
// out at its end; one withdrawn where the stream can take it back is never
// heard; and the waits before a stream that never played is opened again.
#include "stream_keeper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "simulated_device.h"
#include "tone_samples.h"
#include "tone_timing.h"

namespace {

constexpr std::int64_t kMs = tone_timing::kMs;
constexpr std::int64_t ms(std::int64_t n) { return n * kMs; }
constexpr std::int64_t kTwoFrames = 2 * (1000000000 / tone_timing::kRate + 1);

ToneFrames low() {
    const auto& samples = tone_samples::cached(200, 100);
    return ToneFrames{samples.data(), static_cast<std::int64_t>(samples.size())};
}
const std::int64_t kLowNs = 100 * kMs;

// The keeper's passes, in the order the player makes them: the stream
// looked at; `before_write` (where the player follows the clock); the tone
// written; `when_idle` (where the player writes ahead: true when it placed
// one, then written at once); the fill topped up.
class KeptStream {
public:
    explicit KeptStream(const DeviceScript& script)
        : device_(clock_, script),
          keeper_(
              device_, [this] { return clock_.now; },
              [this](bool played) {
                  ended_.push_back({played, clock_.now});
              }) {}

    void run_until(std::int64_t t, const std::function<void()>& before_write = {},
                   const std::function<bool(std::int64_t now)>& when_idle = {}) {
        while (clock_.now < t) {
            keeper_.keep_open();
            const std::int64_t now = clock_.now;
            if (before_write) {
                before_write();
            }
            keeper_.write_tone(now);
            if (when_idle && keeper_.state() == StreamState::kIdle && when_idle(now)) {
                keeper_.write_tone(now);
            }
            keeper_.keep_filled(now);
            clock_.now = std::max(clock_.now, std::min(keeper_.next_wake(now), t));
        }
        device_.catch_up();
    }

    struct Ended {
        bool played;
        std::int64_t at;
    };
    StreamKeeper& keeper() { return keeper_; }
    const SimulatedDevice& device() const { return device_; }
    const std::vector<Ended>& ended() const { return ended_; }

private:
    SimulatedClock clock_;
    SimulatedDevice device_;
    std::vector<Ended> ended_;  // before the keeper, which may end a tone as it closes
    StreamKeeper keeper_;
};

// ---- A tone placed to be heard at a moment ----

struct PlaceCase {
    const char* name;
    DeviceScript script;
    std::int64_t ahead_by;  // heard this long after the pass first asked, at 2 s
    std::int64_t within;    // of that moment
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

const PlaceCase kPlaceCases[] = {
    {"Card", {}, ms(500), kTwoFrames},
    {"CardBehindAServersLatency", script([](DeviceScript& s) { s.server_latency_ns = ms(20); }), ms(500), kTwoFrames},
    // Sooner than its fill reaches: what is queued past the frame taken back.
    {"CardThatRewindsTakenBackToIt", script([](DeviceScript& s) { s.rewind_keep_ns = ms(2); }), ms(10), kTwoFrames},
    {"PulsePlugin", script([](DeviceScript& s) { s.pulse_room = true; }), ms(500), ms(1)},
    {"PipeWiresOwnStream", script([](DeviceScript& s) { s.pipewire_cycles = true; }), ms(500), kTwoFrames},
    {"PipeWiresOwnStreamTakenBackToIt", script([](DeviceScript& s) { s.pipewire_cycles = true; }), ms(40), kTwoFrames},
    {"Wasapi", script([](DeviceScript& s) {
         s.wasapi_clock = DeviceScript::WasapiClock::kSmooth;
         s.period_ns = ms(10);
     }),
     ms(500), kTwoFrames},
};

class PlacedAt : public testing::TestWithParam<PlaceCase> {};

// Heard at the moment asked for, whole; its end, as the keeper says when it
// places it, is where it is heard out, and it is said played no sooner than
// that and within a few ms.
TEST_P(PlacedAt, IsHeardThenAndSaidPlayedAtItsEnd) {
    const PlaceCase& c = GetParam();
    KeptStream run(c.script);
    run.run_until(ms(2000));
    std::int64_t at = -1;
    std::int64_t said_end = -1;
    run.run_until(ms(3000), {}, [&](std::int64_t now) {
        if (said_end >= 0) {
            return false;
        }
        at = at < 0 ? now + c.ahead_by : at;
        if (!run.keeper().place_at(low(), at, now)) {
            return false;
        }
        said_end = run.keeper().heard_end();
        return true;
    });
    ASSERT_GE(said_end, 0) << "never placed";
    std::string why;
    const auto heard = run.device().heard_whole(low().frames, low().count, 0, &why);
    ASSERT_TRUE(heard.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*heard - at), 0.0, static_cast<double>(c.within));
    EXPECT_NEAR(static_cast<double>(said_end - (*heard + kLowNs)), 0.0, static_cast<double>(c.within));
    ASSERT_EQ(run.ended().size(), 1u);
    EXPECT_TRUE(run.ended()[0].played);
    EXPECT_GE(run.ended()[0].at, *heard + kLowNs - c.within);
    EXPECT_LE(run.ended()[0].at, *heard + kLowNs + ms(5));
}

INSTANTIATE_TEST_SUITE_P(Keeper, PlacedAt, testing::ValuesIn(kPlaceCases), ByName());

// ---- A tone withdrawn ----

struct WithdrawCase {
    const char* name;
    DeviceScript script;
    bool withdrawn;
};

void PrintTo(const WithdrawCase& c, std::ostream* os) { *os << c.name; }

const WithdrawCase kWithdrawCases[] = {
    {"CardThatRewinds", script([](DeviceScript& s) { s.rewind_keep_ns = ms(2); }), true},
    {"PipeWiresOwnStream", script([](DeviceScript& s) { s.pipewire_cycles = true; }), true},
    // Nothing it holds can be taken back: the tone stays, heard where it is.
    {"Card", {}, false},
    {"Wasapi", script([](DeviceScript& s) {
         s.wasapi_clock = DeviceScript::WasapiClock::kSmooth;
         s.period_ns = ms(10);
     }),
     false},
};

class Withdrawn : public testing::TestWithParam<WithdrawCase> {};

// Withdrawn at the pass after it was placed, 100 ms ahead: where the stream
// can take it back, none of it is heard and nothing is said of it; else it
// is heard at its moment and said played.
TEST_P(Withdrawn, IsNeverHeardWhereTheStreamTakesItBack) {
    const WithdrawCase& c = GetParam();
    KeptStream run(c.script);
    run.run_until(ms(2000));
    const std::int64_t at = ms(2100);
    bool placed = false;
    int withdrawals = 0;
    bool withdrew = false;
    run.run_until(
        ms(2500),
        [&] {
            if (placed && withdrawals == 0) {
                ++withdrawals;
                withdrew = run.keeper().withdraw();
            }
        },
        [&](std::int64_t now) {
            if (placed) {
                return false;
            }
            placed = run.keeper().place_at(low(), at, now);
            return placed;
        });
    ASSERT_TRUE(placed);
    ASSERT_EQ(withdrawals, 1);
    EXPECT_EQ(withdrew, c.withdrawn);
    if (c.withdrawn) {
        EXPECT_EQ(run.device().heard_of(low().frames, low().count, 0), 0);
        EXPECT_TRUE(run.ended().empty());
        return;
    }
    std::string why;
    const auto heard = run.device().heard_whole(low().frames, low().count, 0, &why);
    ASSERT_TRUE(heard.has_value()) << why;
    EXPECT_NEAR(static_cast<double>(*heard - at), 0.0, static_cast<double>(kTwoFrames));
    ASSERT_EQ(run.ended().size(), 1u);
    EXPECT_TRUE(run.ended()[0].played);
}

INSTANTIATE_TEST_SUITE_P(Keeper, Withdrawn, testing::ValuesIn(kWithdrawCases), ByName());

// ---- When a stream is opened again ----

// A stream closed at `at`: whether it had played, the wait it would be
// given as usual, and the wait it gets.
struct Close {
    std::int64_t at;
    bool played;
    std::int64_t usual;
    std::int64_t wait;
};

struct BackoffCase {
    const char* name;
    std::vector<Close> closes;
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kReopen = tone_timing::kReopenNs;

const BackoffCase kBackoffCases[] = {
    {"APlayedStreamWaitsToReopen", {{ms(1000), true, 0, kReopen}, {ms(2000), true, kReopen, kReopen}}},
    // Never started: at once for 5 s from the first, then 125 ms, doubling to 2 s.
    {"NeverStarted",
     {{ms(200), false, 0, 0},
      {ms(5199), false, 0, 0},
      {ms(5200), false, 0, ms(125)},
      {ms(5400), false, 0, ms(250)},
      {ms(5700), false, 0, ms(500)},
      {ms(6300), false, 0, ms(1000)},
      {ms(7400), false, 0, ms(2000)},
      {ms(9500), false, 0, ms(2000)}}},
    // Failed: 250 ms for 5 s, then the longer of that and the doubling wait.
    {"FailedUnplayed",
     {{0, false, kReopen, kReopen},
      {ms(4999), false, kReopen, kReopen},
      {ms(5000), false, kReopen, kReopen},
      {ms(5300), false, kReopen, kReopen},
      {ms(5600), false, kReopen, ms(500)},
      {ms(6200), false, kReopen, ms(1000)}}},
    // One that plays starts the waits again from the usual.
    {"PlayingStartsTheWaitsAgain",
     {{0, false, 0, 0},
      {ms(5000), false, 0, ms(125)},
      {ms(5200), false, 0, ms(250)},
      {ms(6000), true, 0, kReopen},
      {ms(6500), false, 0, 0},
      {ms(11499), false, 0, 0},
      {ms(11500), false, 0, ms(125)}}},
};

class ReopenedAfter : public testing::TestWithParam<BackoffCase> {};

TEST_P(ReopenedAfter, TheUsualWaitThenLongerOnes) {
    ReopenBackoff backoff;
    for (const Close& c : GetParam().closes) {
        if (c.played) {
            backoff.played();
        }
        EXPECT_EQ(backoff.reopen_at(c.at, c.played, c.usual) - c.at, c.wait) << "closed at " << c.at / kMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Keeper, ReopenedAfter, testing::ValuesIn(kBackoffCases), ByName());

}  // namespace
